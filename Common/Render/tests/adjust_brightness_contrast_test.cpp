// Brightness and contrast in the newer form: the curve against values
// worked out by hand, its shape over the whole range of settings, and
// Photoshop's own 8-bit levels (read from the composites of
// brightnesscontrast_rgb.psd and grey8-raw-17layers-masks-adjustments.psd
// of the corpus, which store the same four settings and agree level for
// level, and from clipping-mask2.psd, brightness 14 alone).
//
// How the curve was found.  Within the rounding, each of the four
// recovered tables is one parabola from black up to a point that depends
// on the brightness (level 146 at brightness -95, 57 at 150).  Read as a
// gain g followed by the contrast parabola v + 2k v (0.5 - v), they give
// one k / contrast (-0.0076) and one ln g / brightness (0.0063) for all
// four: brightness comes first, and contrast, about the fixed middle,
// after it.  Undoing the contrast leaves the brightness curve: the gain
// up to the output 0.5, then a rise into white that one cubic (slope
// continuing through the knee) draws within the rounding at brightness 23,
// -31 and -95 (negative ones as the inverse of the positive); its end slope
// falls with the brightness as 1 / (1 + 10.82 tanh(0.0063 b)), which also
// gives 204 -> 219 at brightness 14.  At brightness 150 one cubic would
// have to overshoot white; a pass of 100 and then one of 50 draws the
// table.  The three constants fitted to all four tables at once leave 35
// of their 1024 levels one off, each within 0.07 of a half level.
#include "Render/adjust_brightness_contrast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include "Render/adjustments.h"
#include "descriptor_writer.h"

namespace {

using qf::BrightnessContrastCurve;

TEST(BrightnessContrastCurve, HandWorkedValues) {
  struct Case {
    double v, brightness, contrast, expected;
  };
  // Brightness 100: the gain g = exp(0.6302) = 1.878064 up to the input
  // 0.5 / g = 0.266232, then the cubic whose end slopes in its box are
  // m = 2g - 1 = 2.756128 and t = 1 / (1 + 10.82 tanh(0.6302)) = 0.142031.
  const double g = std::exp(0.6302), m = 2.0 * g - 1.0;
  const double t = 1.0 / (1.0 + 10.82 * std::tanh(0.6302));
  const double knee = 0.5 / g, s = (0.75 - knee) / (1.0 - knee);
  const double raised = 0.5 + 0.5 * (m * s + (3.0 - 2.0 * m - t) * s * s + (m + t - 2.0) * s * s * s);
  const double gained = 0.2 * g;
  const Case cases[] = {
      {0.2, 100, 0, gained},   // below the knee the gain alone: 0.375613
      {0.75, 100, 0, raised},  // 0.973497
      {gained, -100, 0, 0.2},  // the inverse
      {raised, -100, 0, 0.75},
      // Contrast alone, k = -0.007615 contrast.
      {0.25, 0, 100, 0.25 - 2 * 0.7615 * 0.25 * 0.25},   // 0.154813
      {0.75, 0, 100, 0.75 + 2 * 0.7615 * 0.25 * 0.25},   // 0.845188
      {0.25, 0, -50, 0.25 + 2 * 0.38075 * 0.25 * 0.25},  // 0.297594
      {0.5, 0, -50, 0.5},
      // Both: the contrast works on the brightness's result.
      {0.2, 100, 100, gained - 2 * 0.7615 * gained * (0.5 - gained)},  // 0.303983
      {0.0, 150, 0, 0.0},
      {1.0, -150, 0, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(BrightnessContrastCurve(c.v, c.brightness, c.contrast), c.expected, 1e-9)
        << "v " << c.v << " brightness " << c.brightness << " contrast " << c.contrast;
  }
  // Above 100 a second pass: 150 is 100 and then 50, and -150 undoes it.
  const double twice = BrightnessContrastCurve(BrightnessContrastCurve(0.3, 100, 0), 50, 0);
  EXPECT_NEAR(BrightnessContrastCurve(0.3, 150, 0), twice, 1e-12);
  EXPECT_NEAR(BrightnessContrastCurve(twice, -150, 0), 0.3, 1e-9);
}

// Over the whole range of settings the curve keeps black and white, never
// falls, and moves values the way each slider says; 0, 0 is the identity.
TEST(BrightnessContrastCurve, ShapeOverTheRange) {
  for (int i = 0; i <= 255; ++i) EXPECT_EQ(BrightnessContrastCurve(i / 255.0, 0, 0), i / 255.0);
  const double brightnesses[] = {-150, -95, -31, -1, 0, 1, 23, 150};
  const double contrasts[] = {-50, -21, -1, 0, 1, 47, 70, 100};
  for (double b : brightnesses) {
    for (double c : contrasts) {
      EXPECT_EQ(BrightnessContrastCurve(0.0, b, c), 0.0) << b << " " << c;
      EXPECT_NEAR(BrightnessContrastCurve(1.0, b, c), 1.0, 1e-12) << b << " " << c;
      double last = 0;
      for (int i = 0; i <= 4096; ++i) {
        const double v = i / 4096.0, out = BrightnessContrastCurve(v, b, c);
        ASSERT_TRUE(std::isfinite(out)) << b << " " << c << " at " << v;
        ASSERT_GE(out, last - 1e-12) << b << " " << c << " at " << v;
        last = out;
        if (c == 0 && b > 0) {
          ASSERT_GE(out, v - 1e-12);
        }
        if (c == 0 && b < 0) {
          ASSERT_LE(out, v + 1e-12);
        }
        // Contrast alone pushes values away from the middle, or draws
        // them towards it, and treats both halves alike.
        if (b == 0 && c > 0) {
          ASSERT_GE((out - 0.5) * (v - 0.5), (v - 0.5) * (v - 0.5) - 1e-12);
        }
        if (b == 0 && c < 0) {
          ASSERT_LE((out - 0.5) * (v - 0.5), (v - 0.5) * (v - 0.5) + 1e-12);
        }
        if (b == 0) {
          ASSERT_NEAR(BrightnessContrastCurve(1.0 - v, b, c), 1.0 - out, 1e-9);
        }
      }
    }
  }
  // Opposite brightnesses undo each other.
  for (int i = 0; i <= 255; ++i) {
    const double v = i / 255.0;
    EXPECT_NEAR(BrightnessContrastCurve(BrightnessContrastCurve(v, 80, 0), -80, 0), v, 1e-9);
  }
  // Settings beyond the sliders' ranges act as their ends.
  EXPECT_EQ(BrightnessContrastCurve(0.3, 400, -80), BrightnessContrastCurve(0.3, 150, -50));
  EXPECT_EQ(BrightnessContrastCurve(-1.0, 20, 20), 0.0);
}

// Photoshop's levels at the four settings of the corpus documents, at the
// inputs 8, 24, .. 248, and at brightness 14 alone.  At three of them the
// curve lands within 0.03 of a half level on the other side.
TEST(BrightnessContrastCurve, PhotoshopsLevels) {
  struct Setting {
    double brightness, contrast;
    std::uint8_t out[16];
    int offByOne[2];  // the inputs drawn one level off, or -1
  };
  const Setting settings[] = {
      {150, -21, {23, 67, 106, 141, 174, 200, 219, 232, 240, 246, 249, 252, 253, 254, 254, 255}, {-1, -1}},
      {23, 70, {5, 16, 31, 48, 68, 91, 117, 144, 169, 190, 208, 223, 235, 243, 249, 254}, {232, -1}},
      {-31, 47, {4, 14, 24, 36, 48, 61, 75, 91, 107, 125, 143, 162, 181, 199, 219, 242}, {-1, -1}},
      {-95, -50, {6, 18, 29, 40, 50, 60, 69, 78, 87, 95, 104, 114, 124, 136, 154, 196}, {168, 248}},
  };
  for (const Setting& s : settings) {
    for (int i = 0; i < 16; ++i) {
      const int in = 8 + 16 * i;
      const double out = BrightnessContrastCurve(in / 255.0, s.brightness, s.contrast) * 255.0;
      EXPECT_NEAR(std::floor(out + 0.5), s.out[i], in == s.offByOne[0] || in == s.offByOne[1] ? 1 : 0)
          << "brightness " << s.brightness << " contrast " << s.contrast << " at " << in << ": " << out;
    }
  }
  EXPECT_EQ(std::floor(BrightnessContrastCurve(204 / 255.0, 14, 0) * 255.0 + 0.5), 219);
}

// The "CgEd" settings choose the form: the newer one draws this curve,
// reported as an approximation at 16 bits only; the legacy one is exact.
TEST(BrightnessContrastCurve, SettingsChooseTheForm) {
  for (bool legacy : {false, true}) {
    qft::DescriptorWriter d;
    d.Long("Vrsn", 1).Long("Brgh", 23).Long("Cntr", 70).Long("means", 127).Bool("Lab ", false)
        .Bool("useLegacy", legacy).Bool("Auto", false);
    const qft::Bytes data = d.Block();
    auto a = std::make_unique<qf::Adjustment>();
    ASSERT_TRUE(qf::ParseAdjustment(reinterpret_cast<const std::uint8_t*>("CgEd"), data.data(),
                                    static_cast<std::uint32_t>(data.size()), a.get()));
    EXPECT_FALSE(a->approximate);
    EXPECT_EQ(a->approximateDeep, !legacy);
    if (!legacy) {
      for (int i = 0; i <= 255; i += 51) {
        const double want = std::floor(BrightnessContrastCurve(i / 255.0, 23, 70) * 255.0 + 0.5);
        EXPECT_EQ(a->table8[0][i], want) << i;
        EXPECT_EQ(a->table8[2][i], want) << i;
      }
    } else {
      // Legacy: (128 + 23 - 127.5) * 1 / (1 - 0.7) + 127.5 = 205.8.
      EXPECT_EQ(a->table8[1][128], 206);
    }
  }
}

}  // namespace

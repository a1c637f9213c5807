// Brightness and contrast in the newer form: the curve against values
// worked out by hand, its shape over the whole range of settings, and how
// near it comes to Photoshop's own output (levels read from the composites
// of brightnesscontrast_rgb.psd and grey8-raw-17layers-masks-adjustments.psd
// of the corpus, which store the same four settings and agree level for
// level).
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
  const Case cases[] = {
      // Brightness alone: 1 - (1 - v) ^ exp(0.00844 b); exp(0.844) = 2.325651.
      {0.5, 100, 0, 1.0 - std::pow(0.5, 2.3256510)},   // 0.80052
      {0.5, -100, 0, 1.0 - std::pow(0.5, 0.4299871)},  // 0.25773
      {0.0, 150, 0, 0.0},
      {1.0, -150, 0, 1.0},
      // Contrast 100 alone, steepness 3.575:
      // 0.5 + tanh(3.575 (v - 0.5)) / (2 tanh(1.7875)).
      {0.25, 0, 100, 0.5 - 0.5 * std::tanh(0.89375) / std::tanh(1.7875)},  // 0.12282
      {0.75, 0, 100, 0.5 + 0.5 * std::tanh(0.89375) / std::tanh(1.7875)},  // 0.87718
      // Contrast -50, steepness a = 3.444 * 0.5 = 1.722, with tan:
      // 0.5 + tan(1.722 (v - 0.5)) / (2 tan(0.861)).
      {0.25, 0, -50, 0.5 - 0.5 * std::tan(0.4305) / std::tan(0.861)},  // 0.30272
      {0.5, 0, -50, 0.5},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(BrightnessContrastCurve(c.v, c.brightness, c.contrast), c.expected, 1e-6)
        << "v " << c.v << " brightness " << c.brightness << " contrast " << c.contrast;
  }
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

// Photoshop's levels at the four settings of the corpus documents, and how
// far the curve may stray from them: it is near, not exact, which is why the
// render reports these layers as approximations.  A change that moves it
// further away fails here.
TEST(BrightnessContrastCurve, NearPhotoshopsOutput) {
  struct Setting {
    double brightness, contrast, tolerance;
    std::uint8_t out[8];  // at inputs 16, 48, .. 240
  };
  const Setting settings[] = {
      {150, -21, 9.5, {46, 124, 188, 226, 243, 251, 254, 255}},
      {23, 70, 3.5, {10, 39, 79, 130, 180, 216, 239, 252}},
      {-31, 47, 5.5, {9, 30, 54, 83, 116, 153, 190, 230}},
      {-95, -50, 5, {12, 34, 55, 74, 91, 109, 129, 170}},
  };
  for (const Setting& s : settings) {
    for (int i = 0; i < 8; ++i) {
      const int in = 16 + 32 * i;
      EXPECT_NEAR(BrightnessContrastCurve(in / 255.0, s.brightness, s.contrast) * 255.0, s.out[i], s.tolerance)
          << "brightness " << s.brightness << " contrast " << s.contrast << " at " << in;
    }
  }
}

// The "CgEd" settings choose the form: the newer one draws this curve and
// is reported as an approximation, the legacy one is exact.
TEST(BrightnessContrastCurve, SettingsChooseTheForm) {
  for (bool legacy : {false, true}) {
    qft::DescriptorWriter d;
    d.Long("Vrsn", 1).Long("Brgh", 23).Long("Cntr", 70).Long("means", 127).Bool("Lab ", false)
        .Bool("useLegacy", legacy).Bool("Auto", false);
    const qft::Bytes data = d.Block();
    auto a = std::make_unique<qf::Adjustment>();
    ASSERT_TRUE(qf::ParseAdjustment(reinterpret_cast<const std::uint8_t*>("CgEd"), data.data(),
                                    static_cast<std::uint32_t>(data.size()), a.get()));
    EXPECT_EQ(a->approximate, !legacy);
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

// Every blend mode, drawn by the renderer at 8 and 16 bits, against the
// published definitions written out here: the separable and non-separable
// functions of the W3C "Compositing and Blending" text, and Photoshop's own
// definitions of the modes that text does not have.
//
// Photoshop's 8-bit arithmetic, where it differs from those definitions,
// was found by fitting against Photoshop's own composites stored in
// ../shared/corpus-render/blend-modes/rgb-blend-modes.psd and
// hard-light.psd (each mode's layer over a backdrop layer, 2,195 opaque
// pixels a mode whose source samples are exact):
//   hard light, s >= 128:   255 - (255 - b) (511 - 2 s) / 255, a screen with
//                           2 (s - 128), not the 2 s - 255 of the W3C text
//                           (b 44, s 189: 144 where 2 s - 255 gives 146);
//   linear light:           b + 2 s - 256, clamped, on both halves
//                           (b 180, s 159: 242, not 243);
//   hard mix:               burn (s < 128) or dodge with 2 (s - 128) of the
//                           doubled source, thresholded at 128; the burn and
//                           dodge ends hold, so (255, 0) gives 255 and
//                           (0, 255) gives 0 ("b + s >= 255" gives 255 for both);
//   vivid light:            the source's ends win: s 0 gives 0 and s 255 gives
//                           255 whatever the backdrop;
//   and every step is held in samples: the blended colour, the coverage and
//   the composite of each layer are rounded to a level before the next layer
//   (three hard-light layers at opacity 128 give alpha 224 = 192 + 128 -
//   192 * 128 / 255 rounded, where unrounded floats give 223.5).
//   hue, saturation, colour and luminosity: the luminosity
//                           (30 r + 59 g + 11 b + 50) / 100 in levels, the offsets of a clipped
//                           colour and the middle channel of a new saturation
//                           each rounded to a level; on the same pixels this
//                           brings the share within one level from 86-95 % to
//                           95-99.9 % a mode (the source there is dithered, so
//                           the fit is looser than for the separable modes);
//   darker and lighter colour: the same luminosity in levels, the backdrop
//                           kept where both are one level: of 8,780 opaque
//                           pixels of rgb-blend-modes.psd's four groups the
//                           fractions 0.3 r + 0.59 g + 0.11 b choose against
//                           Photoshop at 21, the levels at 3, each of those
//                           within the source's dither of a level.
// Overlay keeps the W3C form (2 b - 255 above the middle), and so do the
// other separable modes.  At 16 bits Photoshop's samples run to 32768 and
// splits at the exact middle: the W3C forms hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "Render/blend.h"
#include "render_doc.h"

namespace {

using qft::Document;
using qft::PlaneLayer;
using qft::Rendered;

struct Rgb {
  double c[3];
};

// At 8 bits Photoshop rounds the luminosity, the offsets of a clipped
// colour and the middle channel of a new saturation to levels.
double Step(double v, int depth) { return depth == 8 ? std::floor(v * 255 + 0.5) / 255 : v; }
double Lum(const Rgb& v, int depth = 16) {
  if (depth != 8) return 0.3 * v.c[0] + 0.59 * v.c[1] + 0.11 * v.c[2];
  // (30 r + 59 g + 11 b + 50) / 100 of levels, floored.
  const double sum = 30 * std::round(v.c[0] * 255) + 59 * std::round(v.c[1] * 255) +
                     11 * std::round(v.c[2] * 255) + 50;
  return std::floor(sum / 100) / 255;
}
double Sat(const Rgb& v) {
  return std::max({v.c[0], v.c[1], v.c[2]}) - std::min({v.c[0], v.c[1], v.c[2]});
}
Rgb Clip(Rgb v, int depth) {
  const double l = Lum(v, depth), n = std::min({v.c[0], v.c[1], v.c[2]}),
               x = std::max({v.c[0], v.c[1], v.c[2]});
  for (double& c : v.c) {
    if (n < 0) c = l + Step((c - l) * l / (l - n), depth);
    if (x > 1) c = l + Step((c - l) * (1 - l) / (x - l), depth);
  }
  return v;
}
Rgb WithLum(Rgb v, double l, int depth) {
  const double d = l - Lum(v, depth);
  for (double& c : v.c) c += d;
  return Clip(v, depth);
}
Rgb WithSat(Rgb v, double s, int depth) {
  double* mx = std::max_element(v.c, v.c + 3);
  double* mn = std::min_element(v.c, v.c + 3);
  if (mx == mn) return Rgb{{0, 0, 0}};
  double* mid = v.c + (3 - (mx - v.c) - (mn - v.c));
  *mid = Step((*mid - *mn) * s / (*mx - *mn), depth);
  *mx = s;
  *mn = 0;
  return v;
}

double SoftLightD(double b) { return b <= 0.25 ? ((16 * b - 12) * b + 4) * b : std::sqrt(b); }
double Burn(double b, double s) { return b == 1 ? 1 : s == 0 ? 0 : 1 - std::min(1.0, (1 - b) / s); }
double Dodge(double b, double s) { return b == 0 ? 0 : s == 1 ? 1 : std::min(1.0, b / (1 - s)); }
double HardLight(double b, double s) { return s <= 0.5 ? b * 2 * s : b + (2 * s - 1) - b * (2 * s - 1); }
// The 8-bit split: 128 of 255 starts the upper half.
constexpr double kHalf8 = 128.0 / 255.0;
double HardLight8(double b, double s) {
  return s < kHalf8 ? b * 2 * s : b + 2 * (s - kHalf8) - b * 2 * (s - kHalf8);
}
double HardMix(double b, double s, double half) {
  const double v = s < half ? Burn(b, 2 * s) : Dodge(b, 2 * (s - half));
  return v >= 0.5 ? 1 : 0;
}

// One separable definition, b the backdrop and s the source, 0..1, at
// `depth` bits.
double Separable(const std::string& key, double b, double s, int depth) {
  const bool eight = depth == 8;
  if (key == "norm") return s;
  if (key == "mul ") return b * s;
  if (key == "scrn") return b + s - b * s;
  if (key == "over") return HardLight(s, b);
  if (key == "dark") return std::min(b, s);
  if (key == "lite") return std::max(b, s);
  if (key == "div ") return Dodge(b, s);
  if (key == "idiv") return Burn(b, s);
  if (key == "hLit") return eight ? HardLight8(b, s) : HardLight(b, s);
  if (key == "sLit") return s <= 0.5 ? b - (1 - 2 * s) * b * (1 - b) : b + (2 * s - 1) * (SoftLightD(b) - b);
  if (key == "diff") return std::fabs(b - s);
  if (key == "smud") return b + s - 2 * b * s;
  // Photoshop's modes beyond the W3C list.
  if (key == "lbrn") return std::max(0.0, b + s - 1);
  if (key == "lddg") return std::min(1.0, b + s);
  if (key == "vLit") return s == 0 ? 0 : s == 1 ? 1 : s <= 0.5 ? Burn(b, 2 * s) : Dodge(b, 2 * s - 1);
  if (key == "lLit") return std::clamp(b + 2 * (s - (eight ? kHalf8 : 0.5)), 0.0, 1.0);
  if (key == "pLit") return s <= 0.5 ? std::min(b, 2 * s) : std::max(b, 2 * s - 1);
  if (key == "hMix") return eight ? HardMix(b, s, kHalf8) : HardMix(b, s, 0.5);
  if (key == "fsub") return std::max(0.0, b - s);
  if (key == "fdiv") return b == 0 ? 0 : s == 0 ? 1 : std::min(1.0, b / s);
  ADD_FAILURE() << "no definition for " << key;
  return 0;
}

Rgb Blend(const std::string& key, const Rgb& b, const Rgb& s, int depth) {
  if (key == "hue ") return WithLum(WithSat(s, Sat(b), depth), Lum(b, depth), depth);
  if (key == "sat ") return WithLum(WithSat(b, Sat(s), depth), Lum(b, depth), depth);
  if (key == "colr") return WithLum(s, Lum(b, depth), depth);
  if (key == "lum ") return WithLum(b, Lum(s, depth), depth);
  // Photoshop's darker and lighter colour keep the whole colour of the
  // darker (lighter) one, by the same luminosity (in levels at 8 bits).
  if (key == "dkCl") return Lum(s, depth) < Lum(b, depth) ? s : b;
  if (key == "lgCl") return Lum(s, depth) > Lum(b, depth) ? s : b;
  Rgb out{};
  for (int i = 0; i < 3; ++i) out.c[i] = Separable(key, b.c[i], s.c[i], depth);
  return out;
}

const char* const kKeys[] = {"norm", "dark", "mul ", "idiv", "lbrn", "dkCl", "lite", "scrn",
                             "div ", "lddg", "lgCl", "over", "sLit", "hLit", "vLit", "lLit",
                             "pLit", "hMix", "diff", "smud", "fsub", "fdiv", "hue ", "sat ",
                             "colr", "lum "};

// Backdrop and source sample pairs, edges 0 and 255 included.
const std::uint32_t kPairs[][2] = {{0, 0},     {0, 255},  {255, 0},  {255, 255},
                                   {64, 128},  {128, 64}, {200, 100}, {30, 220},
                                   {128, 128}, {100, 200}, {250, 10}, {10, 250}};
constexpr std::uint32_t kPairCount = sizeof kPairs / sizeof kPairs[0];

Rgb BackdropOf(std::uint32_t i) {
  return Rgb{{kPairs[i][0] / 255.0, kPairs[i][1] / 255.0, (255 - kPairs[i][0]) / 255.0}};
}
Rgb SourceOf(std::uint32_t i) {
  return Rgb{{kPairs[i][1] / 255.0, kPairs[i][0] / 255.0, (255 - kPairs[i][1]) / 255.0}};
}

// An opaque backdrop layer and the blended layer above it: pixel i of the
// first half with the source opaque, of the second half at alpha 128.
qft::PsdSpec ModeDocument(const char* key, std::uint16_t depth) {
  const std::uint32_t scale = depth == 16 ? 257 : 1;
  std::vector<std::uint32_t> b[3], s[3], alpha;
  for (std::uint32_t half = 0; half < 2; ++half) {
    for (std::uint32_t i = 0; i < kPairCount; ++i) {
      const Rgb bb = BackdropOf(i), ss = SourceOf(i);
      for (int c = 0; c < 3; ++c) {
        b[c].push_back(static_cast<std::uint32_t>(std::lround(bb.c[c] * 255)) * scale);
        s[c].push_back(static_cast<std::uint32_t>(std::lround(ss.c[c] * 255)) * scale);
      }
      alpha.push_back((half == 0 ? 255 : 128) * scale);
    }
  }
  const auto w = static_cast<std::int32_t>(2 * kPairCount);
  qft::LayerSpec top = PlaneLayer(0, 0, 1, w, depth, {{0, s[0]}, {1, s[1]}, {2, s[2]}, {-1, alpha}});
  std::copy(key, key + 4, top.blendKey);
  return Document(3, depth, 2 * kPairCount, 1,
                  {PlaneLayer(0, 0, 1, w, depth, {{0, b[0]}, {1, b[1]}, {2, b[2]}}), top});
}

class BlendModeTest : public qft::KernelTest, public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(BlendModeTest, EveryModeFollowsItsDefinition) {
  const std::uint16_t depth = GetParam();
  for (const char* key : kKeys) {
    SCOPED_TRACE(std::string("mode '") + key + "'");
    const Rendered r = qft::RenderRecipe(ModeDocument(key, depth));
    ASSERT_EQ(r.status, 1);
    for (std::uint32_t half = 0; half < 2; ++half) {
      const double a = half == 0 ? 1.0 : 128.0 / 255.0;
      for (std::uint32_t i = 0; i < kPairCount; ++i) {
        const Rgb b = BackdropOf(i);
        const Rgb want = Blend(key, b, SourceOf(i), depth);
        const std::uint32_t x = half * kPairCount + i;
        EXPECT_NEAR(r.At(x, 0, 3), 255.0, 1e-3) << "pixel " << x;
        for (int c = 0; c < 3; ++c) {
          // Over an opaque backdrop the source shows as b + a (B(b, s) - b),
          // B held in samples first, and the result rounded again.
          // A blend that falls on a half level (burn of 250 by 10: 127.5)
          // may round either way.
          const double levels = depth == 8 ? 255.0 : 65535.0;
          const double v = want.c[c] * levels;
          const bool tie = std::fabs(v - std::floor(v) - 0.5) < 1e-4;
          const double blended = tie ? std::floor(v) / levels : std::round(v) / levels;
          const double other = tie ? (std::floor(v) + 1) / levels : blended;
          const double expected = 255.0 * (b.c[c] + a * (blended - b.c[c]));
          const double expectedOther = 255.0 * (b.c[c] + a * (other - b.c[c]));
          const double got = r.At(x, 0, c);
          const double nearest =
              std::fabs(got - expected) < std::fabs(got - expectedOther) ? expected : expectedOther;
          EXPECT_NEAR(got, nearest, depth == 8 ? 0.501 : 0.02)
              << "pixel " << x << " channel " << c << " backdrop " << kPairs[i][0]
              << " source " << kPairs[i][1];
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, BlendModeTest, ::testing::Values(8, 16));

// Darker and lighter colour at 8 bits compare whole levels of luminosity
// and keep the backdrop when both round to the same level, where the
// fractions would take the source; at 16 bits the fractions decide.
// Worked by hand: (0, 255, 0) is 0.59 * 255 = 150.45, level (15045 + 50) /
// 100 = 150; (219, 142, 1) is 65.7 + 83.78 + 0.11 = 149.59, level (6570 +
// 8378 + 11 + 50) / 100 = 150.  (0, 255, 52) is 156.17, level (15045 +
// 572 + 50) / 100 = 156; (225, 150, 2) is 156.22, level (6750 + 8850 + 22
// + 50) / 100 = 156.  (Pixels of rgb-blend-modes.psd where Photoshop keeps
// the backdrop.)
TEST(BlendModeTieTest, DarkerAndLighterColourCompareLevels) {
  const struct {
    const char* key;
    std::uint32_t backdrop[3], source[3];
    std::uint16_t depth;
    bool source_wins;
  } kCases[] = {
      {"dkCl", {0, 255, 0}, {219, 142, 1}, 8, false},
      {"dkCl", {0, 255, 0}, {219, 142, 1}, 16, true},
      {"lgCl", {225, 150, 2}, {0, 255, 52}, 8, false},
      {"lgCl", {225, 150, 2}, {0, 255, 52}, 16, false},
      {"lgCl", {0, 255, 52}, {225, 150, 2}, 8, false},
      {"lgCl", {0, 255, 52}, {225, 150, 2}, 16, true},
      // A level apart: the lighter one is taken at either depth.
      {"lgCl", {0, 255, 3}, {224, 141, 0}, 8, false},
      {"dkCl", {0, 255, 3}, {224, 141, 0}, 8, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.key) + " at " + std::to_string(c.depth) + " bits, backdrop " +
                 std::to_string(c.backdrop[0]) + " " + std::to_string(c.backdrop[1]) + " " +
                 std::to_string(c.backdrop[2]));
    const std::uint32_t scale = c.depth == 16 ? 257 : 1;
    qft::LayerSpec top = PlaneLayer(0, 0, 1, 1, c.depth,
                                    {{0, {c.source[0] * scale}},
                                     {1, {c.source[1] * scale}},
                                     {2, {c.source[2] * scale}}});
    std::copy(c.key, c.key + 4, top.blendKey);
    const Rendered r = qft::RenderRecipe(Document(
        3, c.depth, 1, 1,
        {PlaneLayer(0, 0, 1, 1, c.depth,
                    {{0, {c.backdrop[0] * scale}}, {1, {c.backdrop[1] * scale}}, {2, {c.backdrop[2] * scale}}}),
         top}));
    ASSERT_EQ(r.status, 1);
    const std::uint32_t* want = c.source_wins ? c.source : c.backdrop;
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(r.At(0, 0, ch), want[ch], 0.01) << "channel " << ch;
  }
}

// Grey documents take the colour modes as RGB with three equal channels:
// hue, saturation and colour keep the backdrop, luminosity takes the
// source, darker and lighter colour pick the darker and lighter grey.
TEST(BlendModeGreyTest, ColourModesOnGrey) {
  const struct {
    const char* key;
    std::uint32_t want[3];  // for (backdrop, source) = (40, 200), (200, 40), (0, 255)
  } kCases[] = {{"hue ", {40, 200, 0}}, {"sat ", {40, 200, 0}}, {"colr", {40, 200, 0}},
                {"lum ", {200, 40, 255}}, {"dkCl", {40, 40, 0}}, {"lgCl", {200, 200, 255}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    qft::LayerSpec top = PlaneLayer(0, 0, 1, 3, 8, {{0, {200, 40, 255}}});
    std::copy(c.key, c.key + 4, top.blendKey);
    const Rendered r = qft::RenderRecipe(
        Document(1, 8, 3, 1, {PlaneLayer(0, 0, 1, 3, 8, {{0, {40, 200, 0}}}), top}));
    ASSERT_EQ(r.status, 1);
    for (std::uint32_t x = 0; x < 3; ++x) EXPECT_NEAR(r.At(x, 0, 0), c.want[x], 1e-3) << x;
  }
}

// Over transparency a source shows as itself whatever its mode, and the
// coverages add: a = as + ab (1 - as).
TEST(BlendCoverageTest, SourceOverTransparencyShowsItself) {
  for (const char* key : {"mul ", "diff", "lum ", "hMix"}) {
    SCOPED_TRACE(key);
    qft::LayerSpec top = PlaneLayer(0, 0, 1, 2, 8, {{0, {90, 90}}, {1, {10, 10}}, {2, {250, 250}},
                                                    {-1, {128, 128}}});
    std::copy(key, key + 4, top.blendKey);
    const Rendered r = qft::RenderRecipe(Document(
        3, 8, 2, 1,
        {PlaneLayer(0, 0, 1, 2, 8, {{0, {0, 0}}, {1, {0, 0}}, {2, {0, 0}}, {-1, {0, 64}}}), top}));
    ASSERT_EQ(r.status, 1);
    EXPECT_NEAR(r.At(0, 0, 0), 90, 1e-3);
    EXPECT_NEAR(r.At(0, 0, 2), 250, 1e-3);
    EXPECT_NEAR(r.At(0, 0, 3), 128, 1e-3);
    // 128 + 64 - 128 * 64 / 255 = 159.87, held as the level 160.
    EXPECT_NEAR(r.At(1, 0, 3), 160, 1e-3);
  }
}

// Dissolve, unlike the other modes, decides per pixel: each pixel shows
// the source wholly or not at all, about as often as its alpha says.
// Photoshop draws its own pattern, which this one does not copy.
TEST(BlendDissolveTest, EachPixelIsSourceOrBackdrop) {
  constexpr std::uint32_t kWidth = 2000;
  qft::LayerSpec top = PlaneLayer(0, 0, 1, kWidth, 8,
                                  {{0, std::vector<std::uint32_t>(kWidth, 255)},
                                   {-1, std::vector<std::uint32_t>(kWidth, 128)}});
  std::copy_n("diss", 4, top.blendKey);
  const Rendered r = qft::RenderRecipe(Document(
      1, 8, kWidth, 1, {PlaneLayer(0, 0, 1, kWidth, 8, {{0, std::vector<std::uint32_t>(kWidth, 0)}}), top}));
  ASSERT_EQ(r.status, 1);
  std::uint32_t shown = 0;
  for (std::uint32_t x = 0; x < kWidth; ++x) {
    const double v = r.At(x, 0, 0);
    ASSERT_TRUE(v < 1e-3 || v > 255 - 1e-3) << "pixel " << x << " is " << v;
    if (v > 128) ++shown;
  }
  EXPECT_GT(shown, kWidth * 45 / 100);
  EXPECT_LT(shown, kWidth * 55 / 100);
}

// The rounding helpers are exact over their whole range.
TEST(BlendRoundingTest, MultiplyAndDivideRoundToNearest) {
  for (std::uint32_t x = 0; x <= 255; ++x) {
    for (std::uint32_t y = 0; y <= 255; ++y) {
      ASSERT_EQ(qf::MulDiv255(x, y), (x * y * 2 + 255) / 510) << x << " " << y;
    }
  }
  for (std::uint32_t x : {0u, 1u, 255u, 32767u, 32768u, 65534u, 65535u}) {
    for (std::uint32_t y : {0u, 1u, 257u, 32768u, 65535u}) {
      const std::uint64_t p = static_cast<std::uint64_t>(x) * y;
      EXPECT_EQ(qf::MulDiv65535(x, y), (2 * p + 65535) / 131070) << x << " " << y;
    }
  }
  for (std::uint32_t v = 0; v <= 255; ++v) EXPECT_EQ(qf::ToSample8(qf::FromSample8(v)), v);
  for (std::uint32_t v = 0; v <= 65535; v += 97) EXPECT_EQ(qf::ToSample16(qf::FromSample16(v)), v);
  EXPECT_EQ(qf::ToSample8(-0.5f), 0);
  EXPECT_EQ(qf::ToSample8(1.5f), 255);
  EXPECT_EQ(qf::ToSample8(std::nanf("")), 0);
}

TEST(BlendKeyTest, UnknownKeysAreRefused) {
  qf::BlendMode mode;
  EXPECT_TRUE(qf::BlendModeFromKey("pass", &mode));
  EXPECT_EQ(mode, qf::BlendMode::kPassThrough);
  EXPECT_FALSE(qf::BlendModeFromKey("NORM", &mode));
  EXPECT_FALSE(qf::BlendModeFromKey("\0\0\0\0", &mode));
}

}  // namespace

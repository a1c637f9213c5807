// Adjustment kinds against values worked out by hand from their
// definitions, at 8 bits (levels in, levels out) and at 16 bits (the same
// inputs, unrounded outputs); gradients and their fill geometry.
#include "Render/adjustments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Render/fill_layers.h"
#include "render_doc.h"

namespace {

using qft::Bytes;
using qft::DescriptorWriter;

Bytes Shorts(const std::vector<std::int32_t>& values) {
  Bytes out;
  for (std::int32_t v : values) qft::AppendBe16(out, static_cast<std::uint16_t>(v));
  return out;
}

Bytes Floats(std::uint16_t version, const std::vector<float>& values) {
  Bytes out;
  qft::AppendBe16(out, version);
  for (float v : values) {
    std::uint32_t bits = 0;
    __builtin_memcpy(&bits, &v, 4);
    qft::AppendBe32(out, bits);
  }
  return out;
}

// Levels: the master record, then red, green, blue; the rest identity.
Bytes Levels(const std::vector<std::int32_t>& master, const std::vector<std::int32_t>& red) {
  Bytes out = Shorts({2});
  qft::AppendBytes(out, Shorts(master));
  qft::AppendBytes(out, Shorts(red));
  for (int i = 0; i < 27; ++i) qft::AppendBytes(out, Shorts({0, 255, 0, 255, 100}));
  return out;
}

// Curves of version 1: the composite curve only, points as (output, input).
Bytes Curve(const std::vector<std::pair<std::int32_t, std::int32_t>>& points) {
  Bytes out = {0};
  qft::AppendBe16(out, 1);
  qft::AppendBe32(out, 1);
  qft::AppendBe16(out, static_cast<std::uint16_t>(points.size()));
  for (const auto& [in, outValue] : points) qft::AppendBytes(out, Shorts({outValue, in}));
  return out;
}

Bytes HueSaturation(bool colorize, const std::vector<std::int32_t>& colour,
                    const std::vector<std::int32_t>& master) {
  Bytes out = Shorts({2});
  out.push_back(colorize ? 1 : 0);
  out.push_back(0);
  qft::AppendBytes(out, Shorts(colour));
  qft::AppendBytes(out, Shorts(master));
  // Photoshop's default ranges, without settings of their own.
  const std::int32_t ranges[6][4] = {{315, 345, 15, 45}, {15, 45, 75, 105}, {75, 105, 135, 165},
                                     {135, 165, 195, 225}, {195, 225, 255, 285}, {255, 285, 315, 345}};
  for (const auto& r : ranges) qft::AppendBytes(out, Shorts({r[0], r[1], r[2], r[3], 0, 0, 0}));
  return out;
}

Bytes Mixer(const std::vector<std::int32_t>& red) {
  Bytes out = Shorts({1, 0});
  qft::AppendBytes(out, Shorts(red));
  qft::AppendBytes(out, Shorts({0, 100, 0, 0, 0}));
  qft::AppendBytes(out, Shorts({0, 0, 100, 0, 0}));
  qft::AppendBytes(out, Shorts({0, 0, 0, 100, 0}));
  return out;
}

// A gradient map of black to white, linear (smoothness 0).
Bytes BlackToWhiteMap() {
  Bytes out = Shorts({1});
  out.push_back(0);
  out.push_back(0);
  qft::AppendBe32(out, 0);
  qft::AppendBytes(out, Shorts({2}));
  for (const auto& [location, value] : {std::pair{0u, 0}, std::pair{4096u, 65535}}) {
    qft::AppendBe32(out, location);
    qft::AppendBe32(out, 50);
    qft::AppendBytes(out, Shorts({0, value, value, value, 0, 0}));
  }
  qft::AppendBytes(out, Shorts({2}));
  for (std::uint32_t location : {0u, 4096u}) {
    qft::AppendBe32(out, location);
    qft::AppendBe32(out, 50);
    qft::AppendBytes(out, Shorts({255}));
  }
  qft::AppendBytes(out, Shorts({2, 0}));
  return out;
}

struct Case {
  const char* what;
  const char* key;
  Bytes data;
  std::vector<double> in;    // RGB levels
  std::vector<double> want;  // RGB levels, worked out below
};

// The adjusted pixel at 8 bits (levels) or 16 bits (levels with fractions).
std::vector<double> Adjust(const qf::Adjustment& a, const std::vector<double>& in, std::uint32_t bps) {
  float row[4] = {static_cast<float>(in[0] / 255), static_cast<float>(in[1] / 255),
                  static_cast<float>(in[2] / 255), 1.0f};
  float out[4] = {};
  qf::ApplyAdjustment(a, row, out, 1, 3, bps);
  EXPECT_EQ(out[3], 1.0f);  // the alpha goes through
  return {out[0] * 255.0, out[1] * 255.0, out[2] * 255.0};
}

TEST(AdjustmentsTest, EveryKindMatchesItsDefinition) {
  const Case kCases[] = {
      // Invert: 255 - v (Photoshop's Invert command).
      {"invert", "nvrt", {}, {0, 100, 255}, {255, 155, 0}},
      // Posterize to 4: the input falls into one of 4 equal bands,
      // floor(v * 4 / 256), which takes band k of 255 / 3 levels, cut to a
      // whole level: 60 -> 0, 100 -> 85, 200 -> 255 (Photoshop's Posterize:
      // "the number of tonal levels for each channel").
      {"posterize 4", "post", Shorts({4, 0}), {60, 100, 200}, {0, 85, 255}},
      // Threshold 128: white where the luminance 0.299 R + 0.587 G +
      // 0.114 B reaches the level: (200, 100, 50) is 124.2 -> black.
      {"threshold, below", "thrs", Shorts({128, 0}), {200, 100, 50}, {0, 0, 0}},
      {"threshold, above", "thrs", Shorts({128, 0}), {200, 140, 50}, {255, 255, 255}},
      // Levels, input 50..200 to output 0..255, gamma 1: (v - 50) / 150 * 255:
      // 125 -> 127.5 (the Levels dialog: output = low + (high - low) *
      // t ^ (1 / gamma)).
      {"levels, master", "levl", Levels({50, 200, 0, 255, 100}, {0, 255, 0, 255, 100}), {125, 125, 30},
       {127.5, 127.5, 0}},
      // Gamma 2 on red alone: (125 / 255) ^ (1 / 2) * 255 = 178.5.
      {"levels, red gamma", "levl", Levels({0, 255, 0, 255, 100}, {0, 255, 0, 255, 200}), {125, 125, 30},
       {178.5, 125, 30}},
      // Both: the channel's record first, then the master's (Photoshop
      // draws levels_rgb.psd of the corpus so; the other order misses 98 %
      // of it): (178.5 - 50) / 150 * 255 = 218.5.
      {"levels, red then master", "levl", Levels({50, 200, 0, 255, 100}, {0, 255, 0, 255, 200}),
       {125, 125, 30}, {218.5, 127.5, 0}},
      // Curves through (0, 0), (128, 192), (255, 255) as a natural cubic
      // spline: the second derivative at the middle point solves
      // 85 M = 63 / 127 - 192 / 128, M = -0.011811; at 64 the spline is
      // 96 + 0.375 * 0.011811 * 128^2 / 6 = 108.09; at 128 it is 192.
      {"curves", "curv", Curve({{0, 0}, {128, 192}, {255, 255}}), {64, 128, 255}, {108.09, 192, 255}},
      // Exposure +1 stop, offset 0, gamma 1, in linear light of gamma 2.2:
      // v * 2 ^ (1 / 2.2) = 1.3703 v: 100 -> 137.0, 200 -> 255 (clipped).
      {"exposure", "expA", Floats(1, {1.0f, 0.0f, 1.0f}), {100, 50, 200}, {137.0, 68.5, 255}},
      // Legacy brightness +20, contrast +50: (v + 20 - 127.5) * 2 + 127.5:
      // 100 -> 112.5, 50 -> 12.5.
      {"brightness, legacy", "brit", Shorts({20, 50, 127, 0}), {100, 50, 150}, {112.5, 12.5, 212.5}},
      // Hue +120 keeps HSL saturation and lightness: (200, 100, 100) ->
      // (100, 200, 100).
      {"hue", "hue2", HueSaturation(false, {0, 25, 0}, {120, 0, 0}), {200, 100, 100}, {100, 200, 100}},
      // Saturation -100: the HSL lightness (200 + 100) / 2 = 150 as grey.
      {"saturation", "hue2", HueSaturation(false, {0, 25, 0}, {0, -100, 0}), {200, 100, 100},
       {150, 150, 150}},
      // Lightness +50 moves each channel half way to white: 200 -> 227.5.
      {"lightness", "hue2", HueSaturation(false, {0, 25, 0}, {0, 0, 50}), {200, 100, 100},
       {227.5, 177.5, 177.5}},
      // Colorize, hue 0, saturation 100: the grey's lightness 100 / 255 as
      // fully saturated red, HSL (0, 1, l): (200, 0, 0).
      {"colorize", "hue2", HueSaturation(true, {0, 100, 0}, {0, 0, 0}), {100, 100, 100}, {200, 0, 0}},
      // Channel mixer, red = 50 % red + 50 % green + 10 % constant:
      // 0.5 * 200 + 0.5 * 100 + 25.5 = 175.5.
      {"channel mixer", "mixr", Mixer({50, 50, 0, 0, 10}), {200, 100, 0}, {175.5, 100, 0}},
      // Gradient map, black to white: the luminance 0.3 R + 0.59 G + 0.11 B
      // of (200, 100, 50) is 124.5 as grey (125 in levels).
      {"gradient map", "grdm", BlackToWhiteMap(), {200, 100, 50}, {124.5, 124.5, 124.5}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto a = std::make_unique<qf::Adjustment>();
    ASSERT_TRUE(qf::ParseAdjustment(reinterpret_cast<const std::uint8_t*>(c.key), c.data.data(),
                                    static_cast<std::uint32_t>(c.data.size()), a.get()));
    const std::vector<double> at8 = Adjust(*a, c.in, 1);
    const std::vector<double> at16 = Adjust(*a, c.in, 2);
    for (int k = 0; k < 3; ++k) {
      // 8 bits: the level nearest to the worked value (halves either way).
      EXPECT_NEAR(at8[k], c.want[k], 0.5 + 1e-3) << "channel " << k;
      EXPECT_NEAR(at8[k], std::floor(at8[k] + 0.5), 1e-3) << "channel " << k << " is a level";
      // 16 bits: the worked value itself, but for the thresholds and
      // posterize steps, which are levels anyway.
      EXPECT_NEAR(at16[k], c.want[k], 0.3) << "channel " << k;
    }
  }
}

// At 8 bits each levels record is three tables of whole levels: the input
// range stretched to 0..255 and cut, the gamma and cut, the output range
// and cut; then the master record's stretched input is cut before its
// gamma.  The blue channel of levels_rgb.psd of the corpus (own record
// 0..199, gamma 1.38; master 33..255, gamma 0.70) pins it: 48 stretches to
// round(48 * 255 / 199) = 62, 255 * (62 / 255) ^ (1 / 1.38) = 91.8 -> 92;
// (92 - 33) * 255 / 222 = 67.8 -> 68, 255 * (68 / 255) ^ (1 / 0.7) = 38.6
// -> 39, Photoshop's level; unrounded the stages give 37.5 -> 37.  47 and
// 73 go the same way (35 and 72 by both, 36 and 71 unrounded).  At 16 bits
// the stages stay unrounded.
TEST(AdjustmentsTest, LevelsCutEachStageToLevelsAtEightBits) {
  auto a = std::make_unique<qf::Adjustment>();
  const Bytes data = Levels({33, 255, 0, 255, 70}, {0, 199, 0, 255, 138});
  ASSERT_TRUE(qf::ParseAdjustment(reinterpret_cast<const std::uint8_t*>("levl"), data.data(),
                                  static_cast<std::uint32_t>(data.size()), a.get()));
  const struct {
    double in, want8, want16;
  } kRows[] = {{48, 39, 37.47}, {47, 35, 36.21}, {73, 72, 70.53}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.in);
    EXPECT_NEAR(Adjust(*a, {row.in, 0, 0}, 1)[0], row.want8, 1e-3);
    EXPECT_NEAR(Adjust(*a, {row.in, 0, 0}, 2)[0], row.want16, 0.05);
  }
}

// A gamma above 1 starts from black with a slope of 4.46, not the power
// curve's infinite one: a parabola a t + b t^2 meets 255 t ^ (1 / 2.12) in
// value and slope at t0, where (2 - 1 / 2.12) t0 ^ (1 / 2.12 - 1) = 4.46:
// t0 = 33.58 levels, a = 4.46, b = -11.706.  3 -> 12.97 (the power curve:
// 31.36), 10 -> 40.01 (55.34); 60 lies past t0: 128.86 either way.  Fitted
// to the blue channel of levels_rgb.psd of the corpus, where the power
// curve misses 11 % of a strip by up to 17 levels.
// At 8 bits a channel's curve gives a level before the composite curve
// takes it.  Red through (0, 0), (255, 127) is 127 / 255 v; the composite
// through (0, 0), (51, 255) is 5 v up to 51.  Red 1, 2, 3 give 0.498,
// 0.996, 1.494, levels 0, 1, 1, and so 0, 5, 5 (unrounded 2.49, 4.98,
// 7.47, which 16 bits keep); green, with no curve of its own, 3 -> 15.
TEST(AdjustmentsTest, CurvesRoundTheChannelsCurveBeforeTheComposite) {
  Bytes data = {0};
  qft::AppendBe16(data, 1);
  qft::AppendBe32(data, 0x3);  // the composite and red
  qft::AppendBytes(data, Shorts({2, 0, 0, 255, 51}));
  qft::AppendBytes(data, Shorts({2, 0, 0, 127, 255}));
  auto a = std::make_unique<qf::Adjustment>();
  ASSERT_TRUE(qf::ParseAdjustment(reinterpret_cast<const std::uint8_t*>("curv"), data.data(),
                                  static_cast<std::uint32_t>(data.size()), a.get()));
  const double want8[] = {0, 5, 5}, want16[] = {2.49, 4.98, 7.47};
  for (int red = 1; red <= 3; ++red) {
    SCOPED_TRACE(red);
    const std::vector<double> at8 = Adjust(*a, {static_cast<double>(red), 3, 0}, 1);
    EXPECT_NEAR(at8[0], want8[red - 1], 1e-3);
    EXPECT_NEAR(at8[1], 15, 1e-3);
    EXPECT_NEAR(Adjust(*a, {static_cast<double>(red), 3, 0}, 2)[0], want16[red - 1], 0.05);
  }
}

TEST(AdjustmentsTest, LevelsGammaAboveOneHasALimitedSlopeAtBlack) {
  auto a = std::make_unique<qf::Adjustment>();
  const Bytes data = Levels({0, 255, 0, 255, 100}, {0, 255, 0, 255, 212});
  ASSERT_TRUE(qf::ParseAdjustment(reinterpret_cast<const std::uint8_t*>("levl"), data.data(),
                                  static_cast<std::uint32_t>(data.size()), a.get()));
  const struct {
    double in, want;
  } kRows[] = {{3, 12.97}, {10, 40.01}, {60, 128.86}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.in);
    EXPECT_NEAR(Adjust(*a, {row.in, 0, 0}, 1)[0], std::floor(row.want + 0.5), 1e-3);
    EXPECT_NEAR(Adjust(*a, {row.in, 0, 0}, 2)[0], row.want, 0.05);
  }
}

// Black and white with its default weights: a primary takes its own
// weight, a secondary the weight of the two channels it is made of, a grey
// stays itself (the darkest channel, plus each step up at its colour's
// weight).
TEST(AdjustmentsTest, BlackAndWhiteWeighsPrimariesAndSecondaries) {
  DescriptorWriter d;
  d.Long("Rd  ", 40).Long("Yllw", 60).Long("Grn ", 40).Long("Cyn ", 60).Long("Bl  ", 20).Long("Mgnt", 80);
  const Bytes data = d.Block();
  auto a = std::make_unique<qf::Adjustment>();
  ASSERT_TRUE(qf::ParseAdjustment(reinterpret_cast<const std::uint8_t*>("blwh"), data.data(),
                                  static_cast<std::uint32_t>(data.size()), a.get()));
  EXPECT_FALSE(a->approximate);
  EXPECT_NEAR(Adjust(*a, {255, 0, 0}, 2)[0], 102, 0.01);          // red: 40 %
  EXPECT_NEAR(Adjust(*a, {255, 255, 0}, 2)[0], 153, 0.01);        // yellow: 60 %
  EXPECT_NEAR(Adjust(*a, {0, 0, 255}, 2)[1], 51, 0.01);           // blue: 20 %
  EXPECT_NEAR(Adjust(*a, {255, 0, 255}, 2)[2], 204, 0.01);        // magenta: 80 %
  EXPECT_NEAR(Adjust(*a, {100, 100, 100}, 2)[0], 100, 0.01);      // grey
  // 200, 100, 0: 0 + (200 - 100) * red 40 % + (100 - 0) * yellow 60 % = 100.
  EXPECT_NEAR(Adjust(*a, {200, 100, 0}, 1)[2], 100, 0.01);
}

// Settings the renderer cannot draw, and forms cut short, are refused, so
// that the layer is reported rather than drawn wrong.
TEST(AdjustmentsTest, SettingsItCannotDrawAreRefused) {
  const struct {
    const char* key;
    Bytes data;
  } kCases[] = {
      {"clrL", Bytes(64, 0)},                     // colour lookup
      {"levl", Levels({0, 255, 0, 255, 100}, {0, 255, 0, 255, 100})},  // then cut below
      {"curv", Curve({{0, 0}, {255, 255}})},
      {"hue2", HueSaturation(false, {0, 0, 0}, {0, 0, 0})},
      {"mixr", Mixer({100, 0, 0, 0, 0})},
      {"post", Shorts({1, 0})},                   // one level
      {"thrs", Shorts({0, 0})},
      {"CgEd", Bytes(20, 0)},                     // no descriptor
      {"expA", Shorts({1, 0, 0})},
      {"grdm", BlackToWhiteMap()},
      {"phfl", Shorts({9, 0})},                   // unknown version
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    auto a = std::make_unique<qf::Adjustment>();
    const bool whole = qf::ParseAdjustment(reinterpret_cast<const std::uint8_t*>(c.key), c.data.data(),
                                           static_cast<std::uint32_t>(c.data.size()), a.get());
    const std::string key(c.key);
    if (key == "levl" || key == "curv" || key == "hue2" || key == "mixr" || key == "grdm") {
      EXPECT_TRUE(whole);
      // Every shorter form is refused or parsed within its bytes.
      for (std::size_t n = 0; n < c.data.size(); ++n) {
        const Bytes cut(c.data.begin(), c.data.begin() + static_cast<std::ptrdiff_t>(n));
        auto b = std::make_unique<qf::Adjustment>();
        qf::ParseAdjustment(reinterpret_cast<const std::uint8_t*>(c.key), cut.data(),
                            static_cast<std::uint32_t>(cut.size()), b.get());
      }
      const Bytes cut(c.data.begin(), c.data.begin() + 3);
      EXPECT_FALSE(qf::ParseAdjustment(reinterpret_cast<const std::uint8_t*>(c.key), cut.data(),
                                       static_cast<std::uint32_t>(cut.size()), a.get()));
    } else {
      EXPECT_FALSE(whole);
    }
  }
}

// Photo filter, colour balance, selective colour and vibrance are drawn by
// formulas of our own, reported as approximate, but at settings that
// change nothing: then every pixel stays as it was (to the bit, so at
// every depth), as Photoshop leaves it.
TEST(AdjustmentsTest, ApproximatedKindsAtSettingsOfZerosChangeNothing) {
  auto photoFilter = [](std::uint32_t density) {
    Bytes out = Shorts({2, 0, 65535, 32768, 0, 0});  // RGB orange
    qft::AppendBe32(out, density);
    out.push_back(1);  // preserve luminosity
    return out;
  };
  auto balance = [](std::int32_t midRed) {
    Bytes out = Shorts({0, 0, 0, midRed, 0, 0, 0, 0, 0});
    out.push_back(1);  // preserve luminosity
    return out;
  };
  auto selective = [](std::int32_t redsCyan) {
    Bytes out = Shorts({1, 0, 0, 0, 0, 0, redsCyan, 0, 0, 0});
    for (int i = 0; i < 8 * 4; ++i) qft::AppendBytes(out, Shorts({0}));
    return out;
  };
  auto vibrance = [](std::int32_t v, std::int32_t saturation) {
    DescriptorWriter d;
    d.Long("vibrance", v);
    d.Long("Strt", saturation);
    return d.Block();
  };
  const struct {
    const char* what;
    const char* key;
    Bytes zeros, some;
  } kCases[] = {
      {"photo filter", "phfl", photoFilter(0), photoFilter(25)},
      {"colour balance", "blnc", balance(0), balance(10)},
      {"selective colour", "selc", selective(0), selective(-20)},
      {"vibrance", "vibA", vibrance(0, 0), vibrance(-6, 2)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const auto* key = reinterpret_cast<const std::uint8_t*>(c.key);
    auto a = std::make_unique<qf::Adjustment>();
    ASSERT_TRUE(qf::ParseAdjustment(key, c.zeros.data(), static_cast<std::uint32_t>(c.zeros.size()),
                                    a.get()));
    EXPECT_FALSE(a->approximate);
    for (std::uint32_t v = 0; v < 256; v += 3) {
      const std::vector<double> in = {static_cast<double>(v), static_cast<double>(255 - v),
                                      static_cast<double>((v * 7 + 40) % 256)};
      for (const std::uint32_t bps : {1u, 2u}) {
        const std::vector<double> out = Adjust(*a, in, bps);
        for (int k = 0; k < 3; ++k) {
          EXPECT_EQ(static_cast<float>(out[k] / 255.0), static_cast<float>(in[k] / 255))
              << "level " << v << " channel " << k << " bytes " << bps;
        }
      }
    }
    auto b = std::make_unique<qf::Adjustment>();
    ASSERT_TRUE(qf::ParseAdjustment(key, c.some.data(), static_cast<std::uint32_t>(c.some.size()),
                                    b.get()));
    EXPECT_TRUE(b->approximate);
  }
}

// Photoshop's gradients: stops with midpoints, eased half way to a smooth
// step at full smoothness, and a linear fill spanning the box along its
// angle, scaled and reversed.
TEST(AdjustmentsTest, GradientsFollowTheirStopsAndGeometry) {
  auto g = std::make_unique<qf::Gradient>();
  g->colourCount = 2;
  g->colours[0] = qf::GradientStop{0.0f, 0.5f, {0, 0, 0}};
  g->colours[1] = qf::GradientStop{1.0f, 0.25f, {1, 1, 1}};
  g->opacityCount = 1;
  g->opacities[0] = qf::GradientStop{0.0f, 0.5f, {1, 0, 0}};
  g->smoothness = 0;
  qf::SampleGradient(g.get());
  float rgba[4];
  // The midpoint at 25 %: half way is reached at t = 0.25, the rest is
  // linear on either side: t 0.125 -> 0.25, t 0.625 -> 0.75.
  qf::GradientAt(*g, 0.25f, rgba);
  EXPECT_NEAR(rgba[0], 0.5, 1e-3);
  qf::GradientAt(*g, 0.125f, rgba);
  EXPECT_NEAR(rgba[0], 0.25, 1e-3);
  qf::GradientAt(*g, 0.625f, rgba);
  EXPECT_NEAR(rgba[0], 0.75, 1e-3);
  EXPECT_NEAR(rgba[3], 1.0, 1e-6);
  // Full smoothness: u + (3u^2 - 2u^3 - u) / 2; at the midpoint's quarter
  // of the way (u 0.25) 0.25 + (0.15625 - 0.25) / 2 = 0.203125.
  g->colours[1].midpoint = 0.5f;
  g->smoothness = 1;
  qf::SampleGradient(g.get());
  qf::GradientAt(*g, 0.25f, rgba);
  EXPECT_NEAR(rgba[0], 0.203125, 1e-3);

  // A gradient fill layer's settings: red to transparent, angle 180 (right
  // to left), scale 200 %: over a box 32 wide the gradient spans 64, from
  // x 48 (t 0) to x -16, so pixel x is t = (48 - x) / 64, opacity 1 - t
  // eased: at x 16 exactly one half.  (Photoshop draws vector-mask2.psd of
  // the corpus so, row 0: 52 at x 0, 128 at x 16, 199 at x 31.)
  DescriptorWriter red;
  red.Double("Rd  ", 255).Double("Grn ", 0).Double("Bl  ", 0);
  DescriptorWriter c0, c1, t0, t1;
  c0.Object("Clr ", red).Long("Lctn", 0).Long("Mdpn", 50);
  c1.Object("Clr ", red).Long("Lctn", 4096).Long("Mdpn", 50);
  t0.Unit("Opct", "#Prc", 100).Long("Lctn", 0).Long("Mdpn", 50);
  t1.Unit("Opct", "#Prc", 0).Long("Lctn", 4096).Long("Mdpn", 50);
  DescriptorWriter grad;
  grad.Enum("GrdF", "GrdF", "CstS").Double("Intr", 4096).List("Clrs", {c0, c1}).List("Trns", {t0, t1});
  DescriptorWriter fillSettings;
  fillSettings.Unit("Angl", "#Ang", 180).Enum("Type", "GrdT", "Lnr ").Object("Grad", grad).Unit("Scl ", "#Prc", 200);
  const Bytes block = fillSettings.Block();
  auto fill = std::make_unique<qf::GradientFill>();
  ASSERT_TRUE(qf::ParseGradientFill(block.data(), static_cast<std::uint32_t>(block.size()), fill.get()));
  const double box[4] = {0, 0, 32, 32};
  std::vector<float> row(32 * 4);
  qf::GradientFillRow(*fill, 0, 0, 32, box, 3, row.data());
  EXPECT_NEAR(row[0 * 4 + 3] * 255, 52, 0.6);
  EXPECT_NEAR(row[16 * 4 + 3] * 255, 127.5, 0.6);
  EXPECT_NEAR(row[31 * 4 + 3] * 255, 199, 0.6);
  EXPECT_NEAR(row[5 * 4 + 0], 1.0, 1e-6);
  // Reversed, the opacity runs the other way.
  fill->gradient.reverse = true;
  qf::SampleGradient(&fill->gradient);
  qf::GradientFillRow(*fill, 0, 0, 32, box, 3, row.data());
  EXPECT_NEAR(row[0 * 4 + 3] * 255, 255 - 52, 0.6);
  // A noise gradient is not drawn.
  grad = DescriptorWriter{};
  grad.Enum("GrdF", "GrdF", "ClNs");
  DescriptorWriter noise;
  noise.Object("Grad", grad);
  const Bytes noiseBlock = noise.Block();
  EXPECT_FALSE(qf::ParseGradientFill(noiseBlock.data(), static_cast<std::uint32_t>(noiseBlock.size()), fill.get()));
}

// The other shapes over a 10 x 10 box from its centre: radial by distance
// over half the span, reflected by distance along the angle, diamond by
// the sum of both distances, angle by the turn from the angle's direction.
TEST(AdjustmentsTest, GradientShapes) {
  auto fill = std::make_unique<qf::GradientFill>();
  qf::Gradient& g = fill->gradient;
  g.colourCount = 2;
  g.colours[0] = qf::GradientStop{0.0f, 0.5f, {0, 0, 0}};
  g.colours[1] = qf::GradientStop{1.0f, 0.5f, {1, 1, 1}};
  g.opacityCount = 1;
  g.opacities[0] = qf::GradientStop{0.0f, 0.5f, {1, 0, 0}};
  g.smoothness = 0;
  qf::SampleGradient(&g);
  fill->angle = 0;
  fill->scale = 1;
  const double box[4] = {0, 0, 10, 10};
  const struct {
    qf::GradientShape shape;
    std::int32_t x, y;
    double want;
  } kCases[] = {
      {qf::GradientShape::kLinear, 5, 5, 0.5},     {qf::GradientShape::kLinear, 8, 0, 0.8},
      {qf::GradientShape::kRadial, 5, 5, 0.0},     {qf::GradientShape::kRadial, 8, 9, 1.0},  // 5 away
      {qf::GradientShape::kReflected, 2, 0, 0.6},  {qf::GradientShape::kReflected, 8, 0, 0.6},
      {qf::GradientShape::kDiamond, 6, 7, 0.6},    {qf::GradientShape::kAngle, 5, 3, 0.25},  // up: a quarter turn
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.shape));
    fill->shape = c.shape;
    float px[2];
    qf::GradientFillRow(*fill, c.y, c.x, 1, box, 1, px);
    EXPECT_NEAR(px[0], c.want, 2e-3);
  }
}

}  // namespace

// Hue/saturation against values worked out by hand from Photoshop's integer
// steps (adjust_hue_saturation.h), at 8 bits (levels) and at 16 bits
// (unrounded, exact settings), and against pixels of Photoshop's own
// composites in the corpus.
//
// How the 8-bit steps were found: for every pixel of the huesaturation_*
// documents under exactly one adjustment (its mask fully on, the layers
// below opaque), the colour below and Photoshop's stored colour make a pair.
// The pairs show the hue kept in units of 1530 to the turn (a master turn of
// +122 moves every pixel by 519 units, 100 % of pixels), the colour always
// rebuilt from its units (the middle channel at mn + ((mx - mn) t + 127) >> 8),
// each range's lightness as one factor per unit, its ramps read at 1533
// units to the turn (243..310 degrees fit as units 1035..1320), range totals
// clamped after each range in their order, and colorize's middle channel at
// mn + ((mx - mn) M + 127) / 255 with one M per layer (M = 132 for hue 31).
#include "Render/adjust_hue_saturation.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "render_doc.h"

namespace {

using qft::Bytes;

struct Range {
  std::int32_t beginRamp, begin, end, endRamp, hue, saturation, lightness;
};

// Photoshop's default spans of reds, yellows, greens, cyans, blues and
// magentas.
constexpr Range kReds = {315, 345, 15, 45, 0, 0, 0};
constexpr std::array<Range, 6> kDefaults = {
    kReds, Range{15, 45, 75, 105, 0, 0, 0}, Range{75, 105, 135, 165, 0, 0, 0},
    Range{135, 165, 195, 225, 0, 0, 0}, Range{195, 225, 255, 285, 0, 0, 0}, Range{255, 285, 315, 345, 0, 0, 0}};

Bytes Block(bool colorize, std::array<std::int32_t, 3> colour, std::array<std::int32_t, 3> master,
            const std::array<Range, 6>& ranges = kDefaults) {
  Bytes out;
  qft::AppendBe16(out, 2);
  out.push_back(colorize ? 1 : 0);
  out.push_back(0);
  auto put = [&](std::int32_t v) { qft::AppendBe16(out, static_cast<std::uint16_t>(v)); };
  for (std::int32_t v : colour) put(v);
  for (std::int32_t v : master) put(v);
  for (const Range& r : ranges) {
    for (std::int32_t v : {r.beginRamp, r.begin, r.end, r.endRamp, r.hue, r.saturation, r.lightness}) put(v);
  }
  return out;
}

std::array<Range, 6> WithReds(Range reds) {
  std::array<Range, 6> r = kDefaults;
  r[0] = reds;
  return r;
}

// The first three ranges all on the reds, with lightness settings a, b, c.
std::array<Range, 6> Reds3(std::int32_t a, std::int32_t b, std::int32_t c) {
  std::array<Range, 6> r = kDefaults;
  r[0] = {315, 345, 15, 45, 0, 0, a};
  r[1] = {315, 345, 15, 45, 0, 0, b};
  r[2] = {315, 345, 15, 45, 0, 0, c};
  return r;
}

std::unique_ptr<qf::Adjustment> Parse(const Bytes& block) {
  auto a = std::make_unique<qf::Adjustment>();
  EXPECT_TRUE(qf::ParseAdjustment(reinterpret_cast<const std::uint8_t*>("hue2"), block.data(),
                                  static_cast<std::uint32_t>(block.size()), a.get()));
  return a;
}

std::array<double, 3> Adjust(const qf::Adjustment& a, std::array<double, 3> in, std::uint32_t bps) {
  float row[4] = {static_cast<float>(in[0] / 255), static_cast<float>(in[1] / 255),
                  static_cast<float>(in[2] / 255), 1.0f};
  float out[4] = {};
  qf::ApplyAdjustment(a, row, out, 1, 3, bps);
  return {out[0] * 255.0, out[1] * 255.0, out[2] * 255.0};
}

struct Case {
  const char* what;
  Bytes block;
  std::array<double, 3> in;
  std::array<double, 3> at8;   // levels
  std::array<double, 3> at16;  // unrounded
};

TEST(HueSaturationTest, StepsMatchWorkedValues) {
  const Case kCases[] = {
      // Lightness +76 takes trunc(76 * 255 / 100) = 193 levels at 8 bits:
      // 53 + 202 * 193 / 255 = 205.9 -> 206, Photoshop's level in
      // huesaturation_lightness_rgb.psd; 76 % exactly gives 206.5 -> 207.
      {"master lightness in whole levels", Block(false, {0, 25, 0}, {0, 0, 76}), {53, 53, 53}, {206, 206, 206},
       {206.52, 206.52, 206.52}},
      // Saturation +50: 127 levels, a = 127 / 128; (150, 100, 100) has
      // HSL lightness 125, so 125 +- 25 * (1 + a) = 174.8, 75.2.
      {"master saturation up", Block(false, {0, 25, 0}, {0, 50, 0}), {150, 100, 100}, {175, 75, 75},
       {175, 75, 75}},
      // A raising percentage takes levels of 254: +73 is 185 (186 of 255),
      // a = 185 / 70; 125 +- 25 * 3.643 = 216.1, 33.9.  Exactly: 73 / 27.
      {"master saturation, 254 levels", Block(false, {0, 25, 0}, {0, 73, 0}), {150, 100, 100}, {216, 34, 34},
       {217.59, 32.41, 32.41}},
      // +100 goes to full saturation, no further: 125 +- 125.
      {"master saturation to full", Block(false, {0, 25, 0}, {0, 100, 0}), {150, 100, 100}, {250, 0, 0},
       {250, 0, 0}},
      // A range's lightness -50 moves the largest channel towards the
      // pixel's own smallest: 200 - round(100 * 0.5) = 150.  The master's
      // would move them all towards black.
      {"range lightness down", Block(false, {0, 25, 0}, {0, 0, 0}, WithReds({315, 345, 15, 45, 0, 0, -50})),
       {200, 100, 100}, {150, 100, 100}, {150, 100, 100}},
      // Raising moves the smallest towards the largest: 100 + 50.
      {"range lightness up", Block(false, {0, 25, 0}, {0, 0, 0}, WithReds({315, 345, 15, 45, 0, 0, 50})),
       {200, 100, 100}, {200, 150, 150}, {200, 150, 150}},
      // A grey has no hue: no range reaches it.
      {"range leaves grey", Block(false, {0, 25, 0}, {0, 0, 0}, WithReds({0, 0, 359, 359, 90, -100, -100})),
       {128, 128, 128}, {128, 128, 128}, {128, 128, 128}},
      // Hue 30 is 128 units (50 / 100 of the sixth, 127.5 rounded), read
      // as 30.06 degrees: 0.498 down the reds' ramp 15..45, lightness
      // -49.8: 200 -> 200 - round(49.8) = 150, and the middle channel
      // rebuilt at 100 + (50 * 128 + 127) >> 8 = 125.  Exactly: hue 29.94,
      // 100 + 100 * 0.498 = 149.80, 124.90.
      {"range ramp weight", Block(false, {0, 25, 0}, {0, 0, 0}, WithReds({315, 345, 15, 45, 0, 0, -100})),
       {200, 150, 100}, {150, 125, 100}, {149.80, 124.90, 100}},
      // The ranges add in their order and the lightness total stops at
      // +-100 after each: +100, +100, -50 make +50 (mn 100 -> 150), where
      // the sum 150 would stop at +100 and make a grey.
      {"ranges clamp in order", Block(false, {0, 25, 0}, {0, 0, 0}, Reds3(100, 100, -50)), {200, 100, 100},
       {200, 150, 150}, {200, 150, 150}},
      // -50, +100, +100 make +100: every channel up to the largest.
      {"ranges clamp in order, lowering first", Block(false, {0, 25, 0}, {0, 0, 0}, Reds3(-50, 100, 100)),
       {200, 100, 100}, {200, 200, 200}, {200, 200, 200}},
      // The ranges weigh the hue before the master turns it: (200, 100,
      // 100) is red, turned to (100, 200, 100), then darkened by the reds'
      // -50 towards 100.
      {"master hue, then ranges", Block(false, {0, 25, 0}, {120, 0, 0}, WithReds({315, 345, 15, 45, 0, 0, -50})),
       {200, 100, 100}, {100, 150, 100}, {100, 150, 100}},
      // Overlapping ranges add their factors less one, not their
      // percentages: -1 + 127 / 128 leaves (150, 100, 100) nearly as it is,
      // where -100 + 50 = -50 % would give (137.5, 112.5, 112.5).  (Exactly,
      // -1 + 0.5 / 0.5 leaves it as it is.)
      {"ranges add their factors",
       Block(false, {0, 25, 0}, {0, 0, 0},
             {Range{315, 345, 15, 45, 0, -100, 0}, Range{315, 345, 15, 45, 0, 50, 0}, kDefaults[2], kDefaults[3],
              kDefaults[4], kDefaults[5]}),
       {150, 100, 100}, {150, 100, 100}, {150, 100, 100}},
      // Colorize: lightness floor(163 / 2) = 81, moved by -47 (119 levels)
      // to 81 * 136 / 255 = 43.2 -> 43, spread 43 * 255 / 254 = 43.2 to 43
      // + 43 and 43 - 43; hue 120 is 510 units, where green is largest and
      // blue rises from the smallest: (0, 86, 0), as in
      // huesaturation_colorize_rgb.psd.  Exactly: 81.5 * 0.53 = 43.2.
      {"colorize", Block(true, {120, 100, -47}, {0, 0, 0}), {110, 63, 53}, {0, 86, 0}, {0, 86.39, 0}},
      // One level more: floor(164 / 2) = 82 -> 43.7 -> 44: (0, 88, 0).
      {"colorize, next lightness", Block(true, {120, 100, -47}, {0, 0, 0}), {111, 63, 53}, {0, 88, 0},
       {0, 86.92, 0}},
      // Saturation 50 is 127 levels: the spread 101 * 127 / 254 = 50.5
      // rounds up above (152) and floors below (51).  Exactly: 101 +- 50.5.
      {"colorize spread", Block(true, {120, 50, 0}, {0, 0, 0}), {101, 101, 101}, {51, 152, 51},
       {50.5, 151.5, 50.5}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto a = Parse(c.block);
    const std::array<double, 3> at8 = Adjust(*a, c.in, 1);
    const std::array<double, 3> at16 = Adjust(*a, c.in, 2);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(at8[k], c.at8[k], 1e-3) << "channel " << k;
      EXPECT_NEAR(at16[k], c.at16[k], 0.02) << "channel " << k;
    }
  }
}

// Pixels of Photoshop's composites: the colour under the adjustment, its
// settings, and what Photoshop stored, at 8 bits.
TEST(HueSaturationTest, EightBitsMatchPhotoshopPixels) {
  struct Pixel {
    const char* what;
    Bytes block;
    std::array<double, 3> in, out;
  };
  // huesaturation_lightness_rgb.psd, "Hue/Saturation 1".
  const std::array<Range, 6> kLightnessRanges = {
      Range{303, 4, 82, 175, 0, 0, -11},   Range{12, 45, 75, 105, 0, 0, 100},   Range{75, 105, 135, 165, 0, 0, 0},
      Range{135, 165, 195, 225, 0, 0, 0}, Range{195, 225, 255, 285, 0, 0, 0}, Range{243, 310, 39, 104, 0, 0, 100}};
  const Pixel kPixels[] = {
      // huesaturation_rgb.psd, "Hue/Saturation 4": lightness -37 (94 levels)
      // makes (94, 93, 93), units 0; +122 turns 519 units (9 into the third
      // sixth); +100 saturates by 128 at most: 93.5 +- 64 -> 157, 29 (halves
      // down); the middle channel 29 + (128 * 9 + 127) >> 8 = 33.
      {"master turn and full saturation", Block(false, {0, 25, 0}, {122, 100, -37}), {149, 147, 148},
       {29, 157, 33}},
      // huesaturation_lightness_rgb.psd, "Hue/Saturation 1", where no range
      // reaches: lightness +17 (43 levels) makes (124, 233, 255), units 808;
      // rebuilt, the middle channel is 124 + (131 * 212 + 127) >> 8 = 232.
      {"the colour rebuilt from its units", Block(false, {0, 25, 0}, {0, 0, 17}), {97, 228, 255},
       {124, 232, 255}},
      // The same layer: lightness +17 makes (107, 43, 173), units 1146, read
      // as 269.12 degrees: 0.390 up the ramp 243..310 (as 269.65 it would
      // be 0.398), lightness +39: 43 + round(130 * 0.390) = 94; middle
      // channel 94 + (79 * 126 + 127) >> 8 = 133.
      {"range ramp read at 1533 units", Block(false, {0, 25, 0}, {0, 0, 17}, kLightnessRanges), {77, 0, 156},
       {133, 94, 173}},
      // huesaturation_colorize_rgb.psd, "Hue/Saturation 4", colorize 31,
      // 100, -47: grey floor(36 / 2) = 18, lightness -119 levels: round(18 *
      // 136 / 255) = 10; spread 10 * 255 / 254 = 10.04: 20 and 0; hue 31 is
      // 132 units: 0 + (20 * 132 + 127) / 255 = 10.
      {"colorize", Block(true, {31, 100, -47}, {0, 0, 0}), {34, 9, 2}, {20, 10, 0}},
  };
  for (const Pixel& p : kPixels) {
    SCOPED_TRACE(p.what);
    const std::array<double, 3> at8 = Adjust(*Parse(p.block), p.in, 1);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(at8[k], p.out[k], 1e-3) << "channel " << k;
  }
}

TEST(HueSaturationTest, RangeWeightFollowsTheCircle) {
  // 330 rising to 359, full to 29 (past 360), falling to 59.
  const qf::HueRange r = {330, 359, 29, 59, 0, 0, 0};
  struct Point {
    float hue, weight;
  };
  for (const Point p : {Point{344.5f, 0.5f}, Point{0, 1}, Point{15, 1}, Point{44, 0.5f}, Point{59, 0},
                        Point{180, 0}, Point{330, 0}}) {
    EXPECT_NEAR(qf::HueRangeWeight(r, p.hue), p.weight, 1e-5) << p.hue;
  }
}

TEST(HueSaturationTest, ReportedApproximateWhereNotFitted) {
  struct Row {
    const char* what;
    Bytes block;
    bool approximate;
  };
  const Row kRows[] = {
      {"master", Block(false, {0, 25, 0}, {-17, 19, 4}), false},
      {"range lightness", Block(false, {0, 25, 0}, {0, 0, 10}, WithReds({315, 345, 15, 45, 0, 0, -30})), false},
      {"range saturation", Block(false, {0, 25, 0}, {0, 0, 0}, WithReds({315, 345, 15, 45, 0, 30, 0})), false},
      {"range hue", Block(false, {0, 25, 0}, {0, 0, 0}, WithReds({315, 345, 15, 45, 10, 0, 0})), true},
      {"colorize", Block(true, {200, 50, 0}, {0, 0, 0}), true},
  };
  for (const Row& row : kRows) {
    EXPECT_EQ(Parse(row.block)->approximate, row.approximate) << row.what;
  }
}

}  // namespace

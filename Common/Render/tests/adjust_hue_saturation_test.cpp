// Hue/saturation against values worked out by hand from the steps fitted to
// Photoshop's composites of the corpus (adjust_hue_saturation.h), at 8 bits
// (levels) and at 16 bits (unrounded, exact settings).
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
      // A range's lightness -50 (127 levels) moves channels towards the
      // pixel's own smallest channel: 100 + 100 * 128 / 255 = 150.2.  The
      // master's would move them all towards black.
      {"range lightness down", Block(false, {0, 25, 0}, {0, 0, 0}, WithReds({315, 345, 15, 45, 0, 0, -50})),
       {200, 100, 100}, {150, 100, 100}, {150, 100, 100}},
      // Raising moves them towards the largest: 100 + 100 * 127 / 255.
      {"range lightness up", Block(false, {0, 25, 0}, {0, 0, 0}, WithReds({315, 345, 15, 45, 0, 0, 50})),
       {200, 100, 100}, {200, 150, 150}, {200, 150, 150}},
      // A grey has no hue: no range reaches it.
      {"range leaves grey", Block(false, {0, 25, 0}, {0, 0, 0}, WithReds({0, 0, 359, 359, 90, -100, -100})),
       {128, 128, 128}, {128, 128, 128}, {128, 128, 128}},
      // Hue 30, taken as 29.5, lies 15.5 / 30 down the reds' ramp 15..45:
      // lightness -100 weighs -51.67, 131 levels; from 100: 200 -> 100 +
      // 100 * 124 / 255 = 148.6, 150 -> 124.3.  Exactly: 148.33, 124.17.
      {"range ramp weight", Block(false, {0, 25, 0}, {0, 0, 0}, WithReds({315, 345, 15, 45, 0, 0, -100})),
       {200, 150, 100}, {149, 124, 100}, {148.33, 124.17, 100}},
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
      // to 81 * 136 / 255 = 43.2 -> 43, as HSL (120, 1, 43): (0, 86, 0), as
      // in huesaturation_colorize_rgb.psd.  Exactly: 81.5 * 0.53 = 43.2.
      {"colorize", Block(true, {120, 100, -47}, {0, 0, 0}), {110, 63, 53}, {0, 86, 0}, {0, 86.39, 0}},
      // One level more: floor(164 / 2) = 82 -> 43.7 -> 44: (0, 88, 0).
      {"colorize, next lightness", Block(true, {120, 100, -47}, {0, 0, 0}), {111, 63, 53}, {0, 88, 0},
       {0, 86.92, 0}},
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

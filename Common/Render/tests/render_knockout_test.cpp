// Knockout: layers that punch through their group (shallow) or through to
// the background (deep), worked by hand on grey rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "Format/header.h"
#include "Render/knockout.h"
#include "Render/render_layers.h"
#include "render_doc.h"

namespace {

using qft::Bytes;
using qft::Document;
using qft::LayerSpec;
using qft::PlaneLayer;
using qft::Rendered;

using Samples = std::vector<std::uint32_t>;

class RenderKnockoutTest : public qft::KernelTest {};

// A grey layer over the row; without alpha samples it has no transparency
// channel (a background, at the bottom).
LayerSpec Grey(const Samples& v, const Samples& alpha = {}) {
  const auto right = static_cast<std::int32_t>(v.size());
  if (alpha.empty()) return PlaneLayer(0, 0, 1, right, 8, {{0, v}});
  return PlaneLayer(0, 0, 1, right, 8, {{0, v}, {-1, alpha}});
}

LayerSpec Keyed(LayerSpec l, const char* key) {
  std::copy(key, key + 4, l.blendKey);
  return l;
}

LayerSpec Knockout(LayerSpec l, std::uint8_t kind, std::uint8_t fill = 255) {
  qft::AppendBytes(l.extraInfo, qft::BlockOf("knko", Bytes{kind, 0, 0, 0}));
  if (fill != 255) qft::AppendBytes(l.extraInfo, qft::BlockOf("iOpa", Bytes{fill, 0, 0, 0}));
  return l;
}

// Row 0's levels of channel c (each within 1e-3 of a level).
std::vector<long> Row(const Rendered& r, std::uint32_t c = 0) {
  std::vector<long> out;
  for (std::uint32_t x = 0; x < r.width; ++x) {
    const double v = r.At(x, 0, c);
    EXPECT_NEAR(v, std::round(v), 1e-3);
    out.push_back(std::lround(v));
  }
  return out;
}

// The layer's content over what the knockout reveals, mixed in by its
// shape: a multiply 128 over nothing shows as 128; at half shape (128 of
// 255) over 100 it gives 100 + 128 / 255 (128 - 100) = 114.05, level 114.
TEST_F(RenderKnockoutTest, SpanMixesTheLayerOverItsBaseByItsShape) {
  float dst[6] = {100, 1, 100, 1, 100, 1};
  for (float& v : dst) v = v > 1 ? v / 255.0f : v;
  const float base[6] = {0, 0, 0, 0, 0, 0};
  float src[6] = {128 / 255.0f, 1, 128 / 255.0f, 128 / 255.0f, 128 / 255.0f, 0};
  float scratch[6], shape[3];
  qf::KnockoutSpan(dst, base, src, 3, 1, qf::BlendMode::kMultiply, 1.0f, 0, 0, 255, scratch, shape);
  EXPECT_NEAR(dst[0] * 255, 128, 1e-3);
  EXPECT_NEAR(dst[2] * 255, 114, 1e-3);
  EXPECT_NEAR(dst[4] * 255, 100, 1e-3);
  for (int i = 1; i < 6; i += 2) EXPECT_EQ(dst[i], 1.0f);
  // With no base (transparency) and a fill of 0 the shape leaves a hole.
  float hole[2] = {0.5f, 1.0f};
  float paint[2] = {0.2f, 1.0f};
  qf::KnockoutSpan(hole, nullptr, paint, 1, 1, qf::BlendMode::kNormal, 0.0f, 0, 0, 255, scratch, shape);
  EXPECT_EQ(hole[1], 0.0f);
}

// A group over a background of 200, holding 90 and above it a knockout
// multiply of 128 whose alpha is 255, 128, 0.  In an isolated (normal)
// group the knockout reaches the group's empty bottom: 128 alone, mixed
// with 90 by half, 90 untouched; the group then covers the background.
// Without knockout the first would be 90 × 128 / 255 = 45.
TEST_F(RenderKnockoutTest, ShallowKnockoutInAnIsolatedGroupReachesItsBottom) {
  const LayerSpec top = Knockout(Keyed(Grey({128, 128, 128}, {255, 128, 0}), "mul "), 1);
  const Rendered r = qft::RenderRecipe(Document(
      1, 8, 3, 1,
      {Grey({200, 200, 200}), qft::GroupDivider(), Grey({90, 90, 90}, {255, 255, 255}), top, qft::GroupHeader("norm")}));
  ASSERT_EQ(r.status, 1);
  EXPECT_EQ(Row(r), (std::vector<long>{128, 109, 90}));  // 90 + 128 / 255 × 38 = 109.07
  EXPECT_TRUE(r.skippedRecords.empty());
}

// Over a background of 200 and a layer of 50, a pass-through group holds
// 90 and a knockout multiply of 128 (alpha 255, 0).  Shallow, it reaches
// what lay below the group: 50 × 128 / 255 = 25.1; deep, the background:
// 200 × 128 / 255 = 100.4.  A fill of 0 leaves a hole: 50 or 200, and at
// opacity 128 half of one, 90 + 128 / 255 (200 - 90) = 145.2.  Without a
// background (the bottom layer has transparency) deep reaches nothing.
TEST_F(RenderKnockoutTest, PassThroughGroupsKnockOutToWhatLiesBelowOrToTheBackground) {
  struct Case {
    const char* what;
    std::uint8_t kind, fill, opacity;
    bool background;
    double left, leftAlpha;
  };
  const Case kCases[] = {
      {"shallow", 1, 255, 255, true, 25, 255},
      {"deep", 2, 255, 255, true, 100, 255},
      {"shallow, fill 0", 1, 0, 255, true, 50, 255},
      {"deep, fill 0", 2, 0, 255, true, 200, 255},
      {"deep, fill 0, opacity 128", 2, 0, 128, true, 145, 255},
      {"deep, fill 0, no background", 2, 0, 255, false, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    LayerSpec top = Knockout(Keyed(Grey({128, 128}, {255, 0}), "mul "), c.kind, c.fill);
    top.opacity = c.opacity;
    const LayerSpec bottom = c.background ? Grey({200, 200}) : Grey({200, 200}, {0, 0});
    const Rendered r = qft::RenderRecipe(Document(
        1, 8, 2, 1,
        {bottom, Grey({50, 50}, {255, 255}), qft::GroupDivider(), Grey({90, 90}, {255, 255}), top, qft::GroupHeader("pass")}));
    ASSERT_EQ(r.status, 1);
    EXPECT_NEAR(r.At(0, 0, 1), c.leftAlpha, 1e-3);
    if (c.leftAlpha != 0) {
      EXPECT_NEAR(r.At(0, 0, 0), c.left, 1e-3);
    }
    EXPECT_NEAR(r.At(1, 0, 0), 90, 1e-3);
    EXPECT_TRUE(r.skippedRecords.empty());
  }
}

// In an isolated group a deep knockout stops at the group's empty bottom
// as a shallow one does; in a pass-through group inside it, deep reaches
// that bottom too, shallow only what lay below the pass-through group.
// Over a background of 200, the isolated group holds 90 and a knockout
// multiply of 128 (alpha 255, 0), directly or in a pass-through group:
// to the bottom it shows as 128, below the pass-through group it gives
// 90 × 128 / 255 = 45.2.
TEST_F(RenderKnockoutTest, IsolatedGroupsStopDeepKnockout) {
  struct Case {
    const char* what;
    std::uint8_t kind;
    bool nested;
    long left;
  };
  const Case kCases[] = {
      {"deep", 2, false, 128},
      {"deep through a pass-through group", 2, true, 128},
      {"shallow in a pass-through group", 1, true, 45},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const LayerSpec top = Knockout(Keyed(Grey({128, 128}, {255, 0}), "mul "), c.kind);
    std::vector<LayerSpec> layers = {Grey({200, 200}), qft::GroupDivider(), Grey({90, 90}, {255, 255})};
    if (c.nested) layers.push_back(qft::GroupDivider());
    layers.push_back(top);
    if (c.nested) layers.push_back(qft::GroupHeader("pass"));
    layers.push_back(qft::GroupHeader("norm"));
    const Rendered r = qft::RenderRecipe(Document(1, 8, 2, 1, layers));
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(Row(r), (std::vector<long>{c.left, 90}));
    EXPECT_TRUE(r.skippedRecords.empty());
  }
}

// A group with knockout: its content knocks out as a layer does, the
// group's fill its coverage.  An opaque 50 in a normal group of fill 128,
// deep, over an opaque 200 that is an ordinary layer: the 200 is gone and
// 50 shows at coverage 128.  Over a background of 200 instead it mixes
// with it: 200 + 128 / 255 (50 - 200) = 124.7.
TEST_F(RenderKnockoutTest, AGroupKnocksOutWithItsContent) {
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "ordinary layer");
    LayerSpec header = Knockout(qft::GroupHeader("norm"), 2, 128);
    const LayerSpec bottom = background ? Grey({200}) : Grey({200}, {255});
    const Rendered r = qft::RenderRecipe(
        Document(1, 8, 1, 1, {bottom, qft::GroupDivider(), Grey({50}, {255}), header}));
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(Row(r, 1), (std::vector<long>{background ? 255 : 128}));
    EXPECT_EQ(Row(r), (std::vector<long>{background ? 125 : 50}));
    EXPECT_TRUE(r.skippedRecords.empty());
  }
}

// What is not drawn stays reported and is drawn without knockout: a
// clipped knockout layer, and knockout on a pass-through group.
TEST_F(RenderKnockoutTest, KnockoutItCannotDrawIsReported) {
  LayerSpec clipped = Knockout(Keyed(Grey({128}, {255}), "mul "), 1);
  clipped.clipping = 1;
  const Rendered clip = qft::RenderRecipe(Document(1, 8, 1, 1, {Grey({200}), Grey({90}, {255}), clipped}));
  ASSERT_EQ(clip.status, 1);
  EXPECT_EQ(clip.skippedRecords, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(clip.skippedReasons, (std::vector<std::uint32_t>{qf::kSkipKnockout}));
  EXPECT_NEAR(clip.At(0, 0, 0), 45, 1e-3);  // 90 × 128 / 255

  const LayerSpec pass = Knockout(qft::GroupHeader("pass"), 2);
  const Rendered group =
      qft::RenderRecipe(Document(1, 8, 1, 1, {Grey({200}), qft::GroupDivider(), Grey({90}, {255}), pass}));
  ASSERT_EQ(group.status, 1);
  EXPECT_EQ(group.skippedRecords, (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(group.skippedReasons, (std::vector<std::uint32_t>{qf::kSkipKnockout}));
  EXPECT_NEAR(group.At(0, 0, 0), 90, 1e-3);
}

}  // namespace

// Adjustment and gradient fill layers in the row walker: what an
// adjustment reaches (its group, its clipping base, what lies below a
// pass-through group), its opacity, mask and mode, both depths, what is
// reported, and every kernel failure on the new paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Render/render_layers.h"
#include "qvkrnu_testing.h"
#include "render_doc.h"

namespace {

using qft::Bytes;
using qft::DescriptorWriter;
using qft::Document;
using qft::LayerSpec;
using qft::PlaneLayer;
using qft::Rendered;

using Samples = std::vector<std::uint32_t>;

class RenderAdjustmentsTest : public qft::KernelTest {};

LayerSpec Grey(const Samples& v, std::int32_t left = 0, std::uint16_t depth = 8) {
  return PlaneLayer(0, left, 1, left + static_cast<std::int32_t>(v.size()), depth, {{0, v}});
}

// An adjustment layer: no pixels, its settings block.
LayerSpec Adjustment(const char* key, const Bytes& data = {}, std::uint8_t opacity = 255) {
  LayerSpec l;
  l.extraInfo = qft::BlockOf(key, data);
  l.opacity = opacity;
  return l;
}

std::vector<double> Row(const Rendered& r, std::uint32_t c, double scale = 255.0) {
  std::vector<double> out;
  for (std::uint32_t x = 0; x < r.width; ++x) out.push_back(r.At(x, 0, c, scale));
  return out;
}

void ExpectRow(const Rendered& r, std::uint32_t c, const std::vector<double>& want, double scale = 255.0,
               double tolerance = 0.01) {
  ASSERT_EQ(r.status, 1);
  const std::vector<double> got = Row(r, c, scale);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t x = 0; x < want.size(); ++x) EXPECT_NEAR(got[x], want[x], tolerance) << "x " << x;
}

// Invert (255 - v) shows which pixels an adjustment reaches: those below it
// within its group, all below where the group passes through, only its
// base when it is clipped.
TEST_F(RenderAdjustmentsTest, AnAdjustmentReachesWhatLiesBelowIt) {
  const LayerSpec bottom = Grey({100, 100, 100, 100});
  const LayerSpec right = Grey({200, 200}, 2);
  LayerSpec clipped = Adjustment("nvrt");
  clipped.clipping = 1;
  const struct {
    const char* what;
    std::vector<LayerSpec> layers;
    std::vector<double> grey;
  } kCases[] = {
      {"at the top", {bottom, right, Adjustment("nvrt")}, {155, 155, 55, 55}},
      {"in an isolated group", {bottom, qft::GroupDivider(), right, Adjustment("nvrt"), qft::GroupHeader("norm")},
       {100, 100, 55, 55}},
      {"in a pass-through group", {bottom, qft::GroupDivider(), right, Adjustment("nvrt"), qft::GroupHeader("pass")},
       {155, 155, 55, 55}},
      {"clipped to the layer below", {bottom, right, clipped}, {100, 100, 55, 55}},
      {"below the layer", {bottom, Adjustment("nvrt"), right}, {155, 155, 200, 200}},
      // Half opacity: 100 + 128 / 255 * (155 - 100).
      {"at opacity 128", {bottom, Adjustment("nvrt", {}, 128)}, {127.61, 127.61, 127.61, 127.61}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ExpectRow(qft::RenderRecipe(Document(1, 8, 4, 1, c.layers)), 0, c.grey, 255.0, 0.3);
  }
}

// The mask shapes the adjustment, its blend mode blends the adjusted
// colours (multiply: 100 * 155 / 255 = 60.8), and transparency below stays
// transparent.
TEST_F(RenderAdjustmentsTest, MaskModeAndCoverage) {
  LayerSpec masked = Adjustment("nvrt");
  masked.maskLength = 20;
  masked.maskBottom = 1, masked.maskRight = 2;
  masked.maskDefault = 255;
  qft::LayerChannelSpec m;
  m.id = -2;
  m.samples = qft::Plane({0, 255}, 8);
  masked.channels.push_back(m);
  ExpectRow(qft::RenderRecipe(Document(1, 8, 4, 1, {Grey({100, 100, 100, 100}), masked})), 0,
            {100, 155, 155, 155}, 255.0, 0.3);
  LayerSpec multiply = Adjustment("nvrt");
  std::copy_n("mul ", 4, multiply.blendKey);
  ExpectRow(qft::RenderRecipe(Document(1, 8, 2, 1, {Grey({100, 100}), multiply})), 0, {60.78, 60.78},
            255.0, 0.6);
  const Rendered partial = qft::RenderRecipe(Document(1, 8, 4, 1, {Grey({100, 100}, 1), Adjustment("nvrt")}));
  ExpectRow(partial, 1, {0, 255, 255, 0});
  EXPECT_NEAR(partial.At(1, 0, 0), 155, 0.3);
}

// At 16 bits: posterize to 2 levels, 1000 -> 0 and 40000 -> 65535; invert
// 1000 -> 64535.
TEST_F(RenderAdjustmentsTest, SixteenBits) {
  Bytes two;
  qft::AppendBe16(two, 2);
  qft::AppendBe16(two, 0);
  ExpectRow(qft::RenderRecipe(Document(1, 16, 2, 1, {Grey({1000, 40000}, 0, 16), Adjustment("post", two)})), 0,
            {0, 65535}, 65535.0, 0.5);
  ExpectRow(qft::RenderRecipe(Document(1, 16, 2, 1, {Grey({1000, 40000}, 0, 16), Adjustment("nvrt")})), 0,
            {64535, 25535}, 65535.0, 0.5);
}

// A kind the renderer cannot draw is left out and reported; one drawn by
// our own formula is drawn and reported as such; hidden ones are neither.
TEST_F(RenderAdjustmentsTest, WhatCannotBeDrawnExactlyIsReported) {
  DescriptorWriter vibrance;
  vibrance.Long("vibrance", 50);
  LayerSpec hidden = Adjustment("clrL", Bytes(16));
  hidden.flags = 2;
  const Rendered r = qft::RenderRecipe(Document(
      1, 8, 2, 1,
      {Grey({100, 100}), Adjustment("clrL", Bytes(16)), Adjustment("vibA", vibrance.Block()), hidden,
       Adjustment("nvrt")}));
  ExpectRow(r, 0, {155, 155}, 255.0, 0.3);
  EXPECT_EQ(r.skippedRecords, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(r.skippedReasons, (std::vector<std::uint32_t>{qf::kSkipAdjustment, qf::kSkipApproximate}));
  // The newer brightness and contrast gives Photoshop's 8-bit levels: it is
  // reported at 16 bits only.
  DescriptorWriter brightness;
  brightness.Long("Vrsn", 1).Long("Brgh", 23).Long("Cntr", 70).Bool("useLegacy", false);
  for (const std::uint16_t depth : {8, 16}) {
    const Rendered b = qft::RenderRecipe(
        Document(1, depth, 2, 1, {Grey({100, 100}, 0, depth), Adjustment("CgEd", brightness.Block())}));
    EXPECT_EQ(b.skippedRecords, depth == 8 ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{1})
        << depth;
    EXPECT_EQ(b.skippedReasons,
              depth == 8 ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{qf::kSkipApproximate})
        << depth;
  }
  // A CMYK or Lab document's adjustments (worked out on grey and RGB
  // values) are left out and reported; its four inks are never taken for
  // three colours.
  for (const std::uint16_t mode : {4, 9}) {
    qft::PsdSpec doc = Document(mode, 8, 2, 1,
                           {PlaneLayer(0, 0, 1, 2, 8, {{0, {10, 20}}, {1, {30, 40}}, {2, {50, 60}},
                                                       {3, {70, 80}}}),
                            Adjustment("nvrt"), Adjustment("post", Bytes{0, 4})});
    doc.channels = mode == 4 ? 4 : 3;
    const Rendered c = qft::RenderRecipe(doc);
    ASSERT_EQ(c.status, 1) << mode;
    EXPECT_EQ(c.skippedRecords, (std::vector<std::uint32_t>{1, 2})) << mode;
    EXPECT_EQ(c.skippedReasons, (std::vector<std::uint32_t>{qf::kSkipAdjustment, qf::kSkipAdjustment}))
        << mode;
  }
}

// Black to white over 4 pixels at angle 0: pixel x takes t = (x - 2) / 4
// + 1/2 (Photoshop's gradients take pixel corners, not centres), times the
// fill opacity; noise gradients are reported.
Bytes BlackToWhite(const char* type, bool align = true) {
  DescriptorWriter black, white;
  black.Double("Rd  ", 0).Double("Grn ", 0).Double("Bl  ", 0);
  white.Double("Rd  ", 255).Double("Grn ", 255).Double("Bl  ", 255);
  DescriptorWriter c0, c1;
  c0.Object("Clr ", black).Long("Lctn", 0).Long("Mdpn", 50);
  c1.Object("Clr ", white).Long("Lctn", 4096).Long("Mdpn", 50);
  DescriptorWriter grad;
  grad.Enum("GrdF", "GrdF", type).Double("Intr", 0).List("Clrs", {c0, c1});
  DescriptorWriter fill;
  fill.Unit("Angl", "#Ang", 0).Enum("Type", "GrdT", "Lnr ").Object("Grad", grad).Bool("Algn", align);
  return fill.Block();
}

TEST_F(RenderAdjustmentsTest, GradientFillsWithoutPixels) {
  LayerSpec fill = Adjustment("GdFl", BlackToWhite("CstS"));
  const Rendered r = qft::RenderRecipe(Document(3, 8, 4, 1, {fill}));
  // 0, 63.75, 127.5 and 191.25, held in 8-bit levels as every drawn step is.
  ExpectRow(r, 1, {0, 64, 128, 191}, 255.0, 0.1);
  ExpectRow(r, 3, {255, 255, 255, 255});
  EXPECT_TRUE(r.skippedRecords.empty());
  LayerSpec noise = Adjustment("GdFl", BlackToWhite("ClNs"));
  const Rendered n = qft::RenderRecipe(Document(3, 8, 4, 1, {Grey({9, 9, 9, 9}), noise}));
  EXPECT_EQ(n.skippedReasons, (std::vector<std::uint32_t>{qf::kSkipNoPixels}));
}

// A vector mask of one rectangle from x0 to x1 (document fractions) over
// the whole height: path records of version 3, a closed subpath of four
// corner knots.
Bytes RectangleMask(double x0, double x1) {
  Bytes out;
  qft::AppendBe32(out, 3);
  qft::AppendBe32(out, 0);
  auto fixed = [&](double v) { qft::AppendBe32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(v * 16777216.0))); };
  qft::AppendBe16(out, 0);
  qft::AppendBe16(out, 4);
  qft::AppendBe16(out, 1);
  out.resize(out.size() + 20, 0);
  const double corners[4][2] = {{0, x0}, {0, x1}, {1, x1}, {1, x0}};
  for (const auto& c : corners) {
    qft::AppendBe16(out, 2);
    for (int k = 0; k < 3; ++k) fixed(c[0]), fixed(c[1]);
  }
  return out;
}

// Aligned with the layer, a gradient spans its shape's box (x 2 to 6 of 8):
// t = (x - 2) / 4 at pixel x, 0, 63.75, 127.5, 191.25 from x 2; not
// aligned, the canvas: t = x / 8, 63.75, 95.63, 127.5, 159.38; each held in
// 8-bit levels as every drawn step is.
TEST_F(RenderAdjustmentsTest, GradientAlignedWithItsLayerSpansTheShape) {
  for (const bool align : {true, false}) {
    SCOPED_TRACE(align);
    LayerSpec fill = Adjustment("GdFl", BlackToWhite("CstS", align));
    qft::AppendBytes(fill.extraInfo, qft::BlockOf("vmsk", RectangleMask(0.25, 0.75)));
    const Rendered r = qft::RenderRecipe(Document(3, 8, 8, 1, {fill}));
    ASSERT_EQ(r.status, 1);
    const std::vector<double> want =
        align ? std::vector<double>{0, 64, 128, 191} : std::vector<double>{64, 96, 128, 159};
    for (std::uint32_t x = 2; x < 6; ++x) {
      EXPECT_NEAR(r.At(x, 0, 1), want[x - 2], 0.1) << "x " << x;
      EXPECT_NEAR(r.At(x, 0, 3), 255, 0.01) << "x " << x;
    }
    EXPECT_NEAR(r.At(1, 0, 3), 0, 0.01);
  }
}

// Every failed allocation, read and seek on the way to an adjustment's
// and a gradient's settings ends the render with a failure and leaves
// nothing allocated.
TEST_F(RenderAdjustmentsTest, EveryKernelFaultFailsCleanly) {
  Bytes levels;
  qft::AppendBe16(levels, 2);
  for (int i = 0; i < 29; ++i) {
    for (std::uint16_t v : {10, 240, 0, 255, 120}) qft::AppendBe16(levels, v);
  }
  LayerSpec masked = Adjustment("levl", levels, 200);
  masked.maskLength = 20;
  masked.maskBottom = 1, masked.maskRight = 2;
  qft::LayerChannelSpec m;
  m.id = -2;
  m.compression = 1;
  m.samples = qft::Plane({0, 255}, 8);
  masked.channels.push_back(m);
  qft::SweepRenderFaults(Document(
      3, 8, 3, 1,
      {PlaneLayer(0, 0, 1, 3, 8, {{0, {1, 2, 3}}, {1, {4, 5, 6}}, {2, {7, 8, 9}}}), masked,
       Adjustment("GdFl", BlackToWhite("CstS"), 100), qft::GroupDivider(), Adjustment("nvrt"), qft::GroupHeader("pass")}), [this] { ExpectNoKernelLeaks(); });
}

}  // namespace

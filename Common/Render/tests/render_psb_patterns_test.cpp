// The document's patterns in a large document (PSB): the layer and mask
// section, its layer info and the blocks of wide length before the
// patterns are walked with the document's widths, so a pattern fill layer
// and a pattern overlay draw as they do from the same document saved as PSD.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Render/render_layers.h"
#include "descriptor_writer.h"
#include "effects_doc.h"
#include "qvkrnu_testing.h"
#include "render_doc.h"

namespace {

using qft::Bytes;
using qft::LayerSpec;
using qft::PsdSpec;
using qft::Rendered;
using Samples = std::vector<std::uint32_t>;

class RenderPsbPatternsTest : public qft::KernelTest {};

// A 2 × 2 RGB pattern.
const Bytes kRed{10, 20, 30, 40}, kGreen{11, 21, 31, 41}, kBlue{12, 22, 32, 42};

LayerSpec PatternFillLayer() {
  qft::DescriptorWriter pattern;
  pattern.Text("Nm  ", "test").Text("Idnt", "pat-1");
  qft::DescriptorWriter fill;
  fill.Object("Ptrn", pattern).Unit("Scl ", "#Prc", 100).Bool("Algn", true);
  LayerSpec l;
  l.extraInfo = qft::BlockOf("PtFl", fill.Block());
  return l;
}

LayerSpec OverlaidLayer(std::uint16_t depth) {
  const std::uint32_t full = depth == 8 ? 255 : 65535;
  LayerSpec l = qft::PlaneLayer(1, 1, 5, 5, depth, {{0, Samples(16, 0)}, {1, Samples(16, 0)},
                                                    {2, Samples(16, 0)}, {-1, Samples(16, full)}});
  l.extraInfo = qft::BlockOf("lfx2", qft::Effects({qft::PatternOverlay("pat-1")}));
  return l;
}

// A document-wide block whose key takes an 8-byte length in a large
// document ("FMsk", the filter mask), 4 in a PSD.
Bytes FilterMaskBlock(bool large) {
  Bytes out;
  qft::AppendBytes(out, "8BIMFMsk", 8);
  if (large) qft::AppendBe32(out, 0);
  qft::AppendBe32(out, 8);
  qft::AppendBytes(out, Bytes{0, 1, 2, 3, 4, 5, 6, 7});
  return out;
}

TEST_F(RenderPsbPatternsTest, PatternsDrawAsFromTheSamePsd) {
  const struct {
    const char* what;
    LayerSpec layer;
    std::uint16_t depth;
    bool deep;          // the layers in an Lr16 block
    bool wideBefore;    // a block of wide length before the patterns
    std::uint32_t x, y;
    double red;         // the red sample drawn at (x, y)
  } kCases[] = {
      {"pattern fill", PatternFillLayer(), 8, false, false, 1, 0, 20},
      {"pattern fill after a wide block", PatternFillLayer(), 8, false, true, 0, 1, 30},
      {"pattern overlay", OverlaidLayer(8), 8, false, false, 2, 1, 20},
      {"pattern overlay after a wide block", OverlaidLayer(8), 8, false, true, 1, 2, 30},
      {"16 bits, layers in Lr16", OverlaidLayer(16), 16, true, true, 2, 2, 40},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<Rendered> drawn;
    for (const std::uint16_t version : {1, 2}) {
      PsdSpec doc = qft::Document(3, c.depth, 6, 6, {c.layer});
      doc.version = version;
      if (c.deep) doc.deepLayerKey = "Lr16";
      if (c.wideBefore) doc.sectionBlocks = FilterMaskBlock(version == 2);
      qft::AppendBytes(doc.sectionBlocks, qft::PatternsBlock("pat-1", 2, 2, {kRed, kGreen, kBlue}));
      drawn.push_back(qft::RenderRecipe(doc));
      const Rendered& r = drawn.back();
      ASSERT_EQ(r.status, 1) << version;
      EXPECT_TRUE(r.skippedReasons.empty()) << version;
      EXPECT_NEAR(r.At(c.x, c.y, 0), c.red, 0.01) << version;
    }
    EXPECT_EQ(drawn[1].pixels, drawn[0].pixels);
  }
}

// Each failed allocation, read or seek of the large document's patterns
// fails the render and leaves nothing behind.
TEST_F(RenderPsbPatternsTest, EveryKernelFaultFailsCleanly) {
  PsdSpec doc = qft::Document(3, 8, 4, 2, {PatternFillLayer()});
  doc.version = 2;
  doc.sectionBlocks = FilterMaskBlock(true);
  qft::AppendBytes(doc.sectionBlocks, qft::PatternsBlock("pat-1", 2, 2, {kRed, kGreen, kBlue}));
  qft::SweepRenderFaults(doc, [this] { ExpectNoKernelLeaks(); });
}

}  // namespace

// Pattern fill layers without pixels: the fill's settings, the tiles from
// the document's origin or the layer's reference point (phase, scale),
// the layer drawn through the fill path (masks, opacity), what is
// reported, kernel failures, and Photoshop's own drawing of a pattern fill.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Render/pattern_fill.h"
#include "Render/render_layers.h"
#include "effects_doc.h"
#include "qvkrnu_testing.h"
#include "render_doc.h"

namespace {

using qft::Bytes;
using qft::DescriptorWriter;
using qft::Document;
using qft::LayerSpec;
using qft::Rendered;

class RenderPatternFillTest : public qft::KernelTest {};

// A 3 × 2 RGB pattern: red samples 10 20 30 / 40 50 60, green and blue
// one and two above.
const Bytes kRed{10, 20, 30, 40, 50, 60}, kGreen{11, 21, 31, 41, 51, 61}, kBlue{12, 22, 32, 42, 52, 62};

struct FillSettings {
  std::string id = "pat-1";
  double scale = 100;
  bool align = true;
  double phaseX = 0, phaseY = 0;
  double angle = 0;
};

Bytes PatternFillBlock(const FillSettings& s) {
  DescriptorWriter pattern;
  pattern.Text("Nm  ", "test").Text("Idnt", s.id);
  DescriptorWriter phase;
  phase.Double("Hrzn", s.phaseX).Double("Vrtc", s.phaseY);
  DescriptorWriter fill;
  fill.Object("Ptrn", pattern).Unit("Angl", "#Ang", s.angle).Unit("Scl ", "#Prc", s.scale).Bool("Algn", s.align)
      .Object("phase", phase);
  return fill.Block();
}

// A fill layer without pixels; with `reference` its "fxrp" point.
LayerSpec PatternFillLayer(const FillSettings& s, const double* reference = nullptr) {
  LayerSpec l;
  l.extraInfo = qft::BlockOf("PtFl", PatternFillBlock(s));
  if (reference != nullptr) {
    Bytes point = qft::Double(reference[0]);
    qft::AppendBytes(point, qft::Double(reference[1]));
    qft::AppendBytes(l.extraInfo, qft::BlockOf("fxrp", point));
  }
  return l;
}

// The fill's settings as parsed, and its rows: the sample at pixel (x, y)
// is column floor((x + 0.5 - ox) / scale) mod 3 and row floor((y + 0.5 -
// oy) / scale) mod 2, the origin (ox, oy) the document's or the layer's
// plus the phase.
TEST_F(RenderPatternFillTest, TilesFromTheOriginPlusPhaseAtTheScale) {
  const struct {
    const char* what;
    FillSettings settings;
    double origin[2];
    std::int32_t x, y;
    double red;
  } kCases[] = {
      {"at the origin", {}, {0, 0}, 0, 0, 10},
      {"the next tile", {}, {0, 0}, 4, 0, 20},
      {"second row", {}, {0, 0}, 2, 3, 60},
      {"phase right: the last column before it", {"pat-1", 100, true, 1, 0}, {0, 0}, 0, 0, 30},
      {"phase left", {"pat-1", 100, true, -1, 0}, {0, 0}, 0, 0, 20},
      {"phase down", {"pat-1", 100, true, 0, 1}, {0, 0}, 1, 0, 50},
      {"the layer's point", {}, {2, 1}, 2, 1, 10},
      {"before the layer's point", {}, {2, 1}, 1, 0, 60},
      {"200 %: pixel 3 is sample 1", {"pat-1", 200}, {0, 0}, 3, 0, 20},
      {"200 %: pixel (5, 2) is sample (2, 1)", {"pat-1", 200}, {0, 0}, 5, 2, 60},
  };
  qf::PatternImage image{3, 2, 3, nullptr};
  Bytes samples = kRed;
  qft::AppendBytes(samples, kGreen);
  qft::AppendBytes(samples, kBlue);
  image.samples = samples.data();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Bytes block = PatternFillBlock(c.settings);
    auto fill = std::make_unique<qf::PatternFill>();
    ASSERT_TRUE(qf::ParsePatternFill(block.data(), static_cast<std::uint32_t>(block.size()), fill.get()));
    EXPECT_EQ(std::string(fill->id, fill->idLength), "pat-1");
    for (std::uint32_t i = 0; i < 256; ++i) fill->levels[i] = static_cast<float>(i);
    float rgba[4] = {};
    qf::PatternFillRow(*fill, image, c.origin, c.y, c.x, 1, 3, rgba);
    EXPECT_EQ(rgba[0], c.red);
    EXPECT_EQ(rgba[1], c.red + 1);
    EXPECT_EQ(rgba[2], c.red + 2);
    EXPECT_EQ(rgba[3], 1.0f);
    // A grey document takes the luminosity, 0.3 R + 0.59 G + 0.11 B.
    qf::PatternFillRow(*fill, image, c.origin, c.y, c.x, 1, 1, rgba);
    EXPECT_NEAR(rgba[0], c.red + 0.59 + 0.22, 1e-4);
  }
  // A turned pattern, a name without an id, an id that does not fit.
  FillSettings turned;
  turned.angle = 30;
  FillSettings empty;
  empty.id = "";
  FillSettings longId;
  longId.id = std::string(qf::kPatternIdBytes + 1, 'a');
  for (const FillSettings& s : {turned, empty, longId}) {
    const Bytes block = PatternFillBlock(s);
    auto fill = std::make_unique<qf::PatternFill>();
    EXPECT_FALSE(qf::ParsePatternFill(block.data(), static_cast<std::uint32_t>(block.size()), fill.get()));
  }
}

// The layer drawn: linked with the layer the tiles start at its reference
// point (1, 0), otherwise at the document's origin; its vector mask shapes
// it and its opacity scales it.
TEST_F(RenderPatternFillTest, DrawnOverTheCanvasThroughTheFillPath) {
  const double reference[2] = {1, 0};
  for (const bool align : {true, false}) {
    SCOPED_TRACE(align);
    FillSettings s;
    s.align = align;
    LayerSpec l = PatternFillLayer(s, reference);
    qft::PsdSpec doc = Document(3, 8, 6, 3, {l});
    doc.sectionBlocks = qft::PatternsBlock("pat-1", 3, 2, {kRed, kGreen, kBlue});
    const Rendered r = qft::RenderRecipe(doc);
    ASSERT_EQ(r.status, 1);
    EXPECT_TRUE(r.skippedReasons.empty());
    const std::vector<double> want = align ? std::vector<double>{30, 10, 20, 30, 10, 20}
                                           : std::vector<double>{10, 20, 30, 10, 20, 30};
    for (std::uint32_t x = 0; x < 6; ++x) {
      EXPECT_NEAR(r.At(x, 0, 0), want[x], 0.01) << "x " << x;
      EXPECT_NEAR(r.At(x, 1, 2), want[x] + 32, 0.01) << "x " << x;
      EXPECT_NEAR(r.At(x, 2, 3), 255, 0.01) << "x " << x;
    }
  }
  FillSettings s;
  s.align = false;
  LayerSpec shaped = PatternFillLayer(s);
  shaped.opacity = 51;
  qft::AppendBytes(shaped.extraInfo, qft::BlockOf("vmsk", qft::RectangleVectorMask(0.5, 1)));
  qft::PsdSpec doc = Document(3, 8, 6, 2, {shaped});
  doc.sectionBlocks = qft::PatternsBlock("pat-1", 3, 2, {kRed, kGreen, kBlue});
  const Rendered r = qft::RenderRecipe(doc);
  ASSERT_EQ(r.status, 1);
  for (std::uint32_t x = 0; x < 6; ++x) {
    EXPECT_NEAR(r.At(x, 1, 3), x < 3 ? 0 : 51, 0.01) << "x " << x;
    if (x >= 3) {
      EXPECT_NEAR(r.At(x, 1, 0), 40 + 10 * (x - 3), 0.01) << "x " << x;
    }
  }
}

// What the renderer cannot draw stays reported as a fill without pixels:
// a pattern the document lacks, a turned pattern, a CMYK document; a
// scaled pattern is drawn from nearest samples and reported approximate.
TEST_F(RenderPatternFillTest, WhatIsNotDrawnIsReported) {
  FillSettings missing;
  missing.id = "other";
  FillSettings turned;
  turned.angle = 45;
  FillSettings scaled;
  scaled.scale = 50;
  const struct {
    const char* what;
    FillSettings settings;
    std::uint16_t mode;
    std::uint32_t reasons;
  } kCases[] = {
      {"missing", missing, 3, qf::kSkipNoPixels},
      {"turned", turned, 3, qf::kSkipNoPixels},
      {"cmyk", FillSettings{}, 4, qf::kSkipNoPixels},
      {"scaled", scaled, 3, qf::kSkipApproximate},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    qft::PsdSpec doc = Document(c.mode, 8, 4, 2, {PatternFillLayer(c.settings)});
    if (c.mode == 4) doc.channels = 4;
    doc.sectionBlocks = qft::PatternsBlock("pat-1", 3, 2, {kRed, kGreen, kBlue});
    const Rendered r = qft::RenderRecipe(doc);
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(r.skippedReasons, (std::vector<std::uint32_t>{c.reasons}));
  }
}

TEST_F(RenderPatternFillTest, EveryKernelFaultFailsCleanly) {
  LayerSpec l = PatternFillLayer(FillSettings{});
  qft::AppendBytes(l.extraInfo, qft::BlockOf("vmsk", qft::RectangleVectorMask(0.25, 0.75)));
  qft::PsdSpec doc = Document(3, 8, 4, 2, {l});
  doc.sectionBlocks = qft::PatternsBlock("pat-1", 3, 2, {kRed, kGreen, kBlue});
  qft::SweepRenderFaults(doc, [this] { ExpectNoKernelLeaks(); });
}

// pattern-fill.psd holds one pattern fill layer over the canvas whose
// pixels are Photoshop's drawing of the fill.  With the layer's rectangle
// made empty it has none, and the fill drawn from its settings must match
// those pixels (drawn from the original as a plain layer).
TEST_F(RenderPatternFillTest, MatchesPhotoshopsDrawingOfTheFill) {
  const std::string corpus = qft::CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "shared corpus not found beside the project (../shared/corpus)";
  const auto original = qft::ReadFileBytes(corpus + "-render/layers/pattern-fill.psd");
  if (!original) GTEST_SKIP() << "render corpus not found (../shared/corpus-render/layers/pattern-fill.psd)";
  // Header, colour mode data, resources, the layer and mask section's and
  // the layer info's lengths, the layer count, then the one record's
  // rectangle.
  const Bytes& in = *original;
  auto be32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(in.at(at)) << 24 | static_cast<std::uint32_t>(in.at(at + 1)) << 16 |
           static_cast<std::uint32_t>(in.at(at + 2)) << 8 | in.at(at + 3);
  };
  std::size_t at = 26;
  at += 4 + be32(at);
  at += 4 + be32(at);
  at += 4 + 4;
  ASSERT_EQ(in.at(at), 0);
  ASSERT_EQ(in.at(at + 1), 1);  // one layer
  at += 2;
  ASSERT_EQ(be32(at + 8), 32u);  // bottom, right: the canvas
  ASSERT_EQ(be32(at + 12), 32u);
  Bytes emptied = in;
  for (std::size_t i = 0; i < 16; ++i) emptied[at + i] = 0;
  const Rendered stored = qft::RenderBytes(in);
  const Rendered drawn = qft::RenderBytes(emptied);
  ASSERT_EQ(stored.status, 1);
  ASSERT_EQ(drawn.status, 1);
  EXPECT_TRUE(drawn.skippedReasons.empty());
  ASSERT_EQ(drawn.pixels.size(), stored.pixels.size());
  ASSERT_EQ(stored.pixels.size(), 32u * 32u * 4u);
  std::size_t close = 0;
  for (std::size_t i = 0; i < stored.pixels.size(); ++i) {
    if (std::fabs(stored.pixels[i] - drawn.pixels[i]) * 255.0 <= 1.0) ++close;
  }
  EXPECT_GE(static_cast<double>(close) / static_cast<double>(stored.pixels.size()), 0.99);
}

}  // namespace

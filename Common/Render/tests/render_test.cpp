// The row walker: clipping, masks, groups, visibility, opacities, layers
// the renderer leaves out, channel compressions, memory that does not grow
// with the height, and every failure of the kernel on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <string>
#include <vector>

#include "Render/render_layers.h"
#include "qf_status.h"
#include "qvkrnu_testing.h"
#include "render_doc.h"

namespace {

using qft::Bytes;
using qft::Document;
using qft::LayerSpec;
using qft::PlaneLayer;
using qft::PsdSpec;
using qft::Rendered;

using Samples = std::vector<std::uint32_t>;

class RenderTest : public qft::KernelTest {};

// A grey layer over x 0..width of row 0, with transparency when given.
LayerSpec Grey(const Samples& v, const Samples& alpha = {}, std::int32_t left = 0) {
  const auto right = left + static_cast<std::int32_t>(v.size());
  if (alpha.empty()) return PlaneLayer(0, left, 1, right, 8, {{0, v}});
  return PlaneLayer(0, left, 1, right, 8, {{0, v}, {-1, alpha}});
}

LayerSpec WithKey(LayerSpec l, const char* key) {
  std::copy(key, key + 4, l.blendKey);
  return l;
}

// The divider that opens a group (it lies below the group's layers) and
// the header that closes it.
LayerSpec Header(const char* key = "norm", std::uint8_t opacity = 255) {
  LayerSpec l;
  l.extraInfo = qft::SectionBlock(1, key);
  std::copy(key, key + 4, l.blendKey);
  l.opacity = opacity;
  return l;
}

std::vector<double> Row(const Rendered& r, std::uint32_t c) {
  std::vector<double> out;
  for (std::uint32_t x = 0; x < r.width; ++x) out.push_back(r.At(x, 0, c));
  return out;
}

void ExpectRow(const Rendered& r, std::uint32_t c, const std::vector<double>& want) {
  ASSERT_EQ(r.status, 1);
  const std::vector<double> got = Row(r, c);
  ASSERT_EQ(got.size(), want.size());
  // Each layer's composite is held in 8-bit samples, as Photoshop holds it:
  // the drawn value is the worked one rounded to a level.
  for (std::size_t x = 0; x < want.size(); ++x) EXPECT_NEAR(got[x], want[x], 0.51) << "x " << x;
}

// A clipped layer shows only within its base's coverage, and the base's
// opacity and visibility hold for the whole clipping group.
TEST_F(RenderTest, ClippedLayersFollowTheirBase) {
  const LayerSpec base = Grey({50, 50, 50, 50}, {255, 128, 0, 0});
  LayerSpec clipped = Grey({250, 250, 250, 250});
  clipped.clipping = 1;
  const Rendered plain = qft::RenderRecipe(Document(1, 8, 4, 1, {base, clipped}));
  ExpectRow(plain, 0, {250, 250, 0, 0});
  ExpectRow(plain, 1, {255, 128, 0, 0});

  LayerSpec faint = base;
  faint.opacity = 51;
  ExpectRow(qft::RenderRecipe(Document(1, 8, 4, 1, {faint, clipped})), 1, {51, 25.6, 0, 0});

  LayerSpec hidden = base;
  hidden.flags = 2;
  ExpectRow(qft::RenderRecipe(Document(1, 8, 4, 1, {hidden, clipped})), 1, {0, 0, 0, 0});

  // A clipped layer at the bottom has no base and shows as it is.
  ExpectRow(qft::RenderRecipe(Document(1, 8, 4, 1, {clipped})), 1, {255, 255, 255, 255});
}

// User masks: the rectangle at its stored place, the default colour
// outside it, "disabled", and a rectangle reaching out of the document.
TEST_F(RenderTest, UserMasksShapeTheLayer) {
  struct Case {
    const char* what;
    std::int32_t left, right;
    Samples mask;
    std::uint8_t defaultColor, flags;
    std::vector<double> alpha;
  };
  const Case kCases[] = {
      {"rectangle, default white", 1, 3, {0, 128}, 255, 0, {255, 0, 128, 255}},
      {"rectangle, default black", 1, 3, {0, 128}, 0, 0, {0, 0, 128, 0}},
      {"disabled", 1, 3, {0, 128}, 0, 2, {255, 255, 255, 255}},
      {"left of the document", -2, 2, {0, 0, 64, 255}, 0, 0, {64, 255, 0, 0}},
      {"right of the document", 3, 6, {10, 20, 30}, 255, 0, {255, 255, 255, 10}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    LayerSpec layer = Grey({200, 200, 200, 200});
    layer.maskLength = 20;
    layer.maskTop = 0, layer.maskBottom = 1, layer.maskLeft = c.left, layer.maskRight = c.right;
    layer.maskDefault = c.defaultColor;
    layer.maskFlags = c.flags;
    qft::LayerChannelSpec m;
    m.id = -2;
    m.compression = 1;
    m.samples = qft::Plane(c.mask, 8);
    layer.channels.push_back(m);
    ExpectRow(qft::RenderRecipe(Document(1, 8, 4, 1, {layer})), 1, c.alpha);
  }
}

// An isolated group blends its result with its own mode; a pass-through
// group lets its layers blend into what lies below, and its opacity mixes
// the result back towards the backdrop.
TEST_F(RenderTest, GroupsIsolateUnlessTheyPassThrough) {
  const LayerSpec backdrop = Grey({200, 200});
  const LayerSpec multiply = WithKey(Grey({100, 100}), "mul ");
  const double product = 200.0 * 100 / 255;
  struct Case {
    const char* what;
    std::vector<LayerSpec> layers;
    double want;
  };
  const Case kCases[] = {
      {"pass-through group", {backdrop, qft::GroupDivider(), multiply, Header("pass")}, product},
      {"normal group: its multiply layer meets no backdrop",
       {backdrop, qft::GroupDivider(), multiply, Header("norm")}, 100},
      {"multiply group", {backdrop, qft::GroupDivider(), Grey({100, 100}), Header("mul ")}, product},
      {"pass-through at opacity 51", {backdrop, qft::GroupDivider(), multiply, Header("pass", 51)},
       200 + 0.2 * (product - 200)},
      {"nested pass-through groups",
       {backdrop, qft::GroupDivider(), qft::GroupDivider(), multiply, Header("pass"), Header("pass")}, product},
      {"a normal group inside a pass-through one",
       {backdrop, qft::GroupDivider(), qft::GroupDivider(), multiply, Header("norm"), Header("pass")}, 100},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ExpectRow(qft::RenderRecipe(Document(1, 8, 2, 1, c.layers)), 0, {c.want, c.want});
  }
}

// Hidden layers and hidden groups draw nothing; fill opacity scales the
// layer as opacity does, and the two multiply.
TEST_F(RenderTest, VisibilityAndOpacities) {
  LayerSpec hidden = Grey({255, 255}, {255, 255});
  hidden.flags = 2;
  ExpectRow(qft::RenderRecipe(Document(1, 8, 2, 1, {hidden})), 1, {0, 0});
  LayerSpec hiddenGroup = Header();
  hiddenGroup.flags = 2;
  ExpectRow(qft::RenderRecipe(Document(1, 8, 2, 1, {qft::GroupDivider(), Grey({9, 9}), hiddenGroup})), 1,
            {0, 0});

  LayerSpec filled = Grey({255, 255});
  filled.extraInfo = qft::BlockOf("iOpa", {128, 0, 0, 0});
  ExpectRow(qft::RenderRecipe(Document(1, 8, 2, 1, {filled})), 1, {128, 128});
  filled.opacity = 128;
  ExpectRow(qft::RenderRecipe(Document(1, 8, 2, 1, {filled})), 1,
            {128.0 * 128 / 255, 128.0 * 128 / 255});
}

// Adjustment layers of a kind the renderer lacks are left out and
// reported; layers with effects are drawn without them and reported;
// hidden ones are not reported at all.
TEST_F(RenderTest, LayersItCannotDrawAreReported) {
  LayerSpec adjustment = Grey({10, 10});
  adjustment.extraInfo = qft::BlockOf("clrL", Bytes(4));
  LayerSpec effects = Grey({90, 90});
  effects.extraInfo = qft::BlockOf("lfx2", Bytes(8));
  LayerSpec hiddenAdjustment = adjustment;
  hiddenAdjustment.flags = 2;
  const Rendered r = qft::RenderRecipe(
      Document(1, 8, 2, 1, {Grey({200, 200}), effects, adjustment, hiddenAdjustment}));
  ExpectRow(r, 0, {90, 90});
  EXPECT_EQ(r.skippedRecords, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(r.skippedReasons, (std::vector<std::uint32_t>{qf::kSkipEffects, qf::kSkipAdjustment}));
}

// Path records of rectangles between x0 and x1 (document fractions) over
// the whole height, each with its operation.
Bytes VectorMask(const std::vector<std::tuple<double, double, std::int16_t>>& rects,
                 std::uint32_t flags = 0) {
  Bytes out;
  qft::AppendBe32(out, 3);
  qft::AppendBe32(out, flags);
  auto fixed = [&](double v) { qft::AppendBe32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(v * 16777216.0))); };
  for (const auto& [x0, x1, operation] : rects) {
    qft::AppendBe16(out, 0);
    qft::AppendBe16(out, 4);
    qft::AppendBe16(out, static_cast<std::uint16_t>(operation));
    out.resize(out.size() + 20, 0);
    const double corners[4][2] = {{0, x0}, {0, x1}, {1, x1}, {1, x0}};
    for (const auto& c : corners) {
      qft::AppendBe16(out, 2);
      for (int k = 0; k < 3; ++k) fixed(c[0]), fixed(c[1]);
    }
  }
  return out;
}

Bytes SolidColour(double grey) {
  Bytes out(8, 0);
  for (const char* key : {"Rd  ", "Grn ", "Bl  "}) {
    qft::AppendBytes(out, key, 4);
    qft::AppendBytes(out, "doub", 4);
    std::uint64_t bits = 0;
    std::memcpy(&bits, &grey, 8);
    qft::AppendBe32(out, static_cast<std::uint32_t>(bits >> 32));
    qft::AppendBe32(out, static_cast<std::uint32_t>(bits));
  }
  return out;
}

// A fill layer without pixels draws its colour through its vector mask,
// edges covered in part.
TEST_F(RenderTest, FillLayersDrawTheirColourThroughTheirVectorMask) {
  struct Case {
    const char* what;
    Bytes mask;
    std::vector<double> alpha;
  };
  const Case kCases[] = {
      {"a rectangle from x 0.5 to 3", VectorMask({{0.125, 0.75, 1}}), {127.5, 255, 255, 0}},
      {"minus x 1 to 2", VectorMask({{0.125, 0.75, 1}, {0.25, 0.5, 2}}), {127.5, 0, 255, 0}},
      {"inverted", VectorMask({{0.125, 0.75, 1}}, 1), {127.5, 0, 0, 255}},
      {"disabled: the whole layer", VectorMask({{0.125, 0.75, 1}}, 4), {255, 255, 255, 255}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    LayerSpec fill;
    fill.extraInfo = qft::BlockOf("SoCo", SolidColour(200));
    qft::AppendBytes(fill.extraInfo, qft::BlockOf("vmsk", c.mask));
    const Rendered r = qft::RenderRecipe(Document(3, 8, 4, 2, {fill}));
    ExpectRow(r, 3, c.alpha);
    const auto opaque = static_cast<std::uint32_t>(
        std::find(c.alpha.begin(), c.alpha.end(), 255.0) - c.alpha.begin());
    EXPECT_NEAR(r.At(opaque, 1, 1), 200, 0.01);
    EXPECT_TRUE(r.skippedRecords.empty());
  }
}

// Raw, run-length, ZIP and ZIP with prediction draw the same pixels, at
// both depths, for a layer that reaches past every edge of the document.
TEST_F(RenderTest, EveryCompressionDrawsTheSameLayer) {
  for (const std::uint16_t depth : {8, 16}) {
    const std::uint32_t scale = depth == 16 ? 257 : 1;
    Samples grey, alpha;
    for (std::uint32_t i = 0; i < 6 * 5; ++i) {
      grey.push_back((i * 37 % 256) * scale);
      alpha.push_back((255 - i * 5) * scale);
    }
    std::vector<double> first;
    for (const std::uint16_t compression : {0, 1, 2, 3}) {
      SCOPED_TRACE("depth " + std::to_string(depth) + " compression " + std::to_string(compression));
      // 6 x 5 at (-1, -2): its rows -2, -1 and its first column lie outside.
      const LayerSpec layer = PlaneLayer(-2, -1, 3, 5, depth, {{0, grey}, {-1, alpha}}, compression);
      const Rendered r = qft::RenderRecipe(Document(1, depth, 4, 2, {layer}));
      ASSERT_EQ(r.status, 1);
      // The document's first pixel is the layer's sample 13 (row 2, column 1).
      EXPECT_NEAR(r.At(0, 0, 0), 13 * 37 % 256, 0.01);
      EXPECT_NEAR(r.At(0, 0, 1), 255 - 13 * 5, 0.01);
      if (first.empty()) {
        first.assign(r.pixels.begin(), r.pixels.end());
        continue;
      }
      ASSERT_EQ(r.pixels.size(), first.size());
      for (std::size_t i = 0; i < first.size(); ++i) ASSERT_NEAR(r.pixels[i], first[i], 1e-6) << i;
    }
  }
}

// A document of many rows costs the renderer no more memory than one of a
// few: rows are decoded as they are drawn.  (Noise keeps each ZIP stream
// longer than the inflate input block at both heights.)
TEST_F(RenderTest, MemoryDoesNotGrowWithHeight) {
  constexpr std::int32_t kWidth = 64;
  auto peak = [](std::uint32_t height) {
    Samples v(kWidth * height), a(kWidth * height);
    std::uint32_t seed = 12345;
    for (std::uint32_t i = 0; i < v.size(); ++i) {
      seed = seed * 1103515245u + 12345u;
      v[i] = (seed >> 16) & 255;
      a[i] = (seed >> 8) & 255;
    }
    const auto h = static_cast<std::int32_t>(height);
    LayerSpec masked = PlaneLayer(0, 0, h, kWidth, 8, {{0, v}, {-1, a}, {-2, v}}, 1);
    masked.maskLength = 20, masked.maskBottom = h, masked.maskRight = kWidth;
    const PsdSpec doc = Document(1, 8, kWidth, height,
                                 {PlaneLayer(0, 0, h, kWidth, 8, {{0, v}}, 3), qft::GroupDivider(), masked,
                                  WithKey(PlaneLayer(0, 0, h, kWidth, 8, {{0, a}}, 0), "scrn"),
                                  Header("pass")});
    qft::TempFile file(qft::BuildPsd(doc));
    qft::KernelFile fd(file.u16path());
    qf::PsdHeader header{};
    EXPECT_EQ(qf::ReadPsdHeader(fd.fd(), &header), 1);
    std::uint64_t most = 0;
    const qf::RenderRowSink sink{&most, [](void* c, std::uint32_t, float*) -> std::int32_t {
      KernelMemoryStats s{};
      KernelGetMemoryStats(&s);
      auto* m = static_cast<std::uint64_t*>(c);
      *m = std::max<std::uint64_t>(*m, s.liveBytes);
      return 1;
    }};
    EXPECT_EQ(qf::RenderDocument(fd.fd(), header, sink, nullptr), 1);
    return most;
  };
  const std::uint64_t small = peak(512);
  EXPECT_GT(small, 0u);
  EXPECT_EQ(peak(8192), small);
}

// A sink's status ends the render at once and is its status.
TEST_F(RenderTest, TheSinkCanStopTheRender) {
  qft::TempFile file(qft::BuildPsd(Document(1, 8, 2, 3, {PlaneLayer(0, 0, 3, 2, 8, {{0, {1, 2, 3, 4, 5, 6}}})})));
  qft::KernelFile fd(file.u16path());
  qf::PsdHeader header{};
  ASSERT_EQ(qf::ReadPsdHeader(fd.fd(), &header), 1);
  std::uint32_t rows = 0;
  const qf::RenderRowSink sink{&rows, [](void* c, std::uint32_t, float*) -> std::int32_t {
    return ++*static_cast<std::uint32_t*>(c) == 2 ? -77 : 1;
  }};
  EXPECT_EQ(qf::RenderDocument(fd.fd(), header, sink, nullptr), -77);
  EXPECT_EQ(rows, 2u);
}

TEST_F(RenderTest, DocumentsItDoesNotTake) {
  EXPECT_EQ(qft::RenderRecipe(Document(1, 8, 2, 1, {})).status, qf::kBadLayerRequest);
  // Indexed and multichannel documents are not drawn from layers.
  for (const std::uint16_t mode : {2, 7}) {
    PsdSpec other = Document(3, 8, 2, 1, {Grey({1, 2})});
    other.mode = mode;
    other.channels = 1;
    EXPECT_EQ(qft::RenderRecipe(other).status, qf::kUnsupportedMode) << mode;
  }
  // More groups inside each other than the renderer follows.
  std::vector<LayerSpec> deep(100, qft::GroupDivider());
  EXPECT_EQ(qft::RenderRecipe(Document(1, 8, 2, 1, deep)).status, qf::kNotPsd);
  // Records that claim more layers than the section holds.
  PsdSpec lying = Document(1, 8, 2, 1, {Grey({1, 2})});
  lying.storedLayerCount = 2000;
  EXPECT_NE(qft::RenderRecipe(lying).status, 1);
}

// A canvas is drawn only where the image data can hold one channel of it:
// a small layer does not vouch for 3000 x 2000 pixels.  Data of an unknown
// method is held to deflate's rule, the least any method needs.
TEST_F(RenderTest, ACanvasTheImageDataCannotHoldIsRefused) {
  struct Case {
    std::uint16_t compression;
    std::size_t bytes;
    std::int32_t status;
  } cases[] = {
      {0, 64, qf::kShortRead},   {1, 64, qf::kShortRead},   {2, 64, qf::kShortRead},
      {7, 64, qf::kShortRead},   {0xc007, 5813, qf::kShortRead},
      {0xc007, 5814, 1},  // 3000 x 2000 / 1032, rounded up
  };
  for (const Case& c : cases) {
    PsdSpec doc = Document(1, 8, 3000, 2000, {Grey({1, 2})});
    doc.compression = c.compression;
    doc.rawImageData = Bytes(c.bytes, 0);
    EXPECT_EQ(qft::RenderRecipe(doc).status, c.status) << c.compression << ", " << c.bytes;
  }
}

// Every failed allocation, read and seek ends the render with a failure
// and leaves nothing allocated, for a document that opens every kind of
// channel reader, and for the colour converter, float and clipping paths.
TEST_F(RenderTest, EveryKernelFaultFailsCleanly) {
  LayerSpec masked = PlaneLayer(0, 0, 2, 3, 8, {{0, {1, 2, 3, 4, 5, 6}}, {-1, {9, 9, 9, 9, 9, 9}},
                                                {-2, {7, 7, 7, 7, 7, 7}}}, 1);
  masked.maskLength = 20, masked.maskBottom = 2, masked.maskRight = 3;
  const PsdSpec doc = Document(
      3, 16, 3, 2,
      {PlaneLayer(0, 0, 2, 3, 16, {{0, Samples(6, 4000)}, {1, Samples(6, 9)}, {2, Samples(6, 65535)}}, 3),
       qft::GroupDivider(), PlaneLayer(0, 0, 2, 3, 16, {{1, Samples(6, 300)}, {-1, Samples(6, 30000)}}, 2),
       WithKey(PlaneLayer(1, 1, 2, 3, 16, {{0, Samples(2, 1)}}, 0), "diff"), Header("pass", 200)});
  // The paths beyond grey and RGB: CMYK through the colour converter,
  // floats, and a pass-through group as a clipping base.
  PsdSpec cmyk = Document(4, 16, 2, 1,
                          {PlaneLayer(0, 0, 1, 2, 16, {{0, {1, 2}}, {1, {3, 4}}, {2, {5, 6}}, {3, {7, 8}}}, 1),
                           WithKey(PlaneLayer(0, 0, 1, 2, 16, {{0, {9, 9}}, {-1, {30000, 0}}}, 2), "scrn")});
  cmyk.channels = 4;
  PsdSpec floats = Document(1, 32, 2, 1, {});
  {
    LayerSpec l;
    l.bottom = 1, l.right = 2;
    l.channels.push_back(qft::LayerChannelSpec{});
    l.channels.back().id = 0;
    l.channels.back().compression = 3;
    l.channels.back().samples = Bytes{0x3f, 0, 0, 0, 0x3e, 0x80, 0, 0};
    floats.layers.push_back(l);
    floats.deepLayerKey = "Lr32";
  }
  LayerSpec clipped = WithKey(Grey({5, 6, 7}), "lite");
  clipped.clipping = 1;
  const PsdSpec passBase =
      Document(1, 8, 3, 1,
               {Grey({1, 2, 3}), qft::GroupDivider(), WithKey(Grey({9, 9, 9}, {255, 0, 9}), "smud"), Header("pass"), clipped});
  const PsdSpec* const docs[] = {&doc, &cmyk, &floats, &passBase};
  for (std::size_t d = 0; d < std::size(docs); ++d) {
    SCOPED_TRACE("document " + std::to_string(d));
    qft::SweepRenderFaults(*docs[d], [this] { ExpectNoKernelLeaks(); });
  }
}

// A large document's run-length rows carry 4-byte counts, also where rows
// above the canvas are passed over by their counts: it draws as the same
// picture saved as PSD.
TEST_F(RenderTest, ALargeDocumentDrawsAsTheSamePsd) {
  std::vector<std::uint32_t> ramp(4 * 6);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint32_t>(i * 9 + 3);
  const std::vector<LayerSpec> layers{
      PlaneLayer(-3, 0, 3, 4, 8, {{0, ramp}, {1, ramp}, {2, ramp}, {-1, Samples(24, 200)}}),
      PlaneLayer(1, 1, 3, 3, 8, {{0, Samples(4, 90)}, {1, Samples(4, 10)}, {2, Samples(4, 250)}})};
  PsdSpec psd = Document(3, 8, 4, 3, layers);
  PsdSpec psb = psd;
  psb.version = 2;
  const Rendered fromPsd = qft::RenderRecipe(psd);
  const Rendered fromPsb = qft::RenderRecipe(psb);
  ASSERT_EQ(fromPsd.status, 1);
  ASSERT_EQ(fromPsb.status, 1);
  EXPECT_EQ(fromPsb.pixels, fromPsd.pixels);
}

}  // namespace

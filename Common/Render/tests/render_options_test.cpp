// Blending options, artboards, clipping drawn in sequence, Photoshop's
// 8-bit steps, and the colour modes and depths beyond grey and RGB.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Format/float_samples.h"
#include "Format/header.h"
#include "Format/load_color.h"
#include "Render/render_layers.h"
#include "render_doc.h"

namespace {

using qft::Bytes;
using qft::Document;
using qft::LayerSpec;
using qft::PlaneLayer;
using qft::PsdSpec;
using qft::Rendered;

using Samples = std::vector<std::uint32_t>;

class RenderOptionsTest : public qft::KernelTest {};

LayerSpec Grey(const Samples& v, const Samples& alpha = {}) {
  const auto right = static_cast<std::int32_t>(v.size());
  if (alpha.empty()) return PlaneLayer(0, 0, 1, right, 8, {{0, v}});
  return PlaneLayer(0, 0, 1, right, 8, {{0, v}, {-1, alpha}});
}

LayerSpec WithKey(LayerSpec l, const char* key) {
  std::copy(key, key + 4, l.blendKey);
  return l;
}

Bytes Byte(std::uint8_t v) { return Bytes{v, 0, 0, 0}; }

// A descriptor's double field: key, "doub", the value.
void AppendDouble(Bytes& out, const char* key, double v) {
  qft::AppendBytes(out, key, 4);
  qft::AppendBytes(out, "doub", 4);
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, 8);
  qft::AppendBe32(out, static_cast<std::uint32_t>(bits >> 32));
  qft::AppendBe32(out, static_cast<std::uint32_t>(bits));
}

// What each option the renderer does not draw reports, and what it does
// not report: the open blend-if range, and fill in a mode where it is
// opacity.
TEST_F(RenderOptionsTest, BlendingOptionsItDoesNotDrawAreReported) {
  const Bytes open = {0, 0, 255, 255, 0, 0, 255, 255};
  const Bytes split = {0, 0, 255, 255, 0, 0, 200, 255};  // backdrop white slider split at 200
  struct Case {
    const char* what;
    LayerSpec layer;
    std::uint32_t reasons;
  };
  auto with = [](LayerSpec l, auto edit) {
    edit(l);
    return l;
  };
  const Case kCases[] = {
      {"open ranges", with(Grey({90}), [&](LayerSpec& l) { l.blendingRanges = open; }), 0},
      {"a split slider, drawn", with(Grey({90}), [&](LayerSpec& l) { l.blendingRanges = split; }), 0},
      {"knockout of a clipped layer", with(Grey({90}), [](LayerSpec& l) {
         l.extraInfo = qft::BlockOf("knko", Byte(1));
         l.clipping = 1;
       }),
       qf::kSkipKnockout},
      {"knockout off", with(Grey({90}), [](LayerSpec& l) { l.extraInfo = qft::BlockOf("knko", Byte(0)); }), 0},
      {"transparency shapes layer off",
       with(Grey({90}), [](LayerSpec& l) { l.extraInfo = qft::BlockOf("tsly", Byte(0)); }), qf::kSkipBlendOptions},
      {"fill 128 in colour burn",
       with(WithKey(Grey({90}), "idiv"), [](LayerSpec& l) { l.extraInfo = qft::BlockOf("iOpa", Byte(128)); }),
       qf::kSkipFillMode},
      {"fill 128 in multiply",
       with(WithKey(Grey({90}), "mul "), [](LayerSpec& l) { l.extraInfo = qft::BlockOf("iOpa", Byte(128)); }), 0},
      {"dissolve over partial coverage", WithKey(Grey({90}, {128}), "diss"), qf::kSkipDissolve},
      {"dissolve, opaque", WithKey(Grey({90}), "diss"), 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Rendered r = qft::RenderRecipe(Document(1, 8, 1, 1, {Grey({200}), c.layer}));
    ASSERT_EQ(r.status, 1);
    if (c.reasons == 0) {
      EXPECT_TRUE(r.skippedRecords.empty());
    } else {
      EXPECT_EQ(r.skippedRecords, (std::vector<std::uint32_t>{1}));
      EXPECT_EQ(r.skippedReasons, (std::vector<std::uint32_t>{c.reasons}));
    }
  }
}

// Blend-if: a grey 90 over 200.  The layer's black slider split at 50 and
// 130 weighs 90 as (90 - 50) / 80 = 0.5; the backdrop's white slider split
// at 150 and 250 weighs 200 as (250 - 200) / 100 = 0.5; both: 0.25, the
// coverage 64 of 255 once held in samples.  A group's ranges are reported.
TEST_F(RenderOptionsTest, BlendIfWeighsBothValues) {
  struct Case {
    const char* what;
    Bytes ranges;
    double want;
  };
  const Case kCases[] = {
      {"the layer's black slider", {50, 130, 255, 255, 0, 0, 255, 255}, 145},
      {"the backdrop's white slider", {0, 0, 255, 255, 0, 0, 150, 250}, 145},
      {"both", {50, 130, 255, 255, 0, 0, 150, 250}, 200 + 64 / 255.0 * -110},
      {"unsplit, the layer darker than black", {91, 91, 255, 255, 0, 0, 255, 255}, 200},
      {"the grey channel's own range", {0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 89, 89, 0, 0, 255, 255}, 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    LayerSpec top = Grey({90});
    top.blendingRanges = c.ranges;
    const Rendered r = qft::RenderRecipe(Document(1, 8, 1, 1, {Grey({200}), top}));
    ASSERT_EQ(r.status, 1);
    EXPECT_NEAR(r.At(0, 0, 0), std::round(c.want), 1e-3);
    EXPECT_TRUE(r.skippedRecords.empty());
  }
  LayerSpec header = qft::GroupHeader("norm");
  header.blendingRanges = {50, 130, 255, 255, 0, 0, 255, 255};
  const Rendered g = qft::RenderRecipe(Document(1, 8, 1, 1, {Grey({200}), qft::GroupDivider(), Grey({90}), header}));
  ASSERT_EQ(g.status, 1);
  EXPECT_EQ(g.skippedReasons, (std::vector<std::uint32_t>{qf::kSkipBlendIf}));
}

// Photoshop Elements signs its blocks "8ELE": they are read as "8BIM"
// ones (here a fill of 0 hides the layer's pixels).
TEST_F(RenderOptionsTest, ElementsBlocksAreRead) {
  LayerSpec top = Grey({90, 90});
  top.extraInfo = qft::BlockOf("iOpa", Byte(0));
  std::copy_n("8ELE", 4, top.extraInfo.begin());
  const Rendered r = qft::RenderRecipe(Document(1, 8, 2, 1, {Grey({200, 200}), top}));
  ASSERT_EQ(r.status, 1);
  EXPECT_NEAR(r.At(0, 0, 0), 200, 1e-3);
  EXPECT_NEAR(r.At(1, 0, 0), 200, 1e-3);
}

// An artboard shows its content within its rectangle only.
TEST_F(RenderOptionsTest, ArtboardsClipTheirContent) {
  Bytes rect(8, 0);
  qft::AppendBytes(rect, "artboardRect", 12);
  AppendDouble(rect, "Top ", 0);
  AppendDouble(rect, "Left", 1);
  AppendDouble(rect, "Btom", 1);
  AppendDouble(rect, "Rght", 3);
  for (const char* key : {"pass", "norm"}) {
    SCOPED_TRACE(key);
    const Rendered r = qft::RenderRecipe(Document(
        1, 8, 4, 1, {qft::GroupDivider(), Grey({90, 90, 90, 90}), qft::GroupHeader(key, qft::BlockOf("artb", rect))}));
    ASSERT_EQ(r.status, 1);
    const double alpha[4] = {0, 255, 255, 0};
    for (std::uint32_t x = 0; x < 4; ++x) EXPECT_NEAR(r.At(x, 0, 1), alpha[x], 1e-3) << x;
    EXPECT_NEAR(r.At(1, 0, 0), 90, 1e-3);
  }
}

// With "blend clipped layers as group" on, the clipped layers and their
// base blend with the base's mode as one; off, each blends by itself
// with what lies below.  A multiply base of 200 over 100 under a normal
// clipped 50: multiply(100, 50) = 20 on, and 50 off.
TEST_F(RenderOptionsTest, BlendClippedLayersAsGroupOff) {
  for (const bool asGroup : {true, false}) {
    SCOPED_TRACE(asGroup ? "on" : "off");
    LayerSpec base = WithKey(Grey({200, 200}), "mul ");
    base.extraInfo = qft::BlockOf("clbl", Byte(asGroup ? 1 : 0));
    LayerSpec clipped = Grey({50, 50}, {255, 0});
    clipped.clipping = 1;
    const Rendered r = qft::RenderRecipe(Document(1, 8, 2, 1, {Grey({100, 100}), base, clipped}));
    ASSERT_EQ(r.status, 1);
    EXPECT_NEAR(r.At(0, 0, 0), asGroup ? 20 : 50, 1e-3);
    EXPECT_NEAR(r.At(1, 0, 0), 78, 1e-3);  // the base alone: 100 * 200 / 255
    EXPECT_TRUE(r.skippedRecords.empty());
  }
}

// A pass-through group as a clipping base is drawn as it is, its layers
// blending with the backdrop, and the clipped layer blends with that
// within the coverage the group's layers drew: exclusion of 200 over 255
// is 55, lightened by 100 gives 100 (drawn apart, the group would be 200
// and stay 200).  Where the group's layer is transparent the clipped
// layer does not show.
TEST_F(RenderOptionsTest, PassThroughGroupAsClippingBase) {
  LayerSpec clipped = WithKey(Grey({100, 100}), "lite");
  clipped.clipping = 1;
  const Rendered r = qft::RenderRecipe(Document(
      1, 8, 2, 1,
      {Grey({255, 255}), qft::GroupDivider(), WithKey(Grey({200, 200}, {255, 0}), "smud"), qft::GroupHeader("pass"), clipped}));
  ASSERT_EQ(r.status, 1);
  EXPECT_NEAR(r.At(0, 0, 0), 100, 1e-3);
  EXPECT_NEAR(r.At(1, 0, 0), 255, 1e-3);
  // The group's opacity holds for the clipped layer: at 128 the group
  // gives 255 + 128 / 255 (55 - 255) = 155, and a darkening 100 at that
  // coverage 155 + 128 / 255 (100 - 155) = 127.
  LayerSpec header = qft::GroupHeader("pass");
  header.opacity = 128;
  LayerSpec darker = WithKey(Grey({100, 100}), "dark");
  darker.clipping = 1;
  const Rendered half = qft::RenderRecipe(Document(
      1, 8, 2, 1, {Grey({255, 255}), qft::GroupDivider(), WithKey(Grey({200, 200}, {255, 0}), "smud"), header, darker}));
  ASSERT_EQ(half.status, 1);
  EXPECT_NEAR(half.At(0, 0, 0), 127, 1e-3);
  EXPECT_NEAR(half.At(1, 0, 0), 255, 1e-3);
}

// A pass-through group's fill of 128 goes into its layers' coverage, and a
// lighter-colour layer of grey 100 then shows part of its own colour where
// the backdrop is the lighter: coverage c = 128 x alpha / 255 in levels,
// the kept backdrop b moved to b + 128/255 (1 - c/255) (100 - b), and that
// at coverage c.  Drawn as opacity the lighter backdrops would stay.  The
// lighter-colour rule is fitted (reported); a normal layer's is exact.
TEST_F(RenderOptionsTest, PassThroughGroupFillGoesIntoItsLayers) {
  struct Case {
    const char* what;
    const char* mode;
    std::uint32_t backdrop, alpha;
    double want;
  };
  const Case kCases[] = {
      // c 128: 200 - 128/255 x 128/255 x 127/255 x 100 = 187.45
      {"the lighter backdrop kept, opaque layer", "lgCl", 200, 255, 187},
      // c 64: 200 - 64/255 x 128/255 x 191/255 x 100 = 190.56
      {"the lighter backdrop kept, half covered", "lgCl", 200, 128, 191},
      // the layer's colour is chosen: 50 + 128/255 x 50 = 75.10
      {"the layer the lighter", "lgCl", 50, 255, 75},
      {"no coverage", "lgCl", 200, 0, 200},
      // c 64: 200 - 64/255 x 100 = 174.90
      {"a normal layer", "norm", 200, 128, 175},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    LayerSpec header = qft::GroupHeader("pass", qft::BlockOf("iOpa", Byte(128)));
    const Rendered r = qft::RenderRecipe(Document(
        1, 8, 1, 1,
        {Grey({c.backdrop}), qft::GroupDivider(), WithKey(Grey({100}, {c.alpha}), c.mode),
         header}));
    ASSERT_EQ(r.status, 1);
    EXPECT_NEAR(r.At(0, 0, 0), c.want, 1e-3);
    if (std::string(c.mode) == "norm") {
      EXPECT_TRUE(r.skippedRecords.empty());
    } else {
      EXPECT_EQ(r.skippedRecords, (std::vector<std::uint32_t>{3}));
      EXPECT_EQ(r.skippedReasons, (std::vector<std::uint32_t>{qf::kSkipFillApproximate}));
    }
  }
  // Beside a layer of another mode the rule is not known: the group's fill
  // is mixed as its opacity (multiply 100 over 200 at 128: 200 - 128/255 x
  // 121.6 = 139), reported.
  LayerSpec header = qft::GroupHeader("pass", qft::BlockOf("iOpa", Byte(128)));
  const Rendered other = qft::RenderRecipe(Document(
      1, 8, 1, 1, {Grey({200}), qft::GroupDivider(), WithKey(Grey({100}), "mul "), header}));
  ASSERT_EQ(other.status, 1);
  EXPECT_NEAR(other.At(0, 0, 0), 139, 1e-3);
  EXPECT_EQ(other.skippedRecords, (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(other.skippedReasons, (std::vector<std::uint32_t>{qf::kSkipFillMode}));
}

// Photoshop's 8-bit arithmetic, worked from the forms fitted to its
// composites in blend-modes/hard-light.psd and rgb-blend-modes.psd of the
// render corpus (see blend_test.cpp for the formulas and the fit).
TEST_F(RenderOptionsTest, PhotoshopsEightBitSteps) {
  struct Case {
    const char* key;
    std::uint32_t b, s, want;
  };
  const Case kCases[] = {
      {"hLit", 30, 200, 157},   // 255 - 225 * (511 - 400) / 255 = 157.06; 2 s - 255 gives 158
      {"hLit", 90, 199, 182},   // 255 - 165 * 113 / 255 = 181.88
      {"hLit", 44, 100, 35},    // the lower half: 2 * 100 * 44 / 255 = 34.5
      {"lLit", 180, 159, 242},  // 180 + 318 - 256; 2 s - 255 gives 243
      {"lLit", 236, 47, 74},    // 236 + 94 - 256
      {"hMix", 255, 0, 255},
      {"hMix", 0, 255, 0},
      {"hMix", 100, 156, 255},  // burn / dodge of the doubled source reaches the middle
      {"vLit", 255, 0, 0},
      {"vLit", 0, 255, 255},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.b) + " " + std::to_string(c.s));
    const Rendered r =
        qft::RenderRecipe(Document(1, 8, 1, 1, {Grey({c.b}), WithKey(Grey({c.s}), c.key)}));
    ASSERT_EQ(r.status, 1);
    EXPECT_NEAR(r.At(0, 0, 0), c.want, 0.501);
  }
  // Three hard-light layers at opacity 128 over transparency: each step
  // held in samples, 128, then 192, then 192 + 128 - 192 * 128 / 255 =
  // 223.6 -> 224, as Photoshop stored it (unrounded: 223.5).
  std::vector<LayerSpec> layers;
  for (int i = 0; i < 3; ++i) {
    LayerSpec l = WithKey(Grey({static_cast<std::uint32_t>(80 * i)}, {255}), "hLit");
    l.opacity = 128;
    layers.push_back(l);
  }
  const Rendered r = qft::RenderRecipe(Document(1, 8, 1, 1, layers));
  ASSERT_EQ(r.status, 1);
  EXPECT_NEAR(r.At(0, 0, 1), 224, 1e-3);
}

// The RGB the composite load makes of one pixel's samples.
std::vector<std::uint8_t> Converted(std::uint16_t mode, std::vector<std::uint8_t> samples) {
  qf::LoadConverter converter;
  EXPECT_EQ(qf::CreateLoadConverter(mode, &converter), 1);
  const auto n = static_cast<std::uint32_t>(samples.size());
  if (mode == qf::kModeCmyk) EXPECT_EQ(qf::InvertAndConvertRow(samples.data(), n, 1, converter.handle), 1);
  else EXPECT_EQ(qf::ConvertRow(samples.data(), n, 1, converter.handle), 1);
  return {samples[0], samples[1], samples[2]};
}

// CMYK blends its stored samples (0 full ink) and Lab its values, and both
// arrive as the composite load converts them; duotone draws as grey.
TEST_F(RenderOptionsTest, ColourModesBlendTheirSamplesAndArriveAsTheLoadShowsThem) {
  {
    SCOPED_TRACE("CMYK, multiply");
    const Samples b = {200, 150, 255, 240}, s = {100, 255, 60, 255};
    PsdSpec doc = Document(
        4, 8, 1, 1,
        {PlaneLayer(0, 0, 1, 1, 8, {{0, {b[0]}}, {1, {b[1]}}, {2, {b[2]}}, {3, {b[3]}}}),
         WithKey(PlaneLayer(0, 0, 1, 1, 8, {{0, {s[0]}}, {1, {s[1]}}, {2, {s[2]}}, {3, {s[3]}}}), "mul ")});
    doc.channels = 4;
    const Rendered r = qft::RenderRecipe(doc);
    ASSERT_EQ(r.status, 1);
    ASSERT_EQ(r.nc, 3u);
    std::vector<std::uint8_t> blended;
    for (int c = 0; c < 4; ++c) blended.push_back(static_cast<std::uint8_t>(qf::MulDiv255(b[c], s[c])));
    const std::vector<std::uint8_t> want = Converted(qf::kModeCmyk, blended);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(r.At(0, 0, c), want[c], 1e-3) << c;
    EXPECT_NEAR(r.At(0, 0, 3), 255, 1e-3);
  }
  {
    SCOPED_TRACE("Lab, normal at half coverage");
    PsdSpec doc = Document(
        9, 8, 1, 1,
        {PlaneLayer(0, 0, 1, 1, 8, {{0, {200}}, {1, {128}}, {2, {128}}}),
         PlaneLayer(0, 0, 1, 1, 8, {{0, {100}}, {1, {200}}, {2, {60}}, {-1, {128}}})});
    const Rendered r = qft::RenderRecipe(doc);
    ASSERT_EQ(r.status, 1);
    // 200 + 128 / 255 * (100 - 200) = 149.8 -> 150, and so on.
    const std::vector<std::uint8_t> want = Converted(qf::kModeLab, {150, 164, 94});
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(r.At(0, 0, c), want[c], 1e-3) << c;
  }
  {
    SCOPED_TRACE("duotone");
    const Rendered r = qft::RenderRecipe(Document(8, 8, 1, 1, {Grey({200}), Grey({90}, {255})}));
    ASSERT_EQ(r.status, 1);
    ASSERT_EQ(r.nc, 1u);
    EXPECT_NEAR(r.At(0, 0, 0), 90, 1e-3);
  }
}

// A CMYK layer in a mode Photoshop defines on RGB is drawn and reported.
TEST_F(RenderOptionsTest, RgbModesInCmykAreReported) {
  PsdSpec doc = Document(4, 8, 1, 1,
                         {PlaneLayer(0, 0, 1, 1, 8, {{0, {9}}, {1, {9}}, {2, {9}}, {3, {9}}}),
                          WithKey(PlaneLayer(0, 0, 1, 1, 8, {{0, {9}}, {1, {9}}, {2, {9}}, {3, {9}}}), "lum ")});
  doc.channels = 4;
  const Rendered r = qft::RenderRecipe(doc);
  ASSERT_EQ(r.status, 1);
  EXPECT_EQ(r.skippedReasons, (std::vector<std::uint32_t>{qf::kSkipColourMode}));
}

// Big-endian float samples.
Bytes Floats(const std::vector<float>& v) {
  Bytes out;
  for (float f : v) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, 4);
    qft::AppendBe32(out, bits);
  }
  return out;
}

LayerSpec FloatLayer(const std::vector<std::pair<std::int16_t, std::vector<float>>>& planes) {
  LayerSpec l;
  l.top = 0, l.left = 0, l.bottom = 1, l.right = static_cast<std::int32_t>(planes[0].second.size());
  for (const auto& [id, values] : planes) {
    qft::LayerChannelSpec c;
    c.id = id;
    c.compression = 0;
    c.samples = Floats(values);
    l.channels.push_back(c);
  }
  return l;
}

// 32-bit documents blend linear light and arrive encoded with the sRGB
// curve at 16 bits, as the float composite load delivers them: 0.5 at half
// coverage over 0.2 is 0.35 linear.
TEST_F(RenderOptionsTest, FloatDocumentsBlendLinearLight) {
  for (const bool deep : {false, true}) {
    SCOPED_TRACE(deep ? "Lr32" : "layer info");
    PsdSpec doc = Document(
        3, 32, 2, 1,
        {FloatLayer({{0, {0.2f, 0.2f}}, {1, {0.2f, 0.2f}}, {2, {0.2f, 0.2f}}}),
         FloatLayer({{0, {0.5f, 2.0f}}, {1, {0.5f, -1.0f}}, {2, {0.5f, std::nanf("")}}, {-1, {0.5f, 1.0f}}})});
    if (deep) doc.deepLayerKey = "Lr32";
    const Rendered r = qft::RenderRecipe(doc);
    ASSERT_EQ(r.status, 1);
    const double want = qf::LinearToSrgb16(0.35f) / 65535.0 * 255.0;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(r.At(0, 0, c), want, 1e-3) << c;
    EXPECT_NEAR(r.At(0, 0, 3), 255, 1e-3);  // over an opaque backdrop
    // Out of range and NaN samples count as clamped: 1, 0, 0.
    EXPECT_NEAR(r.At(1, 0, 0), 255, 1e-3);
    EXPECT_NEAR(r.At(1, 0, 1), 0, 1e-3);
    EXPECT_NEAR(r.At(1, 0, 2), 0, 1e-3);
  }
}

// --- Channels left out, type blended with gamma --------------------------------

// An RGB layer of one row, its colour the same in every pixel.
LayerSpec Rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b, const Samples& alpha = {}) {
  const auto n = alpha.empty() ? 2u : static_cast<std::uint32_t>(alpha.size());
  std::vector<std::pair<std::int16_t, Samples>> planes = {
      {0, Samples(n, r)}, {1, Samples(n, g)}, {2, Samples(n, b)}};
  if (!alpha.empty()) planes.push_back({-1, alpha});
  return PlaneLayer(0, 0, 1, static_cast<std::int32_t>(n), 8, planes);
}

// "brst": a 4-byte index for each channel left out.
Bytes LeftOut(std::initializer_list<std::uint32_t> channels) {
  Bytes data;
  for (const std::uint32_t c : channels) qft::AppendBe32(data, c);
  return qft::BlockOf("brst", data);
}

// A layer that leaves blue out of its blend leaves the backdrop's blue,
// opaque or soft, and blends red and green as ever; an index past the
// colour channels (an alpha channel's) changes nothing.  Inside a group,
// clipped, or a group's own, it is drawn with all channels and reported.
TEST_F(RenderOptionsTest, ChannelsLeftOutKeepTheBackdrop) {
  const double half = 128.0 / 255;
  LayerSpec top = Rgb(200, 150, 100, {255, 128});
  top.extraInfo = LeftOut({2, 5});
  const Rendered r = qft::RenderRecipe(Document(3, 8, 2, 1, {Rgb(10, 20, 30), top}));
  ASSERT_EQ(r.status, 1);
  EXPECT_TRUE(r.skippedRecords.empty());
  const double want[2][3] = {{200, 150, 30}, {10 + 190 * half, 20 + 130 * half, 30}};
  for (std::uint32_t x = 0; x < 2; ++x) {
    for (std::uint32_t c = 0; c < 3; ++c) EXPECT_NEAR(r.At(x, 0, c), std::round(want[x][c]), 0.6) << x << c;
  }

  LayerSpec divider, header;
  divider.extraInfo = qft::SectionBlock(3);
  header.extraInfo = qft::SectionBlock(1);
  LayerSpec clipped = top;
  clipped.clipping = 1;
  LayerSpec leavingGroup = header;
  qft::AppendBytes(leavingGroup.extraInfo, LeftOut({2}));
  LayerSpec plain = top;
  plain.extraInfo.clear();
  struct Case {
    const char* what;
    std::vector<LayerSpec> layers;
    std::uint32_t record;
  } cases[] = {
      {"in a group", {Rgb(10, 20, 30), divider, top, header}, 2},
      {"clipped", {Rgb(10, 20, 30), clipped}, 1},
      {"of a group", {Rgb(10, 20, 30), divider, plain, leavingGroup}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Rendered drawn = qft::RenderRecipe(Document(3, 8, 2, 1, c.layers));
    ASSERT_EQ(drawn.status, 1);
    EXPECT_EQ(drawn.skippedRecords, (std::vector<std::uint32_t>{c.record}));
    EXPECT_EQ(drawn.skippedReasons, (std::vector<std::uint32_t>{qf::kSkipBlendOptions}));
    EXPECT_NEAR(drawn.At(0, 0, 2), 100, 0.6);
  }
}

// Resource 1057: version, "has real merged data", the writer's and the
// reader's names.
qft::ResourceSpec VersionInfo(const std::string& reader) {
  qft::ResourceSpec r;
  r.id = 1057;
  qft::AppendBe32(r.data, 1);
  r.data.push_back(1);
  for (const std::string& name : {std::string("Adobe Photoshop"), reader}) {
    qft::AppendBe32(r.data, static_cast<std::uint32_t>(name.size()));
    for (const char c : name) qft::AppendBe16(r.data, static_cast<std::uint8_t>(c));
  }
  qft::AppendBe32(r.data, 1);
  return r;
}

// Photoshop from CS6 on blends a type layer's soft edge with gamma 1.45
// over linear light (its default colour setting): red 200, green 40,
// blue 0 at coverage 128 over grey 100 is ((1 - t) T(100) + t T(v)) through
// T⁻¹, T(v) = linear(v)^(1 / 1.45): 155.15, 73.37, 60.81, where the straight
// mix gives 150.20, 69.88, 49.80.  Older writers, and layers that are not
// type, mix straight; an opaque pixel is the type's colour either way.
TEST_F(RenderOptionsTest, TypeBlendsWithGammaFromCs6On) {
  const double gamma[3] = {155.15, 73.37, 60.81}, straight[3] = {150.20, 69.88, 49.80};
  const double opaque[3] = {200, 40, 0};
  struct Case {
    const char* reader;  // null: no version information
    bool type;
    const double* want;
  } cases[] = {
      {"Adobe Photoshop CS6", true, gamma},
      {"Adobe Photoshop CC 2017", true, gamma},
      {"Adobe Photoshop CS5", true, straight},
      {nullptr, true, straight},
      {"Adobe Photoshop CS6", false, straight},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reader != nullptr ? c.reader : "none") + (c.type ? ", type" : ""));
    LayerSpec text = Rgb(200, 40, 0, {128, 255});
    if (c.type) text.extraInfo = qft::BlockOf("TySh", Bytes(8, 0));
    PsdSpec doc = Document(3, 8, 2, 1, {Rgb(100, 100, 100), text});
    if (c.reader != nullptr) doc.resources.push_back(VersionInfo(c.reader));
    const Rendered r = qft::RenderRecipe(doc);
    ASSERT_EQ(r.status, 1);
    EXPECT_TRUE(r.skippedRecords.empty());
    for (std::uint32_t ch = 0; ch < 3; ++ch) {
      EXPECT_NEAR(r.At(0, 0, ch), std::round(c.want[ch]), 0.6) << ch;
      EXPECT_NEAR(r.At(1, 0, ch), opaque[ch], 0.6) << ch;
    }
  }
}

TEST(ReaderNameTest, TypeGammaFromCs6On) {
  const struct {
    const char* name;
    bool gamma;
  } cases[] = {
      {"Adobe Photoshop CS6", true},        {"Adobe Photoshop CC", true},
      {"Adobe Photoshop CC 2019", true},    {"Adobe Photoshop 2020", true},
      {"Adobe Photoshop CS5.1", false},     {"Adobe Photoshop CS", false},
      {"Adobe Photoshop CS2", false},       {"Adobe Photoshop 7.0", false},
      {"Adobe Photoshop Elements 10.0", false}, {"Adobe Photoshop", false},
      {"Paint.NET PSD Plugin 2.4.1", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qf::ReaderBlendsTypeWithGamma(c.name, static_cast<std::uint32_t>(std::strlen(c.name))), c.gamma)
        << c.name;
  }
}

// Every allocation and read of a document with both fails cleanly.
TEST_F(RenderOptionsTest, ChannelsLeftOutAndTypeGammaFaultSweep) {
  LayerSpec left = Rgb(200, 150, 100, {255, 128});
  left.extraInfo = LeftOut({1});
  LayerSpec text = Rgb(200, 40, 0, {128, 255});
  text.extraInfo = qft::BlockOf("TySh", Bytes(8, 0));
  PsdSpec doc = Document(3, 8, 2, 1, {Rgb(100, 100, 100), left, text});
  doc.resources.push_back(VersionInfo("Adobe Photoshop CS6"));
  qft::SweepRenderFaults(doc, [this] { ExpectNoKernelLeaks(); });
}

}  // namespace

// qfpsd render: the drawing it writes (RGBA, grey with alpha, 16 bits), the
// layers it names as left out, the stored composite where there is nothing
// to draw, and its usage errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "psd_builder.h"
#include "test_files.h"
#include "tool_run.h"

#if defined(QFPSD_HAVE_PNG)
#include <png.h>

#include "png_read.h"
#endif

namespace {

using qfpsd_test::RunQfpsd;
using qfpsd_test::ToolRun;

// Builds a layer one row high and two pixels wide. Channel c holds value + c in both pixels, while
// alpha applies to the left pixel and the right one is transparent. Layer(3, 8, 100, 255, "a")
// gives 100, 101, 102 with alpha 255 and then 0.
qft::LayerSpec Layer(std::int16_t channels, std::uint16_t depth, std::uint8_t value,
                     std::uint8_t alpha, const char* name) {
  qft::LayerSpec l;
  l.bottom = 1, l.right = 2;
  for (std::int16_t c = 0; c < channels; ++c) {
    qft::LayerChannelSpec ch;
    ch.id = c;
    ch.compression = 1;
    for (int x = 0; x < 2; ++x) {
      ch.samples.push_back(static_cast<std::uint8_t>(value + c));
      // Samples are big-endian, so the value is the high byte and this zero the low one: 40 is
      // stored as 40 << 8 = 10240.
      if (depth == 16) ch.samples.push_back(0);
    }
    l.channels.push_back(ch);
  }
  qft::LayerChannelSpec a;
  // In a PSD, channel id -1 is the layer's transparency; the colour channels count up from 0.
  a.id = -1;
  a.compression = 1;
  for (int x = 0; x < 2; ++x) {
    a.samples.push_back(x == 0 ? alpha : 0);
    if (depth == 16) a.samples.push_back(0);
  }
  l.channels.push_back(a);
  l.name = name;
  return l;
}

qft::PsdSpec Document(std::uint16_t mode, std::uint16_t depth, std::vector<qft::LayerSpec> layers) {
  qft::PsdSpec doc;
  doc.mode = mode;
  doc.depth = depth;
  // Mode 1 is greyscale with a single channel; the other mode used here, 3, is RGB.
  doc.channels = mode == 1 ? 1 : 3;
  doc.width = 2;
  doc.height = 1;
  // The emptiness must be read before the next line moves the vector away.
  doc.hasLayerSection = !layers.empty();
  doc.layers = std::move(layers);
  return doc;
}

#if defined(QFPSD_HAVE_PNG)

TEST(QfpsdRenderTest, DrawsTheLayersAndNamesWhatItLeavesOut) {
  qft::LayerSpec adjustment = Layer(3, 8, 9, 255, "levels <&>");
  // A tagged block with the key "levl" and a zero length marks the layer as an adjustment. It
  // still carries pixels of value 9, so drawing it by mistake would change the samples checked
  // below.
  adjustment.extraInfo = {'8', 'B', 'I', 'M', 'l', 'e', 'v', 'l', 0, 0, 0, 0};
  const qft::TempFile in(qft::BuildPsd(Document(3, 8, {Layer(3, 8, 100, 255, "a"), adjustment})));
  const qft::TempFile out = qft::TempFile::Reserve(".png");
  const ToolRun run = RunQfpsd({"render", in.path(), out.path(), "--force"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("drawn from its layers"), std::string::npos) << run.out;
  // The number is the layer's position in the list, counted from 0, and the name is printed as it
  // stands, without escaping.
  EXPECT_NE(run.out.find("skipped: 1 \"levels <&>\": adjustment"), std::string::npos) << run.out;
  const qfpsd_test::StoredPng png = qfpsd_test::ReadStoredPng(out.path());
  ASSERT_EQ(png.error, "");
  EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_RGB_ALPHA);
  EXPECT_EQ(png.Sample(0, 0, 0), 100u);
  // Blue is channel 2, so it holds 100 + 2; this also catches swapped colour channels.
  EXPECT_EQ(png.Sample(0, 0, 2), 102u);
  EXPECT_EQ(png.Sample(0, 0, 3), 255u);
  // The right pixel was built with alpha 0 and must stay transparent in the output.
  EXPECT_EQ(png.Sample(1, 0, 3), 0u);
}

// The output must keep the document's colour model and depth, with alpha added. At 16 bits the
// expected values are shifted by 8, so alpha 128 becomes 32768.
TEST(QfpsdRenderTest, GreyAndSixteenBitDocuments) {
  const struct {
    std::uint16_t mode, depth;
    int colorType, bitDepth;
    std::uint32_t grey, alpha;
  } kCases[] = {{1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, 8, 40, 128},
                {1, 16, PNG_COLOR_TYPE_GRAY_ALPHA, 16, 40 << 8, 128 << 8},
                {3, 16, PNG_COLOR_TYPE_RGB_ALPHA, 16, 40 << 8, 128 << 8}};
  for (const auto& c : kCases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " depth " + std::to_string(c.depth));
    const qft::TempFile in(qft::BuildPsd(
        Document(c.mode, c.depth, {Layer(c.mode == 1 ? 1 : 3, c.depth, 40, 128, "a")})));
    const qft::TempFile out = qft::TempFile::Reserve(".png");
    const ToolRun run = RunQfpsd({"render", in.path(), out.path(), "--force"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const qfpsd_test::StoredPng png = qfpsd_test::ReadStoredPng(out.path());
    ASSERT_EQ(png.error, "");
    EXPECT_EQ(png.colorType, c.colorType);
    EXPECT_EQ(png.bitDepth, c.bitDepth);
    EXPECT_EQ(png.Sample(0, 0, 0), c.grey);
    // Alpha is the last channel in both colour types: index 1 for grey, index 3 for RGB.
    EXPECT_EQ(png.Sample(0, 0, png.Channels() - 1), c.alpha);
  }
}

// Without --force a document that stores its composite, and one without
// layers, give the stored composite.
TEST(QfpsdRenderTest, TheStoredCompositeWhereNothingIsToBeDrawn) {
  for (const bool layers : {true, false}) {
    SCOPED_TRACE(layers ? "with layers" : "without layers");
    qft::PsdSpec doc = Document(3, 8, {});
    if (layers) doc = Document(3, 8, {Layer(3, 8, 100, 255, "a")});
    // These planes differ from the layer's 100, 101 and 102, so a blue sample of 9 proves that the
    // composite was used. The missing alpha channel in the PNG points the same way.
    doc.planes = {qft::Bytes{7, 7}, qft::Bytes{8, 8}, qft::Bytes{9, 9}};
    const qft::TempFile in(qft::BuildPsd(doc));
    const qft::TempFile out = qft::TempFile::Reserve(".png");
    const ToolRun run = RunQfpsd({"render", in.path(), out.path()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("the stored composite"), std::string::npos) << run.out;
    const qfpsd_test::StoredPng png = qfpsd_test::ReadStoredPng(out.path());
    ASSERT_EQ(png.error, "");
    EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_RGB);
    EXPECT_EQ(png.Sample(1, 0, 2), 9u);
  }
}

#endif  // QFPSD_HAVE_PNG

// qfpsd info tells whether the file says it stores a real composite.
TEST(QfpsdRenderTest, InfoNamesTheRealComposite) {
  const struct {
    int hasReal;  // -1: no version information
    const char* field;
  } kCases[] = {{1, "\"realComposite\": 1"}, {0, "\"realComposite\": 0"}, {-1, nullptr}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.hasReal);
    qft::PsdSpec doc = Document(3, 8, {});
    if (c.hasReal >= 0) {
      qft::ResourceSpec version;
      version.id = 1057;
      // The first four bytes are the version, 1 in big-endian order, and the fifth is the flag
      // under test.
      version.data = {0, 0, 0, 1, static_cast<std::uint8_t>(c.hasReal), 0, 0, 0, 0};
      doc.resources.push_back(version);
    }
    const qft::TempFile in(qft::BuildPsd(doc));
    const ToolRun run = RunQfpsd({"info", in.path(), "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Without the resource the field must be absent altogether, so that unknown is not reported as
    // 0.
    if (c.field != nullptr) EXPECT_NE(run.out.find(c.field), std::string::npos) << run.out;
    else EXPECT_EQ(run.out.find("realComposite"), std::string::npos) << run.out;
  }
}

TEST(QfpsdRenderTest, UsageErrors) {
  // Covers no paths, one path, a path too many and an unknown option.
  qfpsd_test::ExpectUsageErrors({{"render"}, {"render", "a.psd"}, {"render", "a.psd", "b.png", "c"},
                                 {"render", "a.psd", "b.png", "--bogus"}});
  // A well-formed command whose input does not exist must fail with exit code 1, not end by a
  // signal, which would give -1.
  const ToolRun missing = RunQfpsd({"render", "/nonexistent/a.psd", qft::UniqueTempPath(".png")});
  EXPECT_EQ(missing.exitCode, 1);
}

}  // namespace

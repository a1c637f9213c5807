// qfpsd load --layer and qfpsd layers on builder documents with layers:
// the PNG files they write, read back with libpng, hold each layer's
// pixels, alpha and user mask exactly, and the attributes they print and
// list are the layer's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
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

using qft::Bytes;
using qft::LayerChannelSpec;
using qft::LayerSpec;
using qft::PsdSpec;
using qfpsd_test::CountLines;
using qfpsd_test::RunQfpsd;
using qfpsd_test::ToolRun;

// A sample that differs between layers, channels, rows and columns.
std::uint8_t Sample(int layer, int channel, std::uint32_t x, std::uint32_t y) {
  return static_cast<std::uint8_t>(x * 37 + y * 91 + static_cast<std::uint32_t>(channel) * 53 +
                                   static_cast<std::uint32_t>(layer) * 29 + 11);
}

Bytes Plane(int layer, int channel, std::uint32_t width, std::uint32_t height) {
  Bytes plane;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) plane.push_back(Sample(layer, channel, x, y));
  }
  return plane;
}

// A layer of `ids` channels (0.. colour, -1 transparency) with the pattern
// of `layer`.
LayerSpec Layer(int layer, std::int32_t top, std::int32_t left, std::uint32_t width,
                std::uint32_t height, std::vector<std::int16_t> ids, std::uint16_t compression) {
  LayerSpec recipe;
  recipe.top = top, recipe.left = left;
  recipe.bottom = top + static_cast<std::int32_t>(height);
  recipe.right = left + static_cast<std::int32_t>(width);
  for (std::int16_t id : ids) {
    const int channel = id < 0 ? 3 : id;  // the alpha's pattern is channel 3's
    recipe.channels.push_back({id, compression, Plane(layer, channel, width, height)});
  }
  return recipe;
}

// The mask of layer 1: the layer's 4 x 2 at the origin, so that it shows whole.
constexpr std::uint32_t kMaskWidth = 4;
constexpr std::uint32_t kMaskHeight = 2;
std::uint8_t MaskSample(std::uint32_t x, std::uint32_t y) {
  return static_cast<std::uint8_t>(200 - 17 * x - 61 * y);
}

// An RGB document of four layer records: a raw RGB layer, an empty record
// (not counted), a run-length RGBA layer with a user mask and a Unicode
// name, and a counted layer without pixels (its rectangle has no height).
PsdSpec RgbDocument() {
  PsdSpec recipe;
  recipe.width = 8, recipe.height = 6;
  recipe.hasLayerSection = true;
  LayerSpec plain = Layer(0, 1, 2, 3, 2, {0, 1, 2}, 0);
  plain.name = "plain";
  plain.opacity = 200;
  std::copy_n("mul ", 4, plain.blendKey);
  LayerSpec empty;
  empty.name = "empty";
  LayerSpec masked = Layer(1, 0, 0, 4, 2, {-1, 0, 1, 2}, 1);
  masked.name = "ascii";
  masked.luni = u"Zweite \u00c9bene \U0001F47D";
  masked.clipping = 1;
  std::copy_n("scrn", 4, masked.blendKey);
  Bytes mask;
  for (std::uint32_t y = 0; y < kMaskHeight; ++y) {
    for (std::uint32_t x = 0; x < kMaskWidth; ++x) mask.push_back(MaskSample(x, y));
  }
  masked.channels.push_back({-2, 1, mask});
  masked.maskLength = 20;
  masked.maskBottom = kMaskHeight, masked.maskRight = kMaskWidth;
  LayerSpec flat = Layer(2, 3, 1, 5, 0, {0, 1, 2}, 0);
  flat.name = "flat";
  recipe.layers = {plain, empty, masked, flat};
  return recipe;
}

class QfpsdLayers : public ::testing::Test {
 protected:
  const std::string& Write(const PsdSpec& recipe) {
    document_ = std::make_unique<qft::TempFile>(qft::BuildPsd(recipe));
    return document_->path();
  }

 private:
  std::unique_ptr<qft::TempFile> document_;
};

// A folder under the temporary directory, removed with its files.
class TempDir {
 public:
  TempDir() : path_(qft::UniqueTempPath("")) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

#if defined(QFPSD_HAVE_PNG)

std::string ReadText(const std::string& path) {
  const auto bytes = qft::ReadFileBytes(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(missing)");
}

// The samples of a PNG, row by row, pixel by pixel, channel by channel.
std::vector<std::uint32_t> Samples(const qfpsd_test::StoredPng& png) {
  std::vector<std::uint32_t> all;
  for (std::uint32_t y = 0; y < png.height; ++y) {
    for (std::uint32_t x = 0; x < png.width; ++x) {
      for (int c = 0; c < png.Channels(); ++c) all.push_back(png.Sample(x, y, c));
    }
  }
  return all;
}

struct ExpectedPng {
  std::uint32_t width, height;
  int bitDepth, colorType;
  std::vector<std::uint32_t> samples;
};

void ExpectPng(const std::string& path, const ExpectedPng& want) {
  const qfpsd_test::StoredPng png = qfpsd_test::ReadStoredPng(path);
  ASSERT_EQ(png.error, "") << path;
  EXPECT_EQ(png.width, want.width);
  EXPECT_EQ(png.height, want.height);
  EXPECT_EQ(png.bitDepth, want.bitDepth);
  EXPECT_EQ(png.colorType, want.colorType);
  EXPECT_EQ(Samples(png), want.samples);
}

// The layer pattern as the tool must write it: the pattern's `channels`
// per pixel (channel 3 is the alpha's).
ExpectedPng Pattern(int layer, std::uint32_t width, std::uint32_t height, std::vector<int> channels,
                    int colorType, int bitDepth = 8) {
  ExpectedPng want{width, height, bitDepth, colorType, {}};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int c : channels) want.samples.push_back(Sample(layer, c, x, y));
    }
  }
  return want;
}

ExpectedPng MaskPng() {
  ExpectedPng want{kMaskWidth, kMaskHeight, 8, PNG_COLOR_TYPE_GRAY, {}};
  for (std::uint32_t y = 0; y < kMaskHeight; ++y) {
    for (std::uint32_t x = 0; x < kMaskWidth; ++x) want.samples.push_back(MaskSample(x, y));
  }
  return want;
}

TEST_F(QfpsdLayers, LoadLayerWritesItsPixelsAndPrintsItsAttributes) {
  PsdSpec grey;
  grey.mode = 1, grey.channels = 1, grey.width = 4, grey.height = 4;
  grey.hasLayerSection = true;
  grey.layers = {Layer(3, 0, 0, 2, 3, {0}, 1), Layer(4, 1, 1, 3, 2, {0, -1}, 0)};
  struct Case {
    const char* name;
    PsdSpec recipe;
    int layer;
    ExpectedPng png;
    std::string lines;  // the attribute lines printed
  };
  const Case cases[] = {
      {"RGB raw", RgbDocument(), 0, Pattern(0, 3, 2, {0, 1, 2}, PNG_COLOR_TYPE_RGB),
       "layer: 0\nrecordIndex: 0\nname: plain\nleft: 2\ntop: 1\nwidth: 3\nheight: 2\n"
       "bitsPerPixel: 24\nopacity: 200\nclipping: 0\nblendMode: mul \n"},
      // Counted past the empty record: layer 1 is record 2.
      {"RGBA run-length", RgbDocument(), 1, Pattern(1, 4, 2, {0, 1, 2, 3}, PNG_COLOR_TYPE_RGB_ALPHA),
       "layer: 1\nrecordIndex: 2\nname: Zweite \xc3\x89" "bene \xf0\x9f\x91\xbd\nleft: 0\ntop: 0\n"
       "width: 4\nheight: 2\nbitsPerPixel: 32\nopacity: 255\nclipping: 1\nblendMode: scrn\n"},
      {"grey", grey, 0, Pattern(3, 2, 3, {0}, PNG_COLOR_TYPE_GRAY),
       "layer: 0\nrecordIndex: 0\nname: \nleft: 0\ntop: 0\nwidth: 2\nheight: 3\n"
       "bitsPerPixel: 8\nopacity: 255\nclipping: 0\nblendMode: norm\n"},
      // Grey with transparency comes as RGBA, grey in red, green and blue.
      {"grey and alpha", grey, 1, Pattern(4, 3, 2, {0, 0, 0, 3}, PNG_COLOR_TYPE_RGB_ALPHA),
       "layer: 1\nrecordIndex: 1\nname: \nleft: 1\ntop: 1\nwidth: 3\nheight: 2\n"
       "bitsPerPixel: 32\nopacity: 255\nclipping: 0\nblendMode: norm\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qft::TempFile out = qft::TempFile::Reserve(".png");
    const ToolRun r =
        RunQfpsd({"load", Write(c.recipe), out.path(), "--layer", std::to_string(c.layer)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, c.lines.size()), c.lines);
    EXPECT_EQ(r.out.find("wrote " + out.path() + ": "), c.lines.size()) << r.out;
    ExpectPng(out.path(), c.png);
  }
}

TEST_F(QfpsdLayers, SixteenBitLayersComeAtFullPrecision) {
  PsdSpec recipe;
  recipe.depth = 16, recipe.width = 2, recipe.height = 1;
  recipe.hasLayerSection = true;
  // Big-endian samples 65535, 32768 | 257, 0 | 0xff00, 1: every bit kept.
  LayerSpec layer;
  layer.bottom = 1, layer.right = 2;
  layer.channels = {{0, 1, {0xff, 0xff, 0x80, 0x00}},
                    {1, 0, {0x01, 0x01, 0x00, 0x00}},
                    {2, 1, {0xff, 0x00, 0x00, 0x01}}};
  recipe.layers = {layer};
  const qft::TempFile out = qft::TempFile::Reserve(".png");
  const ToolRun r = RunQfpsd({"load", Write(recipe), out.path(), "--layer", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("bitsPerPixel: 48\n"), std::string::npos) << r.out;
  ExpectPng(out.path(), {2, 1, 16, PNG_COLOR_TYPE_RGB,
                         {65535, 257, 0xff00, 32768, 0, 1}});
}

TEST_F(QfpsdLayers, MaskIsWrittenWhereTheLayerHasOne) {
  const std::string& file = Write(RgbDocument());
  const qft::TempFile out = qft::TempFile::Reserve(".png");
  const qft::TempFile mask = qft::TempFile::Reserve(".png");
  ToolRun r = RunQfpsd({"load", file, out.path(), "--layer", "1", "--mask", mask.path()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("wrote " + mask.path() + ": 4 x 2, 8-bit grey, "), std::string::npos)
      << r.out;
  ExpectPng(out.path(), Pattern(1, 4, 2, {0, 1, 2, 3}, PNG_COLOR_TYPE_RGB_ALPHA));
  ExpectPng(mask.path(), MaskPng());

  const qft::TempFile none = qft::TempFile::Reserve(".png");
  r = RunQfpsd({"load", file, out.path(), "--layer", "0", "--mask", none.path()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("no user mask: " + none.path() + " not written\n"), std::string::npos)
      << r.out;
  EXPECT_FALSE(qft::ReadFileBytes(none.path()).has_value());
  ExpectPng(out.path(), Pattern(0, 3, 2, {0, 1, 2}, PNG_COLOR_TYPE_RGB));
}

TEST_F(QfpsdLayers, LayersWritesEveryCountedLayerAndTheIndex) {
  const TempDir dir;
  const ToolRun r = RunQfpsd({"layers", Write(RgbDocument()), dir.path()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(CountLines(r.out), 4) << r.out;
  EXPECT_NE(r.out.find("3 layers: 2 written, 1 without pixels, 0 failed"), std::string::npos)
      << r.out;
  ExpectPng(dir.File("layer-000.png"), Pattern(0, 3, 2, {0, 1, 2}, PNG_COLOR_TYPE_RGB));
  ExpectPng(dir.File("layer-001.png"), Pattern(1, 4, 2, {0, 1, 2, 3}, PNG_COLOR_TYPE_RGB_ALPHA));
  ExpectPng(dir.File("layer-001-mask.png"), MaskPng());
  EXPECT_FALSE(std::filesystem::exists(dir.File("layer-000-mask.png")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("layer-002.png")));
  EXPECT_EQ(ReadText(dir.File("index.json")),
            "[\n"
            "  {\"layer\": 0, \"recordIndex\": 0, \"file\": \"layer-000.png\", \"mask\": null, "
            "\"name\": \"plain\", \"left\": 2, \"top\": 1, \"width\": 3, \"height\": 2, "
            "\"bitsPerPixel\": 24, \"opacity\": 200, \"clipping\": 0, \"blendMode\": \"mul \", "
            "\"status\": 1, \"error\": null},\n"
            "  {\"layer\": 1, \"recordIndex\": 2, \"file\": \"layer-001.png\", "
            "\"mask\": \"layer-001-mask.png\", \"name\": \"Zweite \xc3\x89" "bene "
            "\xf0\x9f\x91\xbd\", \"left\": 0, \"top\": 0, \"width\": 4, \"height\": 2, "
            "\"bitsPerPixel\": 32, \"opacity\": 255, \"clipping\": 1, \"blendMode\": \"scrn\", "
            "\"status\": 1, \"error\": null},\n"
            "  {\"layer\": 2, \"recordIndex\": 3, \"file\": null, \"mask\": null, "
            "\"name\": null, \"left\": 1, \"top\": 3, \"width\": 5, \"height\": 0, "
            "\"bitsPerPixel\": 24, \"opacity\": null, \"clipping\": null, \"blendMode\": null, "
            "\"status\": 1, \"error\": null}\n"
            "]\n");
}

TEST_F(QfpsdLayers, LayersGoesOnPastARefusedLayerAndExitsOne) {
  // A channel of an unknown compression in the middle layer: the module
  // refuses that layer and finds the next one by the stored lengths.
  PsdSpec recipe = RgbDocument();
  LayerSpec unknown = Layer(5, 0, 0, 2, 2, {0, 1, 2}, 0);
  unknown.channels[1].compression = 9;
  recipe.layers = {recipe.layers[0], unknown, recipe.layers[2]};
  const TempDir dir;
  const ToolRun r = RunQfpsd({"layers", Write(recipe), dir.path()});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.out.find("layer 1: not written: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(status -15)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("3 layers: 2 written, 0 without pixels, 1 failed"), std::string::npos)
      << r.out;
  ExpectPng(dir.File("layer-000.png"), Pattern(0, 3, 2, {0, 1, 2}, PNG_COLOR_TYPE_RGB));
  EXPECT_FALSE(std::filesystem::exists(dir.File("layer-001.png")));
  const std::string index = ReadText(dir.File("index.json"));
  EXPECT_NE(index.find("{\"layer\": 1, \"recordIndex\": 1, \"file\": null, \"mask\": null, "
                       "\"name\": null, \"left\": 0, \"top\": 0, \"width\": 2, \"height\": 2, "
                       "\"bitsPerPixel\": 24, \"opacity\": null, \"clipping\": null, "
                       "\"blendMode\": null, \"status\": -15, \"error\": \""),
            std::string::npos)
      << index;
}

TEST_F(QfpsdLayers, DocumentsWithoutLayersGiveAnEmptyIndex) {
  PsdSpec recipe;
  const TempDir dir;
  const ToolRun r = RunQfpsd({"layers", Write(recipe), dir.File("made/here")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadText(dir.File("made/here/index.json")), "[]\n");
}

#else  // !QFPSD_HAVE_PNG

TEST_F(QfpsdLayers, WithoutLibpngNoLayerFilesAreWritten) {
  const TempDir dir;
  const ToolRun r = RunQfpsd({"layers", Write(RgbDocument()), dir.path()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("libpng"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path()));
}

#endif  // QFPSD_HAVE_PNG

// Loads that cannot give the file asked for, in every build: --null
// reaches the module without a PNG writer.
TEST_F(QfpsdLayers, LayerLoadsThatFailExitOne) {
  const std::string& file = Write(RgbDocument());
  struct Case {
    std::string layer;
    std::string words;
  };
  const Case cases[] = {
      {"3", "(status -800)"},  // past the last counted layer
      {"2", "layer 2 is 5 x 0: it has no pixels to write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layer);
    const ToolRun r = RunQfpsd({"load", file, "--null", "--layer", c.layer});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(CountLines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
  }
  const ToolRun r = RunQfpsd({"load", file, "--null", "--layer", "1"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("recordIndex: 2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 rows delivered\n"), std::string::npos) << r.out;
}

TEST(QfpsdLayersUsage, HelpAndBadArguments) {
  const ToolRun all = RunQfpsd({"--help"});
  EXPECT_EQ(all.exitCode, 0);
  for (const char* words : {"qfpsd layers FILE.psd OUTDIR", "--layer N [--mask MASK.png]",
                            "index.json"}) {
    EXPECT_NE(all.out.find(words), std::string::npos) << words;
  }
  const ToolRun help = RunQfpsd({"help", "layers"});
  EXPECT_EQ(help.out.rfind("qfpsd layers FILE.psd OUTDIR [--keep-matte] [--to-srgb]\n", 0), 0u)
      << help.out;

  const std::vector<std::vector<std::string>> cases = {
      {"layers"},
      {"layers", "a.psd"},
      {"layers", "a.psd", "out", "more"},
      {"layers", "a.psd", ""},
      {"layers", "a.psd", "out", "--mask", "m.png"},
      {"load", "a.psd", "b.png", "--mask", "m.png"},
      {"load", "a.psd", "b.png", "--layer", "x"},
      {"load", "a.psd", "b.png", "--layer", "-1"},
      {"load", "a.psd", "b.png", "--layer"},
      {"load", "a.psd", "b.png", "--layer", "0", "--channel", "0"},
      {"load", "a.psd", "--null", "--layer", "0", "--mask", "m.png"},
      {"load", "a.psd", "b.png", "--layer", "0", "--mask="},
  };
  qfpsd_test::ExpectUsageErrors(cases);
}

}  // namespace

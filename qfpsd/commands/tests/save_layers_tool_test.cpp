// qfpsd save --layer: layers from PNG files of several kinds (RGBA with
// partial alpha, RGB, a palette with tRNS), at negative offsets and past
// the document, named in UTF-8 or not.  `qfpsd info --layer N --json`
// gives each one's rectangle, and `qfpsd load --layer N` writes its exact
// pixels and alpha and prints its name; bad layer arguments are usage
// errors, unreadable or unwritable layers failures that leave no file.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "test_files.h"
#include "tool_run.h"

#if defined(QFPSD_HAVE_PNG)
#include <png.h>

#include "png_read.h"
#include "png_write.h"
#endif

namespace {

using qfpsd_test::CountLines;
using qfpsd_test::RunQfpsd;
using qfpsd_test::ToolRun;

#if defined(QFPSD_HAVE_PNG)

using qfpsd_test::PngSpec;
using Rgba = std::array<std::uint8_t, 4>;

// The seed sets the pictures apart, so a layer loaded in place of another or of the composite does
// not match. With seed 1, channel 0 at (1, 0) is 37 + 29 + 11 = 77.
std::uint8_t Pattern(std::uint32_t x, std::uint32_t y, std::uint32_t channel,
                     std::uint32_t seed) {
  return static_cast<std::uint8_t>((x * 37 + y * 91 + channel * 53 + seed * 29 + 11) & 0xff);
}

// A layer's PNG and the RGBA it shows, pixel by pixel.
struct LayerPicture {
  // What is written to disk, in the PNG's own layout: three or four bytes a pixel, or packed
  // palette indices.
  PngSpec png;
  // What a load must give back, always as RGBA and row by row, so pixel (x, y) is at y * width +
  // x. Pictures without alpha have 255 here.
  std::vector<Rgba> shown;
};

// 8-bit RGB or RGBA; the alpha runs through 0, 255 and values between.
LayerPicture DirectPicture(std::uint32_t width, std::uint32_t height, bool withAlpha,
                           std::uint32_t seed) {
  // The bit depth is left at PngSpec's default here; only PalettePicture sets its own.
  LayerPicture picture;
  picture.png.width = width;
  picture.png.height = height;
  picture.png.colorType = withAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t i = y * width + x;
      // Four pixels in a row give alpha 0, then 255, then two patterned values. With width 6 and
      // seed 1, pixel 2 gets 74 + 159 + 29 + 11 = 273, which wraps to 17.
      const std::uint8_t alpha = !withAlpha   ? 255
                                 : i % 4 == 0 ? 0
                                 : i % 4 == 1 ? 255
                                              : Pattern(x, y, 3, seed);
      // Fully transparent pixels keep their patterned colours, so the comparisons also notice a
      // save or load that clears the colour under alpha 0.
      const Rgba p = {Pattern(x, y, 0, seed), Pattern(x, y, 1, seed), Pattern(x, y, 2, seed),
                      alpha};
      picture.shown.push_back(p);
      // An RGB picture drops the alpha byte from the file's rows but keeps it in shown.
      picture.png.rows.insert(picture.png.rows.end(), p.begin(), p.begin() + (withAlpha ? 4 : 3));
    }
  }
  return picture;
}

// Four bits a pixel, the first entries see-through to a degree.
LayerPicture PalettePicture(std::uint32_t width, std::uint32_t height) {
  LayerPicture picture;
  picture.png.width = width;
  picture.png.height = height;
  picture.png.bitDepth = 4;
  picture.png.colorType = PNG_COLOR_TYPE_PALETTE;
  // The casts wrap values at 256, which only the blue component reaches: entry 15 has 15 * 97 =
  // 1455, stored as 175.
  for (std::uint8_t i = 0; i < 16; ++i) {
    picture.png.palette.push_back({static_cast<std::uint8_t>(i * 16 + 3),
                                   static_cast<std::uint8_t>(250 - i * 7),
                                   static_cast<std::uint8_t>(i * 97)});
  }
  // Shorter than the palette, as PNG allows for tRNS: entries 5 to 15 have no alpha of their own
  // and count as opaque.
  picture.png.paletteAlpha = {0, 40, 128, 200, 254};
  // Two pixels share a byte and each row starts on a new one, so an odd width is rounded up: 5
  // pixels take 3 bytes, with the last half byte unused.
  const std::size_t rowBytes = (width + 1) / 2;
  picture.png.rows.assign(rowBytes * height, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Each row starts three entries further on. The 5 x 9 layer made from this goes through all
      // 16 entries, both those with an alpha and those without.
      const std::uint32_t index = (x + 3 * y) % 16;
      // The left pixel of a pair is the high half of the byte. Pixel (1, 2) has index 7 and goes
      // into the low half of byte 6. ORing depends on the rows having been filled with zeros.
      picture.png.rows[y * rowBytes + x / 2] |=
          static_cast<std::uint8_t>(index << (x % 2 == 0 ? 4 : 0));
      const auto& e = picture.png.palette[index];
      const std::uint8_t alpha =
          index < picture.png.paletteAlpha.size() ? picture.png.paletteAlpha[index] : 255;
      picture.shown.push_back({e[0], e[1], e[2], alpha});
    }
  }
  return picture;
}

// Keeps the layer as it is given on the command line beside what must come back. The position
// appears twice, as the text of the argument and as the numbers expected in the reports.
struct LayerCase {
  LayerPicture picture;
  std::string position;  // "@X,Y" or empty
  std::string name;      // ":NAME" is given when not empty
  std::int32_t left, top;
  // Differs from name only for the layer saved without one, which still loads with a name.
  std::string loadedName;
  const char* kind;  // "RGBA" or "RGB", as the save reports it
};

// Writes a composite and three layers as PNG files before each test; SaveArgs turns them into one
// command. layers_ and files_ run in parallel, and their index is also the number the tool gives
// the layer.
class QfpsdSaveLayers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The composite: RGB with alpha, which a 32-bit document keeps.
    composite_ = DirectPicture(20, 10, true, 7);
    // A fatal failure in SetUp keeps the test body from running, so no test works with inputs that
    // were not written.
    ASSERT_EQ(qfpsd_test::WriteTestPng(in_.path(), composite_.png), "");
    // Only columns 0 to 2 and rows 0 and 1 of the document lie under this 6 x 4 layer, yet all of
    // its pixels are expected back.
    layers_.push_back({DirectPicture(6, 4, true, 1), "@-3,-2", "Ünïcödé 层 \U0001F600", -3, -2,
                       "Ünïcödé 层 \U0001F600", "RGBA"});
    // With no position the layer sits at (0, 0). Having no name, it is reported as "unnamed" by
    // the save but loads back with the name given here.
    layers_.push_back({DirectPicture(7, 5, false, 2), "", "", 0, 0, "NERU  1", "RGB"});
    // Past the document's right edge, in part.
    layers_.push_back({PalettePicture(5, 9), "@18,7", "a:b@1,2", 18, 7, "a:b@1,2", "RGBA"});
    for (std::size_t i = 0; i < layers_.size(); ++i) {
      files_.push_back(qft::TempFile::Reserve(".png"));
      ASSERT_EQ(qfpsd_test::WriteTestPng(files_[i].path(), layers_[i].picture.png), "");
    }
  }

  // The --layer options follow the order of layers_, which the tests rely on when they ask for a
  // layer by number.
  std::vector<std::string> SaveArgs(const std::string& depth) const {
    std::vector<std::string> args = {"save", in_.path(), out_.path(), "--depth", depth};
    for (std::size_t i = 0; i < layers_.size(); ++i) {
      // The position comes before the name, as in FILE@18,7:a:b@1,2. Either part may be absent.
      std::string argument = files_[i].path() + layers_[i].position;
      if (!layers_[i].name.empty()) argument += ":" + layers_[i].name;
      args.insert(args.end(), {"--layer", argument});
    }
    return args;
  }

  qft::TempFile in_ = qft::TempFile::Reserve(".png");
  qft::TempFile out_ = qft::TempFile::Reserve(".psd");
  qft::TempFile back_ = qft::TempFile::Reserve(".png");
  LayerPicture composite_;
  std::vector<LayerCase> layers_;
  std::vector<qft::TempFile> files_;
};

// A plain text search, enough for the numbers read here: it takes the first place the key occurs
// and returns the text up to the next comma or brace. A missing key gives an empty string, which
// then fails the comparison with the expected number.
std::string JsonField(const std::string& json, const std::string& key) {
  const std::string at = "\"" + key + "\": ";
  const std::size_t start = json.find(at);
  if (start == std::string::npos) return "";
  const std::size_t from = start + at.size();
  // If no comma or brace follows, the count becomes very large and substr stops at the end of the
  // text.
  return json.substr(from, json.find_first_of(",}", from) - from);
}

// Saves once per depth, compares the whole report, then reads every layer back through both info
// and load, and the composite last. out_ and back_ are reused, so each command's result has to be
// checked before the next one overwrites it.
TEST_F(QfpsdSaveLayers, EachLayerLoadsBackWithItsRectanglePixelsAlphaAndName) {
  for (const char* depth : {"24", "32"}) {
    SCOPED_TRACE(std::string(depth) + "-bit document");
    const ToolRun saved = RunQfpsd(SaveArgs(depth));
    ASSERT_EQ(saved.exitCode, 0) << saved.err;
    EXPECT_EQ(saved.err, "");
    // Built only after the save, because the expected line contains the size of the file just
    // written.
    std::string report = "wrote " + out_.path() + ": 20 x 10, " +
                         (depth == std::string("32") ? "32-bit RGBA" : "24-bit RGB") +
                         ", 3 layers, " + std::to_string(out_.Read().size()) + " bytes\n";
    for (std::size_t i = 0; i < layers_.size(); ++i) {
      const LayerCase& c = layers_[i];
      report += "  layer " + std::to_string(i) + ": " + files_[i].path() + ", " +
                std::to_string(c.picture.png.width) + " x " +
                std::to_string(c.picture.png.height) + " at (" + std::to_string(c.left) + ", " +
                std::to_string(c.top) + "), " + c.kind + ", " +
                (c.name.empty() ? "unnamed" : "named \"" + c.name + "\"") + "\n";
    }
    EXPECT_EQ(saved.out, report);

    for (std::size_t i = 0; i < layers_.size(); ++i) {
      SCOPED_TRACE("layer " + std::to_string(i));
      const LayerCase& c = layers_[i];
      const ToolRun info = RunQfpsd({"info", out_.path(), "--layer", std::to_string(i), "--json"});
      ASSERT_EQ(info.exitCode, 0) << info.err;
      EXPECT_EQ(JsonField(info.out, "layerCount"), "3");
      EXPECT_EQ(JsonField(info.out, "left"), std::to_string(c.left));
      EXPECT_EQ(JsonField(info.out, "top"), std::to_string(c.top));
      EXPECT_EQ(JsonField(info.out, "width"), std::to_string(c.picture.png.width));
      EXPECT_EQ(JsonField(info.out, "height"), std::to_string(c.picture.png.height));

      const ToolRun load =
          RunQfpsd({"load", out_.path(), back_.path(), "--layer", std::to_string(i)});
      ASSERT_EQ(load.exitCode, 0) << load.err;
      // The newlines on both sides make this match a complete line, so a name that is cut short or
      // has something added is noticed.
      EXPECT_NE(load.out.find("\nname: " + c.loadedName + "\n"), std::string::npos) << load.out;
      // The save is given none of these properties, so these are the values every new layer gets.
      // The three lines must stand together in this order.
      EXPECT_NE(load.out.find("\nopacity: 255\nclipping: 0\nblendMode: norm\n"),
                std::string::npos)
          << load.out;
      const qfpsd_test::StoredPng png = qfpsd_test::ReadStoredPng(back_.path());
      ASSERT_EQ(png.error, "");
      ASSERT_EQ(png.width, c.picture.png.width);
      ASSERT_EQ(png.height, c.picture.png.height);
      // Every saved layer has a transparency channel: even the opaque one
      // loads as RGBA.
      ASSERT_EQ(png.colorType, PNG_COLOR_TYPE_RGB_ALPHA);
      ASSERT_EQ(png.bitDepth, 8);
      int mismatches = 0;
      for (std::uint32_t y = 0; y < png.height; ++y) {
        for (std::uint32_t x = 0; x < png.width; ++x) {
          const Rgba& want = c.picture.shown[y * png.width + x];
          for (int k = 0; k < 4; ++k) {
            // Every difference is counted, but only the first five in a layer are printed.
            if (png.Sample(x, y, k) != want[static_cast<std::size_t>(k)] && ++mismatches <= 5) {
              ADD_FAILURE() << "pixel (" << x << ", " << y << ") sample " << k << ": "
                            << png.Sample(x, y, k) << " instead of "
                            << int{want[static_cast<std::size_t>(k)]};
            }
          }
        }
      }
      EXPECT_EQ(mismatches, 0);
    }

    // The composite keeps its alpha at 32 bits only.
    ASSERT_EQ(RunQfpsd({"load", out_.path(), back_.path()}).exitCode, 0);
    const qfpsd_test::StoredPng png = qfpsd_test::ReadStoredPng(back_.path());
    ASSERT_EQ(png.error, "");
    const bool withAlpha = depth == std::string("32");
    ASSERT_EQ(png.colorType, withAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
    int mismatches = 0;
    for (std::uint32_t y = 0; y < 10; ++y) {
      for (std::uint32_t x = 0; x < 20; ++x) {
        const Rgba& want = composite_.shown[y * 20 + x];
        // At 24 bits only the three colours are compared. They must equal the source's colours
        // even where its alpha was 0 or partial, so dropping the alpha must not blend them with a
        // background.
        for (int k = 0; k < (withAlpha ? 4 : 3); ++k) {
          if (png.Sample(x, y, k) != want[static_cast<std::size_t>(k)]) ++mismatches;
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// These failures arise after the arguments have been accepted, hence exit code 1 and not 2. Each
// must print a single line naming the right file and leave no document behind.
TEST_F(QfpsdSaveLayers, UnreadableOrUnwritableLayersFailAndLeaveNoFile) {
  // The name ends in .png, so the refusal has to come from the contents.
  const qft::TempFile text(std::vector<std::uint8_t>(100, 'x'), ".png");
  const std::string missing = qft::UniqueTempPath(".png");
  struct Case {
    const char* name;
    std::string argument;
    std::string subject;  // the file the message names
    std::string words;
  };
  // The left edge 2147483647 is itself a valid 32-bit number, so the argument parses; adding the
  // layer's width of 6 is what goes out of range. That is found while saving, so the message names
  // the document and not the layer's file.
  const Case cases[] = {
      {"missing layer file", missing + "@1,1:m", missing,
       ": the file cannot be opened for reading (status -10)"},
      {"layer not a PNG", text.path(), text.path(), ": not a PNG file"},
      // The module refuses a right edge past the 32-bit coordinates.
      {"right edge past INT32_MAX", files_[0].path() + "@2147483647,0", out_.path(),
       "(status -13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good layer comes first, so the failure happens with one layer already accepted.
    const ToolRun r = RunQfpsd(
        {"save", in_.path(), out_.path(), "--layer", files_[1].path(), "--layer", c.argument});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(CountLines(r.err), 1) << r.err;
    // The subject must directly follow the command's name, which tells a message about the layer's
    // file from one about the document.
    EXPECT_EQ(r.err.rfind("qfpsd save: " + c.subject + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    EXPECT_FALSE(qft::ReadFileBytes(out_.path()).has_value());
  }
}

#endif  // QFPSD_HAVE_PNG

// Stands outside the libpng condition, so builds without the library must reject these arguments
// with the same messages. Exit code 2 also requires the check to come before any of the named
// files is needed.
TEST(QfpsdSaveLayersUsage, BadLayerArgumentsExitTwoWithOneLine) {
  struct Case {
    std::vector<std::string> args;
    const char* words;
  };
  // The position cases cover one number, a non-number, three numbers, one too large for 32 bits
  // and none at all. The plain name of 260 letters is one unit over the limit of 259.
  const Case cases[] = {
      {{"--layer", "l.png@1"}, "must be X,Y"},
      {{"--layer", "l.png@x,2"}, "must be X,Y"},
      {{"--layer", "l.png@1,2,3"}, "must be X,Y"},
      {{"--layer", "l.png@1,99999999999"}, "must be X,Y"},
      {{"--layer", "l.png@"}, "must be X,Y"},
      {{"--layer", "@1,2:name"}, "no layer file"},
      {{"--layer", ":name"}, "no layer file"},
      {{"--layer", "l.png:bad\xff"}, "not valid UTF-8"},
      {{"--layer", "l.png:" + std::string(260, 'n')}, "longer than 259 UTF-16 units"},
      // Four bytes of UTF-8, two units of UTF-16: 130 of them are 260 units.
      {{"--layer", "l.png:" + [] {
          std::string s;
          for (int i = 0; i < 130; ++i) s += "\U0001F600";
          return s;
        }()},
       "longer than 259 UTF-16 units"},
      {{"--layer", "l.png", "--depth", "8"}, "needs --depth 24 or 32"},
      {{"--depth=1", "--layer", "l.png"}, "needs --depth 24 or 32"},
      {{"--layer"}, "needs a value"},
  };
  for (const Case& c : cases) {
    // The command is complete up to here, so the arguments added from the case are the only thing
    // that can be refused.
    std::vector<std::string> args = {"save", "a.png", "b.psd"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Cut to 40 bytes so that the cases with very long names do not flood the trace.
    SCOPED_TRACE(c.args.front() + " " + c.args.back().substr(0, 40));
    const ToolRun r = RunQfpsd(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(CountLines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
  }
}

TEST(QfpsdSaveLayersUsage, HelpDescribesTheLayerOption) {
  const ToolRun r = RunQfpsd({"save", "--help"});
  EXPECT_EQ(r.exitCode, 0);
  // Looks for fragments of the help and not its full text, so other wording can change without
  // breaking the test.
  for (const char* words : {"--depth 1|8|24|32", "--layer LAYER.png[@X,Y][:NAME]", "32  RGBA"}) {
    EXPECT_NE(r.out.find(words), std::string::npos) << words;
  }
}

}  // namespace

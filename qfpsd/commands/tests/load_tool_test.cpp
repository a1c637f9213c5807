// qfpsd load on builder documents of each mode: the PNG it writes, read
// back with libpng, holds the document's pixels exactly; --null counts the
// rows; --channel loads one plane; failures and usage errors.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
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

using qfpsd_test::ExpectFailure;
using qfpsd_test::RunQfpsd;
using qfpsd_test::ToolRun;

// The reports expected further down spell this size out as "13 x 5" and "5 rows", so a change to
// either constant has to be made in those strings as well.
constexpr std::uint32_t kWidth = 13;  // not a multiple of 8: the 1-bit rows end mid-byte
constexpr std::uint32_t kHeight = 5;

// A sample that differs between channels, rows and columns, and for 16-bit
// samples between the two bytes.
std::uint32_t Pattern(int channel, std::uint32_t x, std::uint32_t y, int depth) {
  // The mask keeps the sum in one byte. Channel 1 at (2, 1) gives 74 + 91 + 53 + 11 = 229.
  const std::uint32_t high = (x * 37 + y * 91 + static_cast<std::uint32_t>(channel) * 53 + 11) & 0xff;
  // The low byte uses other multipliers than the high one, so swapped bytes show up as a mismatch.
  // Channel 1 at (2, 1) has the low byte 26 + 7 + 3 + 1 = 37, which makes the sample 229 * 256 +
  // 37 = 58661.
  if (depth == 16) return (high << 8) | ((x * 13 + y * 7 + static_cast<std::uint32_t>(channel) * 3 + 1) & 0xff);
  if (depth == 1) return (x + y * 3 + static_cast<std::uint32_t>(channel)) % 3 == 0 ? 1 : 0;
  return high;
}

// Lays one channel out as the document stores it, row after row with no gap beyond the padding
// bits of a 1-bit row. Depths other than 16 and 1 are written as one byte per sample.
qft::Bytes Plane(int channel, int depth) {
  // The zero fill is needed by the 1-bit case below, which only ORs bits in. It also leaves the
  // three unused bits at the end of each 13-pixel row at zero.
  qft::Bytes plane(qft::PlaneRowBytes(static_cast<std::uint16_t>(depth), kWidth) * kHeight, 0);
  const std::size_t rowBytes = qft::PlaneRowBytes(static_cast<std::uint16_t>(depth), kWidth);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    std::uint8_t* row = plane.data() + y * rowBytes;
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::uint32_t v = Pattern(channel, x, y, depth);
      if (depth == 16) {
        qft::StoreBe16(row + 2 * x, static_cast<std::uint16_t>(v));
      } else if (depth == 1) {
        // The leftmost pixel is the highest bit of its byte. For x = 9 the sample goes to byte 1,
        // shifted left by 6.
        row[x / 8] = static_cast<std::uint8_t>(row[x / 8] | (v << (7 - x % 8)));
      } else {
        row[x] = static_cast<std::uint8_t>(v);
      }
    }
  }
  return plane;
}

// The indexed documents' colour table: 256 red, 256 green, 256 blue.
std::uint8_t TableEntry(int component, std::uint32_t index) {
  // The three components run differently over the index, so planes of the table that are swapped
  // or read interleaved give wrong colours. The last one wraps at 256: index 40 gives 283, stored
  // as 27.
  switch (component) {
    case 0: return static_cast<std::uint8_t>(index);
    case 1: return static_cast<std::uint8_t>(255 - index);
    default: return static_cast<std::uint8_t>(index * 7 + 3);
  }
}

// Builds a document whose channel c holds Pattern(c, ...), so a test can work out any sample again
// without keeping the planes. In the calls below, compression 0 is raw data and 1 is run-length
// rows.
qft::PsdSpec Document(std::uint16_t mode, std::uint16_t depth, std::int16_t channels,
                      std::uint16_t compression) {
  qft::PsdSpec recipe;
  recipe.mode = mode;
  recipe.depth = depth;
  recipe.channels = channels;
  recipe.width = kWidth;
  recipe.height = kHeight;
  recipe.compression = compression;
  for (int c = 0; c < channels; ++c) recipe.planes.push_back(Plane(c, depth));
  // Only the indexed mode gets a colour table, 768 bytes with each component complete before the
  // next. The order of the two loops is what makes it planar.
  if (mode == 2) {
    for (int component = 0; component < 3; ++component) {
      for (std::uint32_t i = 0; i < 256; ++i) recipe.colorModeData.push_back(TableEntry(component, i));
    }
  }
  return recipe;
}

// Keeps the last document on disk for as long as the test may need its path. Each Load replaces
// the one before it.
class QfpsdLoad : public ::testing::Test {
 protected:
  // Writes the document and runs `load FILE EXTRA...`.
  ToolRun Load(const qft::PsdSpec& recipe, std::vector<std::string> extra) {
    document_ = std::make_unique<qft::TempFile>(qft::BuildPsd(recipe));
    return RunQfpsd({"load", document_->path()}, extra);
  }
  // Dereferences document_, which is null until the first Load, so call this only after one.
  const std::string& DocumentPath() const { return document_->path(); }

 private:
  std::unique_ptr<qft::TempFile> document_;
};

#if defined(QFPSD_HAVE_PNG)

// One load to check: the document, the options after the output name, and what the resulting PNG's
// header and samples must be. bitDepth counts the bits of one sample, not of a whole pixel.
struct ModeCase {
  const char* name;
  qft::PsdSpec recipe;
  std::vector<std::string> extra;  // e.g. --channel N
  int bitDepth;
  int colorType;
  const char* description;  // as the tool prints it
  // The value the PNG must hold for sample `channel` of (x, y); for a
  // palette image, the colour component `channel` of the pixel's entry.
  std::function<std::uint32_t(int channel, std::uint32_t x, std::uint32_t y)> expected;
};

std::vector<ModeCase> ModeCases() {
  // The offset maps sample 0 of a single-channel PNG back to the document's channel: for --channel
  // 2 the expected value is Pattern(0 + 2, ...). The inner lambda captures by value because it is
  // called after this function has returned.
  auto plane = [](int depth, int offset = 0) {
    return [depth, offset](int channel, std::uint32_t x, std::uint32_t y) {
      return Pattern(channel + offset, x, y, depth);
    };
  };
  return {
      {"RGB 8 raw", Document(3, 8, 3, 0), {}, 8, PNG_COLOR_TYPE_RGB, "8-bit RGB", plane(8)},
      {"RGB 8 RLE", Document(3, 8, 3, 1), {}, 8, PNG_COLOR_TYPE_RGB, "8-bit RGB", plane(8)},
      // Stored deflate blocks, and the smallest.
      {"RGB 8 level 0", Document(3, 8, 3, 1), {"--png-level", "0"}, 8, PNG_COLOR_TYPE_RGB,
       "8-bit RGB", plane(8)},
      {"RGB 16 level 9", Document(3, 16, 3, 0), {"--png-level=9"}, 16, PNG_COLOR_TYPE_RGB,
       "16-bit RGB", plane(16)},
      // The colours as stored (transparent_load_tool_test.cpp has them
      // freed of the white matte).
      {"RGBA 8 RLE", Document(3, 8, 4, 1), {"--keep-matte"}, 8, PNG_COLOR_TYPE_RGB_ALPHA,
       "8-bit RGBA", plane(8)},
      {"RGB 16 raw", Document(3, 16, 3, 0), {}, 16, PNG_COLOR_TYPE_RGB, "16-bit RGB", plane(16)},
      {"RGBA 16 RLE", Document(3, 16, 4, 1), {"--keep-matte"}, 16, PNG_COLOR_TYPE_RGB_ALPHA,
       "16-bit RGBA", plane(16)},
      {"grey 8 RLE", Document(1, 8, 1, 1), {}, 8, PNG_COLOR_TYPE_GRAY, "8-bit grey", plane(8)},
      {"grey 16 raw", Document(1, 16, 1, 0), {}, 16, PNG_COLOR_TYPE_GRAY, "16-bit grey",
       plane(16)},
      {"grey 16 RLE", Document(1, 16, 1, 1), {}, 16, PNG_COLOR_TYPE_GRAY, "16-bit grey",
       plane(16)},
      {"indexed", Document(2, 8, 1, 1), {}, 8, PNG_COLOR_TYPE_PALETTE,
       "8-bit palette (256 entries)",
       [](int component, std::uint32_t x, std::uint32_t y) {
         // The plane holds indices, so the expected colour takes two steps. At (0, 0) the index is
         // 11, and the entry is red 11, green 244, blue 80.
         return std::uint32_t{TableEntry(component, Pattern(0, x, y, 8))};
       }},
      // Bit 1 is black in the document; PNG grey has 0 black.
      {"bitmap", Document(0, 1, 1, 1), {}, 1, PNG_COLOR_TYPE_GRAY, "1-bit grey",
       [](int, std::uint32_t x, std::uint32_t y) { return 1 - Pattern(0, x, y, 1); }},
      {"RGB 8 channel 1", Document(3, 8, 3, 1), {"--channel", "1"}, 8, PNG_COLOR_TYPE_GRAY,
       "8-bit grey", plane(8, 1)},
      {"RGBA 8 channel 3", Document(3, 8, 4, 0), {"--channel", "3"}, 8, PNG_COLOR_TYPE_GRAY,
       "8-bit grey", plane(8, 3)},
      // The channel's samples arrive least significant byte first.  (The
      // module loads the channels of 16-bit documents from raw data only.)
      {"RGB 16 channel 2", Document(3, 16, 3, 0), {"--channel=2"}, 16, PNG_COLOR_TYPE_GRAY,
       "16-bit grey", plane(16, 2)},
  };
}

// Checks each case in three stages: the printed report, the PNG's header, then every sample
// against the case's expected function. The header checks are fatal, since the sample loops rely
// on the size and layout they establish.
TEST_F(QfpsdLoad, WritesTheDocumentPixelsExactly) {
  for (const ModeCase& c : ModeCases()) {
    SCOPED_TRACE(c.name);
    const qft::TempFile out = qft::TempFile::Reserve(".png");
    // The output name has to come before the case's options, because Load appends this list
    // directly after the document's path.
    std::vector<std::string> extra = {out.path()};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    const ToolRun r = Load(c.recipe, extra);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string prefix = "wrote " + out.path() + ": 13 x 5, " + c.description + ", ";
    // Searching backwards from position 0 can only match at the very start, so this is a test for
    // a prefix.
    EXPECT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
    // Takes the last seven characters, the length of " bytes\n". The size check keeps the
    // subtraction from wrapping round on shorter output, where substr would throw instead of
    // letting the expectation fail.
    EXPECT_EQ(r.out.substr(r.out.size() < 7 ? 0 : r.out.size() - 7), " bytes\n") << r.out;
    // The byte count must follow the prefix directly and equal the size of the file on disk, so
    // the report is compared with what was really written.
    EXPECT_EQ(r.out.find(std::to_string(out.Read().size()) + " bytes"), prefix.size()) << r.out;

    const qfpsd_test::StoredPng png = qfpsd_test::ReadStoredPng(out.path());
    ASSERT_EQ(png.error, "");
    ASSERT_EQ(png.width, kWidth);
    ASSERT_EQ(png.height, kHeight);
    ASSERT_EQ(png.bitDepth, c.bitDepth);
    ASSERT_EQ(png.colorType, c.colorType);
    const bool paletted = c.colorType == PNG_COLOR_TYPE_PALETTE;
    // A palette pixel stores one sample, an index, but is compared as three colour components.
    const int channels = paletted ? 3 : png.Channels();
    int mismatches = 0;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        for (int ch = 0; ch < channels; ++ch) {
          std::uint32_t actual = 0;
          if (paletted) {
            const std::uint32_t index = png.Sample(x, y);
            // Fatal, so that an index past the end of the palette ends the test before the next
            // line reads through it.
            ASSERT_LT(index, png.palette.size());
            actual = png.palette[index][static_cast<std::size_t>(ch)];
          } else {
            actual = png.Sample(x, y, ch);
          }
          // The count goes up for every wrong sample, but only the first five are printed. A load
          // that goes wrong as a whole would otherwise print up to 13 * 5 * 4 = 260 messages.
          if (actual != c.expected(ch, x, y) && ++mismatches <= 5) {
            ADD_FAILURE() << "pixel (" << x << ", " << y << ") sample " << ch << ": " << actual
                          << " instead of " << c.expected(ch, x, y);
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// Each case must fail, name the file at fault with a reason, and leave nothing at the output path.
// The input files are made once and outlive the loop that uses their paths.
TEST_F(QfpsdLoad, FailuresLeaveNoFileAndNameTheReason) {
  // Cut inside the run-length rows: the load fails after fltInfo succeeded.
  qft::Bytes cut = qft::BuildPsd(Document(3, 8, 3, 1));
  cut.resize(cut.size() - 20);
  const qft::TempFile truncated(cut);
  const qft::TempFile text(qft::Bytes(200, 'x'));
  const qft::TempFile good(qft::BuildPsd(Document(3, 8, 3, 1)));
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> extra;
    std::string subject;  // the file the message names
    std::string words;
  };
  // The directories above this name do not exist, so the output cannot be created even though the
  // document itself is good.
  const std::string noDir = qft::UniqueTempPath("") + "/no/such/out.png";
  // Where words ends in "(status " any code is accepted; the cases with a full number pin the
  // exact one. Channel 3 is the first invalid one, as a three-channel document has 0 to 2.
  const Case cases[] = {
      {"truncated", truncated.path(), {}, truncated.path(), "(status "},
      {"not a PSD", text.path(), {}, text.path(), "(status -9)"},
      {"missing", qft::UniqueTempPath(".psd"), {}, "", "(status -10)"},
      {"no such channel", good.path(), {"--channel", "3"}, good.path(), "(status "},
      {"unwritable output", good.path(), {}, noDir, "cannot create"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The unwritable case must write to the very path its message is expected to name. The others
    // get a fresh name, so a file found there afterwards could only come from this run.
    const std::string out = c.subject == noDir ? noDir : qft::UniqueTempPath(".png");
    const ToolRun r = RunQfpsd({"load", c.file, out}, c.extra);
    ExpectFailure(r);
    // The missing document's path is made inside the table, so its subject is left empty and the
    // case's own file name stands in for it.
    EXPECT_NE(r.err.find(c.subject.empty() ? c.file : c.subject), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    EXPECT_FALSE(qft::ReadFileBytes(out).has_value());
  }
}

#else  // !QFPSD_HAVE_PNG

TEST_F(QfpsdLoad, WithoutLibpngOnlyNullIsAvailable) {
  const std::string out = qft::UniqueTempPath(".png");
  qfpsd_test::ExpectNoLibpng(Load(Document(3, 8, 3, 1), {out}), out);
}

#endif  // QFPSD_HAVE_PNG

// Runs loads that write no image and compares the whole line they print. This test is outside the
// libpng condition, so it also covers builds without that library.
TEST_F(QfpsdLoad, NullCountsTheRowsOfEachKindOfLoad) {
  struct Case {
    const char* name;
    qft::PsdSpec recipe;
    std::vector<std::string> extra;
    // Bits per pixel are the loaded channels times the depth: 4 * 16 = 64 for the RGBA document,
    // but 16 when --channel picks one plane of a 16-bit RGB document.
    std::string bits;
  };
  const Case cases[] = {
      {"RGB RLE", Document(3, 8, 3, 1), {}, "24"},
      {"RGBA 16", Document(3, 16, 4, 0), {}, "64"},
      {"bitmap", Document(0, 1, 1, 0), {}, "1"},
      {"channel", Document(3, 16, 3, 0), {"--channel", "0"}, "16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra = {"--null"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    const ToolRun r = Load(c.recipe, extra);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, DocumentPath() + ": 5 rows delivered, 13 x 5 at " + c.bits +
                         " bits per pixel\n");
  }
  // A failing load under --null fails the same way.
  qft::Bytes cut = qft::BuildPsd(Document(3, 8, 3, 1));
  // Dropping the last 20 bytes leaves the header whole and cuts into the pixel data, so the
  // failure has to come from reading rows.
  cut.resize(cut.size() - 20);
  const qft::TempFile truncated(cut);
  ExpectFailure(RunQfpsd({"load", "--null", truncated.path()}));
}

TEST(QfpsdLoadUsage, HelpDescribesTheLoadCommand) {
  qfpsd_test::ExpectHelpNames({"qfpsd load FILE.psd [OUT.png]", "--null", "--channel"});
  qfpsd_test::ExpectCommandUsage(
      {{"help", "load"}, {"load", "--help"}, {"load", "a.psd", "--null", "-h"}},
      "qfpsd load FILE.psd");
}

#if defined(QFPSD_HAVE_PNG)
// Without OUT.png the file lands beside the input, with the same bytes as
// an explicit OUT.png; a channel or layer never takes the composite's name.
TEST_F(QfpsdLoad, WithoutAnOutputNameWritesBesideTheInput) {
  // A directory of its own lets the test predict the derived names and remove everything in one
  // call at the end.
  const std::string dir = qft::UniqueTempPath("-beside");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // The extension is in capitals, so the expected Scan.png also shows that it is replaced whatever
  // its case, not merely added to.
  const std::string input = dir + "/Scan.PSD";
  ASSERT_TRUE(qft::WriteFileBytes(input, qft::BuildPsd(Document(3, 8, 3, 1))));
  const std::string named = dir + "/named.png";
  // This run with an explicit name supplies the reference bytes for the comparison after the loop.
  ASSERT_EQ(RunQfpsd({"load", input, named}).exitCode, 0);
  struct Case {
    std::vector<std::string> extra;
    const char* written;
  };
  for (const Case& c : std::vector<Case>{{{}, "/Scan.png"}, {{"--channel", "1"}, "/Scan-channel-1.png"}}) {
    const ToolRun r = RunQfpsd({"load", input}, c.extra);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(dir + c.written), std::string::npos) << r.out;
    EXPECT_TRUE(qft::ReadFileBytes(dir + c.written).has_value()) << c.written;
  }
  // Compared after the loop on purpose: the channel load has run by then, so equality also shows
  // that it did not overwrite the composite's file. Two absent files would compare equal too,
  // which is why the loop checks that each one exists.
  EXPECT_EQ(qft::ReadFileBytes(dir + "/Scan.png"), qft::ReadFileBytes(named));
  std::filesystem::remove_all(dir);
}
#endif

// Each list breaks one rule: no document, too many names, an output name together with --null, a
// value that is missing, not a number or out of range, an empty or badly encoded name. --png-level
// is refused with --null, which writes no PNG for it to act on.
TEST(QfpsdLoadUsage, BadArgumentsExitTwoWithOneLine) {
  qfpsd_test::ExpectUsageErrors({
      {"load"},
      {"load", "--null"},
      {"load", "a.psd", "b.png", "c.png"},
      {"load", "a.psd", "b.png", "--null"},
      {"load", "a.psd", "b.png", "--channel"},
      {"load", "a.psd", "--null", "--channel", "x"},
      {"load", "a.psd", "--null", "--channel", "99999999999"},
      {"load", "a.psd", "--null=1"},
      {"load", "a.psd", "--bogus", "--null"},
      {"load", "bad\xff.psd", "--null"},
      {"load", "", "--null"},
      {"load", "a.psd", ""},
      {"load", "a.psd", "--png-level", "10"},
      {"load", "a.psd", "--png-level=-1"},
      {"load", "a.psd", "--png-level", "fast"},
      {"load", "a.psd", "--null", "--png-level", "1"},
  });
}

}  // namespace

// qfpsd save on PNG files of every kind: the document it writes, loaded
// back with `qfpsd load` and read with libpng, holds the picture's pixels
// (exactly at 24 bits, from a palette or grey PNG at 8 bits and from black
// and white at 1 bit; within the palette's reach when quantised); the
// resolution; failures and usage errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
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

using qfpsd_test::ExpectFailure;
using qfpsd_test::RunQfpsd;
using qfpsd_test::ToolRun;

#if defined(QFPSD_HAVE_PNG)

using Rgb = std::array<int, 3>;
using qfpsd_test::PngSpec;

// The expected message in LoadsBackWithThePicturesPixels spells this size out as "13 x 5", and the
// 4-bit index check there assumes rows of 7 bytes, so a new width or height has to be carried over
// to both.
constexpr std::uint32_t kWidth = 13;  // not a multiple of 8: 1-bit rows end mid-byte
constexpr std::uint32_t kHeight = 5;

// A repeatable sample value with no stored table: the sum wraps at 256, so (1, 0) in channel 0
// gives 48 and (7, 0) gives 270 & 0xff = 14. Channels differ by 53, so swapped channels show up as
// wrong colours.
std::uint8_t Pattern(std::uint32_t x, std::uint32_t y, std::uint32_t channel) {
  return static_cast<std::uint8_t>((x * 37 + y * 91 + channel * 53 + 11) & 0xff);
}

// A PNG whose sample `channel` of (x, y) is sample(x, y, channel), stored
// at `bitDepth` (samples below 8 bits are taken as they are, 16-bit ones as
// a 16-bit value).
PngSpec PngRecipe(int colorType, int bitDepth,
             const std::function<std::uint32_t(std::uint32_t, std::uint32_t, int)>& sample,
             std::uint32_t width = kWidth, std::uint32_t height = kHeight) {
  PngSpec recipe;
  recipe.width = width;
  recipe.height = height;
  recipe.bitDepth = bitDepth;
  recipe.colorType = colorType;
  // Palette and plain grey pictures both fall through to one sample a pixel.
  const int channels = colorType == PNG_COLOR_TYPE_RGB         ? 3
                       : colorType == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                       : colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                : 1;
  // The row size can come only from the recipe's fields, so width, depth and colour type have to
  // be set before this call.
  const std::size_t rowBytes = qfpsd_test::PngRowBytes(recipe);
  // The zero fill matters below 8 bits, where samples are ORed into bytes they share.
  recipe.rows.assign(rowBytes * height, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = recipe.rows.data() + rowBytes * y;
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const std::uint32_t v = sample(x, y, c);
        // Counts samples from the start of the row, not bytes; each branch below turns it into a
        // byte or bit position.
        const std::size_t i = std::size_t{x} * static_cast<std::size_t>(channels) +
                              static_cast<std::size_t>(c);
        if (bitDepth == 16) {
          // PNG stores 16-bit samples with the high byte first.
          row[2 * i] = static_cast<std::uint8_t>(v >> 8);
          row[2 * i + 1] = static_cast<std::uint8_t>(v);
        } else if (bitDepth == 8) {
          row[i] = static_cast<std::uint8_t>(v);
        } else {
          // Samples are packed from the high bits down. At 4 bits, x = 0 is shifted by 4 and x = 1
          // by 0; at 1 bit, x = 9 lands in byte 1 shifted by 6. A sample wider than bitDepth would
          // spill into its neighbours, so the callers reduce theirs first.
          const std::size_t bit = i * static_cast<std::size_t>(bitDepth);
          row[bit / 8] = static_cast<std::uint8_t>(row[bit / 8] | v << (8 - bitDepth - bit % 8));
        }
      }
    }
  }
  return recipe;
}

// Entry 1 is {44, 250, 97}. Green falls by 5 with each entry, so no two of the 40 or 16 entries
// used here are equal and a wrong index always shows as a wrong colour.
std::vector<std::array<std::uint8_t, 3>> TestPalette(std::size_t entries) {
  std::vector<std::array<std::uint8_t, 3>> palette;
  for (std::size_t i = 0; i < entries; ++i) {
    palette.push_back({static_cast<std::uint8_t>(i * 41 + 3), static_cast<std::uint8_t>(255 - i * 5),
                       static_cast<std::uint8_t>(i * 97)});
  }
  return palette;
}

// The colour of a pixel of the PNG `qfpsd load` wrote, whatever its kind.
Rgb LoadedColour(const qfpsd_test::StoredPng& png, std::uint32_t x, std::uint32_t y) {
  if (png.colorType == PNG_COLOR_TYPE_PALETTE) {
    const std::uint32_t index = png.Sample(x, y);
    // No expected colour has a negative channel, so an index beyond the palette counts as a
    // mismatch instead of reading past the vector.
    if (index >= png.palette.size()) return {-1, -1, -1};
    const auto& e = png.palette[index];
    return {e[0], e[1], e[2]};
  }
  if (png.colorType == PNG_COLOR_TYPE_GRAY) {
    // A 1-bit sample is 0 or 1 and has to be stretched to 0 or 255 to compare with the expected
    // colours. Other depths are taken unscaled, which fits 8-bit grey.
    const int v = png.bitDepth == 1 ? (png.Sample(x, y) != 0 ? 255 : 0)
                                    : static_cast<int>(png.Sample(x, y));
    return {v, v, v};
  }
  return {static_cast<int>(png.Sample(x, y, 0)), static_cast<int>(png.Sample(x, y, 1)),
          static_cast<int>(png.Sample(x, y, 2))};
}

// The tests run Save first, then LoadBack or Info, which both start the tool again on the document
// at out_. A second Save in the same test reuses the same paths, so whatever is read back belongs
// to the latest one.
class QfpsdSave : public ::testing::Test {
 protected:
  // Writes the PNG and runs `save IN OUT EXTRA...`.
  ToolRun Save(const PngSpec& recipe, const std::vector<std::string>& extra) {
    // EXPECT rather than ASSERT, since gtest's fatal checks return without a value and cannot be
    // used in a function that returns one.
    const std::string error = qfpsd_test::WriteTestPng(in_.path(), recipe);
    EXPECT_EQ(error, "");
    return RunQfpsd({"save", in_.path(), out_.path()}, extra);
  }
  // `load OUT BACK.png` and the PNG it wrote.
  qfpsd_test::StoredPng LoadBack() {
    // A failed load is reported here but does not stop the test; callers check the returned
    // picture's error before they look at pixels.
    const ToolRun r = RunQfpsd({"load", out_.path(), back_.path()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return qfpsd_test::ReadStoredPng(back_.path());
  }
  std::string Info(const std::string& field) {
    const ToolRun r = RunQfpsd({"info", out_.path()});
    // Takes the text between the first "field: " and the end of that line: for "xResolution: 300"
    // at the start of the output it skips 11 + 2 characters and keeps 3. A missing field gives an
    // empty string, which matches no expected value, so a failed `info` run shows up in the
    // comparison.
    const std::size_t at = r.out.find(field + ": ");
    if (at == std::string::npos) return "";
    return r.out.substr(at + field.size() + 2, r.out.find('\n', at) - at - field.size() - 2);
  }
  const qft::TempFile& in() const { return in_; }
  const qft::TempFile& out() const { return out_; }

 private:
  qft::TempFile in_ = qft::TempFile::Reserve(".png");
  qft::TempFile out_ = qft::TempFile::Reserve(".psd");
  qft::TempFile back_ = qft::TempFile::Reserve(".png");
};

struct RoundTrip {
  const char* name;
  PngSpec png;
  std::string depth;
  const char* described;  // what the tool says it wrote
  std::function<Rgb(std::uint32_t x, std::uint32_t y)> expected;
  bool sameIndices = false;  // the loaded palette indices are the PNG's own
};

// The lambdas capture the palettes and each other by value because they live on in the returned
// cases after this function's locals are gone; a capture by reference would dangle.
std::vector<RoundTrip> RoundTrips() {
  auto rgb = [](std::uint32_t x, std::uint32_t y) {
    return Rgb{Pattern(x, y, 0), Pattern(x, y, 1), Pattern(x, y, 2)};
  };
  auto grey = [](std::uint32_t x, std::uint32_t y) {
    return Rgb{Pattern(x, y, 0), Pattern(x, y, 0), Pattern(x, y, 0)};
  };
  auto sample8 = [](std::uint32_t x, std::uint32_t y, int c) -> std::uint32_t {
    return Pattern(x, y, static_cast<std::uint32_t>(c));
  };
  // 16-bit samples whose low byte must be dropped.
  auto sample16 = [](std::uint32_t x, std::uint32_t y, int c) -> std::uint32_t {
    // At (1, 0) in channel 0 this is 48 << 8 | 10 = 12298, while the expected colour is plain 48.
    return std::uint32_t{Pattern(x, y, static_cast<std::uint32_t>(c))} << 8 | ((x * 7 + 3) & 0xff);
  };
  // In a 13 x 5 picture this reaches only 12 + 3 * 4 = 24, so entries 25 to 39 are never used, yet
  // the tool has to report all 40.
  auto index = [](std::uint32_t x, std::uint32_t y) { return (x + 3 * y) % 40; };
  const auto palette = TestPalette(40);
  auto paletteColour = [palette, index](std::uint32_t x, std::uint32_t y) {
    const auto& e = palette[index(x, y)];
    return Rgb{e[0], e[1], e[2]};
  };
  // True means black. Row 0 is black at x = 0, 4, 8 and 12, so the last, partly filled byte of a
  // 1-bit row carries a black pixel too.
  auto blackWhite = [](std::uint32_t x, std::uint32_t y) { return (x * 3 + y) % 4 == 0; };

  PngSpec paletted8 = PngRecipe(PNG_COLOR_TYPE_PALETTE, 8, [index](std::uint32_t x, std::uint32_t y, int) {
    return index(x, y);
  });
  paletted8.palette = palette;
  // Four bits a pixel, half the entries see-through: the alpha is not
  // saved, the colours are.
  PngSpec paletted4 = PngRecipe(PNG_COLOR_TYPE_PALETTE, 4, [](std::uint32_t x, std::uint32_t y, int) {
    return (x + y) % 16;
  });
  paletted4.palette = TestPalette(16);
  // Eight alphas for sixteen entries: PNG treats palette entries beyond the end of tRNS as opaque.
  paletted4.paletteAlpha.assign(8, 0);
  const auto palette16 = TestPalette(16);
  auto paletted4Colour = [palette16](std::uint32_t x, std::uint32_t y) {
    const auto& e = palette16[(x + y) % 16];
    return Rgb{e[0], e[1], e[2]};
  };
  PngSpec grey2 = PngRecipe(PNG_COLOR_TYPE_GRAY, 2, [](std::uint32_t x, std::uint32_t y, int) {
    return (x + 2 * y) % 4;
  });
  // Interlacing changes the order in which pixels are stored, not their values, so the expected
  // colours need no change.
  grey2.interlaced = true;
  auto grey2Colour = [](std::uint32_t x, std::uint32_t y) {
    // Two-bit grey runs from 0 to 3, and 85 = 255 / 3 stretches it to the full range: (1, 1) has
    // sample 3 and is expected as 255.
    const int v = static_cast<int>((x + 2 * y) % 4) * 85;
    return Rgb{v, v, v};
  };
  // PNG grey 1-bit: 1 is white.
  const PngSpec bilevel = PngRecipe(PNG_COLOR_TYPE_GRAY, 1, [blackWhite](std::uint32_t x, std::uint32_t y, int) {
    return blackWhite(x, y) ? 0u : 1u;
  });
  auto bilevelColour = [blackWhite](std::uint32_t x, std::uint32_t y) {
    const int v = blackWhite(x, y) ? 0 : 255;
    return Rgb{v, v, v};
  };
  PngSpec bilevelPalette = PngRecipe(PNG_COLOR_TYPE_PALETTE, 1, [blackWhite](std::uint32_t x, std::uint32_t y, int) {
    return blackWhite(x, y) ? 1u : 0u;
  });
  // Index 1 is black here, the reverse of 1-bit grey, yet the expected picture is the same. Taking
  // the index for a grey level would turn the picture into its negative.
  bilevelPalette.palette = {{{255, 255, 255}}, {{0, 0, 0}}};
  // RGB to 1 bit: black where the luminance is below 128.
  auto thresholded = [](std::uint32_t x, std::uint32_t y) {
    // The weights add up to 1000, so comparing with 128000 tests for 128 without any rounding.
    // Pixel (0, 0) is 11, 64, 117: 3289 + 37568 + 13338 = 54195, hence black.
    const unsigned l = 299u * Pattern(x, y, 0) + 587u * Pattern(x, y, 1) + 114u * Pattern(x, y, 2);
    const int v = l < 128000u ? 0 : 255;
    return Rgb{v, v, v};
  };
  // Twenty colours in RGB: indexed exactly.
  auto twenty = [](std::uint32_t x, std::uint32_t y) {
    // The 65 pixels run through all 20 values of k, and red, k * 12, differs for each, so there
    // are exactly 20 colours. The largest k, 19, gives {228, 29, 105}, still within a byte.
    const std::uint32_t k = (x + y * kWidth) % 20;
    return Rgb{static_cast<int>(k * 12), static_cast<int>(200 - k * 9), static_cast<int>(k * k % 256)};
  };
  const PngSpec twentyColours = PngRecipe(PNG_COLOR_TYPE_RGB, 8, [twenty](std::uint32_t x, std::uint32_t y, int c) {
    return static_cast<std::uint32_t>(twenty(x, y)[static_cast<std::size_t>(c)]);
  });

  // The same samplers fill the alpha channel of the RGBA and grey-alpha pictures with varying
  // values, while the expected colours ignore it: the saved colours must be neither blended nor
  // premultiplied.
  return {
      {"RGB 8 at 24", PngRecipe(PNG_COLOR_TYPE_RGB, 8, sample8), "24", "24-bit RGB", rgb},
      {"RGBA 8 at 24", PngRecipe(PNG_COLOR_TYPE_RGB_ALPHA, 8, sample8), "24", "24-bit RGB", rgb},
      {"RGB 16 at 24", PngRecipe(PNG_COLOR_TYPE_RGB, 16, sample16), "24", "24-bit RGB", rgb},
      {"grey 8 at 24", PngRecipe(PNG_COLOR_TYPE_GRAY, 8, sample8), "24", "24-bit RGB", grey},
      {"grey 2 interlaced at 24", grey2, "24", "24-bit RGB", grey2Colour},
      {"palette 4 with tRNS at 24", paletted4, "24", "24-bit RGB", paletted4Colour},
      {"palette 8 at 8", paletted8, "8", "8-bit indexed (the PNG's palette, 40 entries)",
       paletteColour, true},
      {"palette 4 at 8", paletted4, "8", "8-bit indexed (the PNG's palette, 16 entries)",
       paletted4Colour, true},
      {"grey 8 at 8", PngRecipe(PNG_COLOR_TYPE_GRAY, 8, sample8), "8", "8-bit indexed (grey ramp)", grey},
      {"grey 16 with alpha at 8", PngRecipe(PNG_COLOR_TYPE_GRAY_ALPHA, 16, sample16), "8",
       "8-bit indexed (grey ramp)", grey},
      {"twenty colours at 8", twentyColours, "8", "8-bit indexed (exact, 20 colours)", twenty},
      {"black and white grey at 1", bilevel, "1", "1-bit bitmap (luminance threshold)",
       bilevelColour},
      {"black and white palette at 1", bilevelPalette, "1", "1-bit bitmap (luminance threshold)",
       bilevelColour},
      {"RGB at 1", PngRecipe(PNG_COLOR_TYPE_RGB, 8, sample8), "1", "1-bit bitmap (luminance threshold)",
       thresholded},
  };
}

// A fatal check in one case ends the whole test, so later cases do not run; wrong pixels are only
// counted, and the loop goes on.
TEST_F(QfpsdSave, LoadsBackWithThePicturesPixels) {
  for (const RoundTrip& c : RoundTrips()) {
    SCOPED_TRACE(c.name);
    const ToolRun r = Save(c.png, {"--depth", c.depth});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "wrote " + out().path() + ": 13 x 5, " + c.described + ", " +
                         std::to_string(out().Read().size()) + " bytes\n");

    const qfpsd_test::StoredPng png = LoadBack();
    ASSERT_EQ(png.error, "");
    ASSERT_EQ(png.width, kWidth);
    ASSERT_EQ(png.height, kHeight);
    int mismatches = 0;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const Rgb actual = LoadedColour(png, x, y);
        // The counter moves only on a mismatch, and the limit silences the sixth message onwards
        // while the count continues. Colour and index mismatches share it.
        if (actual != c.expected(x, y) && ++mismatches <= 5) {
          ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << actual[0] << " " << actual[1]
                        << " " << actual[2] << " instead of " << c.expected(x, y)[0] << " "
                        << c.expected(x, y)[1] << " " << c.expected(x, y)[2];
        }
        if (c.sameIndices) {
          // Reads the index straight from the recipe's packed rows. At 4 bits, 13 pixels take 52
          // bits, hence 7 bytes a row: (5, 1) is the low half of byte 7 + 2 = 9. Only depths 8 and
          // 4 are handled, so a sameIndices case at another depth needs its own branch.
          const std::uint32_t stored = c.png.bitDepth == 8
                                           ? c.png.rows[y * kWidth + x]
                                           : (c.png.rows[y * 7 + x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0xf;
          if (png.Sample(x, y) != stored && ++mismatches <= 5) {
            ADD_FAILURE() << "pixel (" << x << ", " << y << "): index " << png.Sample(x, y)
                          << " instead of " << stored;
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
    if (c.sameIndices) {
      // The colour table has 256 entries: the PNG's, then black.
      ASSERT_EQ(png.palette.size(), 256u);
      for (std::size_t i = c.png.palette.size(); i < 256; ++i) {
        EXPECT_EQ(png.palette[i], (std::array<std::uint8_t, 3>{0, 0, 0})) << i;
      }
    }
  }
}

TEST_F(QfpsdSave, QuantisesManyColoursWithinThePalettesReach) {
  // 4096 colours at 8 bits: each pixel loads back as a palette entry not
  // much farther from it than the nearest entry (a quantiser measures in
  // its own colour space), and never far off.
  auto colour = [](std::uint32_t x, std::uint32_t y) {
    // Red and green alone identify x and y, so all 4096 pixels differ. The largest values are 252,
    // 252 and 191.
    return Rgb{static_cast<int>(x * 4), static_cast<int>(y * 4), static_cast<int>(128 + (x ^ y))};
  };
  const PngSpec recipe = PngRecipe(
      PNG_COLOR_TYPE_RGB, 8,
      [colour](std::uint32_t x, std::uint32_t y, int c) {
        return static_cast<std::uint32_t>(colour(x, y)[static_cast<std::size_t>(c)]);
      },
      64, 64);
  const ToolRun r = Save(recipe, {"--depth=8"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Only the start of the description is fixed, leaving the quantiser's wording open. "exact" must
  // be absent because 4096 colours cannot fit in 256 entries.
  EXPECT_NE(r.out.find(": 64 x 64, 8-bit indexed ("), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("exact"), std::string::npos) << r.out;

  const qfpsd_test::StoredPng png = LoadBack();
  ASSERT_EQ(png.error, "");
  ASSERT_EQ(png.colorType, PNG_COLOR_TYPE_PALETTE);
  // With 256 entries, any index of up to 8 bits is in range for the lookup below.
  ASSERT_EQ(png.palette.size(), 256u);
  auto distance = [](const Rgb& a, const std::array<std::uint8_t, 3>& b) {
    const int dr = a[0] - b[0], dg = a[1] - b[1], db = a[2] - b[2];
    return dr * dr + dg * dg + db * db;
  };
  int worstChannel = 0;
  for (std::uint32_t y = 0; y < 64; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      const Rgb want = colour(x, y);
      const auto& chosen = png.palette[png.Sample(x, y)];
      // Starting from the chosen entry keeps nearest from ever exceeding the chosen distance.
      int nearest = distance(want, chosen);
      for (const auto& entry : png.palette) nearest = std::min(nearest, distance(want, entry));
      // The distances are squared: 192 is 3 * 8 * 8, so where an exact entry exists the chosen one
      // may still be 8 off in every channel.
      ASSERT_LE(distance(want, chosen), nearest + 192) << x << ", " << y;
      for (int c = 0; c < 3; ++c) {
        worstChannel = std::max(worstChannel, std::abs(want[static_cast<std::size_t>(c)] -
                                                       chosen[static_cast<std::size_t>(c)]));
      }
    }
  }
  // Six even levels lie 51 apart, so a value is at most 25.5 from one of them, rounded up to 26;
  // seven levels lie closer together.
  EXPECT_LE(worstChannel, 26);  // a fixed 6 x 7 x 6 palette's worst
}

TEST_F(QfpsdSave, RecordsTheResolution) {
  PngSpec recipe = PngRecipe(PNG_COLOR_TYPE_GRAY, 8, [](std::uint32_t x, std::uint32_t, int) { return x; });
  struct Case {
    const char* name;
    std::uint32_t pixelsPerMetre;
    std::vector<std::string> extra;
    const char* dpi;
  };
  // PNG counts pixels per metre, so dpi is the value times 0.0254: 11811 gives 299.9994 and 3780
  // gives 96.012. The first must be rounded, as cutting it off would give 299.
  const Case cases[] = {
      {"no pHYs", 0, {}, "72"},
      {"pHYs of 300 dpi", 11811, {}, "300"},
      {"pHYs of 96 dpi", 3780, {"--depth", "8"}, "96"},
      {"--resolution over pHYs", 11811, {"--resolution", "150", "--depth", "1"}, "150"},
      {"--resolution at the top", 0, {"--resolution=65535"}, "65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recipe.pixelsPerMetre = c.pixelsPerMetre;
    const ToolRun r = Save(recipe, c.extra);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Info("xResolution"), c.dpi);
    EXPECT_EQ(Info("yResolution"), c.dpi);
  }
}

TEST_F(QfpsdSave, FailuresNameTheFileAndTheStatusAndLeaveNoFile) {
  const PngSpec good = PngRecipe(PNG_COLOR_TYPE_RGB, 8, [](std::uint32_t x, std::uint32_t y, int c) {
    return std::uint32_t{Pattern(x, y, static_cast<std::uint32_t>(c))};
  });
  // This intact PNG is both the source of the cut copy and the input of the cases that have to
  // fail for another reason.
  ASSERT_EQ(qfpsd_test::WriteTestPng(in().path(), good), "");
  std::vector<std::uint8_t> cut = in().Read();
  // Half the file still begins with the PNG signature, so it gets past the "not a PNG file" check
  // and fails inside libpng.
  cut.resize(cut.size() / 2);
  const qft::TempFile truncated(cut, ".png");
  const qft::TempFile text(std::vector<std::uint8_t>(100, 'x'), ".png");
  const std::string missing = qft::UniqueTempPath(".png");
  const std::string noDir = qft::UniqueTempPath("") + "/no/such/out.psd";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
    std::vector<std::string> extra;
    std::string subject;  // the file the message names
    std::string words;
  };
  // Input failures name the input file; a refused depth or an output that cannot be created names
  // the output file.
  const Case cases[] = {
      {"missing input", missing, out().path(), {}, missing,
       ": the file cannot be opened for reading (status -10)"},
      {"not a PNG", text.path(), out().path(), {}, text.path(), ": not a PNG file"},
      {"cut PNG", truncated.path(), out().path(), {}, truncated.path(), ": libpng: "},
      {"depth 32 without layers", in().path(), out().path(), {"--depth", "32"}, out().path(),
       ": unsupported bits per pixel (status -27)"},
      {"depth 16", in().path(), out().path(), {"--depth", "16"}, out().path(),
       ": unsupported bits per pixel (status -27)"},
      {"unwritable output", in().path(), noDir, {}, noDir,
       ": the output file cannot be created (status -14)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = RunQfpsd({"save", c.in, c.out}, c.extra);
    ExpectFailure(r);
    // rfind from position 0 tests that the message starts with this text. What follows stays open,
    // such as libpng's own words after ": libpng: ".
    EXPECT_EQ(r.err.rfind("qfpsd save: " + c.subject + c.words, 0), 0u) << r.err;
    // Several cases share one output path, so a file left behind by one would make the later ones
    // fail as well.
    EXPECT_FALSE(qft::ReadFileBytes(c.out).has_value());
  }

  // A failed save leaves an earlier document as it was.
  const std::vector<std::uint8_t> earlier = {'k', 'e', 'e', 'p'};
  // This has to come after the loop, whose checks require that nothing exists at this path.
  ASSERT_TRUE(qft::WriteFileBytes(out().path(), earlier));
  const ToolRun r = RunQfpsd({"save", in().path(), out().path(), "--depth", "32"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(out().Read(), earlier);
}

#else  // !QFPSD_HAVE_PNG

// The input exists and begins like a PNG, so its absence or its first bytes are no reason for the
// refusal.
TEST(QfpsdSaveWithoutLibpng, CannotReadPngFiles) {
  const qft::TempFile in(std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}, ".png");
  const std::string out = qft::UniqueTempPath(".psd");
  qfpsd_test::ExpectNoLibpng(RunQfpsd({"save", in.path(), out}), out);
}

#endif  // QFPSD_HAVE_PNG

TEST(QfpsdSaveUsage, HelpDescribesTheSaveCommand) {
  qfpsd_test::ExpectHelpNames({"qfpsd save IN.png OUT.psd", "--depth 1|8|24", "--resolution DPI"});
  qfpsd_test::ExpectCommandUsage(
      {{"help", "save"}, {"save", "--help"}, {"save", "a.png", "b.psd", "-h"}},
      "qfpsd save IN.png OUT.psd");
}

// The test creates none of these files, so the refusal has to come from the arguments alone. 0 and
// 65536 lie just outside the accepted resolutions, whose top, 65535, RecordsTheResolution saves. A
// depth of 16 is not listed: it parses as a number and fails later with a status. The byte \xff
// never occurs in valid UTF-8.
TEST(QfpsdSaveUsage, BadArgumentsExitTwoWithOneLine) {
  qfpsd_test::ExpectUsageErrors({
      {"save"},
      {"save", "a.png"},
      {"save", "a.png", "b.psd", "c.psd"},
      {"save", "a.png", "b.psd", "--depth"},
      {"save", "a.png", "b.psd", "--depth", "x"},
      {"save", "a.png", "b.psd", "--depth", "99999999999"},
      {"save", "a.png", "b.psd", "--resolution", "0"},
      {"save", "a.png", "b.psd", "--resolution", "65536"},
      {"save", "a.png", "b.psd", "--resolution", "7.5"},
      {"save", "a.png", "b.psd", "--bogus"},
      {"save", "", "b.psd"},
      {"save", "a.png", ""},
      {"save", "a.png", "bad\xff.psd"},
  });
}

}  // namespace

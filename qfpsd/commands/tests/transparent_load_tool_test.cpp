// The stored composite of transparent documents as pictures: `qfpsd load`
// takes the white matte out of the colours (grey documents get their
// transparency), --keep-matte keeps the stored bytes, and convert, layers
// and render write the same picture; PNG files carry the document's colour
// profile, or say sRGB.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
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

namespace fs = std::filesystem;
using qfpsd_test::RunQfpsd;
using qfpsd_test::ToolRun;

#if defined(QFPSD_HAVE_PNG)

// Both ends of the range, their neighbours and the middle. The values are 8-bit; AlphaAt scales
// them for 16-bit documents.
constexpr std::uint32_t kAlphas[] = {0, 1, 128, 254, 255};  // one column each
constexpr std::uint32_t kWidth = 5;
constexpr std::uint32_t kHeight = 3;

// The colour before Photoshop blended it with white, of 8-bit range.
std::uint32_t TrueColour(int channel, std::uint32_t y) {
  // Indexed by row, then channel, so each row of the picture has one colour and each column one
  // alpha. Grey documents use channel 0 alone, which gives them 0, 200 and 255.
  static constexpr std::uint32_t kColours[3][3] = {{0, 40, 255}, {200, 13, 90}, {255, 255, 0}};
  return kColours[y][channel];
}

std::uint32_t Max(int depth) { return depth == 16 ? 65535u : 255u; }
// 257 maps the 8-bit range exactly onto the 16-bit one: 255 * 257 = 65535, and 128 becomes 32896.
std::uint32_t AlphaAt(std::uint32_t x, int depth) { return kAlphas[x] * (depth == 16 ? 257u : 1u); }

// Photoshop's stored colour: the true one over white.
std::uint32_t Stored(int channel, std::uint32_t x, std::uint32_t y, int depth) {
  // Example at 8 bits: true colour 40 under alpha 128 gives 40 * 128 / 255 = 20.08 plus 127 of
  // white, stored as 147. At alpha 0 the result is the full 255 whatever the colour was, so the
  // colour is lost.
  const double max = Max(depth);
  const double c = TrueColour(channel, y) * (depth == 16 ? 257.0 : 1.0);
  const double a = AlphaAt(x, depth) / max;
  return static_cast<std::uint32_t>(std::lround(c * a + max * (1 - a)));
}

// Builds a document of 5 by 3 pixels with no layers: mode 3 has three colour planes, other modes
// one, and the alpha plane comes last. Colours are stored already blended with white, as the tests
// expect to find them in a transparent composite.
qft::PsdSpec TransparentDocument(std::uint16_t mode, int depth) {
  const int colours = mode == 3 ? 3 : 1;
  qft::PsdSpec recipe;
  recipe.mode = mode;
  recipe.depth = static_cast<std::uint16_t>(depth);
  recipe.channels = static_cast<std::int16_t>(colours + 1);
  recipe.width = kWidth;
  recipe.height = kHeight;
  recipe.compression = 1;
  const std::size_t bytes = depth == 16 ? 2 : 1;
  for (int c = 0; c <= colours; ++c) {
    qft::Bytes plane(kWidth * kHeight * bytes);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const std::uint32_t v = c == colours ? AlphaAt(x, depth) : Stored(c, x, y, depth);
        // The offset counts samples, then bytes; 16-bit samples are stored big-endian.
        std::uint8_t* p = plane.data() + (y * kWidth + x) * bytes;
        if (bytes == 2) qft::StoreBe16(p, static_cast<std::uint16_t>(v));
        else *p = static_cast<std::uint8_t>(v);
      }
    }
    recipe.planes.push_back(plane);
  }
  return recipe;
}

// Runs `qfpsd load` into a temporary PNG and reads that back. A failed run is only recorded here,
// so callers that index into samples should first assert that the picture's error is empty.
qfpsd_test::StoredPng Load(const qft::TempFile& document, std::vector<std::string> more = {}) {
  const qft::TempFile out = qft::TempFile::Reserve(".png");
  const ToolRun r = RunQfpsd({"load", document.path(), out.path()}, more);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return qfpsd_test::ReadStoredPng(out.path());
}

TEST(QfpsdTransparentLoad, ColoursLoseTheWhiteMatteAndKeepMatteKeepsThemAsStored) {
  struct Case {
    const char* name;
    std::uint16_t mode;
    int depth;
    int colorType;
  };
  const Case cases[] = {
      {"RGB 8", 3, 8, PNG_COLOR_TYPE_RGB_ALPHA},
      {"RGB 16", 3, 16, PNG_COLOR_TYPE_RGB_ALPHA},
      {"grey 8", 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA},
      {"grey 16", 1, 16, PNG_COLOR_TYPE_GRAY_ALPHA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qft::TempFile document(qft::BuildPsd(TransparentDocument(c.mode, c.depth)));
    const qfpsd_test::StoredPng picture = Load(document);
    const qfpsd_test::StoredPng kept = Load(document, {"--keep-matte"});
    // Asserted before the loops, because an unread picture has no samples to index.
    ASSERT_EQ(picture.error, "");
    ASSERT_EQ(kept.error, "");
    ASSERT_EQ(picture.colorType, c.colorType);
    ASSERT_EQ(kept.colorType, c.colorType);
    ASSERT_EQ(picture.bitDepth, c.depth);
    // Alpha is the last channel, so the number of colour channels is also its index.
    const int colours = picture.Channels() - 1;
    const double scale = c.depth == 16 ? 257.0 : 1.0;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        SCOPED_TRACE("pixel " + std::to_string(x) + ", " + std::to_string(y));
        EXPECT_EQ(picture.Sample(x, y, colours), AlphaAt(x, c.depth));
        EXPECT_EQ(kept.Sample(x, y, colours), AlphaAt(x, c.depth));
        for (int ch = 0; ch < colours; ++ch) {
          EXPECT_EQ(kept.Sample(x, y, ch), Stored(ch, x, y, c.depth));
          const std::uint32_t got = picture.Sample(x, y, ch);
          const double want = TrueColour(ch, y) * scale;
          // No colour can be recovered under alpha 0, so the picture must hold zeros there, while
          // the kept one still has the stored white. Alpha 1 at 16 bits matches none of the
          // branches: dividing by it could turn half a level of rounding into more than a hundred.
          if (kAlphas[x] == 0) {
            EXPECT_EQ(got, 0u);
          } else if (kAlphas[x] == 1 && c.depth == 8) {
            // One level of alpha leaves white or nothing: 254 is 0, 255 is 255.
            EXPECT_EQ(got, Stored(ch, x, y, 8) == 255 ? 255u : 0u);
          } else if (kAlphas[x] >= 128) {
            // Storing rounds by up to half a level, and dividing by alpha 128 of 255 nearly
            // doubles that, to 0.996, hence a tolerance of one. The 147 stored for colour 40 comes
            // back as (147 - 127) * 255 / 128 = 39.8.
            EXPECT_LE(std::abs(got - want), 1.0) << "channel " << ch;
          }
        }
      }
    }
  }
}

// CMYK and Lab composites are blended with white in their own space (no
// ink, stored as 255; L 255 with a and b at 128) and converted by the
// module, which is not linear: the matte comes out before the conversion,
// so the picture holds the true colours as the module converts them.
TEST(QfpsdTransparentLoad, CmykAndLabLoseTheMatteBeforeTheirConversion) {
  // Stored samples of the true colours, one row each: strong colours, where
  // the conversions bend most.
  static constexpr std::uint32_t kInks[3][4] = {
      {255, 0, 30, 255}, {0, 200, 255, 230}, {120, 255, 0, 180}};
  // In the last row a and b equal their matte value, 128, so they are stored as 128 at every
  // alpha.
  static constexpr std::uint32_t kLab[3][3] = {{140, 200, 60}, {80, 60, 220}, {220, 128, 128}};
  struct Case {
    const char* name;
    std::uint16_t mode;
    int inks;
  };
  for (const Case& c : {Case{"CMYK", 4, 4}, Case{"Lab", 9, 3}}) {
    SCOPED_TRACE(c.name);
    const auto truth = [&](int ch, std::uint32_t y) {
      return c.mode == 4 ? kInks[y][ch] : kLab[y][ch];
    };
    qft::PsdSpec transparent;
    transparent.mode = c.mode;
    transparent.channels = static_cast<std::int16_t>(c.inks + 1);
    transparent.width = kWidth;
    transparent.height = kHeight;
    transparent.compression = 1;
    // The same picture without an alpha channel and without blending. Loading it gives the
    // expected colours through the tool's own conversion, so the test needs no colour formulas of
    // its own.
    qft::PsdSpec opaque = transparent;
    opaque.channels = static_cast<std::int16_t>(c.inks);
    for (int ch = 0; ch <= c.inks; ++ch) {
      // 255 is the matte for the inks and for L, 128 for a and b. The alpha plane does not use it.
      const double matte = c.mode == 9 && ch > 0 ? 128.0 : 255.0;
      qft::Bytes stored(kWidth * kHeight);
      qft::Bytes kept(kWidth * kHeight);
      for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
          const double a = kAlphas[x] / 255.0;
          // Example: the a sample 200 in the first Lab row, under alpha 128, is stored as 200 *
          // 128 / 255 + 128 * 127 / 255 = 164.1, so 164.
          stored[y * kWidth + x] = static_cast<std::uint8_t>(
              ch == c.inks ? kAlphas[x] : std::lround(truth(ch, y) * a + matte * (1 - a)));
          if (ch < c.inks) kept[y * kWidth + x] = static_cast<std::uint8_t>(truth(ch, y));
        }
      }
      transparent.planes.push_back(stored);
      // The reference gets the ink or Lab planes alone, which matches its smaller channel count.
      if (ch < c.inks) opaque.planes.push_back(kept);
    }
    const qft::TempFile document(qft::BuildPsd(transparent));
    const qft::TempFile reference(qft::BuildPsd(opaque));
    const qfpsd_test::StoredPng picture = Load(document);
    const qfpsd_test::StoredPng kept = Load(document, {"--keep-matte"});
    const qfpsd_test::StoredPng wanted = Load(reference);
    ASSERT_EQ(picture.error, "");
    ASSERT_EQ(picture.colorType, PNG_COLOR_TYPE_RGB_ALPHA);
    // The reference has no alpha, so it becomes plain RGB. Its samples are compared with the first
    // three channels of the picture, whose alpha is channel 3.
    ASSERT_EQ(wanted.colorType, PNG_COLOR_TYPE_RGB);
    // The pixels were converted, so the file must say sRGB.
    EXPECT_TRUE(picture.srgb);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        SCOPED_TRACE("pixel " + std::to_string(x) + ", " + std::to_string(y));
        EXPECT_EQ(picture.Sample(x, y, 3), kAlphas[x]);
        for (int ch = 0; ch < 3; ++ch) {
          const std::uint32_t got = picture.Sample(x, y, ch);
          const std::uint32_t want = wanted.Sample(x, y, ch);
          // Alpha 1 again matches none of the branches: after rounding, too little of the colour
          // is left to compare.
          if (kAlphas[x] == 0) {
            EXPECT_EQ(got, 0u);
          } else if (kAlphas[x] == 255) {
            // Under full alpha the matte adds nothing, so the match must be exact, with the matte
            // taken out or kept.
            EXPECT_EQ(got, want);
            EXPECT_EQ(kept.Sample(x, y, ch), want);
          } else if (kAlphas[x] >= 128) {
            // One stored level of rounding, through the conversion.
            EXPECT_LE(std::abs(static_cast<int>(got) - static_cast<int>(want)), 2)
                << "channel " << ch;
          }
        }
      }
    }
  }
}

// Where the module draws the composite from the layers, or a document has
// no transparency, nothing is taken out.
TEST(QfpsdTransparentLoad, OnlyABlendedCompositeChanges) {
  // An alpha channel the identifiers (resource 1053) name a saved selection.
  qft::PsdSpec selection = TransparentDocument(3, 8);
  selection.resources.push_back({{'8', 'B', 'I', 'M'}, 1053, "", qft::Hex("00 00 00 07"), {}});
  // A positive layer count: the writer kept its colours unblended.
  qft::PsdSpec positive = TransparentDocument(3, 8);
  positive.hasLayerSection = true;
  qft::LayerSpec layer;
  layer.right = 1;
  layer.bottom = 1;
  layer.channels = {{0, 0, {}, {}, {}}, {1, 0, {}, {}, {}}, {2, 0, {}, {}, {}}};
  positive.layers.push_back(layer);
  for (const qft::PsdSpec& recipe : {selection, positive}) {
    const qft::TempFile document(qft::BuildPsd(recipe));
    const qfpsd_test::StoredPng picture = Load(document);
    const qfpsd_test::StoredPng kept = Load(document, {"--keep-matte"});
    // If --keep-matte makes no difference to the rows, nothing was taken out without it.
    EXPECT_EQ(picture.rows, kept.rows);
  }
}

TEST(QfpsdTransparentLoad, ConvertLayersAndRenderWriteThePictureLoadWrites) {
  // 16-bit samples, so a command that reduced the depth on the way would write a different file.
  const qft::TempFile document(qft::BuildPsd(TransparentDocument(3, 16)));
  for (const std::vector<std::string>& more :
       {std::vector<std::string>{}, std::vector<std::string>{"--keep-matte"}}) {
    const qft::TempFile loaded = qft::TempFile::Reserve(".png");
    ASSERT_EQ(RunQfpsd({"load", document.path(), loaded.path()}, more).exitCode, 0);
    // The test does not create this directory itself: convert is given it as its output directory
    // first, and render later writes a file straight into it.
    const std::string dir = qft::UniqueTempPath("-matte");
    ASSERT_EQ(RunQfpsd({"convert", document.path(), "-o", dir}, more).exitCode, 0);
    ASSERT_EQ(RunQfpsd({"layers", document.path(), dir + "/layers"}, more).exitCode, 0);
    // No layers: render writes the stored composite.
    ASSERT_EQ(RunQfpsd({"render", document.path(), dir + "/render.png"}, more).exitCode, 0);
    // convert names its picture after the document, with the extension replaced: x.psd becomes
    // x.png.
    const std::string name = fs::path(document.path()).stem().string();
    for (const std::string& file :
         {dir + "/" + name + ".png", dir + "/layers/composite.png", dir + "/render.png"}) {
      // Whole files are compared, so the PNG encoding and the colour tags must agree as well as
      // the pixels.
      EXPECT_EQ(qft::ReadFileBytes(file), loaded.Read()) << file;
    }
    fs::remove_all(dir);
  }
}

// --- Colour profiles ---------------------------------------------------------

const char kAdobeRgbProfile[] = "/usr/share/color/icc/ghostscript/a98.icc";
const char kGreyProfile[] = "/usr/share/color/icc/ghostscript/sgray.icc";

// Image resource 1039 is where a PSD file keeps its ICC profile.
qft::ResourceSpec ProfileResource(const std::vector<std::uint8_t>& profile) {
  return {{'8', 'B', 'I', 'M'}, 1039, "", profile, {}};
}

TEST(QfpsdColourProfile, PngFilesCarryTheDocumentsProfileOrSaySrgb) {
  const auto rgb = qft::ReadFileBytes(kAdobeRgbProfile);
  const auto grey = qft::ReadFileBytes(kGreyProfile);
  if (!rgb || !grey) GTEST_SKIP() << "no ICC profiles under /usr/share/color/icc (libgs-common)";
  // `expected` and `srgb` are separate because a file may carry neither: then it makes no
  // statement about its colours.
  struct Case {
    const char* name;
    qft::PsdSpec recipe;
    std::vector<std::uint8_t> expected;  // the iCCP profile; empty: none
    bool srgb;
  };
  qft::PsdSpec rgbDoc = TransparentDocument(3, 8);
  rgbDoc.hasLayerSection = true;
  qft::LayerSpec layer;
  layer.right = 2;
  layer.bottom = 2;
  // Three colour channels without data, and channel -2, the layer's mask, with one byte for each
  // of its 2 by 2 pixels.
  layer.channels = {{0, 0, {}, {}, {}}, {1, 0, {}, {}, {}}, {2, 0, {}, {}, {}},
                    {-2, 0, qft::Hex("00 40 80 FF"), {}, {}}};
  // The mask needs its own record in the layer: 20 bytes long, with a rectangle that matches the
  // four samples above.
  layer.maskLength = 20;
  layer.maskBottom = 2, layer.maskRight = 2;
  rgbDoc.layers.push_back(layer);
  // A negative layer count says that the first alpha channel is the transparency of the merged
  // picture, so this document stays a transparent one although it has a layer.
  rgbDoc.storedLayerCount = -1;
  rgbDoc.resources.push_back(ProfileResource(*rgb));
  qft::PsdSpec greyDoc = TransparentDocument(1, 16);
  greyDoc.resources.push_back(ProfileResource(*grey));
  // A profile of another colour space than the pixels' is left out.
  qft::PsdSpec mismatched = TransparentDocument(1, 8);
  mismatched.resources.push_back(ProfileResource(*rgb));
  // CMYK pixels are converted to RGB on loading, so the document's profile does not describe the
  // result and the file says sRGB instead. Only the tags are checked, so no planes are given.
  qft::PsdSpec cmyk;
  cmyk.mode = 4;
  cmyk.channels = 4;
  cmyk.resources.push_back(ProfileResource(*rgb));
  qft::PsdSpec none = TransparentDocument(3, 8);
  // Where the pixels are not converted and no fitting profile exists, the file must stay silent:
  // neither a profile nor sRGB.
  const std::vector<Case> cases = {
      {"Adobe RGB", rgbDoc, *rgb, false},
      {"grey", greyDoc, *grey, false},
      {"grey with an RGB profile", mismatched, {}, false},
      {"CMYK", cmyk, {}, true},
      {"no profile", none, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qft::TempFile document(qft::BuildPsd(c.recipe));
    const qfpsd_test::StoredPng png = Load(document);
    ASSERT_EQ(png.error, "");
    EXPECT_EQ(png.iccProfile, c.expected);
    EXPECT_EQ(png.srgb, c.srgb);
  }
  // The layers' files carry it too.
  const qft::TempFile document(qft::BuildPsd(rgbDoc));
  const std::string dir = qft::UniqueTempPath("-profile");
  ASSERT_EQ(RunQfpsd({"layers", document.path(), dir}).exitCode, 0);
  EXPECT_EQ(qfpsd_test::ReadStoredPng(dir + "/layer-000.png").iccProfile, *rgb);
  EXPECT_EQ(qfpsd_test::ReadStoredPng(dir + "/composite.png").iccProfile, *rgb);
  // A mask or a channel is data, not colour: no tag of either kind.
  const qft::TempFile channel = qft::TempFile::Reserve(".png");
  const qft::TempFile layerPng = qft::TempFile::Reserve(".png");
  const qft::TempFile mask = qft::TempFile::Reserve(".png");
  ASSERT_EQ(RunQfpsd({"load", document.path(), channel.path(), "--channel", "0"}).exitCode, 0);
  // One run writes two files, the layer's picture and its mask. The first must carry the profile
  // and the second must not.
  ASSERT_EQ(RunQfpsd({"load", document.path(), layerPng.path(), "--layer", "0", "--mask",
                      mask.path()})
                .exitCode,
            0);
  EXPECT_EQ(qfpsd_test::ReadStoredPng(layerPng.path()).iccProfile, *rgb);
  for (const std::string& data : {dir + "/layer-000-mask.png", channel.path(), mask.path()}) {
    const qfpsd_test::StoredPng png = qfpsd_test::ReadStoredPng(data);
    ASSERT_EQ(png.error, "") << data;
    EXPECT_TRUE(png.iccProfile.empty()) << data;
    EXPECT_FALSE(png.srgb) << data;
  }
  fs::remove_all(dir);

  const ToolRun info = RunQfpsd({"info", document.path(), "--json"});
  // info reports the profile's size in bytes, not its contents.
  EXPECT_NE(info.out.find("\"iccProfile\": " + std::to_string(rgb->size())), std::string::npos)
      << info.out;
#if defined(QFPSD_HAVE_LCMS2)
  // The description is expected only from a build with lcms2.
  EXPECT_NE(info.out.find("\"iccDescription\": \"Artifex Software A98 ICC Profile\""),
            std::string::npos)
      << info.out;
#endif
  // The temporary document lives until the end of this full expression, so its file is still there
  // while the tool runs. Searching for "icc" covers both iccProfile and iccDescription.
  const ToolRun plain = RunQfpsd({"info", qft::TempFile(qft::BuildPsd(none)).path()});
  EXPECT_EQ(plain.out.find("icc"), std::string::npos) << plain.out;
}

TEST(QfpsdColourProfile, ToSrgbConvertsOrFailsClearly) {
  const auto rgb = qft::ReadFileBytes(kAdobeRgbProfile);
  if (!rgb) GTEST_SKIP() << "no Adobe RGB profile under /usr/share/color/icc (libgs-common)";
  qft::PsdSpec recipe = TransparentDocument(3, 8);
  recipe.resources.push_back(ProfileResource(*rgb));
  const qft::TempFile document(qft::BuildPsd(recipe));
  const qft::TempFile out = qft::TempFile::Reserve(".png");
  // The same command runs in both kinds of build; only the expected outcome differs below.
  const ToolRun r = RunQfpsd({"load", document.path(), out.path(), "--to-srgb"});
#if defined(QFPSD_HAVE_LCMS2)
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const qfpsd_test::StoredPng png = qfpsd_test::ReadStoredPng(out.path());
  // Converted pixels no longer fit the document's profile, so the sRGB tag must replace it.
  EXPECT_TRUE(png.srgb);
  EXPECT_TRUE(png.iccProfile.empty());
  // Adobe RGB's yellow (row 2; opaque in column 4) lies outside sRGB: the
  // conversion moves it; alpha stays.
  const qfpsd_test::StoredPng tagged = Load(document);
  // `tagged` holds the same picture unconverted, so equal rows would mean that only the tag had
  // changed.
  EXPECT_NE(png.rows, tagged.rows);
  // Channel 3 is alpha: column 4 is opaque and column 0 fully transparent, before and after the
  // conversion.
  EXPECT_EQ(png.Sample(4, 2, 3), 255u);
  EXPECT_EQ(png.Sample(0, 0, 3), 0u);
#else
  // A build without lcms2 must refuse the option with the usage error code, 2, and name the
  // library, instead of writing unconverted pixels.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("lcms2"), std::string::npos) << r.err;
#endif
}

#endif  // QFPSD_HAVE_PNG

// Stands outside the libpng condition because the arguments are refused before a picture is read
// or written, so it runs in every build.
TEST(QfpsdTransparentLoadUsage, PictureOptionsBelongToTheComposite) {
  qfpsd_test::ExpectUsageErrors({
      {"load", "a.psd", "--channel", "1", "--keep-matte"},
      {"load", "a.psd", "--layer", "0", "--to-srgb"},
  });
}

}  // namespace

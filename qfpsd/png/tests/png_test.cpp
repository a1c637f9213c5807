// From delivered rows to PNG rows (colour type, depth, palette, byte order),
// and the PNG writer read back with libpng.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "png_layout.h"
#include "test_files.h"

#if defined(QFPSD_HAVE_PNG)
#include <png.h>

#include "png_read.h"
#include "png_writer.h"
#endif

namespace {

using qfpsd::DeliveredImage;
using qfpsd::PngColor;
using qfpsd::PngImage;
using qfpsd::PngRgb;
using Bytes = std::vector<std::uint8_t>;

// Palette entries as the module installs them: blue, green, red, 0.
Bytes Bgr0(const std::vector<PngRgb>& colors) {
  Bytes out;
  for (const PngRgb& c : colors) out.insert(out.end(), {c.blue, c.green, c.red, 0});
  return out;
}

// The palette whose entry i is the grey (i, i, i). An image with this palette is expected to come
// out as plain grey, with no palette in the PNG.
std::vector<PngRgb> GreyRamp() {
  std::vector<PngRgb> ramp;
  for (int i = 0; i < 256; ++i) {
    const auto v = static_cast<std::uint8_t>(i);
    ramp.push_back({v, v, v});
  }
  return ramp;
}

// Builds an image as a load would deliver it. The stride is the row's bits rounded up to whole
// bytes, with no further alignment: 10 pixels at 1 bit give (10 + 7) / 8 = 2 bytes. The rows are
// taken as given and not checked against the height, so each case must supply stride × height
// bytes itself.
DeliveredImage Delivered(std::int32_t width, std::int32_t height, std::int32_t bits, Bytes rows,
                         std::vector<PngRgb> palette = {}, bool channelLoad = false) {
  DeliveredImage d;
  d.width = width;
  d.height = height;
  d.bitsPerPixel = bits;
  d.channelLoad = channelLoad;
  d.palette = Bgr0(palette);
  d.stride = (static_cast<std::size_t>(width) * static_cast<std::size_t>(bits) + 7) / 8;
  d.rows.assign(rows.begin(), rows.end());
  return d;
}

constexpr PngRgb kWhite{255, 255, 255};
constexpr PngRgb kBlack{0, 0, 0};
constexpr PngRgb kRed{255, 0, 0};
constexpr PngRgb kBlue{0, 0, 255};

// One delivered image and what must become of it: depth, colour type, palette, row bytes and the
// text of DescribePng. The layout test and the writer test run the same cases, so a case added to
// the table is checked in both.
struct LayoutCase {
  const char* name;
  DeliveredImage delivered;
  int bitDepth;
  PngColor color;
  std::vector<PngRgb> palette;
  Bytes rows;
  const char* description;
};

// Builds the table afresh on each call, because the tests move the delivered image out of every
// case they run.
std::vector<LayoutCase> LayoutCases() {
  std::vector<PngRgb> four = {kRed, kBlue, kWhite, kBlack};
  std::vector<PngRgb> fourExtended = four;
  // The largest index in that case's row is 6, so seven entries are expected: the four given and
  // three black ones behind them.
  fourExtended.resize(7, kBlack);
  std::vector<PngRgb> nearRamp = GreyRamp();
  // A single entry off the ramp is enough to need a real palette. The case's row also uses index
  // 200, the changed entry.
  nearRamp[200] = kRed;
  const Bytes bits = {0xa0, 0x40, 0xff, 0x00};  // 10 × 2 pixels, 2 bytes a row
  // Same ten pixels per row as in bits, but with the six spare bits set: 0x7f is 0x40 with ones
  // below the top two bits. The expected rows are bits itself, so the conversion has to clear the
  // spare bits.
  const Bytes padded = {0xa0, 0x7f, 0xff, 0x3f};     // ones past the tenth pixel
  // Each byte of bits is complemented, then the second byte of a row is masked to its top two
  // bits: 0x40 becomes 0xbf and then 0x80, and 0x00 becomes 0xff and then 0xc0.
  const Bytes inverted = {0x5f, 0x80, 0x00, 0xc0};  // the bits past the row cleared
  return {
      // A bitmap document: 0 white, 1 black; PNG grey has 0 black.
      {"bitmap palette", Delivered(10, 2, 1, bits, {kWhite, kBlack}), 1, PngColor::kGrey, {},
       inverted, "1-bit grey"},
      {"no palette is the bitmap palette", Delivered(10, 2, 1, bits), 1, PngColor::kGrey, {},
       inverted, "1-bit grey"},
      {"black first", Delivered(10, 2, 1, padded, {kBlack, kWhite}), 1, PngColor::kGrey, {},
       bits, "1-bit grey"},
      {"two colours", Delivered(10, 2, 1, bits, {kRed, kBlue}), 1, PngColor::kPalette,
       {kRed, kBlue}, bits, "1-bit palette (2 entries)"},
      {"grey ramp", Delivered(3, 1, 8, {0, 7, 255}, GreyRamp()), 8, PngColor::kGrey, {},
       {0, 7, 255}, "8-bit grey"},
      {"8 bits without palette", Delivered(3, 1, 8, {0, 7, 255}), 8, PngColor::kGrey, {},
       {0, 7, 255}, "8-bit grey"},
      {"one entry off the ramp", Delivered(3, 1, 8, {0, 200, 255}, nearRamp), 8,
       PngColor::kPalette, nearRamp, {0, 200, 255}, "8-bit palette (256 entries)"},
      // Index 6 of a 4-entry palette must still be a valid PNG index.
      {"index past the palette", Delivered(3, 1, 8, {0, 6, 3}, four), 8, PngColor::kPalette,
       fourExtended, {0, 6, 3}, "8-bit palette (7 entries)"},
      // The composite's 16-bit grey is most significant byte first already.
      {"16-bit grey composite", Delivered(2, 1, 16, {0x12, 0x34, 0xab, 0xcd}), 16,
       PngColor::kGrey, {}, {0x12, 0x34, 0xab, 0xcd}, "16-bit grey"},
      {"16-bit channel", Delivered(2, 1, 16, {0x34, 0x12, 0xcd, 0xab}, {}, true), 16,
       PngColor::kGrey, {}, {0x12, 0x34, 0xab, 0xcd}, "16-bit grey"},
      {"RGB", Delivered(2, 1, 24, {1, 2, 3, 4, 5, 6}), 8, PngColor::kRgb, {}, {1, 2, 3, 4, 5, 6},
       "8-bit RGB"},
      {"RGBA", Delivered(1, 2, 32, {1, 2, 3, 4, 5, 6, 7, 8}), 8, PngColor::kRgba, {},
       {1, 2, 3, 4, 5, 6, 7, 8}, "8-bit RGBA"},
      {"RGB 16", Delivered(1, 1, 48, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}), 16, PngColor::kRgb,
       {}, {0x02, 0x01, 0x04, 0x03, 0x06, 0x05}, "16-bit RGB"},
      {"RGBA 16", Delivered(1, 1, 64, {1, 2, 3, 4, 5, 6, 7, 8}), 16, PngColor::kRgba, {},
       {2, 1, 4, 3, 6, 5, 8, 7}, "16-bit RGBA"},
  };
}

TEST(QfpsdPngLayout, EachDeliveredDepthGetsItsPngLayout) {
  for (LayoutCase& c : LayoutCases()) {
    SCOPED_TRACE(c.name);
    // Size and stride are noted first, because the delivered image is moved away below and must
    // not be read after that.
    const std::int32_t width = c.delivered.width;
    const std::int32_t height = c.delivered.height;
    const std::size_t stride = c.delivered.stride;
    PngImage png;
    // An empty string means success. The assertion ends the test at a refused case, since the
    // checks below would otherwise compare an image that was not filled.
    ASSERT_EQ(qfpsd::ToPngImage(std::move(c.delivered), &png), "");
    EXPECT_EQ(png.width, static_cast<std::uint32_t>(width));
    EXPECT_EQ(png.height, static_cast<std::uint32_t>(height));
    EXPECT_EQ(png.stride, stride);
    EXPECT_EQ(png.bitDepth, c.bitDepth);
    EXPECT_EQ(png.color, c.color);
    EXPECT_EQ(png.palette, c.palette);
    EXPECT_EQ(std::vector<std::uint8_t>(png.rows.begin(), png.rows.end()), c.rows);
    EXPECT_EQ(qfpsd::DescribePng(png), c.description);
  }
}

// Refused are 4 bits per pixel, 96 bits per pixel and a width of zero. Only the presence of a
// message is checked, not its wording.
TEST(QfpsdPngLayout, DepthsPngCannotShowAreRefused) {
  PngImage png;
  EXPECT_NE(qfpsd::ToPngImage(Delivered(2, 1, 4, {0x12}), &png), "");
  EXPECT_NE(qfpsd::ToPngImage(Delivered(1, 1, 96, Bytes(12)), &png), "");
  EXPECT_NE(qfpsd::ToPngImage(Delivered(0, 1, 24, {}), &png), "");
}

#if defined(QFPSD_HAVE_PNG)

// Translates the layout's colour into libpng's constant for comparison with the stored file. There
// is no default case, so a compiler that checks switches can point out a new enumerator; a value
// outside the list gives -1, which matches no PNG colour type.
int PngColorType(PngColor color) {
  switch (color) {
    case PngColor::kGrey: return PNG_COLOR_TYPE_GRAY;
    case PngColor::kPalette: return PNG_COLOR_TYPE_PALETTE;
    case PngColor::kRgb: return PNG_COLOR_TYPE_RGB;
    case PngColor::kRgba: return PNG_COLOR_TYPE_RGB_ALPHA;
    case PngColor::kGreyAlpha: return PNG_COLOR_TYPE_GRAY_ALPHA;
  }
  return -1;
}

// Every layout, written and read back byte for byte.
TEST(QfpsdPngWriter, WritesEveryLayoutExactly) {
  for (LayoutCase& c : LayoutCases()) {
    SCOPED_TRACE(c.name);
    PngImage png;
    ASSERT_EQ(qfpsd::ToPngImage(std::move(c.delivered), &png), "");
    const qft::TempFile out = qft::TempFile::Reserve(".png");
    const qfpsd::PngWriteResult written = qfpsd::WritePng(out.path(), png);
    ASSERT_EQ(written.error, "");
    // The size the writer reports must equal the number of bytes really on disk.
    EXPECT_EQ(written.fileSize, out.Read().size());

    const qfpsd_test::StoredPng stored = qfpsd_test::ReadStoredPng(out.path());
    ASSERT_EQ(stored.error, "");
    EXPECT_EQ(stored.width, png.width);
    EXPECT_EQ(stored.height, png.height);
    EXPECT_EQ(stored.bitDepth, png.bitDepth);
    EXPECT_EQ(stored.colorType, PngColorType(png.color));
    // Must stop the test on a mismatch, because the loop below indexes the stored palette by the
    // size of the expected one.
    ASSERT_EQ(stored.palette.size(), png.palette.size());
    for (std::size_t i = 0; i < png.palette.size(); ++i) {
      const PngRgb& e = png.palette[i];
      EXPECT_EQ(stored.palette[i], (std::array<std::uint8_t, 3>{e.red, e.green, e.blue})) << i;
    }
    // libpng computes its row length from width, depth and channels, so equality here shows that
    // the stride holds no padding. The comparison of all rows below depends on that.
    EXPECT_EQ(stored.rowBytes, png.stride);
    EXPECT_EQ(stored.rows, std::vector<std::uint8_t>(png.rows.begin(), png.rows.end()));
  }
}

// A file that cannot be created is an error, and a failed write leaves no
// file behind.
TEST(QfpsdPngWriter, ReportsWhatCannotBeWritten) {
  PngImage png;
  // Two rows of two RGB pixels: a stride of 6 and 12 bytes in all, each of value 9. The cases
  // below are variations of this valid image.
  ASSERT_EQ(qfpsd::ToPngImage(Delivered(2, 2, 24, Bytes(12, 9)), &png), "");
  const std::string noDir = qft::UniqueTempPath("") + "/no/such/dir.png";
  const qfpsd::PngWriteResult missing = qfpsd::WritePng(noDir, png);
  EXPECT_NE(missing.error.find(noDir), std::string::npos) << missing.error;

  // libpng refuses a width of 2^31 (more than PNG allows): its error comes
  // back as a message, through the longjmp, and the file is removed.
  PngImage huge = png;
  // Only the width changes while the rows still hold 12 bytes, so the case relies on the size
  // being refused before any pixels are needed.
  huge.width = 0x80000000u;
  const std::string path = qft::UniqueTempPath(".png");
  const qfpsd::PngWriteResult refused = qfpsd::WritePng(path, huge);
  EXPECT_NE(refused.error.find("libpng"), std::string::npos) << refused.error;
  EXPECT_FALSE(qft::ReadFileBytes(path).has_value());

  PngImage truncated = png;
  // Leaves 6 of the 12 bytes, one row where the height still says two. The path is the one used
  // above, so again no file may be there afterwards.
  truncated.rows.resize(6);
  EXPECT_NE(qfpsd::WritePng(path, truncated).error, "");
  EXPECT_FALSE(qft::ReadFileBytes(path).has_value());
}

#endif  // QFPSD_HAVE_PNG

}  // namespace

// From the picture read to the rows saved: RGBA kept at 32 bits, the
// 1-bit threshold, the
// palettes of an 8-bit save (the file's own, the grey ramp, exact, and
// quantised within the palette's reach) and the resolution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "quantize.h"
#include "save_convert.h"

namespace {

using qfpsd::PictureKind;
using qfpsd::PngRgb;
using qfpsd::RgbaImage;
using qfpsd::SavePixels;

// Repeats `colours` across the picture in row order, so the list must not be empty: the index is
// taken modulo its size. Alpha is the pixel's number cut to 8 bits, giving each of the first 256
// pixels a different value, so a lost or shifted alpha shows.
RgbaImage Picture(std::uint32_t width, std::uint32_t height,
                  const std::vector<PngRgb>& colours) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  for (std::uint32_t i = 0; i < width * height; ++i) {
    const PngRgb& c = colours[i % colours.size()];
    image.pixels.insert(image.pixels.end(), {c.red, c.green, c.blue, static_cast<std::uint8_t>(i)});
  }
  return image;
}

// Checks that the conversion reports no error, but with EXPECT, so a failed one still returns
// whatever `out` holds and the caller's own checks run on it. A `dpi` of 0 leaves the resolution
// to the picture.
SavePixels Convert(const RgbaImage& image, std::int32_t bits, std::uint32_t dpi = 0) {
  qfpsd::ConvertOptions options;
  options.bitsPerPixel = bits;
  options.dotsPerInch = dpi;
  SavePixels out;
  EXPECT_EQ(qfpsd::ToSavePixels(image, options, &out), "");
  return out;
}

// Palette entries take four bytes in the order blue, green, red, unused, so the first and third
// are swapped here to compare with a PngRgb. The index isn't checked: the palette must hold at
// least `index` + 1 entries.
PngRgb Entry(const SavePixels& p, std::size_t index) {
  return {p.palette[4 * index + 2], p.palette[4 * index + 1], p.palette[4 * index]};
}

// Three pixels of three bytes give a stride of 9: rows are not padded to a multiple of four. The
// samples stay in red, green, blue order, unlike the palette's.
TEST(QfpsdSaveConvert, TwentyFourBitsKeepRedGreenBlueAndDropAlpha) {
  const RgbaImage image = Picture(3, 2, {{1, 2, 3}, {250, 128, 0}, {9, 8, 7}});
  const SavePixels p = Convert(image, 24);
  EXPECT_EQ(p.bitsPerPixel, 24);
  EXPECT_EQ(p.stride, 9u);
  const std::vector<std::uint8_t> expected = {1, 2, 3, 250, 128, 0, 9, 8, 7,
                                              1, 2, 3, 250, 128, 0, 9, 8, 7};
  EXPECT_EQ(p.rows, expected);
  EXPECT_TRUE(p.palette.empty());
}

// The alphas here are 0, 1 and 2, so comparing the rows with the picture's own bytes also proves
// that colour is not multiplied by alpha.
TEST(QfpsdSaveConvert, ThirtyTwoBitsKeepTheAlpha) {
  const RgbaImage image = Picture(3, 1, {{1, 2, 3}, {250, 128, 0}, {9, 8, 7}});
  const SavePixels p = Convert(image, 32);
  EXPECT_EQ(p.bitsPerPixel, 32);
  EXPECT_EQ(p.stride, 12u);
  EXPECT_EQ(p.rows, image.pixels);
  EXPECT_EQ(p.description, "32-bit RGBA");
}

TEST(QfpsdSaveConvert, OneBitIsALuminanceThresholdWithWhiteFirst) {
  // The luminance × 1000 of each colour decides: below 128000 is black.
  struct Case {
    PngRgb colour;
    bool black;
  };
  // The values in the comments follow from weights of 299, 587 and 114 for red, green and blue:
  // {4, 210, 31} gives 1196 + 123270 + 3534 = 128000, which is still white, and one step less blue
  // takes off 114 and turns it black.
  const Case cases[] = {
      {{0, 0, 0}, true},       {{255, 255, 255}, false},
      {{4, 210, 31}, false},   // exactly 128000
      {{4, 210, 30}, true},    // 127886
      {{127, 128, 128}, true}, // 127701
      {{128, 128, 128}, false},
      {{0, 218, 0}, true},     // 127966
      {{0, 219, 0}, false},    // 128553
      {{255, 0, 0}, true},     {{0, 0, 255}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qfpsd::IsDark(c.colour.red, c.colour.green, c.colour.blue), c.black)
        << int{c.colour.red} << " " << int{c.colour.green} << " " << int{c.colour.blue};
  }
  // 13 pixels: the second byte of each row has 5 bits of padding, zero.
  std::vector<PngRgb> colours;
  for (const Case& c : cases) colours.push_back(c.colour);
  colours.push_back({10, 10, 10});
  colours.push_back({200, 200, 200});
  colours.push_back({0, 0, 0});  // 13 colours, one per column
  const RgbaImage image = Picture(13, 2, colours);
  const SavePixels p = Convert(image, 1);
  EXPECT_EQ(p.bitsPerPixel, 1);
  // The loop below reads two bytes per row, so a wrong stride or size has to end the test before
  // it indexes `rows`.
  ASSERT_EQ(p.stride, 2u);
  ASSERT_EQ(p.rows.size(), 4u);
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < 13; ++x) {
      const std::uint8_t* px = &image.pixels[4 * (y * 13 + x)];
      // The leftmost pixel sits in the highest bit: column 9 is in the row's second byte, shifted
      // down by 6. With these colours each row comes out as 0x9a, 0xe8.
      const bool bit = (p.rows[2 * y + x / 8] >> (7 - x % 8)) & 1;
      // Columns 0 to 9 take their answer from the table; of the three colours added after it only
      // column 11, the light grey, is white.
      const bool black = x < std::size(cases) ? cases[x].black : x != 11;
      EXPECT_EQ(bit, black) << x << ", " << y;
      EXPECT_EQ(black, qfpsd::IsDark(px[0], px[1], px[2]));
    }
    // Thirteen columns fill 13 of the row's 16 bits, so the mask covers the low three, which
    // belong to no pixel.
    EXPECT_EQ(p.rows[2 * y + 1] & 0x07, 0) << "padding bits of row " << y;
  }
  // Entry 0 white: a set bit is black, as the document stores it.
  EXPECT_EQ(p.palette, (std::vector<std::uint8_t>{255, 255, 255, 0, 0, 0, 0, 0}));
}

TEST(QfpsdSaveConvert, EightBitsUseThePicturesOwnPaletteOrTheGreyRamp) {
  RgbaImage palette = Picture(4, 1, {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {10, 20, 30}});
  palette.kind = PictureKind::kPalette;
  palette.palette = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {10, 20, 30}};
  // Pixel 0 has the colour of both entry 0 and entry 3. Looking colours up again from the start of
  // the palette would give 0 for it, so a kept 3 shows that the indices were copied.
  palette.indices = {3, 1, 2, 0};  // entry 3 repeats entry 0: the indices are kept
  SavePixels p = Convert(palette, 8);
  EXPECT_EQ(p.rows, palette.indices);
  ASSERT_EQ(p.palette.size(), 256u * 4);
  EXPECT_EQ(Entry(p, 1), (PngRgb{40, 50, 60}));
  EXPECT_EQ(Entry(p, 3), (PngRgb{10, 20, 30}));
  EXPECT_EQ(Entry(p, 4), (PngRgb{0, 0, 0}));  // padded with black
  EXPECT_EQ(Entry(p, 255), (PngRgb{0, 0, 0}));

  RgbaImage grey = Picture(3, 1, {{0, 0, 0}, {77, 77, 77}, {255, 255, 255}});
  grey.kind = PictureKind::kGrey;
  p = Convert(grey, 8);
  EXPECT_EQ(p.rows, (std::vector<std::uint8_t>{0, 77, 255}));
  // The ramp has to be complete, not just hold the three greys in use, because each sample serves
  // as its own index: 77 selects entry 77.
  for (std::size_t i = 0; i < 256; ++i) {
    const auto v = static_cast<std::uint8_t>(i);
    ASSERT_EQ(Entry(p, i), (PngRgb{v, v, v})) << i;
  }
  EXPECT_EQ(p.description, "8-bit indexed (grey ramp)");
}

TEST(QfpsdSaveConvert, EightBitsIndexFewColoursExactlyAndQuantiseMany) {
  // 256 colours: exact, in the order they first appear.
  std::vector<PngRgb> few;
  // Red alone makes the 256 colours distinct, which is the most an 8-bit palette can hold without
  // quantising.
  for (int i = 0; i < 256; ++i) {
    few.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 7),
                   static_cast<std::uint8_t>(255 - i)});
  }
  const RgbaImage exact = Picture(32, 16, few);  // each colour twice
  SavePixels p = Convert(exact, 8);
  EXPECT_EQ(p.description, "8-bit indexed (exact, 256 colours)");
  for (std::size_t i = 0; i < p.rows.size(); ++i) {
    // One byte per pixel and no row padding, so `i` counts pixels: pixel 300 repeats colour 44 and
    // must reuse index 44.
    ASSERT_EQ(p.rows[i], i % 256) << i;
    ASSERT_EQ(Entry(p, p.rows[i]), few[i % 256]) << i;
  }

  // 64 × 64 colours: quantised.  Every pixel takes an entry that is as near
  // to it as the palette allows (within a little of the nearest entry, since
  // a quantiser measures in its own colour space) and never far off.
  std::vector<PngRgb> many;
  // Red and green encode x and y in steps of 4, so all 4096 colours differ and cannot fit in 256
  // entries.
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      many.push_back({static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 4),
                      static_cast<std::uint8_t>(128 + (x ^ y))});
    }
  }
  const RgbaImage image = Picture(64, 64, many);
  p = Convert(image, 8);
  EXPECT_NE(p.description.find(qfpsd::QuantizerName()), std::string::npos) << p.description;
  auto distance = [](const PngRgb& a, const PngRgb& b) {
    const int dr = a.red - b.red, dg = a.green - b.green, db = a.blue - b.blue;
    return dr * dr + dg * dg + db * db;
  };
  int worstChannel = 0;
  for (std::size_t i = 0; i < many.size(); ++i) {
    const PngRgb chosen = Entry(p, p.rows[i]);
    // Starting from the chosen entry's distance, the search can only lower it, so `nearest` ends
    // as the true minimum over the palette.
    int nearest = distance(chosen, many[i]);
    for (std::size_t e = 0; e < 256; ++e) nearest = std::min(nearest, distance(Entry(p, e), many[i]));
    // Squared distances: 3 × 8² beyond the nearest entry at most.
    ASSERT_LE(distance(chosen, many[i]), nearest + 192) << "pixel " << i;
    worstChannel = std::max({worstChannel, std::abs(chosen.red - many[i].red),
                             std::abs(chosen.green - many[i].green),
                             std::abs(chosen.blue - many[i].blue)});
  }
  // The uniform palette is off by at most 26 in a channel.
  EXPECT_LE(worstChannel, 26);
}

TEST(QfpsdSaveConvert, TheUniformPaletteMapsToTheNearestEntry) {
  const std::vector<PngRgb> palette = qfpsd::UniformPalette();
  ASSERT_EQ(palette.size(), 252u);
  // Steps of 5, 3 and 17 all divide 255, so both ends of each channel are sampled without trying
  // all 16 million colours.
  for (int r = 0; r < 256; r += 5) {
    for (int g = 0; g < 256; g += 3) {
      for (int b = 0; b < 256; b += 17) {
        const PngRgb c{static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                       static_cast<std::uint8_t>(b)};
        const std::uint8_t index = qfpsd::UniformPaletteIndex(c.red, c.green, c.blue);
        // An index of 252 to 255 fits the byte but lies past the palette, so it must be caught
        // before `palette[index]` is read.
        ASSERT_LT(index, palette.size());
        auto d = [&](const PngRgb& e) {
          return (e.red - r) * (e.red - r) + (e.green - g) * (e.green - g) +
                 (e.blue - b) * (e.blue - b);
        };
        int best = d(palette[0]);
        for (const PngRgb& e : palette) best = std::min(best, d(e));
        // Distances are compared rather than indices, so when two entries are equally near either
        // one passes.
        ASSERT_EQ(d(palette[index]), best) << r << " " << g << " " << b;
      }
    }
  }
}

TEST(QfpsdSaveConvert, ResolutionComesFromTheOptionThePictureOr72) {
  RgbaImage image = Picture(1, 1, {{1, 2, 3}});
  SavePixels p = Convert(image, 24);
  EXPECT_EQ(p.xResolution, 72);
  EXPECT_EQ(p.yResolution, 72);
  image.xDotsPerInch = 300;
  image.yDotsPerInch = 150;
  p = Convert(image, 24);
  EXPECT_EQ(p.xResolution, 300);
  EXPECT_EQ(p.yResolution, 150);
  // The option replaces both of the picture's values, 300 and 150, with one.
  p = Convert(image, 1, 600);
  EXPECT_EQ(p.xResolution, 600);
  EXPECT_EQ(p.yResolution, 600);
  // Values too large for 16 bits are held at 65535 rather than wrapped; 100000 would wrap to
  // 34464.
  image.xDotsPerInch = 100000;
  p = Convert(image, 8);
  EXPECT_EQ(p.xResolution, 65535);
}

TEST(QfpsdSaveConvert, RefusesPicturesWithoutPixels) {
  SavePixels out;
  RgbaImage empty;
  EXPECT_NE(qfpsd::ToSavePixels(empty, {}, &out), "");
  RgbaImage shortRows = Picture(2, 2, {{1, 2, 3}});
  // A 2 × 2 picture needs 16 bytes; this leaves 15.
  shortRows.pixels.pop_back();
  EXPECT_NE(qfpsd::ToSavePixels(shortRows, {}, &out), "");
  // The RGBA bytes are complete here, so the refusal has to come from the indexed data, with three
  // indices for four pixels. It is asked for at 8 bits, the depth that takes a picture's indices.
  RgbaImage palette = Picture(2, 2, {{1, 2, 3}});
  palette.kind = PictureKind::kPalette;
  palette.indices = {0, 0, 0};
  qfpsd::ConvertOptions eight;
  eight.bitsPerPixel = 8;
  EXPECT_NE(qfpsd::ToSavePixels(palette, eight, &out), "");
}

}  // namespace

// Removing the white matte from stored composite rows, against worked
// values: (stored − (max − alpha)) · max / alpha, rounded, 0 where alpha is 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "matte.h"

namespace {

using qfpsd::RemoveMatteSample;
using qfpsd::RemoveWhiteMatte;
using qfpsd::RemoveWhiteMatteSample;

TEST(QfpsdMatte, SamplesAgainstWorkedValues) {
  struct Case {
    std::uint32_t stored, alpha, max, expected;
  };
  const Case cases[] = {
      // Fully transparent: no colour left, whatever was stored.
      {255, 0, 255, 0},
      {17, 0, 255, 0},
      // Opaque: as stored.
      {37, 255, 255, 37},
      // Half transparent blue stored as (127, 127, 255, 128).
      {127, 128, 255, 0},
      {255, 128, 255, 255},
      // 64 · 255 / 128 = 127.5 rounds up.
      {191, 128, 255, 128},
      // Below the white mixed in (a darker stored colour than the matte
      // allows): clamped to 0.
      {100, 128, 255, 0},
      // Alpha 1: only 254 and 255 are possible; 255 is white.
      {255, 1, 255, 255},
      {254, 1, 255, 0},
      // 99 · 255 / 254 = 99.39.
      {100, 254, 255, 99},
      // 16 bits: 16384 · 65535 / 32768 = 32767.5; the product needs 64 bits.
      {49151, 32768, 65535, 32768},
      {65535, 1, 65535, 65535},
      {65534, 65534, 65535, 65534},
      {1000, 65535, 65535, 1000},
      {1000, 0, 65535, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RemoveWhiteMatteSample(c.stored, c.alpha, c.max), c.expected)
        << c.stored << " at alpha " << c.alpha << " of " << c.max;
  }
}

TEST(QfpsdMatte, AMatteBelowTheTopOfTheRange) {
  // Lab's a and b are blended with their middle, 128: a neutral pixel
  // stays neutral at any alpha, and a colour moves away from 128.
  struct Case {
    std::uint32_t stored, alpha, expected;
  };
  const Case cases[] = {
      {128, 128, 128},
      {128, 1, 128},
      // (150 · 255 − 127 · 128) / 128 = 171.83.
      {150, 128, 172},
      // (100 · 255 − 127 · 128) / 128 = 72.22.
      {100, 128, 72},
      // Past either end of the range: clamped.
      {50, 64, 0},
      {200, 64, 255},
      {77, 0, 0},
      {77, 255, 77},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RemoveMatteSample(c.stored, c.alpha, 255, 128), c.expected)
        << c.stored << " at alpha " << c.alpha;
  }
}

TEST(QfpsdMatte, RowsOfEachLayoutKeepAlphaAndTouchOnlyTheirPixels) {
  // RGBA 8: three pixels, then a guard byte past the row.
  std::vector<std::uint8_t> rgba = {127, 127, 255, 128, 10, 20, 30, 255, 255, 255, 255, 0, 0xAB};
  RemoveWhiteMatte(rgba.data(), 3, 3, 1, true);
  EXPECT_EQ(rgba, (std::vector<std::uint8_t>{0, 0, 255, 128, 10, 20, 30, 255, 0, 0, 0, 0, 0xAB}));

  // Grey and alpha at 16 bits, most significant byte first: 49151 at 32768.
  std::vector<std::uint8_t> greyBig = {0xBF, 0xFF, 0x80, 0x00};
  RemoveWhiteMatte(greyBig.data(), 1, 1, 2, true);
  EXPECT_EQ(greyBig, (std::vector<std::uint8_t>{0x80, 0x00, 0x80, 0x00}));

  // The same pixel as RGBA, least significant byte first (as delivered).
  std::vector<std::uint8_t> rgbaLittle = {0xFF, 0xBF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80};
  RemoveWhiteMatte(rgbaLittle.data(), 1, 3, 2, false);
  EXPECT_EQ(rgbaLittle, (std::vector<std::uint8_t>{0x00, 0x80, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80}));
}

}  // namespace

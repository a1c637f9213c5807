#include <cstring>
#include <string>
#include <vector>

#include "bitmap_helpers.h"
#include "kernel_fixture.h"

namespace {

using qvkt::Create;
using qvkt::KernelTest;
using qvkt::Value;
using qvkt::OwnedBitmap;
using qvkt::RawPixel;
using qvkt::SetRawPixel;

// The image shown is 3 wide and 2 high:   a b c
//                                         d e f
// Stored rows for each orientation, written out by hand from where stored
// row 0 and column 0 appear (1 top/left ... 8 left/bottom).
struct Layout {
  std::int32_t orientation, width, height;
  const char* rows;  // stored rows, row after row
};
const Layout kLayouts[] = {
    {1, 3, 2, "abcdef"}, {2, 3, 2, "cbafed"}, {3, 3, 2, "fedcba"}, {4, 3, 2, "defabc"},
    {5, 2, 3, "adbecf"}, {6, 2, 3, "cfbead"}, {7, 2, 3, "fcebda"}, {8, 2, 3, "daebfc"},
};

// A distinct stored value for each letter at every depth (1 bit: a pattern
// that no two orientations share).
std::uint64_t Letter(char letter, std::int32_t bits) {
  const int i = letter - 'a';
  if (bits == 1) return (0x31u >> i) & 1u;  // a=1 b=0 c=0 d=0 e=1 f=1
  if (bits == 4) return static_cast<std::uint64_t>(i + 3);
  std::uint64_t v = 0;
  for (int b = 0; b < bits / 8; ++b) v |= static_cast<std::uint64_t>((i * 37 + b * 11 + 1) & 0xFF) << (8 * b);
  return v;
}

void StoreLayout(BitmapHandle* bm, const Layout& layout, std::int32_t bits) {
  ASSERT_EQ(Create(bm, layout.width, layout.height, bits, 0, nullptr, layout.orientation), 1);
  for (std::int32_t y = 0; y < layout.height; ++y) {
    for (std::int32_t x = 0; x < layout.width; ++x) {
      SetRawPixel(*bm, x, y, Letter(layout.rows[y * layout.width + x], bits));
    }
  }
}

void ExpectLayout(const BitmapHandle& bm, const Layout& layout, std::int32_t bits) {
  ASSERT_EQ(bm.orientation, layout.orientation);
  ASSERT_EQ(bm.width, layout.width);
  ASSERT_EQ(bm.height, layout.height);
  ASSERT_EQ(bm.bitsPerPixel, bits);
  for (std::int32_t y = 0; y < layout.height; ++y) {
    for (std::int32_t x = 0; x < layout.width; ++x) {
      EXPECT_EQ(RawPixel(bm, x, y), Letter(layout.rows[y * layout.width + x], bits))
          << "stored " << x << "," << y << " of orientation " << layout.orientation;
    }
  }
}

TEST_F(KernelTest, OrientationChangesKeepTheImageForEveryPair) {
  for (std::int32_t bits : {1, 4, 8, 16, 24, 32, 48, 64}) {
    for (const Layout& from : kLayouts) {
      for (const Layout& to : kLayouts) {
        SCOPED_TRACE(testing::Message() << bits << " bits, " << from.orientation << " -> "
                                        << to.orientation);
        OwnedBitmap src, dst;
        StoreLayout(src.get(), from, bits);
        ASSERT_EQ(BitmapSetOrientation(src.get(), dst.get(), kBitmapHandleSize, to.orientation), 1);
        ExpectLayout(dst.bm, to, bits);
        ExpectLayout(src.bm, from, bits);  // the source is left alone
        // In place, and back again.
        ASSERT_EQ(BitmapSetOrientation(dst.get(), dst.get(), kBitmapHandleSize, from.orientation), 1);
        ExpectLayout(dst.bm, from, bits);
      }
    }
  }
}

// A 10 × 4 stored bitmap that needs a clockwise turn shows a 4 × 10 image.
TEST_F(KernelTest, OrientationSixBecomesAnUprightFourByTen) {
  for (std::int32_t bits : {1, 8, 24}) {
    SCOPED_TRACE(bits);
    OwnedBitmap bm, alpha, upright, back;
    ASSERT_EQ(Create(bm.get(), 10, 4, bits, 0, nullptr, 6), 1);
    ASSERT_EQ(Create(alpha.get(), 10, 4, 8), 1);
    auto value = [bits](std::int32_t x, std::int32_t y) -> std::uint64_t {
      return bits == 1 ? static_cast<std::uint64_t>((x * 3 + y) % 5 == 0) : static_cast<std::uint64_t>(x * 10 + y + 1);
    };
    for (std::int32_t y = 0; y < 4; ++y) {
      for (std::int32_t x = 0; x < 10; ++x) {
        SetRawPixel(bm.bm, x, y, value(x, y));
        SetRawPixel(alpha.bm, x, y, static_cast<std::uint64_t>(x * 10 + y));
      }
    }
    ASSERT_EQ(BitmapSetAlpha(bm.get(), alpha.get()), 1);  // a plane at these depths
    ASSERT_EQ(BitmapSetOrientation(bm.get(), upright.get(), kBitmapHandleSize, 1), 1);
    ASSERT_EQ(upright->width, 4);
    ASSERT_EQ(upright->height, 10);
    ASSERT_EQ(upright->bytesPerRow, ((4 * bits + 31) / 32) * 4);
    ASSERT_EQ(Create(back.get(), 4, 10, 8), 1);
    ASSERT_EQ(BitmapGetAlpha(upright.get(), back.get(), kBitmapHandleSize), 1);
    // Turning the stored image clockwise: the shown row y is stored column
    // y, read from the last stored row to the first.
    for (std::int32_t y = 0; y < 10; ++y) {
      for (std::int32_t x = 0; x < 4; ++x) {
        ASSERT_EQ(RawPixel(upright.bm, x, y), value(y, 3 - x)) << x << "," << y;
        ASSERT_EQ(RawPixel(back.bm, x, y), static_cast<std::uint64_t>(y * 10 + 3 - x)) << x << "," << y;
      }
    }
  }
}

TEST_F(KernelTest, OrientationRefusesBadArguments) {
  OwnedBitmap bm, dst;
  ASSERT_EQ(Create(bm.get(), 3, 2, 8), 1);
  EXPECT_LT(BitmapSetOrientation(bm.get(), dst.get(), kBitmapHandleSize, 0), 0);
  EXPECT_LT(BitmapSetOrientation(bm.get(), dst.get(), kBitmapHandleSize, 9), 0);
  EXPECT_LT(BitmapSetOrientation(bm.get(), dst.get(), 12, 2), 0);
  bm->orientation = 0;
  EXPECT_LT(BitmapSetOrientation(bm.get(), dst.get(), kBitmapHandleSize, 1), 0);
  bm->orientation = 1;
  KernelFailNth(kFaultAlloc, 1);
  EXPECT_LT(BitmapSetOrientation(bm.get(), bm.get(), kBitmapHandleSize, 6), 0);
  EXPECT_EQ(bm->orientation, 1);  // untouched on failure
  EXPECT_EQ(bm->width, 3);
}

// Sets the one pixel of a 1 × 1 bitmap from bytes (first byte lowest).
void SetOnly(BitmapHandle* bm, std::uint64_t v) { SetRawPixel(*bm, 0, 0, v); }

TEST_F(KernelTest, DepthConversionTable) {
  const std::uint8_t redAtOne[2 * 4] = {0, 0, 0, 0, 0, 0, 200, 0};  // entry 1: red 200
  struct Case {
    const char* what;
    std::int32_t fromBits, fromOrder;
    const std::uint8_t* palette;  // 2 entries when set
    std::uint64_t from;
    std::int32_t alphaPlane;  // -1: none
    std::int32_t toBits;
    std::uint64_t to;
    std::int32_t toOrder;
  } cases[] = {
      {"8 grey -> 24", 8, 2, nullptr, 100, -1, 24, 0x646464, 0},
      {"8 grey -> 32 opaque", 8, 2, nullptr, 100, -1, 32, 0xFF646464, 0},
      {"8 paletted -> 24", 8, 2, redAtOne, 1, -1, 24, 0x0000C8, 0},
      {"1 paletted -> 32", 1, 0, redAtOne, 1, -1, 32, 0xFF0000C8, 0},
      {"1 bare -> 8", 1, 0, nullptr, 1, -1, 8, 255, 2},
      {"4 bare -> 8", 4, 0, nullptr, 5, -1, 8, 85, 2},
      {"24 RGB + plane -> 32", 24, 0, nullptr, 0x3264C8, 77, 32, 0x4D3264C8, 0},
      {"24 BGR -> 32 keeps BGR", 24, 1, nullptr, 0x3264C8, -1, 32, 0xFF3264C8, 1},
      {"32 -> 24 drops alpha", 32, 1, nullptr, 0x103264C8, -1, 24, 0x3264C8, 1},
      {"48 -> 24", 48, 0, nullptr, 0x32326464C8C8, -1, 24, 0x3264C8, 0},
      {"24 -> 48", 24, 1, nullptr, 0x3264C8, -1, 48, 0x32326464C8C8, 1},
      {"64 -> 32", 64, 0, nullptr, 0x808032326464C8C8, -1, 32, 0x803264C8, 0},
      {"32 -> 64", 32, 0, nullptr, 0x803264C8, -1, 64, 0x808032326464C8C8, 0},
      {"16 -> 8", 16, 2, nullptr, 0x8080, -1, 8, 0x80, 2},
      {"8 -> 16", 8, 2, nullptr, 0x80, -1, 16, 0x8080, 2},
      {"16 -> 24", 16, 2, nullptr, 0x8080, -1, 24, 0x808080, 0},
      // Luminance 0.299 R + 0.587 G + 0.114 B of (200, 100, 50) is 124.2.
      {"24 -> 8 luminance", 24, 0, nullptr, 0x3264C8, -1, 8, 124, 2},
      {"24 BGR -> 8 luminance", 24, 1, nullptr, 0xC86432, -1, 8, 124, 2},
      {"24 -> 16 luminance", 24, 0, nullptr, 0xC8C8C8, -1, 16, 0xC8C8, 2},
      {"24 -> 4", 24, 0, nullptr, 0x808080, -1, 4, 8, 0},
      {"24 -> 1 light", 24, 0, nullptr, 0x818181, -1, 1, 1, 0},
      {"24 -> 1 dark", 24, 0, nullptr, 0x7E7E7E, -1, 1, 0, 0},
      {"24 grey order -> 32", 24, 2, nullptr, 0x0A0A0A, -1, 32, 0xFF0A0A0A, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool inPlace : {false, true}) {
      OwnedBitmap src, dst;
      ASSERT_EQ(Create(src.get(), 1, 1, c.fromBits, c.fromOrder, nullptr), 1);
      if (c.palette != nullptr) {
        ASSERT_EQ(BitmapSetPalette(src.get(), Value(c.palette), 2), 1);
      }
      SetOnly(src.get(), c.from);
      if (c.alphaPlane >= 0) {
        OwnedBitmap alpha;
        ASSERT_EQ(Create(alpha.get(), 1, 1, 8), 1);
        SetOnly(alpha.get(), static_cast<std::uint64_t>(c.alphaPlane));
        ASSERT_EQ(BitmapSetAlpha(src.get(), alpha.get()), 1);
      }
      BitmapHandle* out = inPlace ? src.get() : dst.get();
      ASSERT_EQ(BitmapConvertDepth(src.get(), out, kBitmapHandleSize, c.toBits, 6, 0, 0, 0, 0, 0), 1);
      EXPECT_EQ(out->bitsPerPixel, c.toBits);
      EXPECT_EQ(out->bytesPerRow, ((c.toBits + 31) / 32) * 4);
      EXPECT_EQ(RawPixel(*out, 0, 0), c.to) << std::hex << RawPixel(*out, 0, 0);
      EXPECT_EQ(out->colorOrder, c.toOrder);
      if (c.toBits <= 8) {  // a grey ramp
        ASSERT_EQ(out->colorCount, 1 << c.toBits);
        EXPECT_EQ(Value(out->palette)[4 * (out->colorCount - 1)], 255);
        EXPECT_EQ(Value(out->palette)[4], 255 / (out->colorCount - 1));
      }
      if (c.toBits == 32 || c.toBits == 64) {
        EXPECT_EQ(Value(out->kernelAlpha), nullptr);  // absorbed into the samples
      }
    }
  }
}

// White and black survive a conversion between any two depths, in place or
// not, and a converted bitmap keeps its shape and other fields.
TEST_F(KernelTest, EveryDepthPairKeepsWhiteAndBlack) {
  const std::int32_t depths[] = {1, 4, 8, 16, 24, 32, 48, 64};
  for (std::int32_t from : depths) {
    for (std::int32_t to : depths) {
      SCOPED_TRACE(testing::Message() << from << " -> " << to);
      OwnedBitmap src, dst, check;
      ASSERT_EQ(Create(src.get(), 7, 3, from, 0, nullptr, 3), 1);
      src->xResolution = 300;
      ASSERT_EQ(BitmapFill(src.get(), 0x00FFFFFF), 1);
      ASSERT_EQ(BitmapPutRow(src.get(), std::vector<std::uint8_t>(64, 0).data(), 1, 64), src->bytesPerRow);
      ASSERT_EQ(BitmapConvertDepth(src.get(), dst.get(), kBitmapHandleSize, to, 6, 0, 0, 0, 0, 0), 1);
      ASSERT_EQ(BitmapConvertDepth(src.get(), src.get(), kBitmapHandleSize, to, 6, 0, 0, 0, 0, 0), 1);
      for (BitmapHandle* bm : {src.get(), dst.get()}) {
        EXPECT_EQ(bm->width, 7);
        EXPECT_EQ(bm->height, 3);
        EXPECT_EQ(bm->orientation, 3);
        EXPECT_EQ(bm->xResolution, 300);
        ASSERT_EQ(BitmapConvertDepth(bm, check.get(), kBitmapHandleSize, 24, 6, 0, 0, 0, 0, 0), 1);
        for (std::int32_t x = 0; x < 7; ++x) {
          ASSERT_EQ(RawPixel(check.bm, x, 0), 0xFFFFFFu) << x;
          ASSERT_EQ(RawPixel(check.bm, x, 1), 0u) << x;
        }
      }
    }
  }
}

TEST_F(KernelTest, DepthConversionRefusesAndFailsCleanly) {
  OwnedBitmap src, dst;
  ASSERT_EQ(Create(src.get(), 4, 4, 24), 1);
  EXPECT_EQ(BitmapConvertDepth(src.get(), dst.get(), kBitmapHandleSize, 12, 6, 0, 0, 0, 0, 0), -27);
  EXPECT_LT(BitmapConvertDepth(src.get(), dst.get(), 8, 8, 6, 0, 0, 0, 0, 0), 0);
  BitmapHandle bare{};
  ASSERT_EQ(BitmapInit(&bare, kBitmapHandleSize, 4, 4, 24), 1);
  EXPECT_LT(BitmapConvertDepth(&bare, dst.get(), kBitmapHandleSize, 8, 6, 0, 0, 0, 0, 0), 0);
  for (std::uint32_t nth = 1; nth <= 2; ++nth) {  // pixels, then the palette
    KernelFailNth(kFaultAlloc, nth);
    EXPECT_LT(BitmapConvertDepth(src.get(), src.get(), kBitmapHandleSize, 8, 6, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(src->bitsPerPixel, 24);
  }
  // Converting to the same depth copies, palette included.
  ASSERT_EQ(BitmapGreyPalette(src.get()), 1);
  ASSERT_EQ(BitmapConvertDepth(src.get(), dst.get(), kBitmapHandleSize, 24, 6, 0, 0, 0, 0, 0), 1);
  EXPECT_NE(Value(dst->kernelPixels), Value(src->kernelPixels));
  EXPECT_EQ(dst->colorCount, 256);
  ASSERT_EQ(BitmapConvertDepth(src.get(), src.get(), kBitmapHandleSize, 24, 6, 0, 0, 0, 0, 0), 1);
}

}  // namespace

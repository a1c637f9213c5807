#include <cstring>
#include <vector>

#include "bitmap_helpers.h"
#include "kernel_fixture.h"

namespace {

using qvkt::Create;
using qvkt::KernelTest;
using qvkt::Value;
using qvkt::OwnedBitmap;
using qvkt::RawPixel;

TEST_F(KernelTest, InitComputesPaddedRowsAndRefusesBadShapes) {
  struct Case {
    std::int32_t width, height, bits;
    std::int32_t status;
    std::int32_t bytesPerRow;
  } cases[] = {
      {10, 3, 1, 1, 4},   {32, 1, 1, 1, 4},    {33, 1, 1, 1, 8},  {9, 2, 4, 1, 8},
      {5, 1, 8, 1, 8},    {3, 1, 16, 1, 8},    {5, 1, 24, 1, 16}, {1, 1, 32, 1, 4},
      {3, 1, 48, 1, 20},  {1, 1, 64, 1, 8},    {0, 0, 8, 1, 0},   {0, 5, 24, 1, 0},
      {4, 4, 2, -27, 0},  {4, 4, 0, -27, 0},   {4, 4, 12, -27, 0},
      {-1, 4, 8, -1, 0},  {4, -1, 8, -1, 0},
      {65536, 65536, 8, -1, 0},        // 4 GiB of storage
      {0x7FFFFFFF, 1, 64, -1, 0},      // the row alone overflows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "@" << c.bits);
    BitmapHandle bm;
    std::memset(&bm, 0x5A, sizeof bm);
    EXPECT_EQ(BitmapInit(&bm, kBitmapHandleSize, c.width, c.height, c.bits), c.status);
    if (c.status != 1) continue;
    EXPECT_EQ(bm.structSize, kBitmapHandleSize);
    EXPECT_EQ(bm.width, c.width);
    EXPECT_EQ(bm.height, c.height);
    EXPECT_EQ(bm.bitsPerPixel, c.bits);
    EXPECT_EQ(bm.bytesPerRow, c.bytesPerRow);
    EXPECT_EQ(bm.orientation, 1);
    EXPECT_EQ(bm.colorOrder, (c.bits == 8 || c.bits == 16) ? 2 : 0);
    EXPECT_EQ(bm.flags, 0u);
    EXPECT_EQ(bm.colorCount, 0);
    EXPECT_EQ(Value(bm.palette), nullptr);
    EXPECT_EQ(Value(bm.kernelPixels), nullptr);
    EXPECT_EQ(Value(bm.kernelAlpha), nullptr);
    EXPECT_EQ(bm.xResolution, 72);
    EXPECT_EQ(bm.yResolution, 72);
  }
  BitmapHandle bm{};
  EXPECT_LT(BitmapInit(&bm, kBitmapHandleSize - 1, 1, 1, 8), 0);
  EXPECT_LT(BitmapInit(&bm, kBitmapHandleSize + 4, 1, 1, 8), 0);
  EXPECT_LT(BitmapInit(nullptr, kBitmapHandleSize, 1, 1, 8), 0);
}

TEST_F(KernelTest, AllocateGivesClearedStorageAndFreeIsRepeatable) {
  BitmapHandle bm{};
  EXPECT_LT(BitmapAllocate(&bm, 0), 0);  // never initialised
  ASSERT_EQ(BitmapInit(&bm, kBitmapHandleSize, 7, 5, 24), 1);
  ASSERT_EQ(BitmapAllocate(&bm, 3), 1);
  EXPECT_EQ(bm.flags & kBitmapHasStorage, kBitmapHasStorage);
  EXPECT_EQ(bm.kernelKind, 3u);
  ASSERT_NE(Value(bm.kernelPixels), nullptr);
  for (std::int32_t i = 0; i < bm.bytesPerRow * bm.height; ++i) ASSERT_EQ(Value(bm.kernelPixels)[i], 0) << i;
  ASSERT_EQ(BitmapAllocate(&bm, 4), 1);  // reallocating frees the old storage
  ASSERT_EQ(BitmapGreyPalette(&bm), 1);

  EXPECT_EQ(BitmapFree(&bm), 1);
  EXPECT_EQ(bm.flags, 0u);
  EXPECT_EQ(Value(bm.kernelPixels), nullptr);
  EXPECT_EQ(Value(bm.palette), nullptr);
  EXPECT_EQ(bm.colorCount, 0);
  EXPECT_EQ(bm.width, 7);  // the shape stays
  EXPECT_EQ(BitmapFree(&bm), 1);
  BitmapHandle zero{};
  EXPECT_EQ(BitmapFree(&zero), 1);
  EXPECT_LT(BitmapFree(nullptr), 0);

  // An empty bitmap still has storage.
  ASSERT_EQ(BitmapInit(&bm, kBitmapHandleSize, 0, 0, 8), 1);
  ASSERT_EQ(BitmapAllocate(&bm, 0), 1);
  EXPECT_NE(Value(bm.kernelPixels), nullptr);
  EXPECT_EQ(BitmapFree(&bm), 1);
}

TEST_F(KernelTest, CreateSetsOrderOrientationAndPalette) {
  std::uint8_t palette[16 * 4];
  for (int i = 0; i < 64; ++i) palette[i] = static_cast<std::uint8_t>(i * 3);
  {
    OwnedBitmap bm;
    ASSERT_EQ(Create(bm.get(), 9, 2, 4, 0, palette, 6), 1);
    EXPECT_EQ(bm->orientation, 6);
    EXPECT_EQ(bm->bytesPerRow, 8);
    EXPECT_EQ(bm->colorCount, 16);
    ASSERT_NE(Value(bm->palette), nullptr);
    EXPECT_NE(Value(bm->palette), palette);
    EXPECT_EQ(std::memcmp(Value(bm->palette), palette, sizeof palette), 0);
    EXPECT_EQ(bm->flags & kBitmapHasStorage, kBitmapHasStorage);
  }
  {
    OwnedBitmap bm;
    ASSERT_EQ(Create(bm.get(), 3, 3, 24, 1, palette, 1), 1);  // palette ignored
    EXPECT_EQ(bm->colorOrder, 1);
    EXPECT_EQ(Value(bm->palette), nullptr);
  }
  BitmapHandle bm{};
  EXPECT_LT(Create(&bm, 3, 3, 8, 0, nullptr, 0), 0);
  EXPECT_LT(Create(&bm, 3, 3, 8, 0, nullptr, 9), 0);
  EXPECT_LT(Create(&bm, 3, 3, 8, 3, nullptr, 1), 0);
  EXPECT_EQ(Create(&bm, 3, 3, 7, 0, nullptr, 1), -27);
  EXPECT_EQ(Value(bm.kernelPixels), nullptr);
  // A failed allocation inside Create leaves nothing behind.
  for (std::uint32_t nth = 1; nth <= 2; ++nth) {
    KernelFailNth(kFaultAlloc, nth);
    EXPECT_LT(Create(&bm, 3, 3, 8, 0, palette, 1), 0);
  }
}

TEST_F(KernelTest, PalettesAreReplacedAndCopied) {
  OwnedBitmap bm;
  struct Case {
    std::int32_t bits, entries, step;
  } cases[] = {{1, 2, 255}, {4, 16, 17}, {8, 256, 1}, {24, 256, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    ASSERT_EQ(BitmapFree(bm.get()), 1);
    ASSERT_EQ(Create(bm.get(), 2, 2, c.bits), 1);
    ASSERT_EQ(BitmapGreyPalette(bm.get()), 1);
    ASSERT_EQ(BitmapGreyPalette(bm.get()), 1);  // replaces, no leak
    ASSERT_EQ(bm->colorCount, c.entries);
    for (int i = 0; i < c.entries; ++i) {
      const std::uint8_t v = static_cast<std::uint8_t>(i * c.step);
      const std::uint8_t entry[4] = {v, v, v, 0};
      ASSERT_EQ(std::memcmp(Value(bm->palette) + 4 * i, entry, 4), 0) << i;
    }
  }
  const std::uint8_t table[3 * 4] = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0};
  ASSERT_EQ(BitmapSetPalette(bm.get(), table, 3), 1);
  EXPECT_EQ(bm->colorCount, 3);
  EXPECT_EQ(std::memcmp(Value(bm->palette), table, sizeof table), 0);
  ASSERT_EQ(BitmapSetPalette(bm.get(), Value(bm->palette), 2), 1);  // from itself
  EXPECT_EQ(std::memcmp(Value(bm->palette), table, 8), 0);
  EXPECT_LT(BitmapSetPalette(bm.get(), table, -1), 0);
  EXPECT_LT(BitmapSetPalette(bm.get(), table, 257), 0);
  EXPECT_LT(BitmapSetPalette(bm.get(), nullptr, 2), 0);
  ASSERT_EQ(BitmapSetPalette(bm.get(), nullptr, 0), 1);
  EXPECT_EQ(Value(bm->palette), nullptr);
  EXPECT_EQ(bm->colorCount, 0);
}

TEST_F(KernelTest, AccessAndReleaseCountLocks) {
  BitmapHandle zero{};
  EXPECT_EQ(BitmapAccess(&zero), 1);
  EXPECT_EQ(BitmapAccess(&zero), 1);
  EXPECT_EQ(zero.kernelLocks, 2u);
  EXPECT_EQ(BitmapRelease(&zero), 1);
  EXPECT_EQ(BitmapRelease(&zero), 1);
  EXPECT_EQ(BitmapRelease(&zero), 1);  // never below zero
  EXPECT_EQ(zero.kernelLocks, 0u);
  EXPECT_LT(BitmapAccess(nullptr), 0);
  EXPECT_LT(BitmapRelease(nullptr), 0);
}

// Colour 0x00BBGGRR = R 0x10, G 0x20, B 0x30; grey (R+G+B)/3 = 0x20.
TEST_F(KernelTest, FillStoresTheColourPerDepthAndOrder) {
  const std::uint8_t fourColours[4 * 4] = {0, 0, 0, 0,  0, 0, 255, 0,  0, 255, 0, 0,  255, 0, 0, 0};
  struct Case {
    std::int32_t bits, order;
    const std::uint8_t* palette;
    std::uint32_t colour;
    std::uint64_t pixel;
  } cases[] = {
      {1, 0, nullptr, 0x00FFFFFF, 1},
      {1, 0, nullptr, 0x00302010, 0},
      {4, 0, nullptr, 0x00808080, 8},
      {8, 2, nullptr, 0x00302010, 0x20},
      {8, 2, fourColours, 0x000000F0, 1},  // nearest: red
      {8, 2, fourColours, 0x00E01010, 3},  // nearest: blue
      {4, 0, fourColours, 0x0000FF00, 2},  // nearest: green
      {16, 2, nullptr, 0x00302010, 0x2020},
      {24, 0, nullptr, 0x00302010, 0x302010},
      {24, 1, nullptr, 0x00302010, 0x102030},
      {24, 2, nullptr, 0x00302010, 0x202020},
      {32, 0, nullptr, 0x00302010, 0xFF302010},
      {32, 1, nullptr, 0x00302010, 0xFF102030},
      {48, 0, nullptr, 0x00302010, 0x303020201010},
      {48, 1, nullptr, 0x00302010, 0x101020203030},
      {64, 0, nullptr, 0x00302010, 0xFFFF303020201010},
      {64, 1, nullptr, 0x00302010, 0xFFFF101020203030},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, order " << c.order << ", colour "
                                    << std::hex << c.colour);
    OwnedBitmap bm;
    ASSERT_EQ(Create(bm.get(), 5, 3, c.bits, c.order, nullptr), 1);
    if (c.palette != nullptr) {
      ASSERT_EQ(BitmapSetPalette(bm.get(), Value(c.palette), 4), 1);
    }
    ASSERT_EQ(BitmapFill(bm.get(), c.colour), 1);
    for (std::int32_t y = 0; y < 3; ++y) {
      for (std::int32_t x = 0; x < 5; ++x) ASSERT_EQ(RawPixel(bm.bm, x, y), c.pixel) << x << "," << y;
    }
  }
  BitmapHandle bare{};
  ASSERT_EQ(BitmapInit(&bare, kBitmapHandleSize, 2, 2, 8), 1);
  EXPECT_LT(BitmapFill(&bare, 0), 0);  // no storage
}

TEST_F(KernelTest, CopyIsIndependentAndReplacesTheTarget) {
  std::uint8_t palette[256 * 4] = {};
  palette[4] = 9;
  OwnedBitmap src;
  ASSERT_EQ(Create(src.get(), 6, 4, 8, 2, palette), 1);
  ASSERT_EQ(BitmapFill(src.get(), 0x00FFFFFF), 1);
  OwnedBitmap alpha;
  ASSERT_EQ(Create(alpha.get(), 6, 4, 8), 1);
  ASSERT_EQ(BitmapFill(alpha.get(), 0x00808080), 1);
  ASSERT_EQ(BitmapSetAlpha(src.get(), alpha.get()), 1);
  ASSERT_NE(Value(src->kernelAlpha), nullptr);
  src->orientation = 3;
  src->sampleMax = 1234;

  OwnedBitmap dst;
  ASSERT_EQ(Create(dst.get(), 2, 2, 32), 1);  // its storage must be freed
  ASSERT_EQ(BitmapCopy(dst.get(), src.get(), kBitmapHandleSize), 1);
  EXPECT_EQ(dst->width, 6);
  EXPECT_EQ(dst->bitsPerPixel, 8);
  EXPECT_EQ(dst->orientation, 3);
  EXPECT_EQ(dst->sampleMax, 1234);
  EXPECT_EQ(dst->colorCount, 256);
  EXPECT_NE(Value(dst->kernelPixels), Value(src->kernelPixels));
  EXPECT_NE(Value(dst->palette), Value(src->palette));
  EXPECT_NE(Value(dst->kernelAlpha), Value(src->kernelAlpha));

  const std::uint32_t bytes = static_cast<std::uint32_t>(src->bytesPerRow * src->height);
  std::vector<std::uint8_t> pixels(dst->kernelPixels, dst->kernelPixels + bytes);
  std::memset(src->kernelPixels, 0, bytes);
  src->palette[4] = 1;
  src->kernelAlpha[0] = 1;
  EXPECT_TRUE(std::vector<std::uint8_t>(Value(dst->kernelPixels), Value(dst->kernelPixels) + bytes) == pixels);
  EXPECT_EQ(Value(dst->palette)[4], 9);
  EXPECT_EQ(Value(dst->kernelAlpha)[0], 0x80);

  EXPECT_EQ(BitmapCopy(src.get(), src.get(), kBitmapHandleSize), 1);  // no-op
  EXPECT_LT(BitmapCopy(dst.get(), src.get(), kBitmapHandleSize - 1), 0);
  EXPECT_LT(BitmapCopy(dst.get(), nullptr, kBitmapHandleSize), 0);

  // A target that is not a kernel record is overwritten, not freed.
  BitmapHandle foreign;
  std::memset(&foreign, 0x11, sizeof foreign);
  ASSERT_EQ(BitmapCopy(&foreign, src.get(), kBitmapHandleSize), 1);
  EXPECT_EQ(BitmapFree(&foreign), 1);
}

TEST_F(KernelTest, AlphaTravelsThroughSamplesOrAPlane) {
  struct Case {
    std::int32_t bits;
    bool plane;  // stored in kernelAlpha rather than in the pixels
  } cases[] = {{1, true}, {8, true}, {16, true}, {24, true}, {48, true}, {32, false}, {64, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    OwnedBitmap bm, alpha, back;
    ASSERT_EQ(Create(bm.get(), 5, 3, c.bits), 1);
    ASSERT_EQ(BitmapFill(bm.get(), 0x00302010), 1);
    ASSERT_EQ(Create(alpha.get(), 5, 3, 8), 1);
    ASSERT_EQ(Create(back.get(), 5, 3, 8), 1);

    // Without alpha everything is opaque.
    ASSERT_EQ(BitmapGetAlpha(bm.get(), back.get(), kBitmapHandleSize), 1);
    for (std::int32_t y = 0; y < 3; ++y) {
      for (std::int32_t x = 0; x < 5; ++x) ASSERT_EQ(RawPixel(back.bm, x, y), 255u);
    }
    for (std::int32_t y = 0; y < 3; ++y) {
      for (std::int32_t x = 0; x < 5; ++x) qvkt::SetRawPixel(alpha.bm, x, y, static_cast<std::uint64_t>(y * 40 + x));
    }
    std::vector<std::uint8_t> before(bm->kernelPixels, bm->kernelPixels + bm->bytesPerRow * 3);
    ASSERT_EQ(BitmapSetAlpha(bm.get(), alpha.get()), 1);
    EXPECT_EQ(Value(bm->kernelAlpha) != nullptr, c.plane);
    if (c.plane) {  // the pixels are untouched
      EXPECT_TRUE(std::vector<std::uint8_t>(Value(bm->kernelPixels), Value(bm->kernelPixels) + bm->bytesPerRow * 3) == before);
    } else {
      std::uint64_t top = c.bits == 32 ? RawPixel(bm.bm, 4, 2) >> 24 : RawPixel(bm.bm, 4, 2) >> 48;
      EXPECT_EQ(top, c.bits == 32 ? 84u : 84u * 257u);
    }
    ASSERT_EQ(BitmapGetAlpha(bm.get(), back.get(), kBitmapHandleSize), 1);
    for (std::int32_t y = 0; y < 3; ++y) {
      for (std::int32_t x = 0; x < 5; ++x) ASSERT_EQ(RawPixel(back.bm, x, y), static_cast<std::uint64_t>(y * 40 + x));
    }
    // Fill makes the alpha opaque again.
    ASSERT_EQ(BitmapFill(bm.get(), 0), 1);
    ASSERT_EQ(BitmapGetAlpha(bm.get(), back.get(), kBitmapHandleSize), 1);
    EXPECT_EQ(RawPixel(back.bm, 2, 1), 255u);
  }
  OwnedBitmap bm, wrongSize, wrongDepth;
  ASSERT_EQ(Create(bm.get(), 5, 3, 32), 1);
  ASSERT_EQ(Create(wrongSize.get(), 3, 5, 8), 1);
  ASSERT_EQ(Create(wrongDepth.get(), 5, 3, 16), 1);
  EXPECT_LT(BitmapSetAlpha(bm.get(), wrongSize.get()), 0);
  EXPECT_LT(BitmapSetAlpha(bm.get(), wrongDepth.get()), 0);
  EXPECT_LT(BitmapGetAlpha(bm.get(), wrongSize.get(), kBitmapHandleSize), 0);
  EXPECT_LT(BitmapGetAlpha(bm.get(), wrongDepth.get(), kBitmapHandleSize), 0);
  EXPECT_LT(BitmapGetAlpha(bm.get(), wrongSize.get(), 4), 0);
}

TEST_F(KernelTest, RowsMoveWholeAndInPartsClippedToTheStoredRow) {
  OwnedBitmap bm;
  ASSERT_EQ(Create(bm.get(), 5, 3, 24), 1);  // 15 bytes of pixels, 16 per row
  std::uint8_t in[32], out[32];
  for (int i = 0; i < 32; ++i) in[i] = static_cast<std::uint8_t>(100 + i);

  EXPECT_EQ(BitmapPutRow(bm.get(), in, 1, 15), 15);
  EXPECT_EQ(BitmapGetRow(bm.get(), out, 1, 32), 16);  // clipped to bytesPerRow
  EXPECT_EQ(std::memcmp(out, in, 15), 0);
  EXPECT_EQ(out[15], 0);
  EXPECT_EQ(BitmapGetRow(bm.get(), out, 0, 16), 16);
  EXPECT_EQ(out[0], 0);  // other rows untouched

  struct Case {
    std::int32_t row, column, n, moved;
  } cases[] = {
      {2, 2, 6, 6},    // pixel 2 = byte 6
      {2, 4, 10, 4},   // from byte 12: 4 bytes left in the row
      {2, 5, 1, 1},    // the padding byte
      {2, 6, 1, 0},    // beyond the row
      {3, 0, 4, 0},    // no such row
      {-1, 0, 4, 0},
      {0, -1, 4, 0},
      {0, 0, 0, 0},
      {0, 0, -5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.row << "/" << c.column << "/" << c.n);
    EXPECT_EQ(BitmapPutRowPart(bm.get(), in, c.row, c.column, c.n), c.moved);
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(BitmapGetRowPart(bm.get(), out, c.row, c.column, c.n), c.moved);
    EXPECT_EQ(std::memcmp(out, in, static_cast<std::size_t>(c.moved)), 0);
  }
  EXPECT_EQ(Value(bm->kernelPixels)[2 * 16 + 6], in[0]);
  EXPECT_EQ(Value(bm->kernelPixels)[2 * 16 + 12], in[0]);

  // Below 8 bits the column only makes sense at 0.
  OwnedBitmap mono;
  ASSERT_EQ(Create(mono.get(), 20, 2, 1), 1);
  EXPECT_EQ(BitmapPutRow(mono.get(), in, 1, 100), 4);
  EXPECT_EQ(BitmapGetRowPart(mono.get(), out, 1, 0, 3), 3);
  EXPECT_EQ(std::memcmp(out, in, 3), 0);

  BitmapHandle bare{};
  ASSERT_EQ(BitmapInit(&bare, kBitmapHandleSize, 5, 3, 24), 1);
  EXPECT_EQ(BitmapGetRow(&bare, out, 0, 16), 0);
  EXPECT_EQ(BitmapPutRow(&bare, in, 0, 16), 0);
  EXPECT_EQ(BitmapGetRow(nullptr, out, 0, 16), 0);
}

}  // namespace

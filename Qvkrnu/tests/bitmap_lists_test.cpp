#include <cstring>

#include "bitmap_helpers.h"
#include "kernel_fixture.h"

namespace {

using qvkt::Create;
using qvkt::KernelTest;
using qvkt::Value;
using qvkt::OwnedBitmap;
using qvkt::RawPixel;

// Frees the list at the end of a test.
struct OwnedList {
  BitmapList* list = BitmapListCreate();
  ~OwnedList() { BitmapListDestroy(list); }
};

// Appends a w × h bitmap at `bits`, filled with `colour`, with a grey
// palette and an alpha plane of 50 (so that every kind of block is copied).
void AppendFilled(BitmapList* list, std::int32_t w, std::int32_t h, std::int32_t bits,
                  std::uint32_t colour) {
  OwnedBitmap bm, alpha;
  ASSERT_EQ(Create(bm.get(), w, h, bits), 1);
  ASSERT_EQ(BitmapGreyPalette(bm.get()), 1);
  ASSERT_EQ(BitmapFill(bm.get(), colour), 1);
  ASSERT_EQ(Create(alpha.get(), w, h, 8), 1);
  ASSERT_EQ(BitmapFill(alpha.get(), 0x00323232), 1);
  ASSERT_EQ(BitmapSetAlpha(bm.get(), alpha.get()), 1);
  ASSERT_EQ(BitmapListAppend(list, bm.get()), 1);
}  // the list keeps its own copy

TEST_F(KernelTest, ListsHoldOwnCopiesAndLendThem) {
  OwnedList owned;
  ASSERT_NE(owned.list, nullptr);
  std::int32_t count = -1;
  ASSERT_EQ(BitmapListCount(owned.list, &count), 1);
  EXPECT_EQ(count, 0);
  for (int i = 0; i < 6; ++i) AppendFilled(owned.list, 3 + i, 2, 24, 0x00010101u * (10u + i));
  ASSERT_EQ(BitmapListCount(owned.list, &count), 1);
  EXPECT_EQ(count, 6);

  BitmapHandle item{};
  ASSERT_EQ(BitmapListGetItem(owned.list, 4, &item, kBitmapHandleSize), 1);
  EXPECT_EQ(item.width, 7);
  EXPECT_EQ(item.bitsPerPixel, 24);
  EXPECT_EQ(item.colorCount, 256);
  EXPECT_EQ(item.flags, kBitmapHasStorage | kBitmapBorrowedStorage);
  EXPECT_EQ(RawPixel(item, 6, 1), 0x0E0E0Eu);
  BitmapHandle again{};
  ASSERT_EQ(BitmapListGetItem(owned.list, 4, &again, kBitmapHandleSize), 1);
  EXPECT_EQ(Value(again.kernelPixels), Value(item.kernelPixels));  // the same pixels, lent

  // Freeing the descriptor, or giving it a palette of its own, leaves the
  // item alone.
  ASSERT_EQ(BitmapSetPalette(&again, Value(item.palette), 2), 1);
  EXPECT_EQ(BitmapFree(&again), 1);
  EXPECT_EQ(BitmapFree(&item), 1);
  EXPECT_EQ(Value(item.kernelPixels), nullptr);
  ASSERT_EQ(BitmapListGetItem(owned.list, 4, &item, kBitmapHandleSize), 1);
  EXPECT_EQ(RawPixel(item, 0, 0), 0x0E0E0Eu);
  EXPECT_EQ(item.colorCount, 256);
  OwnedBitmap back;
  ASSERT_EQ(Create(back.get(), 7, 2, 8), 1);
  ASSERT_EQ(BitmapGetAlpha(&item, back.get(), kBitmapHandleSize), 1);
  EXPECT_EQ(RawPixel(back.bm, 6, 1), 0x32u);

  // A descriptor as the target of a copy: the lent blocks are not freed,
  // and the copy is the caller's.
  OwnedBitmap other;
  ASSERT_EQ(Create(other.get(), 2, 2, 8), 1);
  ASSERT_EQ(BitmapCopy(&item, other.get(), kBitmapHandleSize), 1);
  EXPECT_EQ(item.flags, kBitmapHasStorage);
  EXPECT_EQ(BitmapFree(&item), 1);
  ASSERT_EQ(BitmapListGetItem(owned.list, 4, &item, kBitmapHandleSize), 1);
  EXPECT_EQ(RawPixel(item, 6, 1), 0x0E0E0Eu);

  // A descriptor converted in place gets blocks of its own.
  ASSERT_EQ(BitmapConvertDepth(&item, &item, kBitmapHandleSize, 8, 6, 0, 0, 0, 0, 0), 1);
  EXPECT_EQ(BitmapFree(&item), 1);
  ASSERT_EQ(BitmapListGetItem(owned.list, 4, &item, kBitmapHandleSize), 1);
  EXPECT_EQ(item.bitsPerPixel, 24);
}

TEST_F(KernelTest, ListsRefuseBadArguments) {
  OwnedList owned;
  AppendFilled(owned.list, 2, 2, 8, 0);
  std::int32_t count = 0;
  BitmapHandle item{};
  EXPECT_LT(BitmapListCount(nullptr, &count), 0);
  EXPECT_LT(BitmapListCount(owned.list, nullptr), 0);
  EXPECT_LT(BitmapListGetItem(owned.list, 1, &item, kBitmapHandleSize), 0);
  EXPECT_LT(BitmapListGetItem(owned.list, -1, &item, kBitmapHandleSize), 0);
  EXPECT_LT(BitmapListGetItem(owned.list, 0, &item, kBitmapHandleSize - 4), 0);
  EXPECT_LT(BitmapListGetItem(nullptr, 0, &item, kBitmapHandleSize), 0);
  EXPECT_LT(BitmapListAppend(owned.list, nullptr), 0);
  BitmapHandle zero{};
  EXPECT_LT(BitmapListAppend(owned.list, &zero), 0);  // not a bitmap
  BitmapListDestroy(nullptr);
}

TEST_F(KernelTest, ListAppendFailsCleanlyAtEveryAllocation) {
  OwnedBitmap bm, alpha;
  ASSERT_EQ(Create(bm.get(), 4, 4, 8), 1);
  ASSERT_EQ(BitmapGreyPalette(bm.get()), 1);
  ASSERT_EQ(Create(alpha.get(), 4, 4, 8), 1);
  ASSERT_EQ(BitmapSetAlpha(bm.get(), alpha.get()), 1);
  // Pixels, palette, alpha plane, then the item array.
  for (std::uint32_t nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE(nth);
    OwnedList owned;
    ASSERT_NE(owned.list, nullptr);
    KernelFailNth(kFaultAlloc, nth);
    EXPECT_LT(BitmapListAppend(owned.list, bm.get()), 0);
    std::int32_t count = -1;
    ASSERT_EQ(BitmapListCount(owned.list, &count), 1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(BitmapListAppend(owned.list, bm.get()), 1);
  }
  KernelFailNth(kFaultAlloc, 1);
  EXPECT_EQ(BitmapListCreate(), nullptr);
}

}  // namespace

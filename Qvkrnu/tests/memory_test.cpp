/*
 * Checks the kernel's block allocator through its exported calls: what it refuses, what it records
 * about each live block, how it treats bad frees, and how a planned fault makes one chosen
 * allocation fail. The fixture clears the faults before each test and compares the memory
 * statistics after it, so a test must free what it allocates and declare the bad frees it causes.
 */
#include <cstring>

#include "bitmap_helpers.h"
#include "kernel_fixture.h"

namespace {

using qvkt::KernelTest;
using qvkt::Value;
using qvkt::Value;

TEST_F(KernelTest, AllocRefusesZeroAndOverflowingSizes) {
  struct Case {
    // The last four products do not fit 32 bits: 3 x 0x55555556 is 0x100000002, which would wrap
    // to a plausible 2 bytes.
    std::uint32_t count, size;
  } cases[] = {{0, 1}, {1, 0}, {0, 0}, {0x10000, 0x10000}, {0xFFFFFFFFu, 2},
               {0x80000000u, 2}, {3, 0x55555556u}};
  for (const Case& c : cases) {
    EXPECT_EQ(MemAlloc(c.count, c.size, __LINE__, "t"), nullptr)
        << c.count << " x " << c.size;
  }
  // Every refusal still counts as an allocation call.
  EXPECT_EQ(KernelOperationCount(kFaultAlloc), 7u);
}

TEST_F(KernelTest, AllocTracksBlocksWithTagAndLine) {
  KernelMemoryStats before{};
  KernelGetMemoryStats(&before);
  auto* a = static_cast<std::uint8_t*>(MemAlloc(10, 3, 77, "alpha"));
  void* b = MemAlloc(1, 5, 88, "beta");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(a[i], 0xA5) << i;  // never zeros

  KernelMemoryStats during{};
  KernelGetMemoryStats(&during);
  EXPECT_EQ(during.liveBlocks, before.liveBlocks + 2);
  // 10 x 3 + 1 x 5 = 35, the requested bytes alone.
  EXPECT_EQ(during.liveBytes, before.liveBytes + 35);

  char text[256];
  EXPECT_EQ(KernelDescribeLiveBlocks(text, sizeof text), 2u);
  EXPECT_NE(std::strstr(text, "alpha:77 30"), nullptr) << text;
  EXPECT_NE(std::strstr(text, "beta:88 5"), nullptr) << text;
  // A small buffer is truncated but terminated.
  char tiny[6];
  // The fill leaves no stray zero, so a length of 5 proves that a terminator was written in the
  // sixth byte.
  std::memset(tiny, 'x', sizeof tiny);
  // The result counts the live blocks, not those whose text fitted.
  EXPECT_EQ(KernelDescribeLiveBlocks(tiny, sizeof tiny), 2u);
  EXPECT_EQ(std::strlen(tiny), 5u);
  EXPECT_EQ(KernelDescribeLiveBlocks(nullptr, 0), 2u);

  MemFree(a, __LINE__, "alpha");
  MemFreeKernelBlock(b, __LINE__, "beta");
}

TEST_F(KernelTest, BadFreesAreCountedAndHarmless) {
  int onStack = 0;
  void* block = MemAlloc(4, 4, __LINE__, "t");
  MemFree(nullptr, __LINE__, "t");             // no-op
  MemFreeKernelBlock(nullptr, __LINE__, "t");  // no-op
  MemFree(&onStack, __LINE__, "t");            // unknown
  MemFree(block, __LINE__, "t");
  MemFree(block, __LINE__, "t");               // freed before
  // The stack address and the second free of block; the null frees add nothing.
  ExpectBadFrees(2);
}

TEST_F(KernelTest, CompareCopySetBehaveAsTheCLibrary) {
  std::uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t b[8] = {1, 2, 3, 9, 0, 0, 0, 0};
  EXPECT_EQ(MemCompare(a, b, 3), 0);
  EXPECT_LT(MemCompare(a, b, 4), 0);
  EXPECT_GT(MemCompare(b, a, 4), 0);
  EXPECT_EQ(MemCompare(a, b, 0), 0);
  // A plain forward byte copy would reread its own output and give 1 2 1 2 1 2 1 8.
  MemCopy(a + 2, a, 5);  // overlapping: memmove
  const std::uint8_t moved[8] = {1, 2, 1, 2, 3, 4, 5, 8};
  EXPECT_EQ(std::memcmp(a, moved, 8), 0);
  MemSet(b, 0x1FF, 8);  // the byte is the low 8 bits
  for (std::uint8_t v : b) EXPECT_EQ(v, 0xFF);
}

TEST_F(KernelTest, AllocFaultHitsTheNthAllocationOnce) {
  KernelFailNth(kFaultAlloc, 3);
  void* a = MemAlloc(1, 8, __LINE__, "t");
  void* b = MemAlloc(1, 8, __LINE__, "t");
  void* c = MemAlloc(1, 8, __LINE__, "t");
  void* d = MemAlloc(1, 8, __LINE__, "t");
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);
  // The refused third call is counted too.
  EXPECT_EQ(KernelOperationCount(kFaultAlloc), 4u);
  MemFree(a, __LINE__, "t");
  MemFree(b, __LINE__, "t");
  MemFree(d, __LINE__, "t");

  // Counted from the call, not from the reset; 0 disables.
  KernelFailNth(kFaultAlloc, 1);
  // Replaces the fault just planned, which would otherwise fail the next allocation.
  KernelFailNth(kFaultAlloc, 0);
  void* e = MemAlloc(1, 1, __LINE__, "t");
  EXPECT_NE(e, nullptr);
  MemFree(e, __LINE__, "t");

  KernelResetFaults();
  EXPECT_EQ(KernelOperationCount(kFaultAlloc), 0u);
  EXPECT_EQ(KernelOperationCount(static_cast<KernelFault>(99)), 0u);
}

TEST_F(KernelTest, AllocFaultReachesTheKernelsOwnBlocks) {
  BitmapHandle bitmap{};
  ASSERT_EQ(BitmapInit(&bitmap, kBitmapHandleSize, 4, 4, 8), 1);
  KernelFailNth(kFaultAlloc, 1);
  EXPECT_LT(BitmapAllocate(&bitmap, 0), 0);
  EXPECT_EQ(KernelOperationCount(kFaultAlloc), 1u);
  EXPECT_EQ(Value(bitmap.kernelPixels), nullptr);
  // The fault is spent, and the same handle must still be usable after the failed attempt.
  ASSERT_EQ(BitmapAllocate(&bitmap, 0), 1);
  KernelFailNth(kFaultAlloc, 1);
  EXPECT_LT(BitmapGreyPalette(&bitmap), 0);
  EXPECT_EQ(Value(bitmap.palette), nullptr);
  EXPECT_EQ(BitmapFree(&bitmap), 1);
}

}  // namespace

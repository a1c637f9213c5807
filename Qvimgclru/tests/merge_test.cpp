// MergePlanes: RGB planes interleaved exactly; CMYK planes converted exactly
// as the colour library converts CMYK rows; refusals and memory failures
// leave the target as it was and nothing allocated.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "image_test_helpers.h"
#include "kernel_test.h"
#include "qf_color.h"
#include "qf_image.h"

namespace {

using qvit::Bitmap;

// Four 8-bit planes; the test body owns them, so they are freed before the
// fixture counts the kernel's blocks.
struct Planes {
  // Each vector must hold width * height samples without padding.
  Planes(std::int32_t width, std::int32_t height,
         const std::array<std::vector<std::uint8_t>, 4>& samples) {
    for (int i = 0; i < 4; ++i) {
      qvit::Make(bitmaps[i], width, height, 8, 2, samples[i]);
      // The list points into this object's own bitmaps, so it holds only while the object stays
      // where it was built. Uniform returns a temporary directly, which is then built in the
      // caller's variable.
      list[i] = bitmaps[i].get();
    }
  }
  static Planes Uniform(std::int32_t width, std::int32_t height, std::array<std::uint8_t, 4> v) {
    // A width or height of 0 gives n = 0 and four empty vectors, which is how the empty merge
    // below gets its planes.
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    return Planes(width, height,
                  {std::vector<std::uint8_t>(n, v[0]), std::vector<std::uint8_t>(n, v[1]),
                   std::vector<std::uint8_t>(n, v[2]), std::vector<std::uint8_t>(n, v[3])});
  }
  std::vector<std::uint8_t> Samples(int i) const { return qvit::Pixels(bitmaps[i].record); }

  Bitmap bitmaps[4];
  // MergePlanes takes an array of record pointers, not an array of records, so this is the form in
  // which the planes are handed over.
  BitmapHandle* list[4] = {};
};

// The RGB of the first pixel of a uniform CMYK merge.
std::array<int, 3> MergedColour(std::array<std::uint8_t, 4> yellowMagentaCyanBlack) {
  // All pixels of the 2 × 2 planes are alike, so reading the first one is enough. The four values
  // follow the plane order: yellow, magenta, cyan, black.
  const Planes planes = Planes::Uniform(2, 2, yellowMagentaCyanBlack);
  Bitmap target;
  // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_EQ(MergePlanes(target.get(), planes.list, kBitmapHandleSize, kMergeCmyk), 1);
  const std::vector<std::uint8_t> px = qvit::Pixels(target.record);
  return {px[0], px[1], px[2]};
}

class MergePlanesTest : public qft::KernelTest {};

TEST_F(MergePlanesTest, RgbPlanesAreInterleavedRedGreenBlue) {
  const std::int32_t w = 5, h = 3;  // 15 bytes a row: padded to 16
  const std::size_t n = static_cast<std::size_t>(w * h);
  // Each colour plane has its own seed, so planes taken in the wrong order give wrong samples. The
  // fourth plane is present but plays no part in the expected result.
  const Planes planes(w, h, {qvit::RandomBytes(n, 1), qvit::RandomBytes(n, 2),
                             qvit::RandomBytes(n, 3), std::vector<std::uint8_t>(n, 0)});
  Bitmap target;
  ASSERT_EQ(MergePlanes(target.get(), planes.list, kBitmapHandleSize, kMergeRgb), 1);
  EXPECT_EQ(target.record.width, w);
  EXPECT_EQ(target.record.height, h);
  EXPECT_EQ(target.record.bitsPerPixel, 24);
  // Order 0 goes with red in the first byte of a pixel, as the loop below confirms.
  EXPECT_EQ(target.record.colorOrder, 0);
  EXPECT_EQ(target.record.orientation, 1);

  const std::vector<std::uint8_t> px = qvit::Pixels(target.record);
  const auto red = planes.Samples(0);
  const auto green = planes.Samples(1);
  const auto blue = planes.Samples(2);
  // Pixel i fills bytes 3i to 3i + 2. Pixel 4, the last of the first row, is at 12, 13 and 14, and
  // pixel 5 follows at 15 because Pixels leaves out the padding byte.
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(px[3 * i], red[i]) << "pixel " << i;
    ASSERT_EQ(px[3 * i + 1], green[i]) << "pixel " << i;
    ASSERT_EQ(px[3 * i + 2], blue[i]) << "pixel " << i;
  }
}

TEST_F(MergePlanesTest, CmykPaperIsWhiteAndBlackInkIsNearBlack) {
  const auto paper = MergedColour({0, 0, 0, 0});
  // The limits here leave room for the rounding and the ink colours of the conversion. Exact
  // values are checked against the colour library in the next test.
  for (int c : paper) EXPECT_GE(c, 253);
  const auto black = MergedColour({0, 0, 0, 255});
  for (int c : black) EXPECT_LE(c, 60);
  // The first plane is yellow: it takes away blue and leaves red and green.
  const auto yellow = MergedColour({255, 0, 0, 0});
  // If the first plane were taken as cyan, red would drop instead of blue and these three checks
  // would fail.
  EXPECT_LT(yellow[2], 80);
  EXPECT_GT(yellow[0], 200);
  EXPECT_GT(yellow[1], 200);
}

TEST_F(MergePlanesTest, CmykMatchesTheColourLibraryExactly) {
  // 37 pixels make 111 bytes a row, which is not a multiple of four, so padding wrongly treated as
  // pixels would shift the later rows.
  const std::int32_t w = 37, h = 11;
  const std::size_t n = static_cast<std::size_t>(w * h);
  const Planes planes(w, h, {qvit::RandomBytes(n, 11), qvit::RandomBytes(n, 12),
                             qvit::RandomBytes(n, 13), qvit::RandomBytes(n, 14)});
  Bitmap target;
  ASSERT_EQ(MergePlanes(target.get(), planes.list, kBitmapHandleSize, kMergeCmyk), 1);
  EXPECT_EQ(target.record.bitsPerPixel, 24);
  EXPECT_EQ(target.record.colorOrder, 0);

  // The same samples as the composite path hands them over: one row of
  // cyan, magenta, yellow, black per pixel.
  const auto yellow = planes.Samples(0);
  const auto magenta = planes.Samples(1);
  const auto cyan = planes.Samples(2);
  const auto black = planes.Samples(3);
  std::vector<std::uint8_t> cmyk(4 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // The planes arrive as yellow, magenta, cyan, black, but the converter reads cyan first. Plane
    // 2 therefore goes to byte 0 and plane 0 to byte 2, while magenta and black keep their places.
    cmyk[4 * i] = cyan[i];
    cmyk[4 * i + 1] = magenta[i];
    cmyk[4 * i + 2] = yellow[i];
    cmyk[4 * i + 3] = black[i];
  }
  // Only the first element is given; the other four are zero.
  std::uint32_t common[5] = {50};
  std::uint32_t cmykBlock[3] = {12, 250, 1};
  ColorConverterOptions options{};
  options.structSize = kColorOptionsSize;
  options.sourceKind = options.sourceKindAgain = 2;
  // The options hold pointers to these local arrays, so both arrays have to stay in scope for as
  // long as the converter may read them. Here they outlive it.
  options.commonBlock = common;
  options.cmykBlock = cmykBlock;
  options.bitsPerSample = 8;
  ColorConverter* converter = nullptr;
  ASSERT_EQ(ColorConverterCreate(&converter, kColorSpaceSourceCmyk, 0, &options), 1);
  std::vector<std::uint8_t> want(3 * n);
  // All 407 pixels are converted as one long row, which gives the same bytes as 11 rows of 37 only
  // if a pixel's result does not depend on its position. The check is not fatal, so the converter
  // is freed even when the conversion fails.
  EXPECT_EQ(ColorConvertRow(converter, cmyk.data(), want.data(), static_cast<std::int32_t>(n), 1, 0, 0), 1);
  ColorConverterFree(converter);

  // Compared byte for byte with no tolerance, so a merge that used other settings or its own
  // arithmetic would fail here.
  EXPECT_EQ(qvit::Pixels(target.record), want);
}

TEST_F(MergePlanesTest, EmptyPlanesGiveAnEmptyTarget) {
  const Planes planes = Planes::Uniform(0, 3, {0, 0, 0, 0});
  for (std::int32_t kind : {kMergeRgb, kMergeCmyk}) {
    Bitmap target;
    ASSERT_EQ(MergePlanes(target.get(), planes.list, kBitmapHandleSize, kind), 1);
    // The target keeps both dimensions of the planes, 0 and 3, and does not collapse to 0 × 0.
    EXPECT_EQ(target.record.width, 0);
    EXPECT_EQ(target.record.height, 3);
    EXPECT_EQ(target.record.bitsPerPixel, 24);
  }
}

TEST_F(MergePlanesTest, RefusalsLeaveTheTargetUntouched) {
  const Planes planes = Planes::Uniform(4, 3, {10, 20, 30, 40});
  Bitmap odd, unallocated, deep;
  // The good planes are 4 × 3 at 8 bits, and each bad one departs from that in a single respect: 4
  // × 2 (8 samples), no storage, 24 bits (4 * 3 * 3 = 36 bytes) or 3 × 3 (9 samples). The status
  // can then be put down to that one difference.
  qvit::Make(odd, 4, 2, 8, 2, std::vector<std::uint8_t>(8, 1));
  ASSERT_EQ(BitmapInit(unallocated.get(), kBitmapHandleSize, 4, 3, 8), 1);
  qvit::Make(deep, 4, 3, 24, 0, std::vector<std::uint8_t>(36, 1));
  Bitmap narrow;
  qvit::Make(narrow, 3, 3, 8, 2, std::vector<std::uint8_t>(9, 1));

  BitmapHandle* const* good = planes.list;
  struct Case {
    const char* name;
    std::uint32_t size;
    std::int32_t kind;
    int replaced;  // plane index to replace, or -1
    BitmapHandle* with;
    std::int32_t status;
  } cases[] = {
      {"size too small", kBitmapHandleSize - 1, kMergeRgb, -1, nullptr, -1},
      {"size zero", 0, kMergeCmyk, -1, nullptr, -1},
      {"kind 2", kBitmapHandleSize, 2, -1, nullptr, -12},
      {"kind -1", kBitmapHandleSize, -1, -1, nullptr, -12},
      {"missing plane", kBitmapHandleSize, kMergeRgb, 1, nullptr, -1},
      {"missing black plane", kBitmapHandleSize, kMergeCmyk, 3, nullptr, -1},
      {"shorter plane", kBitmapHandleSize, kMergeRgb, 2, odd.get(), -1},
      {"narrower plane", kBitmapHandleSize, kMergeCmyk, 3, narrow.get(), -1},
      {"plane without storage", kBitmapHandleSize, kMergeRgb, 0, unallocated.get(), -1},
      {"24-bit plane", kBitmapHandleSize, kMergeCmyk, 1, deep.get(), -27},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is built afresh for each case, so a replaced plane does not carry over into the
    // next one. A null replacement stands for a missing plane.
    BitmapHandle* l[4] = {good[0], good[1], good[2], good[3]};
    if (c.replaced >= 0) l[c.replaced] = c.with;
    BitmapHandle target;
    // The fill makes a write to any field visible, even a write of zero. The target is a plain
    // record because an owning Bitmap would pass these bytes to BitmapFree at the end of the
    // scope.
    std::memset(&target, 0xAB, sizeof target);
    const auto before = qvit::RecordBytes(target);
    EXPECT_EQ(MergePlanes(&target, l, c.size, c.kind), c.status);
    EXPECT_EQ(qvit::RecordBytes(target), before);
  }
  EXPECT_EQ(MergePlanes(nullptr, good, kBitmapHandleSize, kMergeRgb), -1);
  BitmapHandle target{};
  EXPECT_EQ(MergePlanes(&target, nullptr, kBitmapHandleSize, kMergeRgb), -1);
}

TEST_F(MergePlanesTest, EveryFailedAllocationLeavesNothingBehind) {
  const Planes planes = Planes::Uniform(6, 4, {1, 2, 3, 4});
  // Counted after the planes are made, so their blocks belong to the baseline and only what
  // MergePlanes allocates can change the number.
  const auto live = qvit::LiveBlocks();
  for (std::int32_t kind : {kMergeRgb, kMergeCmyk}) {
    bool succeeded = false;
    // Each round fails a later allocation until the merge gets through. If a merge needs 3
    // allocations, rounds 1 to 3 must fail and round 4 succeeds and ends the loop. The bound of 20
    // stops a merge that keeps failing from looping forever.
    for (std::uint32_t nth = 1; nth < 20 && !succeeded; ++nth) {
      SCOPED_TRACE("kind " + std::to_string(kind) + ", allocation " + std::to_string(nth));
      BitmapHandle target;
      std::memset(&target, 0xAB, sizeof target);
      const auto before = qvit::RecordBytes(target);
      KernelFailNth(kFaultAlloc, nth);
      const std::int32_t status = MergePlanes(&target, planes.list, kBitmapHandleSize, kind);
      // The fault is cleared before anything else runs, so an allocation that was not reached in
      // this round cannot fail somewhere else.
      KernelResetFaults();
      if (status == 1) {
        succeeded = true;
        // A finished target owns blocks of its own. They are freed here so that the count below
        // holds for success as well as for failure.
        BitmapFree(&target);
      } else {
        EXPECT_EQ(status, -1);
        EXPECT_EQ(qvit::RecordBytes(target), before);
      }
      EXPECT_EQ(qvit::LiveBlocks(), live);
    }
    // Without a success the loop ended at its bound, and there may be later allocations whose
    // failure was not tried.
    EXPECT_TRUE(succeeded);
  }
}

}  // namespace

// SplitColorPlanes: blue, green and red planes by colour whatever the
// source's order and depth; refusals and memory failures leave the caller's
// records alone and nothing allocated.
#include <gtest/gtest.h>

#include <string>

#include "image_test_helpers.h"
#include "kernel_test.h"
#include "qf_image.h"

namespace {

using qvit::Bitmap;

class SplitColorPlanesTest : public qft::KernelTest {};

// Three planes owned by the test body.
struct Planes {
  // The destructor frees all three records whether or not a split filled them, so they must not
  // start with random bytes.
  Planes() { std::memset(records, 0, sizeof records); }
  // A copy would hold the same storage pointers, and both destructors would free them.
  Planes(const Planes&) = delete;
  Planes& operator=(const Planes&) = delete;
  ~Planes() {
    for (auto& r : records) BitmapFree(&r);
  }
  BitmapHandle records[3];
};

// Red, green, blue (and alpha) of pixel i, distinct per channel.
std::uint8_t Sample(std::size_t i, int channel) {
  // Pixel 5 gives red 38, green 99, blue 160 and alpha 221. The sum wraps at 256, but the channels
  // lie at most 183 apart, so the values of one pixel stay distinct.
  return static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(channel) * 61 + 3);
}

// A source of width × height whose pixel i has colour Sample(i, 0..2),
// stored in `colorOrder`.
void MakeSource(Bitmap& source, std::int32_t width, std::int32_t height, std::int32_t bits,
                std::int32_t colorOrder, std::int32_t orientation = 1) {
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // Only 24 and 32 bits fit this helper, because the loop writes at least three bytes a pixel.
  const std::size_t bytes = static_cast<std::size_t>(bits / 8);
  std::vector<std::uint8_t> px(n * bytes);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t r = Sample(i, 0), g = Sample(i, 1), b = Sample(i, 2);
    // Order 1 puts blue first and red third. Green is in the middle in both orders, so only the
    // outer two bytes change places.
    px[i * bytes] = colorOrder == 1 ? b : r;
    px[i * bytes + 1] = g;
    px[i * bytes + 2] = colorOrder == 1 ? r : b;
    // Alpha has values of its own, so a split that took the fourth byte for a colour would be
    // caught.
    if (bytes == 4) px[i * bytes + 3] = Sample(i, 3);
  }
  qvit::Make(source, width, height, bits, colorOrder, px, orientation);
}

TEST_F(SplitColorPlanesTest, PlanesAreBlueGreenRedByColour) {
  struct Case {
    std::int32_t bits;
    std::int32_t colorOrder;
  } cases[] = {{24, 0}, {24, 1}, {32, 0}, {32, 1}};
  const std::int32_t w = 5, h = 3;  // rows of planes padded to 8
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + "-bit, colour order " + std::to_string(c.colorOrder));
    Bitmap source;
    MakeSource(source, w, h, c.bits, c.colorOrder);
    Planes planes;
    ASSERT_EQ(SplitColorPlanes(source.get(), planes.records, kBitmapHandleSize), 1);
    for (int p = 0; p < 3; ++p) {
      const BitmapHandle& plane = planes.records[p];
      EXPECT_EQ(plane.width, w);
      EXPECT_EQ(plane.height, h);
      EXPECT_EQ(plane.bitsPerPixel, 8);
      EXPECT_EQ(plane.colorOrder, 2);
      EXPECT_EQ(plane.orientation, 1);
      // Fatal, because the palette bytes read below exist only if the palette has its 256 entries.
      ASSERT_EQ(plane.colorCount, 256);
      const std::uint8_t* palette = plane.palette;  // packed field: no reference
      ASSERT_NE(palette, nullptr);
      // Entries are four bytes wide, so entry 200 starts at byte 800. Its outer colour bytes must
      // equal its index, as in a ramp of greys.
      EXPECT_EQ(palette[4 * 200], 200);
      EXPECT_EQ(palette[4 * 200 + 2], 200);
      const std::vector<std::uint8_t> got = qvit::Pixels(plane);
      // Plane 0 is checked against channel 2 (blue), plane 1 against green and plane 2 against
      // channel 0 (red), whatever the source's byte order.
      const int channel = 2 - p;  // planes blue, green, red
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], Sample(i, channel)) << "plane " << p << ", pixel " << i;
      }
    }
  }
}

TEST_F(SplitColorPlanesTest, PlanesKeepTheSourceOrientation) {
  Bitmap source;
  MakeSource(source, 3, 4, 24, 1, 4);
  Planes planes;
  ASSERT_EQ(SplitColorPlanes(source.get(), planes.records, kBitmapHandleSize), 1);
  for (const BitmapHandle& plane : planes.records) EXPECT_EQ(plane.orientation, 4);
  const std::vector<std::uint8_t> red = qvit::Pixels(planes.records[2]);
  // In a width of 3, pixel 5 is the last of the second stored row, and its red is 38. The samples
  // keep their stored places: orientation is passed on as a field and the rows are not turned.
  EXPECT_EQ(red[5], Sample(5, 0));
}

TEST_F(SplitColorPlanesTest, SplitThenMergeGivesTheSourceBack) {
  Bitmap source;
  // Order 0 at 24 bits is the form MergePlanes produces, so the two images can be compared
  // directly.
  MakeSource(source, 7, 5, 24, 0);
  Planes planes;
  ASSERT_EQ(SplitColorPlanes(source.get(), planes.records, kBitmapHandleSize), 1);
  // The split gives blue, green, red and the merge wants red first, so the list runs backwards. It
  // has only three entries, which relies on the RGB merge not reading a fourth.
  BitmapHandle* rgb[3] = {&planes.records[2], &planes.records[1], &planes.records[0]};
  Bitmap merged;
  ASSERT_EQ(MergePlanes(merged.get(), rgb, kBitmapHandleSize, kMergeRgb), 1);
  EXPECT_EQ(qvit::Pixels(merged.record), qvit::Pixels(source.record));
}

TEST_F(SplitColorPlanesTest, EmptySourceGivesEmptyPlanes) {
  Bitmap source;
  MakeSource(source, 4, 0, 32, 0);
  Planes planes;
  ASSERT_EQ(SplitColorPlanes(source.get(), planes.records, kBitmapHandleSize), 1);
  for (const BitmapHandle& plane : planes.records) {
    EXPECT_EQ(plane.width, 4);
    EXPECT_EQ(plane.height, 0);
    EXPECT_EQ(plane.bitsPerPixel, 8);
  }
}

TEST_F(SplitColorPlanesTest, RefusalsLeaveThePlaneRecordsAlone) {
  Bitmap rgb, grey, unallocated, strangeOrder;
  MakeSource(rgb, 3, 2, 24, 0);
  qvit::Make(grey, 3, 2, 8, 2, std::vector<std::uint8_t>(6, 9));
  ASSERT_EQ(BitmapInit(unallocated.get(), kBitmapHandleSize, 3, 2, 24), 1);
  MakeSource(strangeOrder, 3, 2, 32, 0);
  // The source is made with a valid order and changed afterwards, so its storage and depth are in
  // order and only the colour order is left to refuse.
  strangeOrder.record.colorOrder = 3;

  struct Case {
    const char* name;
    const BitmapHandle* source;
    std::uint32_t size;
    std::int32_t status;
  } cases[] = {
      {"null source", nullptr, kBitmapHandleSize, -1},
      {"size too large", rgb.get(), kBitmapHandleSize + 1, -1},
      {"8-bit source", grey.get(), kBitmapHandleSize, -27},
      {"source without storage", unallocated.get(), kBitmapHandleSize, -1},
      {"colour order 3", strangeOrder.get(), kBitmapHandleSize, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitmapHandle planes[3];
    // These are plain records and not the owning struct above, whose destructor would try to free
    // the fill bytes.
    std::memset(planes, 0xAB, sizeof planes);
    std::vector<std::uint8_t> before(sizeof planes);
    std::memcpy(before.data(), planes, sizeof planes);
    EXPECT_EQ(SplitColorPlanes(c.source, planes, c.size), c.status);
    EXPECT_EQ(std::memcmp(before.data(), planes, sizeof planes), 0);
  }
  EXPECT_EQ(SplitColorPlanes(rgb.get(), nullptr, kBitmapHandleSize), -1);
}

TEST_F(SplitColorPlanesTest, EveryFailedAllocationLeavesNothingBehind) {
  Bitmap source;
  // 32 bits in blue-first order, so the failures are tried on a source with alpha and swapped
  // channels.
  MakeSource(source, 6, 3, 32, 1);
  const auto live = qvit::LiveBlocks();
  bool succeeded = false;
  for (std::uint32_t nth = 1; nth < 20 && !succeeded; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    BitmapHandle planes[3];
    std::memset(planes, 0xAB, sizeof planes);
    std::vector<std::uint8_t> before(sizeof planes);
    std::memcpy(before.data(), planes, sizeof planes);
    // The failure may come after some of the planes have been made. The checks below then require
    // those to be released and the caller's records to be untouched.
    KernelFailNth(kFaultAlloc, nth);
    const std::int32_t status = SplitColorPlanes(source.get(), planes, kBitmapHandleSize);
    KernelResetFaults();
    if (status == 1) {
      succeeded = true;
      // All three planes are released before the count, which must return to the level where only
      // the source is live.
      for (auto& p : planes) BitmapFree(&p);
    } else {
      EXPECT_EQ(status, -1);
      EXPECT_EQ(std::memcmp(before.data(), planes, sizeof planes), 0);
    }
    EXPECT_EQ(qvit::LiveBlocks(), live);
  }
  EXPECT_TRUE(succeeded);
}

}  // namespace

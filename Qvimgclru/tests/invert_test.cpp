// InvertPlane: 255 - v on every stored sample, padding kept; refusals leave
// the plane alone.
#include <gtest/gtest.h>

#include "image_test_helpers.h"
#include "kernel_test.h"
#include "qf_image.h"

namespace {

using qvit::Bitmap;

class InvertPlaneTest : public qft::KernelTest {};

TEST_F(InvertPlaneTest, InvertsEverySampleAndTwiceRestoresThePlane) {
  // Width 5: three padding bytes a row, which must stay 0.
  const std::vector<std::uint8_t> pixels = qvit::RandomBytes(5 * 3, 7);
  Bitmap plane;
  // The samples go in row by row without padding, so index i of the vector is column i % 5 of row
  // i / 5.
  qvit::Make(plane, 5, 3, 8, 2, pixels);

  ASSERT_EQ(InvertPlane(plane.get(), 0), 1);
  const std::vector<std::uint8_t> once = qvit::Pixels(plane.record);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // Both sides are compared as int, so a sample of 7 must come back as 248 with no wrap-around.
    EXPECT_EQ(once[i], 255 - pixels[i]) << "sample " << i;
  }
  const std::vector<std::uint8_t> stored = qvit::StoredRows(plane.record);
  for (std::int32_t y = 0; y < 3; ++y) {
    // The loop starts just past the last sample of the row and runs to the stored row length, so
    // it looks only at padding.
    for (std::int32_t x = 5; x < plane.record.bytesPerRow; ++x) {
      EXPECT_EQ(stored[static_cast<std::size_t>(y * plane.record.bytesPerRow + x)], 0)
          << "padding of row " << y;
    }
  }

  // 255 - (255 - v) is v, so a second pass must give back the starting samples exactly.
  ASSERT_EQ(InvertPlane(plane.get(), 0), 1);
  EXPECT_EQ(qvit::Pixels(plane.record), pixels);
}

TEST_F(InvertPlaneTest, EmptyPlaneSucceeds) {
  Bitmap plane;
  // Four rows of no samples: a width of 0 counts as a success with nothing to do, not as a
  // refusal.
  qvit::Make(plane, 0, 4, 8, 2, {});
  EXPECT_EQ(InvertPlane(plane.get(), 0), 1);
}

TEST_F(InvertPlaneTest, RefusesWhatIsNotAnAllocated8BitPlane) {
  EXPECT_EQ(InvertPlane(nullptr, 0), -1);

  struct Case {
    const char* name;
    std::int32_t bits;
    bool allocate;
    std::int32_t status;
  } cases[] = {
      {"no storage", 8, false, -1},
      {"24-bit", 24, true, -27},
      {"1-bit", 1, true, -27},
      {"16-bit", 16, true, -27},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap plane;
    // Only a plane with storage can be filled and have its rows read back. The other case gets a
    // record that BitmapInit describes but gives no storage.
    if (c.allocate) {
      ASSERT_EQ(BitmapCreate(plane.get(), kBitmapHandleSize, 1, 3, 2, c.bits, 0, nullptr, 1, 0, 0), 1);
      ASSERT_EQ(BitmapFill(plane.get(), 0x00102030), 1);
    } else {
      ASSERT_EQ(BitmapInit(plane.get(), kBitmapHandleSize, 3, 2, c.bits), 1);
    }
    // The record and the rows are compared separately, since a refusal could spare the pixels and
    // still change a field of the record.
    const auto before = qvit::RecordBytes(plane.record);
    const auto rows = c.allocate ? qvit::StoredRows(plane.record) : std::vector<std::uint8_t>{};
    EXPECT_EQ(InvertPlane(plane.get(), 0), c.status);
    EXPECT_EQ(qvit::RecordBytes(plane.record), before);
    if (c.allocate) {
      EXPECT_EQ(qvit::StoredRows(plane.record), rows);
    }
  }
}

TEST_F(InvertPlaneTest, NoMemoryForTheRowLeavesThePlaneAlone) {
  const std::vector<std::uint8_t> pixels = qvit::RandomBytes(4 * 2, 3);
  Bitmap plane;
  qvit::Make(plane, 4, 2, 8, 2, pixels);
  // The fault is armed after Make, so the first allocation it can hit is the one InvertPlane asks
  // for, not one of the plane's own.
  KernelFailNth(kFaultAlloc, 1);
  EXPECT_EQ(InvertPlane(plane.get(), 0), -1);
  KernelResetFaults();
  EXPECT_EQ(qvit::Pixels(plane.record), pixels);
}

}  // namespace

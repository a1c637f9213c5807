// CombineRect: the copied pixels against a pixel-by-pixel model of the
// clipped rectangle, at each depth the module may use; the same bitmap as
// source and target; refusals that leave the target alone.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel_test.h"
#include "qf_image.h"
#include "qf_kernel.h"

namespace {

struct Bitmap {
  Bitmap() = default;
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  // Runs for records that were never created too, such as after a failed assertion. The record
  // starts zeroed, so BitmapFree does not see random bytes.
  ~Bitmap() { BitmapFree(&record); }
  BitmapHandle* get() { return &record; }
  BitmapHandle record{};
};

// The whole stored rows, padding included, so a write past the rectangle
// shows too.
std::vector<std::uint8_t> StoredRows(const BitmapHandle& b) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(b.bytesPerRow) *
                                static_cast<std::size_t>(b.height));
  for (std::int32_t y = 0; y < b.height; ++y) {
    // The call reports how many bytes it delivered, so a short row shows up as a count other than
    // bytesPerRow.
    EXPECT_EQ(BitmapGetRow(&b, out.data() + static_cast<std::size_t>(y * b.bytesPerRow), y,
                           b.bytesPerRow),
              b.bytesPerRow);
  }
  return out;
}

// A bitmap whose stored rows (padding included) are random bytes.
void MakeRandom(Bitmap& bitmap, std::int32_t width, std::int32_t height, std::int32_t bits,
                std::uint32_t seed) {
  // A fatal assertion leaves only this helper, not the test that called it, which then carries on
  // with the record as it is.
  ASSERT_EQ(BitmapCreate(bitmap.get(), kBitmapHandleSize, 1, width, height, bits, 0, nullptr, 1,
                         0, 0),
            1);
  // The engine yields the same sequence for the same seed on each run, so a failing case can be
  // repeated.
  std::mt19937 engine(seed);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(bitmap.record.bytesPerRow));
  for (std::int32_t y = 0; y < height; ++y) {
    // Takes the low byte of each draw. The padding is filled as well, so a copy that runs past the
    // last pixel replaces known bytes and is noticed.
    for (auto& b : row) b = static_cast<std::uint8_t>(engine());
    ASSERT_EQ(BitmapPutRow(bitmap.get(), row.data(), y, bitmap.record.bytesPerRow),
              bitmap.record.bytesPerRow);
  }
}

struct Rect {
  // x and y are the corner in the target, sourceX and sourceY the matching corner in the source.
  // The case tables rely on this order of fields.
  std::int32_t x, y, width, height, sourceX, sourceY;
};

// What the target's stored rows must be: every target pixel of the
// rectangle whose source pixel exists takes that pixel.
std::vector<std::uint8_t> Expected(const BitmapHandle& target, std::vector<std::uint8_t> rows,
                                   const BitmapHandle& source,
                                   const std::vector<std::uint8_t>& sourceRows, const Rect& r) {
  // Works for depths of whole bytes only; 4 bits would give 0.
  const std::int64_t bytes = target.bitsPerPixel / 8;
  // A negative or zero height or width runs no rounds, which gives the empty rectangle CombineRect
  // promises.
  for (std::int64_t j = 0; j < r.height; ++j) {
    for (std::int64_t i = 0; i < r.width; ++i) {
      const std::int64_t tx = r.x + i, ty = r.y + j;
      const std::int64_t sx = r.sourceX + i, sy = r.sourceY + j;
      // Testing pixel by pixel needs no clipping arithmetic, so the model does not share it with
      // CombineRect. For x = -2 and width 4, columns 0 and 1 are skipped and column 2 lands on
      // target column 0, taking source column 2. CombineRect gets there by moving its start.
      if (tx < 0 || ty < 0 || tx >= target.width || ty >= target.height) continue;
      if (sx < 0 || sy < 0 || sx >= source.width || sy >= source.height) continue;
      // Reads from the separate snapshot and writes to the function's own copy of the rows, so a
      // rectangle that overlaps itself still takes the original pixels.
      std::memcpy(rows.data() + ty * target.bytesPerRow + tx * bytes,
                  sourceRows.data() + sy * source.bytesPerRow + sx * bytes,
                  static_cast<std::size_t>(bytes));
    }
  }
  return rows;
}

class CombineRectTest : public qft::KernelTest {};

TEST_F(CombineRectTest, CopiesTheClippedRectangle) {
  // Target 9 × 7, source 6 × 5.
  struct Case {
    const char* name;
    // "negative everything" shows both shifts on one axis. Target x -1 moves the source from -2 to
    // -1 and the width from 5 to 4; the source, still negative, then moves the target to 1 and the
    // width to 3. Source columns 0 to 2 land in target columns 1 to 3.
    Rect rect;
  } cases[] = {
      {"inside", {2, 1, 3, 2, 1, 2}},
      {"whole source at the origin", {0, 0, 6, 5, 0, 0}},
      {"past the target's right edge", {7, 1, 4, 2, 0, 0}},
      {"past the target's bottom edge", {1, 5, 3, 4, 0, 0}},
      {"past the source's right edge", {0, 0, 5, 2, 3, 1}},
      {"past the source's bottom edge", {2, 2, 2, 5, 1, 3}},
      {"negative x", {-2, 1, 4, 3, 0, 0}},
      {"negative y", {1, -3, 3, 5, 1, 0}},
      {"negative x and y beyond the width", {-10, -1, 12, 3, 1, 1}},
      {"negative source x", {3, 2, 4, 2, -2, 1}},
      {"negative source y", {0, 1, 3, 4, 2, -2}},
      {"negative everything", {-1, -2, 5, 6, -2, -1}},
      {"larger than both", {-3, -3, 40, 40, -1, -2}},
      {"outside the target right", {9, 0, 3, 3, 0, 0}},
      {"outside the target above", {0, -4, 3, 4, 0, 0}},
      {"outside the source left", {4, 4, 2, 2, -2, 0}},
      {"outside the source below", {0, 0, 3, 3, 0, 5}},
      {"zero width", {1, 1, 0, 3, 0, 0}},
      {"zero height", {1, 1, 3, 0, 0, 0}},
      {"negative width", {4, 1, -3, 3, 0, 0}},
  };
  // Nine pixels take 9, 27 or 36 bytes, so the end of a row falls differently against a multiple
  // of four at each depth.
  for (std::int32_t bits : {8, 24, 32}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(bits) + "-bit");
      Bitmap target, source;
      // Target and source have different seeds, so a pixel that was not copied can be told from
      // one that was.
      MakeRandom(target, 9, 7, bits, 1);
      MakeRandom(source, 6, 5, bits, 2);
      const auto sourceRows = StoredRows(source.record);
      // The model has to be worked out before the call, while the target still holds its old rows.
      const auto want =
          Expected(target.record, StoredRows(target.record), source.record, sourceRows, c.rect);
      const Rect& r = c.rect;
      EXPECT_EQ(CombineRect(target.get(), r.x, r.y, r.width, r.height, source.get(), r.sourceX,
                            r.sourceY, kCombineReplace, 0),
                1);
      EXPECT_EQ(StoredRows(target.record), want);
      // The source is only read, so its rows must come out unchanged, padding included.
      EXPECT_EQ(StoredRows(source.record), sourceRows);
    }
  }
}

TEST_F(CombineRectTest, CopiesWithinOneBitmap) {
  struct Case {
    const char* name;
    // In the downward cases the target rows lie below the source rows. Copied top down, row 0
    // would overwrite row 1 before row 1 had been read, and its pixels would repeat down the
    // image, so these cases need the bottom-up order. The upward ones need top down.
    Rect rect;
  } cases[] = {
      {"one row down", {0, 1, 8, 5, 0, 0}},
      {"one row up", {0, 0, 8, 5, 0, 1}},
      {"right and down", {2, 2, 5, 4, 0, 0}},
      {"left and up", {0, 0, 5, 4, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap bitmap;
    // Shifts to the side overlap within a row as well. They work because a row part is read whole
    // into the buffer before it is written.
    MakeRandom(bitmap, 8, 6, 24, 3);
    const auto before = StoredRows(bitmap.record);
    // One snapshot serves as both the old target and the source, so the expected rows are those of
    // a copy through a separate image.
    const auto want = Expected(bitmap.record, before, bitmap.record, before, c.rect);
    const Rect& r = c.rect;
    EXPECT_EQ(CombineRect(bitmap.get(), r.x, r.y, r.width, r.height, bitmap.get(), r.sourceX,
                          r.sourceY, kCombineReplace, 0),
              1);
    EXPECT_EQ(StoredRows(bitmap.record), want);
  }
}

TEST_F(CombineRectTest, RefusalsLeaveTheTargetAlone) {
  // The bitmaps are all 5 × 4, so sizes play no part in the refusals.
  Bitmap target, source8, source24, target4, source4, unallocated;
  MakeRandom(target, 5, 4, 8, 4);
  MakeRandom(source8, 5, 4, 8, 5);
  MakeRandom(source24, 5, 4, 24, 6);
  MakeRandom(target4, 5, 4, 4, 7);
  MakeRandom(source4, 5, 4, 4, 8);
  ASSERT_EQ(BitmapInit(unallocated.get(), kBitmapHandleSize, 5, 4, 8), 1);

  struct Case {
    const char* name;
    // This may be either of the two filled targets, the record without storage, or null.
    BitmapHandle* target;
    const BitmapHandle* source;
    std::int32_t operation;
    std::int32_t status;
  } cases[] = {
      {"another operation", target.get(), source8.get(), kCombineReplace + 1, -12},
      {"operation 0", target.get(), source8.get(), 0, -12},
      {"depths differ", target.get(), source24.get(), kCombineReplace, -27},
      {"4-bit", target4.get(), source4.get(), kCombineReplace, -27},
      {"source without storage", target.get(), unallocated.get(), kCombineReplace, -1},
      {"target without storage", unallocated.get(), source8.get(), kCombineReplace, -1},
      {"null source", target.get(), nullptr, kCombineReplace, -1},
      {"null target", nullptr, source8.get(), kCombineReplace, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both filled targets are compared in each case, so the check needs no knowledge of which one
    // was passed and also covers the null target.
    const auto before = StoredRows(target.record);
    const auto before4 = StoredRows(target4.record);
    // The 3 × 3 rectangle from source corner (1, 1) lies wholly inside both bitmaps. Nothing is
    // clipped away, so the call cannot return 1 early for an empty rectangle.
    EXPECT_EQ(CombineRect(c.target, 0, 0, 3, 3, c.source, 1, 1, c.operation, 0), c.status);
    EXPECT_EQ(StoredRows(target.record), before);
    EXPECT_EQ(StoredRows(target4.record), before4);
  }
}

TEST_F(CombineRectTest, NoMemoryForTheRowLeavesTheTargetAlone) {
  Bitmap target, source;
  MakeRandom(target, 5, 4, 32, 9);
  MakeRandom(source, 5, 4, 32, 10);
  const auto before = StoredRows(target.record);
  // CombineRect makes one allocation of its own, the row buffer, before it copies anything, so
  // failing the first one is enough.
  KernelFailNth(kFaultAlloc, 1);
  // The rectangle covers the whole target, so a row copied before the refusal would show wherever
  // it fell.
  EXPECT_EQ(CombineRect(target.get(), 0, 0, 5, 4, source.get(), 0, 0, kCombineReplace, 0), -1);
  KernelResetFaults();
  EXPECT_EQ(StoredRows(target.record), before);
}

}  // namespace

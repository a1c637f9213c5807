// Shared by the colour-processing tests: an owner of a kernel bitmap, and
// stored rows in and out of it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "qf_kernel.h"
#include "qf_records.h"
#include "qvkrnu_testing.h"

namespace qvit {

// A bitmap record freed through the kernel on destruction.
struct Bitmap {
  Bitmap() = default;
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  ~Bitmap() { BitmapFree(&record); }
  BitmapHandle* get() { return &record; }
  BitmapHandle record{};
};

inline std::int32_t RowBytes(const BitmapHandle& b) {
  return b.width * (b.bitsPerPixel / 8);
}

// Creates `bitmap` and stores `pixels` (the rows' pixel bytes, unpadded).
inline void Make(Bitmap& bitmap, std::int32_t width, std::int32_t height, std::int32_t bits,
                 std::int32_t colorOrder, const std::vector<std::uint8_t>& pixels,
                 std::int32_t orientation = 1) {
  ASSERT_EQ(BitmapCreate(bitmap.get(), kBitmapHandleSize, 1, width, height, bits, colorOrder,
                         nullptr, orientation, 0, 0),
            1);
  const std::int32_t n = RowBytes(bitmap.record);
  ASSERT_EQ(pixels.size(), static_cast<std::size_t>(n) * static_cast<std::size_t>(height));
  for (std::int32_t y = 0; y < height; ++y) {
    ASSERT_EQ(BitmapPutRow(bitmap.get(), pixels.data() + static_cast<std::size_t>(n) * y, y, n), n);
  }
}

// The stored rows' pixel bytes, unpadded.
inline std::vector<std::uint8_t> Pixels(const BitmapHandle& bitmap) {
  const std::int32_t n = RowBytes(bitmap);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n) * static_cast<std::size_t>(bitmap.height));
  for (std::int32_t y = 0; y < bitmap.height; ++y) {
    EXPECT_EQ(BitmapGetRow(&bitmap, out.data() + static_cast<std::size_t>(n) * y, y, n), n);
  }
  return out;
}

// The whole stored rows, padding included.
inline std::vector<std::uint8_t> StoredRows(const BitmapHandle& bitmap) {
  const std::int32_t n = bitmap.bytesPerRow;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n) * static_cast<std::size_t>(bitmap.height));
  for (std::int32_t y = 0; y < bitmap.height; ++y) {
    EXPECT_EQ(BitmapGetRow(&bitmap, out.data() + static_cast<std::size_t>(n) * y, y, n), n);
  }
  return out;
}

inline std::vector<std::uint8_t> RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(byte(engine));
  return out;
}

// A record's bytes, to show that a refused call left it alone.
inline std::vector<std::uint8_t> RecordBytes(const BitmapHandle& record) {
  std::vector<std::uint8_t> out(sizeof record);
  std::memcpy(out.data(), &record, sizeof record);
  return out;
}

// The kernel's live blocks and bytes, for counts taken while a test holds
// bitmaps.
inline std::pair<std::uint32_t, std::uint64_t> LiveBlocks() {
  KernelMemoryStats stats{};
  KernelGetMemoryStats(&stats);
  return {stats.liveBlocks, stats.liveBytes};
}

}  // namespace qvit

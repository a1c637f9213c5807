// Small helpers of the bitmap tests: an owner that frees a record at the end
// of a test, and raw stored-pixel access written independently of the
// kernel's own codecs.
#pragma once

#include <cstdint>
#include <cstring>

#include "qf_kernel.h"

namespace qvkt {

// The record is packed, so its pointer fields are misaligned on 64-bit
// targets; GoogleTest's macros bind references, so tests read them by value.
template <typename T>
T Value(T v) {
  return v;
}

// Frees the record on destruction (whatever it holds then).
struct OwnedBitmap {
  BitmapHandle bm{};
  OwnedBitmap() = default;
  OwnedBitmap(const OwnedBitmap&) = delete;
  OwnedBitmap& operator=(const OwnedBitmap&) = delete;
  ~OwnedBitmap() { BitmapFree(&bm); }
  BitmapHandle* operator->() { return &bm; }
  BitmapHandle* get() { return &bm; }
};

inline std::int32_t Create(BitmapHandle* bm, std::int32_t width, std::int32_t height,
                           std::int32_t bits, std::int32_t colorOrder = 0,
                           const std::uint8_t* palette = nullptr, std::int32_t orientation = 1) {
  return BitmapCreate(bm, kBitmapHandleSize, 0, width, height, bits, colorOrder, palette,
                      orientation, 0, 0);
}

// The stored pixel at (x, row) as an integer: the index for depths below 8,
// else the pixel's bytes, first byte lowest.
inline std::uint64_t RawPixel(const BitmapHandle& bm, std::int32_t x, std::int32_t row) {
  const std::uint8_t* r = bm.kernelPixels + static_cast<std::size_t>(bm.bytesPerRow) * row;
  if (bm.bitsPerPixel < 8) {
    std::int32_t bit = x * bm.bitsPerPixel;
    std::int32_t shift = 8 - bm.bitsPerPixel - (bit % 8);
    return (r[bit / 8] >> shift) & ((1u << bm.bitsPerPixel) - 1u);
  }
  std::uint64_t v = 0;
  std::int32_t bytes = bm.bitsPerPixel / 8;
  for (std::int32_t i = bytes - 1; i >= 0; --i) v = (v << 8) | r[x * bytes + i];
  return v;
}

inline void SetRawPixel(BitmapHandle& bm, std::int32_t x, std::int32_t row, std::uint64_t v) {
  std::uint8_t* r = bm.kernelPixels + static_cast<std::size_t>(bm.bytesPerRow) * row;
  if (bm.bitsPerPixel < 8) {
    std::int32_t bit = x * bm.bitsPerPixel;
    std::int32_t shift = 8 - bm.bitsPerPixel - (bit % 8);
    std::uint8_t mask = static_cast<std::uint8_t>(((1u << bm.bitsPerPixel) - 1u) << shift);
    r[bit / 8] = static_cast<std::uint8_t>((r[bit / 8] & ~mask) | ((v << shift) & mask));
    return;
  }
  std::int32_t bytes = bm.bitsPerPixel / 8;
  for (std::int32_t i = 0; i < bytes; ++i) r[x * bytes + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace qvkt

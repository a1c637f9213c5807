// Shared by the colour-processing operations: statuses, a kernel row buffer
// and an owner of a bitmap under construction.
//
// Bitmaps are reached only through the kernel's operations and the public
// record fields; every row moved is checked against the byte count the
// kernel reports, so a record whose layout the kernel does not accept is
// refused instead of read past.
#pragma once

#include <cstdint>

#include "qf_kernel.h"
#include "qf_records.h"
#include "qf_status.h"

namespace qvic {

constexpr std::int32_t kOk = qf::kOk;
// Null or malformed arguments, bitmaps without storage or of different
// sizes, a kernel refusal, memory running out: the value the kernel gives
// for the same kinds of refusal.
constexpr std::int32_t kRefused = -1;
constexpr std::int32_t kBadDepth = qf::kBadDepth;        // -27
constexpr std::int32_t kBadKind = qf::kUnsupportedMode;  // -12

inline constexpr const char* kTag = "Qvimgclru";

inline bool HasStorage(const BitmapHandle& bitmap) {
  return (bitmap.flags & kBitmapHasStorage) != 0;
}

// A kernel block of `bytes` bytes, freed on destruction.
class RowBuffer {
 public:
  RowBuffer() = default;
  RowBuffer(const RowBuffer&) = delete;
  RowBuffer& operator=(const RowBuffer&) = delete;
  ~RowBuffer() {
    if (data_ != nullptr) MemFree(data_, __LINE__, kTag);
  }

  // False when the size is 0, does not fit 32 bits or memory runs out.
  bool Allocate(std::uint64_t bytes, std::int32_t line) {
    if (bytes == 0 || bytes > UINT32_MAX) return false;
    data_ = static_cast<std::uint8_t*>(
        MemAlloc(static_cast<std::uint32_t>(bytes), 1, line, kTag));
    return data_ != nullptr;
  }
  std::uint8_t* get() const { return data_; }

 private:
  std::uint8_t* data_ = nullptr;
};

// A bitmap record being built; freed on destruction unless handed over.
class BuiltBitmap {
 public:
  BuiltBitmap() = default;
  BuiltBitmap(const BuiltBitmap&) = delete;
  BuiltBitmap& operator=(const BuiltBitmap&) = delete;
  ~BuiltBitmap() {
    if (owned_) BitmapFree(&record_);
  }

  // BitmapCreate into the record; the record is owned from then on.
  std::int32_t Create(std::int32_t width, std::int32_t height, std::int32_t bits,
                      std::int32_t colorOrder, std::int32_t orientation) {
    const std::int32_t status = BitmapCreate(&record_, kBitmapHandleSize, 1, width, height,
                                             bits, colorOrder, nullptr, orientation, 0, 0);
    owned_ = status == kOk;
    return status;
  }
  BitmapHandle* get() { return &record_; }
  // Copies the record to `out`, which owns its blocks from then on.
  void HandOver(BitmapHandle* out) {
    *out = record_;
    owned_ = false;
  }

 private:
  BitmapHandle record_{};
  bool owned_ = false;
};

}  // namespace qvic

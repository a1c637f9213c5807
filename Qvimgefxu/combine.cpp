// CombineRect: copies a rectangle of pixels from one bitmap into another of
// the same depth, row by row through the kernel.
//
// Decisions:
//   - Coordinates are stored rows and columns: both bitmaps are taken as top
//     row first (orientation 1), which is how the module makes the bitmaps
//     it combines.  Other orientations are not reordered.
//   - Depths of whole bytes a pixel (8, 16, 24, 32, 48, 64) are copied;
//     1 and 4 bits are refused (kBadDepth), as is a depth mismatch.
//   - The rectangle is clipped to both bitmaps: a negative target or source
//     coordinate moves the start of the other one by the same amount.  A
//     negative width or height is an empty rectangle.
//   - Target and source may be the same record: rows are then copied in the
//     order that reads every source row before it is overwritten.
#include <algorithm>
#include <cstdint>

#include "qf_image.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qvie {
namespace {

constexpr std::int32_t kOk = qf::kOk;
// The value the kernel gives for a refused record: null arguments, bitmaps
// without storage, rows the kernel does not deliver, no memory.
constexpr std::int32_t kRefused = -1;
constexpr std::int32_t kBadDepth = qf::kBadDepth;
constexpr std::int32_t kBadOperation = qf::kUnsupportedMode;

inline constexpr const char* kTag = "Qvimgefxu";

bool IsCopiedDepth(std::int32_t bits) {
  return bits == 8 || bits == 16 || bits == 24 || bits == 32 || bits == 48 || bits == 64;
}

// One axis of the rectangle after clipping: where it starts in the target
// and in the source, and how long it is (0 or less: nothing to copy).
struct Span {
  std::int64_t target;
  std::int64_t source;
  std::int64_t length;
};

Span ClipSpan(std::int64_t target, std::int64_t source, std::int64_t length,
              std::int64_t targetExtent, std::int64_t sourceExtent) {
  if (target < 0) {
    source -= target;
    length += target;
    target = 0;
  }
  if (source < 0) {
    target -= source;
    length += source;
    source = 0;
  }
  length = std::min({length, targetExtent - target, sourceExtent - source});
  return {target, source, length};
}

class RowBuffer {
 public:
  RowBuffer() = default;
  RowBuffer(const RowBuffer&) = delete;
  RowBuffer& operator=(const RowBuffer&) = delete;
  ~RowBuffer() {
    if (data_ != nullptr) MemFree(data_, __LINE__, kTag);
  }
  bool Allocate(std::uint32_t bytes, std::int32_t line) {
    data_ = static_cast<std::uint8_t*>(MemAlloc(bytes, 1, line, kTag));
    return data_ != nullptr;
  }
  std::uint8_t* get() const { return data_; }

 private:
  std::uint8_t* data_ = nullptr;
};

}  // namespace
}  // namespace qvie

extern "C" {

// 1, also when nothing is left after clipping; kBadOperation (-12) for an
// operation other than kCombineReplace; kBadDepth (-27) for different
// depths or a depth below a byte a pixel; kRefused (-1) for a null bitmap,
// one without storage, rows the kernel does not deliver in full, or memory
// running out.
QVIMGEFXU_API std::int32_t QF_CALL CombineRect(BitmapHandle* target, std::int32_t x,
                                               std::int32_t y, std::int32_t width,
                                               std::int32_t height,
                                               const BitmapHandle* source,
                                               std::int32_t sourceX, std::int32_t sourceY,
                                               std::int32_t operation,
                                               std::int32_t /*reserved*/) {
  using namespace qvie;
  if (target == nullptr || source == nullptr) return kRefused;
  if (operation != kCombineReplace) return kBadOperation;
  if ((target->flags & kBitmapHasStorage) == 0 || (source->flags & kBitmapHasStorage) == 0) {
    return kRefused;
  }
  if (target->bitsPerPixel != source->bitsPerPixel || !IsCopiedDepth(target->bitsPerPixel)) {
    return kBadDepth;
  }

  const Span columns = ClipSpan(x, sourceX, width, target->width, source->width);
  const Span rows = ClipSpan(y, sourceY, height, target->height, source->height);
  if (columns.length <= 0 || rows.length <= 0) return kOk;

  // The clipped width lies inside both rows, so its bytes fit a row's int32.
  const std::int64_t bytes64 = columns.length * (target->bitsPerPixel / 8);
  if (bytes64 > INT32_MAX) return kRefused;
  const auto bytes = static_cast<std::int32_t>(bytes64);
  RowBuffer row;
  if (!row.Allocate(static_cast<std::uint32_t>(bytes), __LINE__)) return kRefused;

  const auto targetColumn = static_cast<std::int32_t>(columns.target);
  const auto sourceColumn = static_cast<std::int32_t>(columns.source);
  // Copying a bitmap onto itself further down goes bottom up.
  const bool bottomUp = target == source && rows.target > rows.source;
  for (std::int64_t i = 0; i < rows.length; ++i) {
    const std::int64_t r = bottomUp ? rows.length - 1 - i : i;
    const auto from = static_cast<std::int32_t>(rows.source + r);
    const auto to = static_cast<std::int32_t>(rows.target + r);
    if (BitmapGetRowPart(source, row.get(), from, sourceColumn, bytes) != bytes) return kRefused;
    if (BitmapPutRowPart(target, row.get(), to, targetColumn, bytes) != bytes) return kRefused;
  }
  return kOk;
}

}  // extern "C"

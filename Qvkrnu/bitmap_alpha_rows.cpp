// Alpha access and stored-row access.
//
// Alpha of a 32/64-bit bitmap is its last sample; any other depth may carry
// a separate plane (kernelAlpha: one byte per pixel, rows of `width` bytes,
// no padding, same stored order).  The 8-bit alpha bitmaps exchanged here
// hold alpha values directly (their palette is not consulted).
//
// Row access works on the stored (padded) rows: a column is a pixel index
// turned into the byte offset column × bits / 8 (for depths below 8 bits
// only column 0 is meaningful), and the count is clipped to the bytes the
// row holds from there, padding included.
#include <cstring>

#include "kernel_internal.h"

namespace qvk {
namespace {

bool IsAlphaBitmapFor(const BitmapHandle& alpha, const BitmapHandle& bitmap) {
  return HasValidLayout(alpha) && alpha.bitsPerPixel == 8 &&
         alpha.kernelPixels != nullptr && alpha.width == bitmap.width &&
         alpha.height == bitmap.height;
}

// Where `n` bytes from `column` of stored row `row` live; 0 when nothing.
std::int32_t LocateRowPart(const BitmapHandle* bitmap, std::int32_t row,
                           std::int32_t column, std::int32_t n,
                           std::size_t* offset) {
  if (bitmap == nullptr || n <= 0 || column < 0 || !HasValidLayout(*bitmap) ||
      bitmap->kernelPixels == nullptr || row < 0 || row >= bitmap->height) {
    return 0;
  }
  std::int64_t start = static_cast<std::int64_t>(column) * bitmap->bitsPerPixel / 8;
  if (start >= bitmap->bytesPerRow) return 0;
  std::int64_t room = bitmap->bytesPerRow - start;
  *offset = static_cast<std::size_t>(bitmap->bytesPerRow) * static_cast<std::size_t>(row) +
            static_cast<std::size_t>(start);
  return static_cast<std::int32_t>(n < room ? n : room);
}

}  // namespace
}  // namespace qvk

extern "C" {

QVKRNU_API std::int32_t QF_CALL BitmapGetAlpha(const BitmapHandle* src,
                                               BitmapHandle* dst,
                                               std::uint32_t size) {
  if (src == nullptr || dst == nullptr || size != kBitmapHandleSize ||
      !qvk::HasValidLayout(*src) || !qvk::IsAlphaBitmapFor(*dst, *src)) {
    return qvk::kStatusFailed;
  }
  const std::int32_t bits = src->bitsPerPixel;
  const bool sampled = bits == 32 || bits == 64;
  if (sampled && src->kernelPixels == nullptr) return qvk::kStatusFailed;
  const std::size_t width = static_cast<std::size_t>(src->width);
  for (std::int32_t y = 0; y < src->height; ++y) {
    std::uint8_t* out = dst->kernelPixels +
                        static_cast<std::size_t>(dst->bytesPerRow) * static_cast<std::size_t>(y);
    if (sampled) {
      const std::uint8_t* in = src->kernelPixels +
          static_cast<std::size_t>(src->bytesPerRow) * static_cast<std::size_t>(y);
      for (std::size_t x = 0; x < width; ++x) {
        out[x] = bits == 32
                     ? in[4 * x + 3]
                     : qvk::To8(static_cast<std::uint32_t>(in[8 * x + 6] | (in[8 * x + 7] << 8)));
      }
    } else if (src->kernelAlpha != nullptr) {
      std::memcpy(out, src->kernelAlpha + width * static_cast<std::size_t>(y), width);
    } else {
      std::memset(out, 255, width);
    }
  }
  return qvk::kStatusOk;
}

QVKRNU_API std::int32_t QF_CALL BitmapSetAlpha(BitmapHandle* bitmap,
                                               const BitmapHandle* alpha) {
  if (bitmap == nullptr || alpha == nullptr || !qvk::HasValidLayout(*bitmap) ||
      !qvk::IsAlphaBitmapFor(*alpha, *bitmap)) {
    return qvk::kStatusFailed;
  }
  const std::int32_t bits = bitmap->bitsPerPixel;
  const bool sampled = bits == 32 || bits == 64;
  const std::size_t width = static_cast<std::size_t>(bitmap->width);
  if (sampled && bitmap->kernelPixels == nullptr) return qvk::kStatusFailed;
  if (!sampled && bitmap->kernelAlpha == nullptr) {
    std::uint32_t bytes = 0;
    if (!qvk::AlphaPlaneBytes(*bitmap, &bytes)) return qvk::kStatusFailed;
    void* block = qvk::AllocateBlock(bytes == 0 ? 1 : bytes, __LINE__, qvk::kKernelTag);
    if (block == nullptr) return qvk::kStatusFailed;
    bitmap->kernelAlpha = static_cast<std::uint8_t*>(block);
    bitmap->kernelReserved0 &= ~qvk::kAlphaBorrowed;
  }
  for (std::int32_t y = 0; y < bitmap->height; ++y) {
    const std::uint8_t* in = alpha->kernelPixels +
        static_cast<std::size_t>(alpha->bytesPerRow) * static_cast<std::size_t>(y);
    if (!sampled) {
      std::memcpy(bitmap->kernelAlpha + width * static_cast<std::size_t>(y), in, width);
      continue;
    }
    std::uint8_t* out = bitmap->kernelPixels +
        static_cast<std::size_t>(bitmap->bytesPerRow) * static_cast<std::size_t>(y);
    for (std::size_t x = 0; x < width; ++x) {
      if (bits == 32) {
        out[4 * x + 3] = in[x];
      } else {
        out[8 * x + 6] = in[x];  // v × 257: both bytes equal v
        out[8 * x + 7] = in[x];
      }
    }
  }
  return qvk::kStatusOk;
}

QVKRNU_API std::int32_t QF_CALL BitmapGetRowPart(const BitmapHandle* bitmap,
                                                 std::uint8_t* buffer,
                                                 std::int32_t row,
                                                 std::int32_t column,
                                                 std::int32_t n) {
  std::size_t offset = 0;
  std::int32_t count = qvk::LocateRowPart(bitmap, row, column, n, &offset);
  if (count == 0 || buffer == nullptr) return 0;
  std::memcpy(buffer, bitmap->kernelPixels + offset, static_cast<std::size_t>(count));
  return count;
}

QVKRNU_API std::int32_t QF_CALL BitmapGetRow(const BitmapHandle* bitmap,
                                             std::uint8_t* buffer,
                                             std::int32_t row,
                                             std::int32_t n) {
  return BitmapGetRowPart(bitmap, buffer, row, 0, n);
}

QVKRNU_API std::int32_t QF_CALL BitmapPutRowPart(BitmapHandle* bitmap,
                                                 const std::uint8_t* buffer,
                                                 std::int32_t row,
                                                 std::int32_t column,
                                                 std::int32_t n) {
  std::size_t offset = 0;
  std::int32_t count = qvk::LocateRowPart(bitmap, row, column, n, &offset);
  if (count == 0 || buffer == nullptr) return 0;
  std::memmove(bitmap->kernelPixels + offset, buffer, static_cast<std::size_t>(count));
  return count;
}

QVKRNU_API std::int32_t QF_CALL BitmapPutRow(BitmapHandle* bitmap,
                                             const std::uint8_t* buffer,
                                             std::int32_t row,
                                             std::int32_t n) {
  return BitmapPutRowPart(bitmap, buffer, row, 0, n);
}

}  // extern "C"

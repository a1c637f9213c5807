// InvertPlane: v -> 255 - v on every sample of an 8-bit plane, row by row
// through the kernel.  The row padding is left as it was.
#include "image_internal.h"
#include "qf_image.h"

extern "C" {

// 1; kRefused for a null plane, one without storage or one whose rows the
// kernel does not deliver in full; kBadDepth for a depth other than 8.
QVIMGCLRU_API std::int32_t QF_CALL InvertPlane(BitmapHandle* plane,
                                               std::int32_t /*reserved*/) {
  if (plane == nullptr) return qvic::kRefused;
  if (plane->bitsPerPixel != 8) return qvic::kBadDepth;
  if (!qvic::HasStorage(*plane) || plane->width < 0 || plane->height < 0) {
    return qvic::kRefused;
  }
  const std::int32_t width = plane->width;
  if (width == 0 || plane->height == 0) return qvic::kOk;

  qvic::RowBuffer row;
  if (!row.Allocate(static_cast<std::uint32_t>(width), __LINE__)) return qvic::kRefused;
  std::uint8_t* samples = row.get();
  for (std::int32_t y = 0; y < plane->height; ++y) {
    if (BitmapGetRow(plane, samples, y, width) != width) return qvic::kRefused;
    for (std::int32_t x = 0; x < width; ++x) {
      samples[x] = static_cast<std::uint8_t>(255 - samples[x]);
    }
    if (BitmapPutRow(plane, samples, y, width) != width) return qvic::kRefused;
  }
  return qvic::kOk;
}

}  // extern "C"

// SplitColorPlanes: a 24- or 32-bit bitmap into three 8-bit grey planes by
// colour (blue, green, red), whatever order the source stores its samples
// in.  The alpha sample of a 32-bit source is not split off.
//
// The planes are built in local records and copied into the caller's array
// only when all three are filled, so on failure nothing is left allocated
// and the caller's records are as they were.  Each plane keeps the source's
// orientation (stored rows are copied as they are), so it shows the same
// image; an orientation outside 1..8 is taken as 1, the kernel's default.
#include "image_internal.h"
#include "qf_image.h"

namespace qvic {
namespace {

constexpr int kPlaneCount = 3;

std::int32_t CheckSource(const BitmapHandle& source) {
  if (source.bitsPerPixel != 24 && source.bitsPerPixel != 32) return kBadDepth;
  if (!HasStorage(source) || source.width < 0 || source.height < 0) return kRefused;
  // 0 red first, 1 blue first; 2 (grey) keeps equal samples, read as 0.
  if (source.colorOrder < 0 || source.colorOrder > 2) return kRefused;
  return kOk;
}

std::int32_t FillPlanes(const BitmapHandle& source, BuiltBitmap* planes) {
  const std::int32_t width = source.width;
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t pixelBytes = static_cast<std::size_t>(source.bitsPerPixel / 8);
  const std::uint64_t sourceBytes = static_cast<std::uint64_t>(w) * pixelBytes;
  if (sourceBytes > INT32_MAX) return kRefused;
  const auto rowBytes = static_cast<std::int32_t>(sourceBytes);

  RowBuffer buffer;
  if (!buffer.Allocate(sourceBytes + static_cast<std::uint64_t>(w) * kPlaneCount, __LINE__)) {
    return kRefused;
  }
  std::uint8_t* in = buffer.get();
  std::uint8_t* out[kPlaneCount];
  for (int i = 0; i < kPlaneCount; ++i) out[i] = in + sourceBytes + w * static_cast<std::size_t>(i);

  // Sample offset within a pixel of blue, green and red (planes 0, 1, 2).
  const bool blueFirst = source.colorOrder == 1;
  const std::size_t offset[kPlaneCount] = {blueFirst ? 0u : 2u, 1u, blueFirst ? 2u : 0u};

  for (std::int32_t y = 0; y < source.height; ++y) {
    if (BitmapGetRow(&source, in, y, rowBytes) != rowBytes) return kRefused;
    for (int i = 0; i < kPlaneCount; ++i) {
      const std::uint8_t* s = in + offset[i];
      std::uint8_t* d = out[i];
      for (std::size_t x = 0; x < w; ++x) d[x] = s[x * pixelBytes];
      if (BitmapPutRow(planes[i].get(), d, y, width) != width) return kRefused;
    }
  }
  return kOk;
}

}  // namespace
}  // namespace qvic

extern "C" {

// 1; kRefused for a null source or plane array, a size other than
// kBitmapHandleSize, a source without storage, with an unknown colour order
// or whose rows the kernel does not deliver, memory running out; kBadDepth
// for a source that is not 24- or 32-bit; the kernel's status otherwise.
QVIMGCLRU_API std::int32_t QF_CALL SplitColorPlanes(const BitmapHandle* source,
                                                    BitmapHandle* planes,
                                                    std::uint32_t size) {
  if (source == nullptr || planes == nullptr || size != kBitmapHandleSize) {
    return qvic::kRefused;
  }
  std::int32_t status = qvic::CheckSource(*source);
  if (status != qvic::kOk) return status;

  const std::int32_t orientation =
      source->orientation >= 1 && source->orientation <= 8 ? source->orientation : 1;
  qvic::BuiltBitmap built[qvic::kPlaneCount];
  for (auto& plane : built) {
    status = plane.Create(source->width, source->height, 8, 2, orientation);
    if (status != qvic::kOk) return status;
    status = BitmapGreyPalette(plane.get());
    if (status != qvic::kOk) return status;
  }
  if (source->width > 0 && source->height > 0) {
    status = qvic::FillPlanes(*source, built);
    if (status != qvic::kOk) return status;
  }
  for (int i = 0; i < qvic::kPlaneCount; ++i) built[i].HandOver(&planes[i]);
  return qvic::kOk;
}

}  // extern "C"

// MergePlanes: 8-bit planes into one 24-bit RGB bitmap.  RGB planes are
// interleaved; CMYK planes go through the colour library's CMYK converter,
// the one the composite path uses, so a merged CMYK layer and a CMYK
// composite give the same colour for the same samples.
//
// The target is built in a local record and copied out only on success, so
// a refused merge leaves it as it was.  Stored rows of the planes become
// the stored rows of the target, which is created top row first
// (orientation 1), as the planes the module makes are.
#include "image_internal.h"
#include "qf_color.h"
#include "qf_image.h"

namespace qvic {
namespace {

// Owns a CMYK converter created from the options record the module fills.
class CmykConverter {
 public:
  CmykConverter() = default;
  CmykConverter(const CmykConverter&) = delete;
  CmykConverter& operator=(const CmykConverter&) = delete;
  ~CmykConverter() { ColorConverterFree(handle_); }

  std::int32_t Create() {
    std::uint32_t common[5] = {50, 0, 0, 0, 0};
    std::uint32_t cmyk[3] = {12, 250, 1};
    ColorConverterOptions options{};
    options.structSize = kColorOptionsSize;
    options.sourceKind = 2;
    options.commonBlock = common;
    options.cmykBlock = cmyk;
    options.sourceKindAgain = 2;
    options.bitsPerSample = 8;
    return ColorConverterCreate(&handle_, kColorSpaceSourceCmyk, 0, &options);
  }
  ColorConverter* get() const { return handle_; }

 private:
  ColorConverter* handle_ = nullptr;
};

// Every plane present, 8-bit, with storage and of the first one's size.
std::int32_t CheckPlanes(BitmapHandle* const* planes, int count) {
  for (int i = 0; i < count; ++i) {
    const BitmapHandle* p = planes[i];
    if (p == nullptr) return kRefused;
    if (p->bitsPerPixel != 8) return kBadDepth;
    if (!HasStorage(*p) || p->width < 0 || p->height < 0) return kRefused;
    if (p->width != planes[0]->width || p->height != planes[0]->height) return kRefused;
  }
  return kOk;
}

// Reads stored row `y` of every plane into `rows` (count × width bytes).
bool ReadPlaneRows(BitmapHandle* const* planes, int count, std::int32_t y,
                   std::int32_t width, std::uint8_t* rows) {
  for (int i = 0; i < count; ++i) {
    std::uint8_t* out = rows + static_cast<std::size_t>(i) * static_cast<std::size_t>(width);
    if (BitmapGetRow(planes[i], out, y, width) != width) return false;
  }
  return true;
}

std::int32_t FillTarget(BitmapHandle* const* planes, std::int32_t kind,
                        BitmapHandle* target) {
  const int count = kind == kMergeRgb ? 3 : 4;
  const std::int32_t width = target->width;
  const std::size_t w = static_cast<std::size_t>(width);
  CmykConverter converter;
  if (kind == kMergeCmyk) {
    const std::int32_t status = converter.Create();
    if (status != kOk) return status;
  }
  // Plane rows, then one interleaved row (4 bytes a pixel: room for CMYK),
  // then the converted RGB row.
  RowBuffer buffer;
  if (!buffer.Allocate(static_cast<std::uint64_t>(w) * (count + 4 + 3), __LINE__)) {
    return kRefused;
  }
  std::uint8_t* planeRows = buffer.get();
  std::uint8_t* mixed = planeRows + w * count;
  std::uint8_t* rgb = mixed + w * 4;
  const std::int32_t rgbBytes = 3 * width;

  for (std::int32_t y = 0; y < target->height; ++y) {
    if (!ReadPlaneRows(planes, count, y, width, planeRows)) return kRefused;
    const std::uint8_t* p0 = planeRows;
    const std::uint8_t* p1 = planeRows + w;
    const std::uint8_t* p2 = planeRows + 2 * w;
    if (kind == kMergeRgb) {
      for (std::size_t x = 0; x < w; ++x) {
        rgb[3 * x] = p0[x];
        rgb[3 * x + 1] = p1[x];
        rgb[3 * x + 2] = p2[x];
      }
    } else {
      // The planes come yellow, magenta, cyan, black; the converter takes
      // cyan, magenta, yellow, black.
      const std::uint8_t* p3 = planeRows + 3 * w;
      for (std::size_t x = 0; x < w; ++x) {
        mixed[4 * x] = p2[x];
        mixed[4 * x + 1] = p1[x];
        mixed[4 * x + 2] = p0[x];
        mixed[4 * x + 3] = p3[x];
      }
      const std::int32_t status =
          ColorConvertRow(converter.get(), mixed, rgb, width, 1, 0, 0);
      if (status != kOk) return status;
    }
    if (BitmapPutRow(target, rgb, y, rgbBytes) != rgbBytes) return kRefused;
  }
  return kOk;
}

}  // namespace
}  // namespace qvic

extern "C" {

// 1; kRefused for a null target or plane array, a size other than
// kBitmapHandleSize, a missing plane, planes without storage or of
// different sizes, memory running out; kBadKind for a kind other than
// kMergeRgb and kMergeCmyk; kBadDepth for a plane that is not 8-bit; the
// kernel's or the colour library's status otherwise.
QVIMGCLRU_API std::int32_t QF_CALL MergePlanes(BitmapHandle* target,
                                               BitmapHandle* const* planes,
                                               std::uint32_t size,
                                               std::int32_t kind) {
  if (target == nullptr || planes == nullptr || size != kBitmapHandleSize) {
    return qvic::kRefused;
  }
  if (kind != kMergeRgb && kind != kMergeCmyk) return qvic::kBadKind;
  const int count = kind == kMergeRgb ? 3 : 4;
  std::int32_t status = qvic::CheckPlanes(planes, count);
  if (status != qvic::kOk) return status;

  qvic::BuiltBitmap built;
  status = built.Create(planes[0]->width, planes[0]->height, 24, 0, 1);
  if (status != qvic::kOk) return status;
  if (planes[0]->width > 0 && planes[0]->height > 0) {
    status = qvic::FillTarget(planes, kind, built.get());
    if (status != qvic::kOk) return status;
  }
  built.HandOver(target);
  return qvic::kOk;
}

}  // extern "C"

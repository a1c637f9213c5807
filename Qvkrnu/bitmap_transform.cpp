// Orientation changes and depth conversion.  Both build a new record and
// install it in dst only when everything succeeded; dst may be src, whose
// old blocks are then released.
#include <cstring>

#include "kernel_internal.h"

namespace qvk {
namespace {

struct Point {
  std::int32_t col, row;
};

// Stored position of the displayed pixel (x, y) of a bitmap with stored
// size sw × sh and EXIF/TIFF orientation o, i.e. where stored row 0 and
// column 0 appear: 1 top/left, 2 top/right, 3 bottom/right, 4 bottom/left,
// 5 left/top, 6 right/top (shown after a 90° clockwise turn), 7 right/bottom,
// 8 left/bottom (shown after a 90° counter-clockwise turn).  For 5..8 the
// displayed image is sh wide and sw high.
Point StoredPosition(std::int32_t o, std::int32_t sw, std::int32_t sh,
                     std::int32_t x, std::int32_t y) {
  switch (o) {
    case 2: return {sw - 1 - x, y};
    case 3: return {sw - 1 - x, sh - 1 - y};
    case 4: return {x, sh - 1 - y};
    case 5: return {y, x};
    case 6: return {y, sh - 1 - x};
    case 7: return {sw - 1 - y, sh - 1 - x};
    case 8: return {sw - 1 - y, x};
    default: return {x, y};
  }
}

bool IsOrientation(std::int32_t o) { return o >= 1 && o <= 8; }

std::uint8_t* RowOf(const BitmapHandle& bitmap, std::int32_t row) {
  return bitmap.kernelPixels +
         static_cast<std::size_t>(bitmap.bytesPerRow) * static_cast<std::size_t>(row);
}

}  // namespace
}  // namespace qvk

extern "C" {

QVKRNU_API std::int32_t QF_CALL BitmapSetOrientation(BitmapHandle* src,
                                                     BitmapHandle* dst,
                                                     std::uint32_t size,
                                                     std::int32_t orientation) {
  using namespace qvk;
  if (src == nullptr || dst == nullptr || size != kBitmapHandleSize ||
      !IsOrientation(orientation) || !IsOrientation(src->orientation) ||
      !HasValidLayout(*src) || src->kernelPixels == nullptr) {
    return kStatusFailed;
  }
  if (dst == src && src->orientation == orientation) return kStatusOk;

  const std::int32_t sw = src->width;
  const std::int32_t sh = src->height;
  const bool srcSwapped = src->orientation >= 5;
  const std::int32_t shownW = srcSwapped ? sh : sw;
  const std::int32_t shownH = srcSwapped ? sw : sh;
  const bool dstSwapped = orientation >= 5;
  const std::int32_t dw = dstSwapped ? shownH : shownW;
  const std::int32_t dh = dstSwapped ? shownW : shownH;

  BitmapHandle built{};
  if (!DeriveRecord(*src, dw, dh, src->bitsPerPixel, &built)) return kStatusFailed;
  built.orientation = orientation;
  if (!AllocatePixels(&built) || !ClonePalette(*src, &built) ||
      !CloneAlphaPlane(*src, &built)) {
    ReleaseBitmap(&built);
    return kStatusFailed;
  }
  const std::int32_t bits = src->bitsPerPixel;
  for (std::int32_t y = 0; y < shownH; ++y) {
    for (std::int32_t x = 0; x < shownW; ++x) {
      Point from = StoredPosition(src->orientation, sw, sh, x, y);
      Point to = StoredPosition(orientation, dw, dh, x, y);
      CopyPixel(RowOf(*src, from.row), from.col, RowOf(built, to.row), to.col, bits);
      if (src->kernelAlpha != nullptr) {
        built.kernelAlpha[static_cast<std::size_t>(to.row) * static_cast<std::size_t>(dw) +
                          static_cast<std::size_t>(to.col)] =
            src->kernelAlpha[static_cast<std::size_t>(from.row) * static_cast<std::size_t>(sw) +
                             static_cast<std::size_t>(from.col)];
      }
    }
  }
  InstallBitmap(dst, built, dst == src);
  return kStatusOk;
}

// Every pixel is decoded to 16-bit RGBA and encoded at the target depth:
//   1/4/8 bits: luminance on a grey palette (1 bit: threshold at half);
//   16 bits: luminance;  24..64 bits: the colour, in src's colour order
//   when src is 24..64 bits of RGB or BGR, else RGB.
// Alpha (the 32/64-bit sample, or the plane) becomes the alpha sample of a
// 32/64-bit target; other targets keep only an alpha plane src had.
// Converting to src's own depth is a plain copy.  `method` and the
// reserved arguments are accepted and ignored.
QVKRNU_API std::int32_t QF_CALL BitmapConvertDepth(
    BitmapHandle* src, BitmapHandle* dst, std::uint32_t size,
    std::int32_t bits, std::int32_t, std::int32_t, std::int32_t,
    std::int32_t, std::int32_t, std::int32_t) {
  using namespace qvk;
  if (src == nullptr || dst == nullptr || size != kBitmapHandleSize) return kStatusFailed;
  if (!IsAcceptedDepth(bits)) return kStatusBadDepth;
  if (!HasValidLayout(*src) || src->kernelPixels == nullptr) return kStatusFailed;
  if (bits == src->bitsPerPixel) {
    if (dst == src) return kStatusOk;
    BitmapHandle copy{};
    std::int32_t status = DeepCopyBitmap(*src, &copy);
    if (status != kStatusOk) return status;
    InstallBitmap(dst, copy, false);
    return kStatusOk;
  }

  BitmapHandle built{};
  if (!DeriveRecord(*src, src->width, src->height, bits, &built)) return kStatusFailed;
  const bool srcColour = src->bitsPerPixel >= 24 &&
                         (src->colorOrder == 0 || src->colorOrder == 1);
  if (bits >= 24) {
    built.colorOrder = srcColour ? src->colorOrder : 0;
  } else {
    built.colorOrder = (bits == 8 || bits == 16) ? 2 : 0;
  }
  const bool targetAlpha = bits == 32 || bits == 64;
  const bool srcSampled = src->bitsPerPixel == 32 || src->bitsPerPixel == 64;
  bool ok = AllocatePixels(&built);
  if (ok && bits <= 8) {
    std::uint8_t table[256 * 4];
    std::int32_t entries = MakeGreyRamp(bits, table);
    ok = ReplacePalette(&built, table, entries);
  }
  if (ok && !targetAlpha) ok = CloneAlphaPlane(*src, &built);
  if (!ok) {
    ReleaseBitmap(&built);
    return kStatusFailed;
  }
  const std::size_t width = static_cast<std::size_t>(src->width);
  for (std::int32_t y = 0; y < src->height; ++y) {
    const std::uint8_t* in = RowOf(*src, y);
    std::uint8_t* out = RowOf(built, y);
    const std::uint8_t* plane =
        (!srcSampled && src->kernelAlpha != nullptr)
            ? src->kernelAlpha + width * static_cast<std::size_t>(y)
            : nullptr;
    for (std::int32_t x = 0; x < src->width; ++x) {
      Rgba16 pixel = DecodePixel(*src, in, x);
      if (plane != nullptr) pixel.a = static_cast<std::uint16_t>(plane[x] * 257u);
      EncodePixel(built, out, x, pixel);
    }
  }
  InstallBitmap(dst, built, dst == src);
  return kStatusOk;
}

}  // extern "C"

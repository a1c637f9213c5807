#include "Layer/layer_compose.h"

#include "Format/guards.h"
#include "Format/header.h"
#include "Format/load_color.h"
#include "Format/psd_tags.h"
#include "qf_image.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qf {
namespace {

constexpr std::uint32_t kNoChannel = 0xffffffff;
constexpr std::int16_t kTransparencyId = -1;
constexpr std::int16_t kUserMaskId = -2;
constexpr std::int16_t kRealUserMaskId = -3;

struct ModeLayout {
  std::uint32_t colourChannels;  // ids 0 .. colourChannels - 1 are needed
  std::uint32_t planes;          // 0: the grey channel is copied
  std::int32_t mergeKind;
};

bool LayoutOf(std::uint16_t mode, ModeLayout* layout) {
  switch (mode) {
    case kModeGrey:
    case kModeDuotone:
    case kModeIndexed: *layout = ModeLayout{1, 0, 0}; return true;
    case kModeRgb:
    case kModeLab: *layout = ModeLayout{3, 3, kMergeRgb}; return true;
    case kModeCmyk: *layout = ModeLayout{4, 4, kMergeCmyk}; return true;
    default: return false;
  }
}

// The merge takes yellow, magenta, cyan, black: CMYK channel id -> slot.
constexpr std::uint32_t kCmykSlot[4] = {2, 1, 0, 3};

bool HasPixels(const BitmapHandle& b) { return (b.flags & kBitmapHasStorage) != 0; }

// Index of the first channel with `id`, or kNoChannel.
std::uint32_t FindChannel(const LayerChannelList& list, std::int16_t id) {
  for (std::uint32_t c = 0; c < list.count; ++c) {
    if (list.entries[c].id == id) return c;
  }
  return kNoChannel;
}

std::int64_t Min(std::int64_t a, std::int64_t b) { return a < b ? a : b; }

// The source's pixels into `mask` with their top-left corner at (x, y),
// clipped to both bitmaps here rather than left to the library.
std::int32_t PlaceMask(BitmapHandle* mask, const BitmapHandle* source, std::int64_t x,
                       std::int64_t y) {
  std::int64_t sx = 0;
  std::int64_t sy = 0;
  if (x < 0) sx = -x, x = 0;
  if (y < 0) sy = -y, y = 0;
  const std::int64_t w = Min(source->width - sx, mask->width - x);
  const std::int64_t h = Min(source->height - sy, mask->height - y);
  if (w <= 0 || h <= 0) return kOk;
  return CombineRect(
      mask, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
      static_cast<std::int32_t>(w), static_cast<std::int32_t>(h), source,
      static_cast<std::int32_t>(sx), static_cast<std::int32_t>(sy), kCombineReplace, 0);
}

// The pixel mask a layer delivers: the real user mask (-3) with its own
// rectangle, colour and flags where the layer also has a vector mask, else
// the user mask (-2).
struct PixelMask {
  std::uint32_t channel;
  std::int32_t left, top;
  std::uint8_t defaultColor;
  std::uint8_t flags;
};

PixelMask ChoosePixelMask(const LayerChannelList& list, const LayerMaskInfo& mask,
                          const LayerRecord& record) {
  const std::uint32_t real = record.hasRealMask ? FindChannel(list, kRealUserMaskId) : kNoChannel;
  if (real != kNoChannel) {
    return PixelMask{real, record.realMaskLeft, record.realMaskTop, mask.realDefaultColor,
                     mask.realFlags};
  }
  return PixelMask{FindChannel(list, kUserMaskId), record.maskLeft, record.maskTop,
                   mask.defaultColor, mask.flags};
}

// The host's mask bitmap from the mask channel's bitmap `source`: the
// layer's size in every mode, since a mask acts only on its layer's
// pixels.  The mask rectangle lies at its offset from the layer's corner
// (or at its stored coordinates when they are relative to the layer),
// clipped to the layer, and the default colour fills the rest.
std::int32_t BuildMask(BitmapHandle* maskBitmap, BitmapHandle* source, const PixelMask& mask,
                       const LayerRecord& record) {
  source->orientation = 1;
  ChannelExtent size{};
  std::int32_t status = ChannelExtentOf(record, 0, &size);
  if (status != kOk) return status;
  status = BitmapCreate(maskBitmap, kBitmapHandleSize, 1, static_cast<std::int32_t>(size.width),
                        static_cast<std::int32_t>(size.height), source->bitsPerPixel,
                        source->colorOrder, source->palette, 1, 0, 0);
  if (status != kOk) return status;
  status = BitmapFill(maskBitmap, mask.defaultColor * 0x010101u);
  if (status != kOk) return status;
  const bool relative = (mask.flags & kMaskRelativeToLayer) != 0;
  const std::int64_t x = relative ? mask.left : static_cast<std::int64_t>(mask.left) - record.left;
  const std::int64_t y = relative ? mask.top : static_cast<std::int64_t>(mask.top) - record.top;
  return PlaceMask(maskBitmap, source, x, y);
}

// Lab planes merged as if they were RGB become RGB through the colour
// library, row by row, as the composite's Lab rows do.
std::int32_t ConvertLabRows(BitmapHandle* target) {
  LoadConverter converter;
  std::int32_t status = CreateLoadConverter(kModeLab, &converter);
  if (status != kOk) return status;
  const auto rowBytes = static_cast<std::uint32_t>(3 * target->width);
  KernelArray<std::uint8_t> row(kTagLayer);
  if (!row.Allocate(rowBytes, __LINE__)) return kNoMemory;
  for (std::int32_t y = 0; y < target->height; ++y) {
    const auto n = static_cast<std::int32_t>(rowBytes);
    if (BitmapGetRow(target, row.get(), y, n) != n) return kNotPsd;
    status = ConvertRow(row.get(), rowBytes, static_cast<std::uint32_t>(target->width),
                        converter.handle);
    if (status != kOk) return status;
    if (BitmapPutRow(target, row.get(), y, n) != n) return kNotPsd;
  }
  return kOk;
}

}  // namespace

std::int32_t ComposeLayer(BitmapHandle* target, const LayerMaskInfo& mask, BitmapHandle* maskBitmap,
                          BitmapHandle* bitmaps, const LayerChannelList& list,
                          const LayerRecord& record, std::uint16_t mode) {
  ModeLayout layout{};
  if (!LayoutOf(mode, &layout)) return kNotPsd;
  // Every colour channel the mode needs must be there with its pixels
  // before anything is made: an empty plane is never handed on.
  std::uint32_t colour[4] = {kNoChannel, kNoChannel, kNoChannel, kNoChannel};
  for (std::uint32_t id = 0; id < layout.colourChannels; ++id) {
    colour[id] = FindChannel(list, static_cast<std::int16_t>(id));
    if (colour[id] == kNoChannel || !HasPixels(bitmaps[colour[id]])) return kNotPsd;
  }
  KernelArray<BitmapHandle*> planes(kTagLayer);
  if (layout.planes != 0) {
    if (!planes.Allocate(layout.planes, __LINE__)) return kNoMemory;
    for (std::uint32_t i = 0; i < layout.planes; ++i) planes[i] = nullptr;
  }

  std::int32_t status = kOk;
  if (layout.planes == 0) {  // one colour channel, copied
    status = BitmapCopy(target, &bitmaps[colour[0]], kBitmapHandleSize);
    if (status != kOk) return status;
  } else {
    for (std::uint32_t id = 0; id < layout.colourChannels; ++id) {
      BitmapHandle* plane = &bitmaps[colour[id]];
      if (mode == kModeCmyk) {
        InvertPlane(plane, 0);
        planes[kCmykSlot[id]] = plane;
      } else {
        planes[id] = plane;
      }
    }
  }

  const PixelMask pixelMask = ChoosePixelMask(list, mask, record);
  // A mask whose rectangle is empty has no pixels to give: the host's mask
  // bitmap stays as it was.  A disabled mask is delivered all the same: the
  // host asked for it and decides what to do with it.
  if (maskBitmap != nullptr && pixelMask.channel != kNoChannel &&
      HasPixels(bitmaps[pixelMask.channel])) {
    status = BuildMask(maskBitmap, &bitmaps[pixelMask.channel], pixelMask, record);
    if (status != kOk) return status;
  }

  if (layout.planes != 0) {
    status = MergePlanes(target, planes.get(), kBitmapHandleSize, layout.mergeKind);
    if (status != kOk) return status;
  }
  if (mode == kModeLab) {
    status = ConvertLabRows(target);
    if (status != kOk) return status;
  }
  const std::uint32_t alpha = FindChannel(list, kTransparencyId);
  if (alpha != kNoChannel && HasPixels(bitmaps[alpha])) {
    status = BitmapSetAlpha(target, &bitmaps[alpha]);
    if (status != kOk) return status;
  }
  return kOk;
}

}  // namespace qf

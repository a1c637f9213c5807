#include "Layer/layer_compose.h"

#include "psd/guards.h"
#include "psd/header.h"
#include "psd/psd_tags.h"
#include "qf_image.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qf {
namespace {

constexpr std::uint32_t kNoChannel = 0xffffffff;
constexpr std::int16_t kTransparencyId = -1;
constexpr std::int16_t kUserMaskId = -2;

struct ModeLayout {
  std::uint32_t colourChannels;  // ids 0 .. colourChannels - 1 are needed
  std::uint32_t planes;          // 0: the grey channel is copied
  std::int32_t mergeKind;
};

bool LayoutOf(std::uint16_t mode, ModeLayout* layout) {
  switch (mode) {
    case kModeGrey: *layout = ModeLayout{1, 0, 0}; return true;
    case kModeRgb: *layout = ModeLayout{3, 3, kMergeRgb}; return true;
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

// The host's mask bitmap from the user-mask channel's bitmap `source`.
// Grey and CMYK layers get a mask of the layer's size, RGB layers one of
// the mask rectangle's; either way the channel lies at the mask's stored
// coordinates.
std::int32_t BuildMask(BitmapHandle* maskBitmap, BitmapHandle* source, const LayerMaskInfo& mask,
                       const LayerRecord& record, std::uint16_t mode) {
  source->orientation = 1;
  ChannelExtent size{};
  std::int32_t status = ChannelExtentOf(record, mode == kModeRgb ? kUserMaskId : 0, &size);
  if (status != kOk) return status;
  status = BitmapCreate(maskBitmap, kBitmapHandleSize, 1, static_cast<std::int32_t>(size.width),
                        static_cast<std::int32_t>(size.height), source->bitsPerPixel,
                        source->colorOrder, source->palette, 1, 0, 0);
  if (status != kOk) return status;
  status = BitmapFill(maskBitmap, mask.defaultColor * 0x010101u);
  if (status != kOk) return status;
  return PlaceMask(maskBitmap, source, record.maskLeft, record.maskTop);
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
  if (mode == kModeGrey) {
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

  const std::uint32_t maskChannel = FindChannel(list, kUserMaskId);
  // A mask whose rectangle is empty has no pixels to give: the host's mask
  // bitmap stays as it was.
  if (maskBitmap != nullptr && maskChannel != kNoChannel && HasPixels(bitmaps[maskChannel])) {
    status = BuildMask(maskBitmap, &bitmaps[maskChannel], mask, record, mode);
    if (status != kOk) return status;
  }

  if (layout.planes != 0) {
    status = MergePlanes(target, planes.get(), kBitmapHandleSize, layout.mergeKind);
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

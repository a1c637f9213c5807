#include "Layer/layer_planes.h"

#include "Format/guards.h"
#include "Format/psd_io.h"
#include "Format/psd_tags.h"
#include "Layer/rle_encoder.h"
#include "qf_image.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qf {
namespace {

constexpr std::int32_t kTopRowFirst = 1;
constexpr std::int32_t kPlaneMemoryKind = 1;
constexpr std::uint32_t kWhite = 0xFFFFFF;
// What the kernel's own calls return when they fail.
constexpr std::int32_t kKernelFailed = -1;

bool HasPixels(const BitmapHandle* bitmap) {
  return bitmap != nullptr && (bitmap->flags & kBitmapHasStorage) != 0;
}

}  // namespace

void ShownSize(const BitmapHandle& bitmap, std::int32_t* width, std::int32_t* height) {
  const bool exchanged = bitmap.orientation >= 5 && bitmap.orientation <= 8;
  *width = exchanged ? bitmap.height : bitmap.width;
  *height = exchanged ? bitmap.width : bitmap.height;
}

std::int32_t CheckLayerBitmap(const BitmapHandle& layer, const LayerInfoRecord& info,
                              std::uint32_t channelCount, const FileFormat& format) {
  const std::int32_t bits = layer.bitsPerPixel;
  const bool depthFits = channelCount == 2 ? bits == 8 : (bits == 24 || bits == 32);
  if (!depthFits || layer.width < 0 || layer.height < 0) return kBadLayerRequest;
  std::int32_t width = 0, height = 0;
  ShownSize(layer, &width, &height);
  if (format.rowCountBytes == 2 && static_cast<std::uint32_t>(width) > kMaxSavedRowBytes) {
    return kBadLayerRequest;
  }

  const BitmapHandle* mask = info.maskBitmap;
  if (HasPixels(mask)) {
    // Another depth or size would give a channel the readers cut apart
    // with the layer's rectangle.
    std::int32_t maskWidth = 0, maskHeight = 0;
    ShownSize(*mask, &maskWidth, &maskHeight);
    if (mask->bitsPerPixel != 8 || maskWidth != width || maskHeight != height) {
      return kBadLayerRequest;
    }
  }
  return kOk;
}

LayerPlanes::~LayerPlanes() {
  for (BitmapHandle& p : planes_) BitmapFree(&p);
}

std::int32_t LayerPlanes::Fill(const BitmapHandle& layer, const LayerInfoRecord& info,
                               std::uint32_t channelCount) {
  std::int32_t status = kOk;
  if (channelCount == kMaxLayerChannels) {
    status = SplitColorPlanes(&layer, &planes_[1], kBitmapHandleSize);
    if (status != kOk) return status;
    // Split by colour: blue, green, red; the channels are red, green, blue.
    const BitmapHandle blue = planes_[1];
    planes_[1] = planes_[3];
    planes_[3] = blue;
  } else {
    status = BitmapCopy(&planes_[1], &layer, kBitmapHandleSize);
    if (status != kOk) return status;
  }

  BitmapHandle* transparency = &planes_[0];
  const BitmapHandle* mask = info.maskBitmap;
  if (HasPixels(mask)) return BitmapCopy(transparency, mask, kBitmapHandleSize);

  status = BitmapInit(transparency, kBitmapHandleSize, layer.width, layer.height, 8);
  if (status != kOk) return status;
  // Stored like the layer, so that it turns with the colour planes.
  if (layer.orientation >= 1 && layer.orientation <= 8) {
    transparency->orientation = layer.orientation;
  }
  status = BitmapAllocate(transparency, kPlaneMemoryKind);
  if (status != kOk) return status;
  if (layer.bitsPerPixel == 32) return BitmapGetAlpha(&layer, transparency, kBitmapHandleSize);
  status = BitmapGreyPalette(transparency);
  if (status != kOk) return status;
  return BitmapFill(transparency, kWhite);  // fully opaque
}

std::int32_t WriteLayerChannel(std::int32_t fd, BitmapHandle* plane, std::int32_t width,
                               std::int32_t height, std::int64_t lengthPos,
                               const FileFormat& format) {
  std::int32_t status = BitmapSetOrientation(plane, plane, kBitmapHandleSize, kTopRowFirst);
  if (status != kOk) return status;
  if (plane->bitsPerPixel != 8 || plane->width != width || plane->height != height ||
      plane->bytesPerRow < width) {
    return kBadLayerRequest;
  }

  const std::uint8_t compression[2] = {0, 1};
  if (FileWrite(fd, compression, 2) != 2) return kShortWrite;
  std::int64_t table = 0;
  if (Tell64(fd, &table) != kOk) return kSeekFailed;
  const std::uint32_t countBytes = format.rowCountBytes;
  const std::int64_t data = table + countBytes * static_cast<std::int64_t>(height);
  // A PSD ends by 2 GiB; a large document's channels reach as far as the
  // kernel writes.
  if (!ReachesPosition(format, data)) return kSeekFailed;

  KernelArray<std::uint8_t> row(kTagLayer);
  if (!row.Allocate(static_cast<std::uint32_t>(plane->bytesPerRow), __LINE__)) return kNoMemory;
  std::int64_t total = 0;
  RleCursor cursor{table, data, nullptr, &total, countBytes};
  for (std::int32_t r = 0; r < height; ++r) {
    // A row the kernel does not hand out whole must not be written as pixels.
    if (BitmapGetRow(plane, row.get(), r, plane->bytesPerRow) < width) return kKernelFailed;
    status = WriteRleRow(fd, row.get(), static_cast<std::uint32_t>(width), &cursor);
    if (status != kOk) return status;
  }

  // Compression word, counts and rows: the channel's extent in the file.
  if (!ReachesPosition(format, cursor.dataPos)) return kSeekFailed;
  const std::uint64_t length = static_cast<std::uint64_t>(cursor.dataPos - table) + 2;
  std::uint8_t field[8] = {};
  const std::uint32_t fieldBytes = format.channelLengthBytes;
  if (fieldBytes == 4 && length > UINT32_MAX) return kSeekFailed;
  StoreLengthField(field, length, fieldBytes);
  if (SeekTo(fd, lengthPos) != kOk) return kSeekFailed;
  if (FileWrite(fd, field, fieldBytes) != static_cast<std::int32_t>(fieldBytes)) return kShortWrite;
  return SeekTo(fd, cursor.dataPos) == kOk ? kOk : kSeekFailed;
}

}  // namespace qf

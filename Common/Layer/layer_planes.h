// The pixel side of a saved layer: which layer bitmaps can be written, the
// 8-bit planes of a layer's channels, and one channel's run-length block.
#pragma once

#include <cstdint>

#include "Format/file_format.h"

#include "qf_records.h"

namespace qf {

// Channels of every layer of a document of `bitsPerPixel`: transparency
// and grey (or palette index) for 8 bits, transparency and red, green and
// blue otherwise.
constexpr std::uint32_t kMaxLayerChannels = 4;
inline std::uint32_t LayerChannelCount(std::int32_t bitsPerPixel) {
  return bitsPerPixel == 8 ? 2 : 4;
}

// Width and height of the image a bitmap shows: orientations 5 to 8 store
// it with the two exchanged.
void ShownSize(const BitmapHandle& bitmap, std::int32_t* width, std::int32_t* height);

// 1 when the layer bitmap can be written as `channelCount` channels of a
// layer whose rectangle is its shown size: 8 bits for two channels, 24 or
// 32 for four, rows short enough for a PSD's 16-bit byte counts (a large
// document's counts hold any row), and a
// transparency source (the record's maskBitmap, when it has pixels) that
// is 8-bit and shows the layer's size.  kBadLayerRequest otherwise.
std::int32_t CheckLayerBitmap(const BitmapHandle& layer, const LayerInfoRecord& info,
                              std::uint32_t channelCount, const FileFormat& format = kPsdFormat);

// The planes of one layer in channel order (transparency first), each an
// 8-bit bitmap the writer owns; freed on destruction.
class LayerPlanes {
 public:
  LayerPlanes() = default;
  LayerPlanes(const LayerPlanes&) = delete;
  LayerPlanes& operator=(const LayerPlanes&) = delete;
  ~LayerPlanes();

  // Fills the first `channelCount` planes from a layer bitmap that
  // CheckLayerBitmap accepted.  Returns 1, or the status of the kernel or
  // image library call that failed.
  std::int32_t Fill(const BitmapHandle& layer, const LayerInfoRecord& info,
                    std::uint32_t channelCount);

  BitmapHandle* plane(std::uint32_t k) { return &planes_[k]; }

 private:
  BitmapHandle planes_[kMaxLayerChannels] = {};
};

// Writes one channel of `width` × `height` samples from `plane` at the
// current position: the compression word, the row byte counts and the
// encoded rows, turning the plane top row first.  Then patches the length
// field at `lengthPos` and leaves the position after the channel's data.
// Returns 1, kBadLayerRequest (a plane of another size or depth), -1 (no
// row buffer, or a row the kernel does not hand out whole), kSeekFailed,
// kShortWrite or the status of the orientation change.
// `format` gives the widths of the counts and of the length field.
std::int32_t WriteLayerChannel(std::int32_t fd, BitmapHandle* plane, std::int32_t width,
                               std::int32_t height, std::int64_t lengthPos,
                               const FileFormat& format = kPsdFormat);

}  // namespace qf

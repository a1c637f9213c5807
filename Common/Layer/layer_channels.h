// The channel side of one layer: the channel information of every layer
// and where each channel's data lies, the loaded layer's mask data, and the
// decoding of that data (raw, run-length or ZIP) into one 8-bit bitmap per
// channel, with the 16-bit samples kept beside them where asked.
#pragma once

#include <cstdint>

#include "Format/guards.h"
#include "Format/psd_tags.h"
#include "Layer/layer_table.h"
#include "qf_records.h"

namespace qf {

struct ByteSource;
struct LayerRecordView;

// One entry of a layer record's channel information.
struct LayerChannelInfo {
  std::int16_t id;          // 0..3 colour, -1 transparency, -2 user mask, others
  std::uint64_t dataLength; // as stored: compression word and data
  // Offset of the compression word: the channel data of the layers begins
  // after the last record, and each channel follows the stored length of
  // the one before it, as writers place them.
  std::int64_t position;
};

// The channel entries of one layer, in the record's order.
struct LayerChannelList {
  LayerChannelInfo* entries;  // null when count is 0
  std::uint16_t count;        // the record's channelCount
  std::uint32_t rowCountBytes = 2;  // of the run-length row counts: the table's format's
};

// One list per layer of the file, in record order.
struct LayerChannelLists {
  LayerChannelList* lists;  // null until read
  std::uint16_t count;      // the table's layerCount
};

// What the loader keeps of the loaded layer's mask data; the rectangles
// are the record's.
struct LayerMaskInfo {
  std::uint32_t length;       // 0, or 20 to kLongestMaskData
  std::uint8_t defaultColor;  // mask value outside the rectangle; 0 without mask
  std::uint8_t flags = 0;     // kMaskRelativeToLayer, kMaskDisabled, ...
  // The real user mask's, where the mask data holds the real fields.
  std::uint8_t realDefaultColor = 0;
  std::uint8_t realFlags = 0;
};

// Width and height of a channel's samples: the mask rectangle for the user
// mask (-2), the real mask rectangle for the real user mask (-3) of a
// record that has one, the layer rectangle for every other channel.
struct ChannelExtent {
  std::uint32_t width;
  std::uint32_t height;
};

// Channels whose ids lie outside -2..3 are sized by their stored data
// length, not by a rectangle: their data may have any size.  The real user
// mask (-3) is sized by its rectangle where the mask data gives one.
inline bool IsSizedByStoredLength(const LayerRecord& record, std::int16_t id) {
  if (id == -3) return !record.hasRealMask;
  return id < -2 || id > 3;
}

// The extent of channel `id` of `record`.  A rectangle whose right lies left
// of its left (or bottom above top) is malformed: kNotPsd.
std::int32_t ChannelExtentOf(const LayerRecord& record, std::int16_t id, ChannelExtent* extent);

// Reads the channel information of every layer of the table (whose records
// are read) and places every channel by the stored lengths.  1, kNoMemory
// or kShortRead; on failure nothing stays allocated.  The file position
// afterwards is unspecified.
std::int32_t ReadLayerChannelLists(const LayerTable& table, std::int32_t fd,
                                   LayerChannelLists* lists);

// Frees every layer's entries and the array; an unread (null) array is
// accepted.  The record is left empty.
void FreeLayerChannelLists(LayerChannelLists* lists);

// Owns a LayerChannelLists for one call.
class ScopedChannelLists {
 public:
  ScopedChannelLists() = default;
  ScopedChannelLists(const ScopedChannelLists&) = delete;
  ScopedChannelLists& operator=(const ScopedChannelLists&) = delete;
  ~ScopedChannelLists() { FreeLayerChannelLists(&lists_); }
  LayerChannelLists* get() { return &lists_; }
  const LayerChannelLists& operator*() const { return lists_; }

 private:
  LayerChannelLists lists_{nullptr, 0};
};

// Reads the mask data of `record` (read with PartLengths::kWithinSource:
// the mask data is taken even where its length runs past the extra data).
// 1, kShortRead where the source does not hold the length field or the
// bytes, or kNotPsd for a form ParseLayerMaskData refuses (a length no form
// has is refused before its bytes are read).
std::int32_t ReadLayerMaskInfo(const ByteSource& source, const LayerRecordView& record,
                               LayerMaskInfo* mask);

// The same for mask data that starts at the current position (its length
// field).
std::int32_t ReadLayerMaskInfo(std::int32_t fd, LayerMaskInfo* mask);

// Leaves the file at the first byte of layer `index`'s channel image data,
// after checking that every channel of the layer lies before table.end.
// 1, kShortRead (a channel reaches past the end), kSeekFailed, or kNotPsd
// for a bad index.
std::int32_t SeekLayerChannelData(const LayerTable& table, const LayerChannelLists& lists,
                                  std::int32_t index, std::int32_t fd);

// Before any bitmap is made for the layer: every channel that the layer
// decodes has a compression the decoder knows (else kBadCompression) and a
// stored length that can hold its rectangle's rows at `bytesPerSample`
// (else kShortRead, see LeastStoredBytes), and its rectangle is well formed
// (else kNotPsd).  Reads the compression words.
std::int32_t CheckLayerChannelData(const LayerRecord& record, const LayerChannelList& list,
                                   std::int32_t fd, std::uint32_t bytesPerSample);

// The 16-bit samples of a layer's transparency (-1) and colour (0..3)
// channels, kept beside the 8-bit bitmaps for a host that takes 16 bits a
// sample: planes[id + 1] holds width × height big-endian samples, or
// nothing where the layer has no such channel.
struct DeepPlanes {
  KernelArray<std::uint8_t> planes[5] = {KernelArray<std::uint8_t>(kTagLayer),
                                         KernelArray<std::uint8_t>(kTagLayer),
                                         KernelArray<std::uint8_t>(kTagLayer),
                                         KernelArray<std::uint8_t>(kTagLayer),
                                         KernelArray<std::uint8_t>(kTagLayer)};
  static bool Keeps(std::int16_t id) { return id >= -1 && id <= 3; }
  const std::uint8_t* Plane(std::int16_t id) const { return Keeps(id) ? planes[id + 1].get() : nullptr; }
};

// Reads the layer's channel data into `bitmaps` (list.count handles, as
// CreateChannelBitmaps made them), in list order, each channel from its
// position and never past its stored length.  Samples of two bytes
// (big-endian) are reduced to v * 255 / 65535; floats (four bytes) are
// first brought to 16 bits as colour (the colour channels of `mode`) or as
// coverage.  A channel sized by its
// stored length is stepped over.  1, kNoMemory, kShortRead (also for a
// packed row longer than three unpacked rows and for rows that reach past
// the channel's length), kBadCompression, kNotPsd (malformed sizes), or 0
// when a row store takes fewer bytes than the row holds.  With `deep` set
// (16- and 32-bit documents) the 16-bit samples are kept there too.
std::int32_t DecodeLayerChannels(const LayerRecord& record, const LayerChannelList& list,
                                 BitmapHandle* bitmaps, std::int32_t fd,
                                 std::uint32_t bytesPerSample, std::uint16_t mode,
                                 DeepPlanes* deep = nullptr);

}  // namespace qf

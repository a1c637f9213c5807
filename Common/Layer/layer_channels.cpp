#include "Layer/layer_channels.h"

#include "Format/checked.h"
#include "Format/data_budget.h"
#include "Format/float_samples.h"
#include "Format/guards.h"
#include "Format/image_data.h"
#include "Format/psd_io.h"
#include "Format/psd_tags.h"
#include "Format/zip_rows.h"
#include "Layer/layer_section.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qf {
namespace {

constexpr std::int64_t kLargestPosition = INT32_MAX;
constexpr std::uint32_t kCompressionSize = 2;

// Channel data may lie past 2 GiB in a large document: SeekTo reaches it
// through FileSeek64 where the kernel does, and is kSeekFailed where not.
std::int32_t SeekToField(std::int32_t fd, std::int64_t offset) {
  if (offset < 0) return kShortRead;
  return SeekTo(fd, offset);
}

std::int32_t Extent(std::int32_t from, std::int32_t to, std::uint32_t* out) {
  const std::int64_t d = static_cast<std::int64_t>(to) - from;
  if (d < 0 || d > kLargestPosition) return kNotPsd;
  *out = static_cast<std::uint32_t>(d);
  return kOk;
}

// The bytes of a channel after its compression word.
std::int64_t PayloadBytes(const LayerChannelInfo& channel) {
  return channel.dataLength < kCompressionSize
             ? 0
             : static_cast<std::int64_t>(channel.dataLength) - kCompressionSize;
}

bool IsKnownCompression(std::uint16_t compression) {
  return compression == kCompressionRaw || compression == kCompressionRunLength ||
         compression == kCompressionZip || compression == kCompressionZipPredicted;
}

// 16-bit samples, most significant byte first, become 8-bit ones in the
// first `samples` bytes of the same row.
void ReduceSamples(std::uint8_t* row, std::uint32_t samples) {
  for (std::uint32_t x = 0; x < samples; ++x) {
    const std::uint32_t v = LoadBe16NoBoundsCheck(row + 2 * x);
    row[x] = static_cast<std::uint8_t>(v * 255 / 65535);
  }
}

// A store that took fewer bytes than the row holds: its negative result is
// passed on, a short count becomes 0 so that it is never taken as success.
std::int32_t StoreRow(BitmapHandle* bitmap, const std::uint8_t* row, std::uint32_t y,
                      std::uint32_t width) {
  const std::int32_t put = BitmapPutRowPart(bitmap, row, static_cast<std::int32_t>(y), 0,
                                            static_cast<std::int32_t>(width));
  if (put == static_cast<std::int32_t>(width)) return kOk;
  return put < 0 ? put : 0;
}

// Where one channel's decoded rows go: the 8-bit bitmap, and for a host of
// 16 bits a sample also the 16-bit plane (`deep`, big-endian samples).
struct RowSink {
  BitmapHandle* bitmap;
  std::uint32_t bytesPerSample;
  bool colour;
  std::uint8_t* deep;

  std::int32_t Store(std::uint8_t* row, std::uint32_t y, std::uint32_t width) const {
    if (bytesPerSample == 4) FloatRowTo16(row, width, colour, row);
    if (deep != nullptr) {
      MemCopy(deep + 2 * static_cast<std::size_t>(width) * y, row, 2 * width);
    }
    if (bytesPerSample >= 2) ReduceSamples(row, width);
    return StoreRow(bitmap, row, y, width);
  }
};

std::int32_t DecodeRaw(std::int32_t fd, const RowSink& sink, const ChannelExtent& extent) {
  const std::uint32_t bytesPerSample = sink.bytesPerSample;
  std::uint32_t rowBytes = 0;
  if (!CheckedMul(extent.width, bytesPerSample, &rowBytes)) return kNotPsd;
  KernelArray<std::uint8_t> row(kTagLayer);
  if (!row.Allocate(rowBytes, __LINE__)) return kNoMemory;
  for (std::uint32_t y = 0; y < extent.height; ++y) {
    std::int32_t status = ReadExact(fd, row.get(), rowBytes);
    if (status != kOk) return status;
    status = sink.Store(row.get(), y, extent.width);
    if (status != kOk) return status;
  }
  return kOk;
}

// `payload` is what the channel's stored length leaves after the
// compression word: the counts and the rows must lie within it.
std::int32_t DecodeRunLength(std::int32_t fd, const RowSink& sink, const ChannelExtent& extent,
                             std::int64_t payload, std::uint32_t countBytes) {
  const std::uint32_t bytesPerSample = sink.bytesPerSample;
  std::uint32_t rowBytes = 0;
  std::uint32_t capacity = 0;
  std::uint32_t tableBytes = 0;
  if (!CheckedMul(extent.width, bytesPerSample, &rowBytes) ||
      !CheckedMul(rowBytes, 3, &capacity) ||
      !CheckedMul(extent.height, countBytes, &tableBytes)) {
    return kNotPsd;
  }
  if (tableBytes > payload) return kShortRead;
  std::int64_t left = payload - tableBytes;
  KernelArray<std::uint8_t> counts(kTagLayer);
  if (!counts.Allocate(tableBytes, __LINE__)) return kNoMemory;
  std::int32_t status = ReadExact(fd, counts.get(), tableBytes);
  if (status != kOk) return status;
  KernelArray<std::uint8_t> packed(kTagLayer);
  KernelArray<std::uint8_t> row(kTagLayer);
  if (!packed.Allocate(capacity, __LINE__) || !row.Allocate(rowBytes, __LINE__)) {
    return kNoMemory;
  }
  for (std::uint32_t y = 0; y < extent.height; ++y) {
    const std::uint32_t count =
        LoadRowCountNoBoundsCheck(countBytes, &counts[static_cast<std::size_t>(countBytes) * y]);
    // No row of this channel packs into more than three times its size.
    if (count > capacity || count > left) return kShortRead;
    left -= count;
    status = ReadExact(fd, packed.get(), count);
    if (status != kOk) return status;
    const std::uint32_t produced = PackBitsDecodeRow(packed.get(), count, row.get(), rowBytes, 1);
    if (produced < rowBytes) MemSet(row.get() + produced, 0, rowBytes - produced);
    status = sink.Store(row.get(), y, extent.width);
    if (status != kOk) return status;
  }
  return kOk;
}

// The channel's stream is its stored length after the compression word,
// which starts at the current position.
std::int32_t DecodeZip(std::int32_t fd, const RowSink& sink, const ChannelExtent& extent,
                       std::int64_t payload, bool predicted) {
  const std::uint32_t bytesPerSample = sink.bytesPerSample;
  std::uint32_t rowBytes = 0;
  if (!CheckedMul(extent.width, bytesPerSample, &rowBytes)) return kNotPsd;
  std::int64_t start = 0;
  std::int32_t status = Tell64(fd, &start);
  if (status != kOk) return status;
  KernelArray<std::uint8_t> row(kTagLayer);
  if (!row.Allocate(rowBytes, __LINE__)) return kNoMemory;
  ZipRowReader reader(kTagLayer);
  status = reader.Open(fd, start, payload, rowBytes, predicted ? bytesPerSample : 0);
  for (std::uint32_t y = 0; status == kOk && y < extent.height; ++y) {
    status = reader.ReadRow(row.get());
    if (status != kOk) break;
    status = sink.Store(row.get(), y, extent.width);
  }
  return status;
}

}  // namespace

std::int32_t ChannelExtentOf(const LayerRecord& r, std::int16_t id, ChannelExtent* extent) {
  if (id == -3 && r.hasRealMask) {
    const std::int32_t status = Extent(r.realMaskLeft, r.realMaskRight, &extent->width);
    if (status != kOk) return status;
    return Extent(r.realMaskTop, r.realMaskBottom, &extent->height);
  }
  const bool userMask = id == -2;
  std::int32_t status = userMask ? Extent(r.maskLeft, r.maskRight, &extent->width)
                                 : Extent(r.left, r.right, &extent->width);
  if (status != kOk) return status;
  status = userMask ? Extent(r.maskTop, r.maskBottom, &extent->height)
                    : Extent(r.top, r.bottom, &extent->height);
  return status;
}

std::int32_t ReadLayerChannelLists(const LayerTable& table, std::int32_t fd,
                                   LayerChannelLists* lists) {
  FreeLayerChannelLists(lists);
  KernelArray<LayerChannelList> array(kTagLayer);
  if (!array.Allocate(table.layerCount, __LINE__)) return kNoMemory;
  for (std::uint32_t i = 0; i < array.count(); ++i) array[i] = LayerChannelList{nullptr, 0};
  // From here the lists own the array, so that a failure frees the entries
  // read so far with it.
  lists->lists = array.Release();
  lists->count = table.layerCount;
  ByteSource source;
  std::int32_t status = FileByteSource(fd, &source);
  std::int64_t position = 0;
  if (status == kOk && table.layerCount != 0) {
    // The channel data follows the last record's extra data.
    LayerRecordView last;
    status = ReadLayerRecordAt(source, table.format,
                               table.records[table.layerCount - 1].filePos, &last);
    position = last.extraEnd;
  }
  for (std::uint32_t i = 0; status == kOk && i < table.layerCount; ++i) {
    const LayerRecord& record = table.records[i];
    LayerChannelList& list = lists->lists[i];
    KernelArray<LayerChannelInfo> entries(kTagLayer);
    if (!entries.Allocate(record.channelCount, __LINE__)) {
      FreeLayerChannelLists(lists);
      return kNoMemory;
    }
    LayerRecordView view;
    status = ReadLayerRecordAt(source, table.format, record.filePos, &view);
    LayerChannelCursor channels = RecordChannels(source, table.format, view);
    for (std::uint32_t c = 0; status == kOk && c < record.channelCount; ++c) {
      LayerChannelEntry entry;
      status = NextChannelEntry(&channels, &entry);
      if (status != kOk) break;
      entries[c].id = entry.id;
      entries[c].dataLength = entry.length;
      entries[c].position = position;
      // Lengths are 8 bytes wide in a large document: one that carries the
      // channels past any offset does not add up.
      if (entry.length > static_cast<std::uint64_t>(INT64_MAX) ||
          !CheckedAdd(position, static_cast<std::int64_t>(entry.length), &position)) {
        status = kShortRead;
      }
    }
    if (status != kOk) break;
    list.entries = entries.Release();
    list.count = record.channelCount;
    list.rowCountBytes = table.format.rowCountBytes;
  }
  if (status != kOk) {
    FreeLayerChannelLists(lists);
    return status;
  }
  return kOk;
}

void FreeLayerChannelLists(LayerChannelLists* lists) {
  if (lists->lists != nullptr) {
    for (std::uint32_t i = 0; i < lists->count; ++i) {
      if (lists->lists[i].entries != nullptr) MemFree(lists->lists[i].entries, __LINE__, kTagLayer);
    }
    MemFree(lists->lists, __LINE__, kTagLayer);
  }
  lists->lists = nullptr;
  lists->count = 0;
}

std::int32_t ReadLayerMaskInfo(const ByteSource& source, const LayerRecordView& record,
                               LayerMaskInfo* mask) {
  if (!record.hasMaskLength) return kShortRead;
  if (record.maskLength == 0) {
    *mask = LayerMaskInfo{0, 0};
    return kOk;
  }
  if (record.maskLength < 20 || record.maskLength > kLongestMaskData) return kNotPsd;
  LayerMaskData data{};
  bool parsed = false;
  const std::int32_t status = ReadRecordMask(source, record, &data, &parsed);
  if (status != kOk) return status;
  if (!parsed) return kNotPsd;
  *mask = LayerMaskInfo{static_cast<std::uint32_t>(record.maskLength), data.defaultColor,
                        data.flags, data.realDefaultColor, data.realFlags};
  return kOk;
}

std::int32_t ReadLayerMaskInfo(std::int32_t fd, LayerMaskInfo* mask) {
  std::int64_t at = 0;
  ByteSource source;
  std::int32_t status = Tell64(fd, &at);
  if (status == kOk) status = FileByteSource(fd, &source);
  // The first part of an extra data that starts here; its length does not
  // bound the mask data.
  LayerRecordView record;
  if (status == kOk) {
    // The mask data length is 4 bytes in every format.
    status = ReadExtraDataParts(source, kPsdLayerFormat, at, 0, PartLengths::kWithinSource,
                                &record);
  }
  if (status != kOk) return status;
  return ReadLayerMaskInfo(source, record, mask);
}

std::int32_t SeekLayerChannelData(const LayerTable& table, const LayerChannelLists& lists,
                                  std::int32_t index, std::int32_t fd) {
  if (table.layerCount == 0 || lists.count != table.layerCount || index < 0 ||
      index >= table.layerCount) {
    return kNotPsd;
  }
  const LayerChannelList& list = lists.lists[index];
  // Channels lie in order, so the layer's last channel ends furthest.
  std::int64_t first = 0;
  if (list.count != 0) {
    const LayerChannelInfo& last = list.entries[list.count - 1];
    if (last.position + static_cast<std::int64_t>(last.dataLength) > table.end) return kShortRead;
    first = list.entries[0].position;
  } else {
    // A layer without channels: where its data would begin.
    for (std::int32_t i = index - 1; i >= 0 && first == 0; --i) {
      const LayerChannelList& before = lists.lists[i];
      if (before.count == 0) continue;
      const LayerChannelInfo& c = before.entries[before.count - 1];
      first = c.position + c.dataLength;
    }
    if (first == 0) return kOk;
    // Where no file reaches, as far as 2 GiB always was.
    if (first > table.end && first > kLargestPosition) return kShortRead;
  }
  return SeekToField(fd, first);
}

namespace {

// The extent and compression word of a channel the layer decodes; *decoded
// is false (and nothing read) for channels sized by their stored length,
// which nothing composes, and for empty extents, whose word is all they
// hold.
std::int32_t ReadChannelHead(const LayerRecord& record, const LayerChannelInfo& channel,
                             std::int32_t fd, ChannelExtent* extent, std::uint16_t* compression,
                             bool* decoded) {
  *decoded = false;
  if (IsSizedByStoredLength(record, channel.id)) return kOk;
  std::int32_t status = ChannelExtentOf(record, channel.id, extent);
  if (status != kOk) return status;
  if (extent->width == 0 || extent->height == 0) return kOk;
  if (channel.dataLength < kCompressionSize) return kShortRead;
  status = SeekToField(fd, channel.position);
  if (status == kOk) status = ReadBeU16(fd, compression);
  *decoded = status == kOk;
  return status;
}

}  // namespace

std::int32_t CheckLayerChannelData(const LayerRecord& record, const LayerChannelList& list,
                                   std::int32_t fd, std::uint32_t bytesPerSample) {
  for (std::uint32_t c = 0; c < list.count; ++c) {
    const LayerChannelInfo& channel = list.entries[c];
    ChannelExtent extent{};
    std::uint16_t compression = 0;
    bool decoded = false;
    std::int32_t status = ReadChannelHead(record, channel, fd, &extent, &compression, &decoded);
    if (status != kOk) return status;
    if (!decoded) continue;
    if (!IsKnownCompression(compression)) return kBadCompression;
    status = CheckStoredBytes(compression,
                              static_cast<std::uint64_t>(extent.width) * bytesPerSample,
                              extent.height, PayloadBytes(channel), list.rowCountBytes);
    if (status != kOk) return status;
  }
  return kOk;
}

std::int32_t DecodeLayerChannels(const LayerRecord& record, const LayerChannelList& list,
                                 BitmapHandle* bitmaps, std::int32_t fd,
                                 std::uint32_t bytesPerSample, std::uint16_t mode,
                                 DeepPlanes* deep) {
  for (std::uint32_t c = 0; c < list.count; ++c) {
    const LayerChannelInfo& channel = list.entries[c];
    ChannelExtent extent{};
    std::uint16_t compression = 0;
    bool decoded = false;
    std::int32_t status = ReadChannelHead(record, channel, fd, &extent, &compression, &decoded);
    if (status != kOk) return status;
    if (!decoded) continue;
    const std::int64_t payload = PayloadBytes(channel);
    RowSink sink{&bitmaps[c], bytesPerSample, IsColourChannel(mode, channel.id), nullptr};
    if (deep != nullptr && DeepPlanes::Keeps(channel.id)) {
      const std::uint64_t size = 2 * static_cast<std::uint64_t>(extent.width) * extent.height;
      KernelArray<std::uint8_t>& plane = deep->planes[channel.id + 1];
      if (size > UINT32_MAX || !plane.Allocate(static_cast<std::uint32_t>(size), __LINE__)) {
        return kNoMemory;
      }
      sink.deep = plane.get();
    }
    if (compression == kCompressionRaw) {
      status = CheckStoredBytes(compression, static_cast<std::uint64_t>(extent.width) * bytesPerSample,
                                extent.height, payload);
      if (status == kOk) status = DecodeRaw(fd, sink, extent);
    } else if (compression == kCompressionRunLength) {
      status = DecodeRunLength(fd, sink, extent, payload, list.rowCountBytes);
    } else if (compression == kCompressionZip || compression == kCompressionZipPredicted) {
      status = DecodeZip(fd, sink, extent, payload, compression == kCompressionZipPredicted);
    } else {
      status = kBadCompression;
    }
    if (status != kOk) return status;
  }
  return kOk;
}

}  // namespace qf

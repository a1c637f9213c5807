#include "Layer/layer_loader.h"

#include <cstddef>

#include "Format/guards.h"
#include "Format/header.h"
#include "Format/psd_io.h"
#include "Format/psd_tags.h"
#include "Layer/layer_compose.h"
#include "Layer/layer_section.h"
#include "qf_kernel.h"
#include "qf_platform.h"
#include "qf_status.h"

namespace qf {
namespace {

constexpr std::uint32_t kWhite = 0xffffff;
constexpr std::uint32_t kNameLimit = kLayerNameUnits - 1;  // units before the terminator

// The channel bitmaps of the loaded layer, released with their array.
class ChannelBitmapArray {
 public:
  ChannelBitmapArray() = default;
  ChannelBitmapArray(const ChannelBitmapArray&) = delete;
  ChannelBitmapArray& operator=(const ChannelBitmapArray&) = delete;
  ~ChannelBitmapArray() { FreeChannelBitmaps(handles_, count_); }

  // A cleared array of `count` handles; none for 0.
  bool Allocate(std::uint32_t count) {
    if (count == 0) return true;
    handles_ = static_cast<BitmapHandle*>(MemAlloc(count, kBitmapHandleSize, __LINE__, kTagLayer));
    if (handles_ == nullptr) return false;
    MemSet(handles_, 0, count * kBitmapHandleSize);
    count_ = count;
    return true;
  }
  BitmapHandle** slot() { return &handles_; }
  BitmapHandle* get() const { return handles_; }

 private:
  BitmapHandle* handles_ = nullptr;
  std::uint32_t count_ = 0;
};

bool IsHighSurrogate(char16_t unit) { return unit >= 0xd800 && unit <= 0xdbff; }

// Keeps the name within kNameLimit units without leaving half a pair.
void EndName(char16_t (&name)[kLayerNameUnits], std::uint32_t units) {
  if (units > kNameLimit) units = kNameLimit;
  if (units == kNameLimit && IsHighSurrogate(name[units - 1])) --units;
  name[units] = 0;
}

std::uint32_t NameLength(const char16_t (&name)[kLayerNameUnits]) {
  std::uint32_t n = 0;
  while (n < kNameLimit && name[n] != 0) ++n;
  return n;
}

// The 8-bit text converted into `name`; false when the conversion fails.
std::int32_t ConvertAnsiName(const std::uint8_t* text, std::uint32_t n,
                             char16_t (&name)[kLayerNameUnits], bool* converted) {
  *converted = false;
  const auto* bytes = reinterpret_cast<const char*>(text);
  const auto count = static_cast<std::int32_t>(n);
  const std::int32_t needed = PlatformAnsiToWide(bytes, count, nullptr, 0);
  if (needed <= 0) return kOk;
  char16_t local[kLayerNameUnits];
  if (static_cast<std::uint32_t>(needed) <= kNameLimit) {
    const std::int32_t units = PlatformAnsiToWide(bytes, count, local, kNameLimit);
    if (units <= 0) return kOk;
    for (std::int32_t i = 0; i < units; ++i) name[i] = local[i];
    EndName(name, static_cast<std::uint32_t>(units));
    *converted = true;
    return kOk;
  }
  // Too long for the field: converted whole, then cut, so that the units
  // kept are those of the whole text.
  KernelArray<char16_t> wide(kTagLayer);
  if (!wide.Allocate(static_cast<std::uint32_t>(needed), __LINE__)) return kNoMemory;
  const std::int32_t units = PlatformAnsiToWide(bytes, count, wide.get(), needed);
  if (units <= 0) return kOk;
  const std::uint32_t kept = static_cast<std::uint32_t>(units) < kNameLimit
                                 ? static_cast<std::uint32_t>(units)
                                 : kNameLimit;
  for (std::uint32_t i = 0; i < kept; ++i) name[i] = wide[i];
  EndName(name, kept);
  *converted = true;
  return kOk;
}

// Names the layer from its name block: the bytes after the Pascal name's
// length byte up to the end of the extra data, as the mask data and ranges
// lengths place it (`record` read with PartLengths::kWithinSource, its mask
// data taken).
std::int32_t ReadLayerName(const ByteSource& source, const FileFormat& format,
                           const LayerRecordView& record, LayerInfoRecord* layerInfo) {
  if (!record.hasRangesLength) return kShortRead;
  // The loader has always read this length as signed: 2^31 and more are
  // refused.
  if (record.rangesLength > static_cast<std::uint64_t>(INT32_MAX)) return kNotPsd;
  // Extra data too short to hold a name: the layer has none.
  if (record.nameText >= record.extraEnd) return kOk;
  const std::int64_t blockSize = record.extraEnd - record.nameText;
  if (!SourceHolds(source, record.nameText, static_cast<std::uint64_t>(blockSize))) {
    return kShortRead;
  }
  const auto size = static_cast<std::uint32_t>(blockSize);
  KernelArray<std::uint8_t> block(kTagLayer);
  if (!block.Allocate(size, __LINE__)) return kNoMemory;
  std::int32_t status = ReadAt(source, record.nameText, block.get(), size);
  if (status != kOk) return status;
  char16_t name[kLayerNameUnits];
  bool named = false;
  status = ChooseLayerName(block.get(), size, name, &named, format);
  if (status != kOk || !named) return status;
  // The record is packed: the name goes in as bytes.
  auto* field = reinterpret_cast<std::uint8_t*>(layerInfo) + offsetof(LayerInfoRecord, name);
  MemCopy(field, name, (NameLength(name) + 1) * sizeof(char16_t));
  return kOk;
}

}  // namespace

std::int32_t ChooseLayerName(const std::uint8_t* block, std::uint32_t size,
                             char16_t (&name)[kLayerNameUnits], bool* named,
                             const FileFormat& format) {
  *named = false;
  char16_t found[kLayerNameUnits];
  if (FindUnicodeLayerName(block, size, found, kLayerNameUnits, format) == 1) {
    const std::uint32_t units = NameLength(found);
    for (std::uint32_t i = 0; i < units; ++i) name[i] = found[i];
    EndName(name, units);
    *named = true;
    return kOk;
  }
  // The stored length byte is not trusted: the text ends at its padding or
  // where the additional layer information begins.
  const std::uint32_t k = FindBlockSignature(block, size);
  if (k == 0) return kOk;
  return ConvertAnsiName(block, k, name, named);
}

std::int32_t CreateChannelBitmaps(const LayerRecord& record, const LayerChannelList& list,
                                  BitmapHandle** bitmaps) {
  BitmapHandle* handles = *bitmaps;
  std::int32_t status = kOk;
  for (std::uint32_t c = 0; status == kOk && c < list.count; ++c) {
    const std::int16_t id = list.entries[c].id;
    if (IsSizedByStoredLength(record, id)) continue;
    ChannelExtent extent{};
    status = ChannelExtentOf(record, id, &extent);
    if (status != kOk || extent.width == 0 || extent.height == 0) continue;
    BitmapHandle* b = &handles[c];
    status = BitmapInit(b, kBitmapHandleSize, static_cast<std::int32_t>(extent.width),
                        static_cast<std::int32_t>(extent.height), 8);
    if (status == kOk) status = BitmapAllocate(b, 1);
    if (status == kOk) status = BitmapAccess(b);
    if (status == kOk) status = BitmapGreyPalette(b);
    if (status == kOk) {
      b->colorCount = 256;
      status = BitmapFill(b, kWhite);
    }
  }
  if (status != kOk) {
    FreeChannelBitmaps(handles, list.count);
    *bitmaps = nullptr;
  }
  return status;
}

void FreeChannelBitmaps(BitmapHandle* bitmaps, std::uint32_t count) {
  if (bitmaps == nullptr) return;
  for (std::uint32_t c = 0; c < count; ++c) {
    BitmapRelease(&bitmaps[c]);
    BitmapFree(&bitmaps[c]);
  }
  MemFree(bitmaps, __LINE__, kTagLayer);
}

std::int32_t LoadLayer(LayerInfoRecord* layerInfo, const LayerTable& table, BitmapHandle* target,
                       std::int32_t fd, std::int32_t index, std::uint16_t mode,
                       std::uint16_t depth, DeepPlanes* deep) {
  // Layer samples take the document's depth; 1-bit documents have no
  // layers, and 32-bit ones hold floats (grey and RGB only).
  if (depth != 8 && depth != 16 && depth != 32) return kUnsupportedMode;
  if (depth == 32 && mode != kModeGrey && mode != kModeRgb) return kUnsupportedMode;
  const std::uint32_t bytesPerSample = depth / 8;
  if (index < 0 || index >= table.layerCount) return kBadLayerIndex;
  const LayerRecord& record = table.records[index];

  ChannelBitmapArray bitmaps;
  if (!bitmaps.Allocate(record.channelCount)) return kNoMemory;
  std::int64_t start = 0;
  std::int32_t status = Tell64(fd, &start);
  if (status != kOk) return status;
  ScopedChannelLists lists;
  status = ReadLayerChannelLists(table, fd, lists.get());
  if (status != kOk) return status;

  ByteSource source;
  LayerRecordView view;
  status = FileByteSource(fd, &source);
  if (status == kOk) {
    status = ReadLayerRecordAt(source, table.format, record.filePos, &view,
                               PartLengths::kWithinSource);
  }
  if (status != kOk) return status;
  MemCopy(layerInfo->blendKey, view.blendKey, 4);
  layerInfo->opacity = view.opacity;
  layerInfo->clipping = view.clipping;

  LayerMaskInfo mask{};
  status = ReadLayerMaskInfo(source, view, &mask);
  if (status == kOk) status = ReadLayerName(source, table.format, view, layerInfo);
  if (status != kOk) return status;

  const LayerChannelList& list = (*lists).lists[index];
  status = SeekLayerChannelData(table, *lists, index, fd);
  // The file must hold the rectangles before any bitmap is sized from them.
  if (status == kOk) status = CheckLayerChannelData(record, list, fd, bytesPerSample);
  if (status == kOk) status = CreateChannelBitmaps(record, list, bitmaps.slot());
  if (status == kOk) status = DecodeLayerChannels(record, list, bitmaps.get(), fd, bytesPerSample, mode,
                                            depth >= 16 ? deep : nullptr);
  if (status == kOk) {
    status = ComposeLayer(target, mask, layerInfo->maskBitmap, bitmaps.get(), list, record, mode);
  }
  if (status != kOk) return status;
  return SeekTo(fd, start);
}

}  // namespace qf

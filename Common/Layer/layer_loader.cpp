#include "Layer/layer_loader.h"

#include <cstddef>

#include "Format/data_budget.h"
#include "Format/guards.h"
#include "Format/header.h"
#include "Format/psd_io.h"
#include "Format/psd_tags.h"
#include "Layer/layer_compose.h"
#include "qf_kernel.h"
#include "qf_platform.h"
#include "qf_status.h"

namespace qf {
namespace {

constexpr std::int64_t kLargestPosition = INT32_MAX;
constexpr std::int64_t kBlendFieldsOffset = 18;  // rectangle, channel count
constexpr std::uint32_t kBlendFieldsSize = 16;   // signature, key, 4 bytes, extra length
constexpr std::int64_t kLengthFieldsAndNameByte = 9;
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

std::int32_t SeekToField(std::int32_t fd, std::int64_t offset) {
  if (offset < 0 || offset > kLargestPosition) return kShortRead;
  return SeekTo(fd, offset);
}

// Bytes between the current position and the end of the file; the
// position is kept.
std::int32_t BytesLeftInFile(std::int32_t fd, std::int64_t* left) {
  std::int32_t pos = 0;
  std::int64_t size = 0;
  std::int32_t status = Tell(fd, &pos);
  if (status == kOk) status = FileSize(fd, &size);
  if (status != kOk) return status;
  *left = size - pos;
  return kOk;
}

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

// Reads the name block of the layer whose extra data starts at `extraStart`
// and names the layer from it.
std::int32_t ReadLayerName(std::int32_t fd, std::int64_t extraStart, std::uint32_t extraLength,
                           const LayerMaskInfo& mask, LayerInfoRecord* layerInfo) {
  std::int32_t status = SeekToField(fd, extraStart + 4 + mask.length);
  std::int32_t blendLength = 0;
  if (status == kOk) status = ReadBeI32(fd, &blendLength);
  if (status != kOk) return status;
  if (blendLength < 0) return kNotPsd;
  const std::int64_t blockSize = static_cast<std::int64_t>(extraLength) - mask.length -
                                 blendLength - kLengthFieldsAndNameByte;
  // Extra data too short to hold a name: the layer has none.
  if (blockSize <= 0) return kOk;
  std::int32_t pos = 0;
  status = Tell(fd, &pos);
  if (status == kOk) status = SeekToField(fd, static_cast<std::int64_t>(pos) + blendLength + 1);
  std::int64_t left = 0;
  if (status == kOk) status = BytesLeftInFile(fd, &left);
  if (status != kOk) return status;
  if (blockSize > left) return kShortRead;
  const auto size = static_cast<std::uint32_t>(blockSize);
  KernelArray<std::uint8_t> block(kTagLayer);
  if (!block.Allocate(size, __LINE__)) return kNoMemory;
  status = ReadExact(fd, block.get(), size);
  if (status != kOk) return status;
  char16_t name[kLayerNameUnits];
  bool named = false;
  status = ChooseLayerName(block.get(), size, name, &named);
  if (status != kOk || !named) return status;
  // The record is packed: the name goes in as bytes.
  auto* field = reinterpret_cast<std::uint8_t*>(layerInfo) + offsetof(LayerInfoRecord, name);
  MemCopy(field, name, (NameLength(name) + 1) * sizeof(char16_t));
  return kOk;
}

}  // namespace

std::int32_t ChooseLayerName(const std::uint8_t* block, std::uint32_t size,
                             char16_t (&name)[kLayerNameUnits], bool* named) {
  *named = false;
  char16_t found[kLayerNameUnits];
  if (FindUnicodeLayerName(block, size, found, kLayerNameUnits) == 1) {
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
  std::int32_t start = 0;
  std::int32_t status = Tell(fd, &start);
  if (status != kOk) return status;
  ScopedChannelLists lists;
  status = ReadLayerChannelLists(table, fd, lists.get());
  if (status != kOk) return status;

  status = SeekToField(fd, static_cast<std::int64_t>(record.filePos) + kBlendFieldsOffset +
                               6 * static_cast<std::int64_t>(record.channelCount));
  std::uint8_t fields[kBlendFieldsSize];
  if (status == kOk) status = ReadExact(fd, fields, sizeof fields);
  if (status != kOk) return status;
  MemCopy(layerInfo->blendKey, fields + 4, 4);
  layerInfo->opacity = fields[8];
  layerInfo->clipping = fields[9];
  const std::uint32_t extraLength = LoadBe32NoBoundsCheck(fields + 12);

  std::int32_t extraStart = 0;
  status = Tell(fd, &extraStart);
  LayerMaskInfo mask{};
  if (status == kOk) status = ReadLayerMaskInfo(fd, &mask);
  if (status == kOk) status = ReadLayerName(fd, extraStart, extraLength, mask, layerInfo);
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

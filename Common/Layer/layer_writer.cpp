#include "Layer/layer_writer.h"

#include <cstring>

#include "Format/checked.h"
#include "Format/guards.h"
#include "Format/psd_io.h"
#include "Format/psd_tags.h"
#include "Layer/layer_names.h"
#include "Layer/layer_planes.h"
#include "Layer/layer_table.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qf {
namespace {

// The stored layer count is a signed 16-bit field.
constexpr std::int32_t kMaxLayers = 32767;
constexpr std::uint8_t kLayerFlags = 9;
constexpr std::uint32_t kBlendingRangesLength = 40;
// Top, left, bottom, right and the channel count come before the channel
// information entries; each entry is an id and then its length.
// (6 bytes in a PSD, 10 in a large document, whose lengths are 8).
constexpr std::int32_t kChannelInfoOffset = 18;
constexpr std::int32_t kWidestChannelInfo = 10;
// The largest record: fixed fields, four channel entries, the longest name
// field and the longest "luni" block.
constexpr std::uint32_t kMaxRecordBytes =
    kChannelInfoOffset + kWidestChannelInfo * kMaxLayerChannels + 16 + 8 + kBlendingRangesLength +
    256 + 16 + 2 * kMaxLayerNameUnits;

std::int32_t ChannelInfoBytes(const FileFormat& format) {
  return 2 + static_cast<std::int32_t>(format.channelLengthBytes);
}

std::int32_t WriteAll(std::int32_t fd, const void* bytes, std::uint32_t n) {
  return FileWrite(fd, bytes, n) == static_cast<std::int32_t>(n) ? kOk : kShortWrite;
}

// A descriptor of one item of the host's list, in a block of its own.  The
// descriptor borrows the item's pixels: BitmapFree clears it without
// touching them, and only then is the block given back.
class ListItem {
 public:
  ListItem() = default;
  ListItem(const ListItem&) = delete;
  ListItem& operator=(const ListItem&) = delete;
  ~ListItem() {
    if (block_.get() != nullptr) BitmapFree(block_.get());
  }

  std::int32_t Fetch(BitmapList* list, std::int32_t index) {
    if (!block_.Allocate(1, __LINE__)) return kNoMemory;
    // Cleared, so that the release above is safe whatever the list does.
    MemSet(block_.get(), 0, kBitmapHandleSize);
    return BitmapListGetItem(list, index, block_.get(), kBitmapHandleSize);
  }
  const BitmapHandle& get() const { return *block_.get(); }

 private:
  KernelArray<BitmapHandle> block_{kTagLayer};
};

// The rectangle of a layer shown `width` × `height` at the record's
// position, or kBadLayerRequest when it leaves the 32-bit coordinates.
std::int32_t PlaceLayer(const LayerInfoRecord& info, std::int32_t width, std::int32_t height,
                        std::uint32_t channelCount, const FileFormat& format,
                        LayerRecord* record) {
  const std::int32_t left = info.left;
  const std::int32_t top = info.top;
  const std::int64_t right = static_cast<std::int64_t>(left) + width;
  const std::int64_t bottom = static_cast<std::int64_t>(top) + height;
  if (right > INT32_MAX || bottom > INT32_MAX) return kBadLayerRequest;
  // A large document's channel lengths are 8 bytes: any layer's fit.
  std::uint32_t samples = 0;
  if (format.channelLengthBytes == 4 &&
      (!CheckedMul(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                   &samples) ||
       samples > UINT32_MAX - 2)) {
    return kBadLayerRequest;  // its placeholder length cannot be stored
  }
  *record = LayerRecord{};
  record->top = top;
  record->left = left;
  record->bottom = static_cast<std::int32_t>(bottom);
  record->right = static_cast<std::int32_t>(right);
  record->channelCount = static_cast<std::uint16_t>(channelCount);
  return kOk;
}

std::int32_t LayerWidth(const LayerRecord& r) { return r.right - r.left; }
std::int32_t LayerHeight(const LayerRecord& r) { return r.bottom - r.top; }

// Forms one layer record in `out` and returns its size.  The channel
// lengths are placeholders: a channel of width × height raw samples after
// its compression word.
std::uint32_t FormLayerRecord(const LayerRecord& record, const LayerInfoRecord& info,
                              const LayerName& name, const FileFormat& format,
                              std::uint8_t* out) {
  std::uint8_t* p = out;
  StoreBe32NoBoundsCheck(p, static_cast<std::uint32_t>(record.top));
  StoreBe32NoBoundsCheck(p + 4, static_cast<std::uint32_t>(record.left));
  StoreBe32NoBoundsCheck(p + 8, static_cast<std::uint32_t>(record.bottom));
  StoreBe32NoBoundsCheck(p + 12, static_cast<std::uint32_t>(record.right));
  StoreBe16NoBoundsCheck(p + 16, record.channelCount);
  p += kChannelInfoOffset;
  // PlaceLayer has made sure the field holds it.
  const std::uint64_t placeholder = static_cast<std::uint64_t>(LayerWidth(record)) *
                                        static_cast<std::uint64_t>(LayerHeight(record)) +
                                    2;
  for (std::uint32_t k = 0; k < record.channelCount; ++k, p += ChannelInfoBytes(format)) {
    StoreBe16NoBoundsCheck(p, static_cast<std::uint16_t>(static_cast<std::int32_t>(k) - 1));
    StoreLengthField(p + 2, placeholder, format.channelLengthBytes);
  }

  std::memcpy(p, "8BIM", 4);
  std::memcpy(p + 4, info.blendKey, 4);
  p[8] = info.opacity;
  p[9] = info.clipping;
  p[10] = kLayerFlags;
  p[11] = 0;
  StoreBe32NoBoundsCheck(p + 12, name.extraDataLength);
  p += 16;

  StoreBe32NoBoundsCheck(p, 0);  // no layer mask data
  StoreBe32NoBoundsCheck(p + 4, kBlendingRangesLength);
  p += 8;
  for (std::uint32_t i = 0; i < kBlendingRangesLength; i += 4, p += 4) {
    p[0] = 0;
    p[1] = 0;
    p[2] = 0xFF;
    p[3] = 0xFF;
  }

  std::memset(p, 0, name.fieldSize);
  p[0] = static_cast<std::uint8_t>(name.textLength);
  std::memcpy(p + 1, name.text, name.textLength);
  p += name.fieldSize;

  std::memcpy(p, "8BIMluni", 8);
  StoreBe32NoBoundsCheck(p + 8, 4 + 2 * name.unitCount);
  StoreBe32NoBoundsCheck(p + 12, name.unitCount);
  p += 16;
  for (std::uint32_t u = 0; u < name.unitCount; ++u, p += 2) {
    StoreBe16NoBoundsCheck(p, static_cast<std::uint16_t>(name.units[u]));
  }
  return static_cast<std::uint32_t>(p - out);
}

struct SectionPlan {
  BitmapList* list;
  const LayerInfoRecord* info;
  std::uint32_t layerCount;
  std::uint32_t channelCount;
  LayerRecord* records;
  std::int64_t* lengthPositions;  // kMaxLayerChannels per layer
  FileFormat format;
};

// Everything that can be refused is refused here, before the section's
// first byte: a half-written section cannot be taken back.
std::int32_t PlanLayers(const SectionPlan& plan) {
  for (std::uint32_t i = 0; i < plan.layerCount; ++i) {
    ListItem item;
    std::int32_t status = item.Fetch(plan.list, static_cast<std::int32_t>(i));
    if (status != kOk) return status;
    status = CheckLayerBitmap(item.get(), plan.info[i], plan.channelCount, plan.format);
    if (status != kOk) return status;
    std::int32_t width = 0, height = 0;
    ShownSize(item.get(), &width, &height);
    status = PlaceLayer(plan.info[i], width, height, plan.channelCount, plan.format,
                        &plan.records[i]);
    if (status != kOk) return status;
  }
  return kOk;
}

std::int32_t WriteLayerRecords(std::int32_t fd, const SectionPlan& plan) {
  for (std::uint32_t i = 0; i < plan.layerCount; ++i) {
    LayerName name;
    FormLayerName(plan.info[i], i, &name);
    std::uint8_t bytes[kMaxRecordBytes];
    const std::uint32_t n = FormLayerRecord(plan.records[i], plan.info[i], name, plan.format, bytes);
    std::int64_t start = 0;
    if (Tell64(fd, &start) != kOk || !ReachesPosition(plan.format, start)) return kSeekFailed;
    for (std::uint32_t k = 0; k < plan.channelCount; ++k) {
      plan.lengthPositions[i * kMaxLayerChannels + k] =
          start + kChannelInfoOffset + ChannelInfoBytes(plan.format) * static_cast<std::int64_t>(k) + 2;
    }
    const std::int32_t status = WriteAll(fd, bytes, n);
    if (status != kOk) return status;
  }
  return kOk;
}

std::int32_t WriteLayerChannels(std::int32_t fd, const SectionPlan& plan) {
  for (std::uint32_t i = 0; i < plan.layerCount; ++i) {
    const LayerRecord& record = plan.records[i];
    const std::int32_t width = LayerWidth(record);
    const std::int32_t height = LayerHeight(record);
    if (width == 0 || height == 0) {
      // Nothing to encode, but the readers look for a compression word in
      // every channel the record announces: raw, without samples, which is
      // what the placeholder length of 2 already says.
      const std::uint8_t empty[2 * kMaxLayerChannels] = {};
      const std::int32_t status = WriteAll(fd, empty, 2 * plan.channelCount);
      if (status != kOk) return status;
      continue;
    }
    ListItem item;
    std::int32_t status = item.Fetch(plan.list, static_cast<std::int32_t>(i));
    if (status != kOk) return status;
    LayerPlanes planes;
    status = planes.Fill(item.get(), plan.info[i], plan.channelCount);
    if (status != kOk) return status;
    for (std::uint32_t k = 0; k < plan.channelCount; ++k) {
      status = WriteLayerChannel(fd, planes.plane(k), width, height,
                                 plan.lengthPositions[i * kMaxLayerChannels + k], plan.format);
      if (status != kOk) return status;
    }
  }
  return kOk;
}

// Pads the section to an even length and fills in its two lengths, taken
// from where the section ended up rather than from a running count.
std::int32_t FinishSection(std::int32_t fd, std::int64_t start, const FileFormat& format) {
  const std::uint32_t width = format.sectionLengthBytes;
  std::int64_t end = 0;
  if (Tell64(fd, &end) != kOk || !ReachesPosition(format, end)) return kSeekFailed;
  std::uint64_t length = static_cast<std::uint64_t>(end - start) - width;
  if (length % 2 != 0) {
    const std::uint8_t pad = 0;
    const std::int32_t status = WriteAll(fd, &pad, 1);
    if (status != kOk) return status;
    ++length;
    ++end;
  }
  std::uint8_t lengths[16];
  StoreLengthField(lengths, length, width);
  StoreLengthField(lengths + width, length - width, width);  // the layer info length
  if (SeekTo(fd, start) != kOk) return kSeekFailed;
  const std::int32_t status = WriteAll(fd, lengths, 2 * width);
  if (status != kOk) return status;
  return SeekTo(fd, end) == kOk ? kOk : kSeekFailed;
}

}  // namespace

std::int32_t WriteLayerSection(SaveRequest* request, std::int32_t fd, const FileFormat& format) {
  if (request->layerBitmapList == nullptr) {
    const std::uint8_t emptyLength[8] = {};
    return WriteAll(fd, emptyLength, format.sectionLengthBytes);
  }
  std::int64_t start = 0;
  if (Tell64(fd, &start) != kOk || !ReachesPosition(format, start)) return kSeekFailed;

  std::int32_t count = 0;
  std::int32_t status = BitmapListCount(request->layerBitmapList, &count);
  if (status != kOk) return status;
  const std::int32_t bits = request->bitsPerPixel;
  if (count != request->layerCount || count < 0 || count > kMaxLayers ||
      (bits != 8 && bits != 24 && bits != 32) ||
      (count > 0 && request->layerInfo == nullptr)) {
    return kBadLayerRequest;
  }

  SectionPlan plan{request->layerBitmapList, request->layerInfo,
                   static_cast<std::uint32_t>(count), LayerChannelCount(bits), nullptr, nullptr,
                   format};
  KernelArray<LayerRecord> records(kTagLayer);
  KernelArray<std::int64_t> lengthPositions(kTagLayer);
  if (!records.Allocate(plan.layerCount, __LINE__) ||
      !lengthPositions.Allocate(plan.layerCount * kMaxLayerChannels, __LINE__)) {
    return kNoMemory;
  }
  plan.records = records.get();
  plan.lengthPositions = lengthPositions.get();
  status = PlanLayers(plan);
  if (status != kOk) return status;

  // Both lengths are filled in at the end; the count is stored positive.
  // (Two lengths of the format's width, then the count.)
  std::uint8_t head[18] = {};
  const std::uint32_t headBytes = 2 * format.sectionLengthBytes + 2;
  StoreBe16NoBoundsCheck(head + headBytes - 2, static_cast<std::uint16_t>(count));
  status = WriteAll(fd, head, headBytes);
  if (status != kOk) return status;
  status = WriteLayerRecords(fd, plan);
  if (status != kOk) return status;
  status = WriteLayerChannels(fd, plan);
  if (status != kOk) return status;
  return FinishSection(fd, start, format);
}

}  // namespace qf

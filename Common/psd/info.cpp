#include "psd/info.h"

#include <cstdint>

#include "Channel/channel_table.h"
#include "Format/guards.h"
#include "Format/psd_io.h"
#include "Format/psd_tags.h"
#include "psd/resolution.h"
#include "qf_status.h"

namespace qf {
namespace {

constexpr std::int32_t kColorSpaceCmyk = 2;
constexpr std::int32_t kColorSpaceLab = 3;
constexpr std::uint32_t kOrderPlanar = 2;
constexpr std::uint32_t kChannelInfoNameBytes = 64;

void SetCompressionName(FileInfoRecord* info, std::uint16_t compression) {
  static constexpr char16_t kRunLength[] = u"Run Length";
  static constexpr char16_t kNone[] = u"None";
  const char16_t* text = compression == 1 ? kRunLength : kNone;
  constexpr int kUnits = sizeof info->compression / sizeof info->compression[0];
  int i = 0;
  for (; i < kUnits - 1 && text[i] != 0; ++i) info->compression[i] = text[i];
  info->compression[i] = 0;
}

// Describes channel `index` into the load request's ChannelInfoRecord.
std::int32_t DescribeChannel(std::int32_t fd, const PsdHeader& h, std::int16_t channels,
                             std::int32_t index, FileInfoRecord* info,
                             ChannelInfoRecord* out) {
  KernelArray<ChannelDescriptor> descriptors(kTagPsd);
  const auto count = static_cast<std::uint16_t>(channels);
  if (!descriptors.Allocate(count, __LINE__)) return kNoMemory;
  MemSet(descriptors.get(), 0, count * static_cast<std::uint32_t>(sizeof(ChannelDescriptor)));
  ChannelTable table{count, descriptors.get()};
  SetDefaultChannelKinds(h.mode, table);
  // A malformed names block leaves the descriptors as far as they were named.
  FindAlphaChannelNames(fd, table, h.mode, FormatOf(h));
  const ChannelDescriptor& d = descriptors[static_cast<std::uint32_t>(index)];
  // The host's name area takes the first 64 bytes of the descriptor's name.
  MemCopy(out->name, d.name, kChannelInfoNameBytes);
  out->kind = d.kind;
  // Float channels are delivered at 16 bits, as the composite is.
  const std::int32_t bits = h.depth == 32 ? 16 : h.depth;
  std::uint32_t size = 0;
  if (!PaddedImageSize(bits, info->width, info->height, &size)) return kBadDimensions;
  info->bitsPerPixel = bits;
  info->order = kOrderPlanar;
  info->imageSize = size;
  return kOk;
}

// Maps the host's count of non-empty layers onto a record index.  Returns
// false when the host's index lies past the last non-empty layer.
bool ToRecordIndex(const LayerTable& table, std::int32_t hostIndex,
                   std::int32_t* recordIndex) {
  if (hostIndex < 0) hostIndex = 0;
  std::int32_t seen = 0;
  for (std::uint32_t i = 0; i < table.layerCount; ++i) {
    if (IsNonEmptyRecord(table.records[i]) && ++seen > hostIndex) {
      *recordIndex = static_cast<std::int32_t>(i);
      return true;
    }
  }
  return false;
}

std::int32_t DescribeLayers(std::int32_t fd, const PsdHeader& h, FileInfoRecord* info,
                            LoadRequest* load) {
  LayerTable table{0, nullptr};
  table.format = FormatOf(h);
  std::int32_t nonEmpty = 0;
  ReadLayerTable(fd, &table, &nonEmpty);  // the second call repeats its reads
  KernelArray<LayerRecord> records(kTagPsd);
  if (!records.Allocate(table.layerCount, __LINE__)) return kNoMemory;
  table.records = records.get();
  if (table.records != nullptr) {
    const std::int32_t status = ReadLayerTable(fd, &table, &nonEmpty);
    if (status != kOk) return status;
  }
  info->layerCount = nonEmpty;

  if (load == nullptr || load->layerInfo == nullptr || table.layerCount == 0) return kOk;
  const std::int32_t count = table.layerCount;
  if (load->layerIndex >= count) return kOk;
  if (nonEmpty != count) {
    std::int32_t index = 0;
    if (!ToRecordIndex(table, load->layerIndex, &index)) {
      // Past the last non-empty layer: an index the load refuses.
      load->layerIndex = count;
      return kOk;
    }
    load->layerIndex = index;
  } else if (load->layerIndex < 0) {
    return kOk;  // nothing to describe; the load refuses a negative index
  }

  const LayerRecord& r = table.records[load->layerIndex];
  const std::int32_t channels = CountLayerChannels(r, fd, h);
  if (channels < 0) return channels;
  // Float layers are delivered at 16 bits a sample, as 16-bit ones.
  const std::int32_t sampleBits = h.depth == 32 ? 16 : h.depth;
  const std::int32_t bits = channels * sampleBits;
  // A rectangle whose right lies left of its left is malformed, as the
  // layer load finds; a size the record's signed fields cannot hold is no
  // rectangle either.
  const std::int64_t width = std::int64_t{r.right} - r.left;
  const std::int64_t height = std::int64_t{r.bottom} - r.top;
  if (width < 0 || height < 0 || width > INT32_MAX || height > INT32_MAX) return kNotPsd;
  std::uint32_t size = 0;
  if (!PaddedImageSize(bits, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
                       &size)) {
    return kBadDimensions;
  }
  info->bitsPerPixel = bits;
  info->width = static_cast<std::int32_t>(width);
  info->height = static_cast<std::int32_t>(height);
  info->imageSize = size;
  load->layerInfo->left = r.left;
  load->layerInfo->top = r.top;
  return kOk;
}

}  // namespace

std::int32_t DeliveredBitsPerPixel(const PsdHeader& h, std::int16_t channels) {
  // 32-bit documents hold floats, delivered at 16 bits: grey and RGB only.
  if (h.depth == 32) {
    if (h.mode == kModeGrey) return 16;
    if (h.mode == kModeRgb) return channels * 16;
    return kUnsupportedMode;
  }
  if (h.depth != 1 && h.depth != 8 && h.depth != 16) return kUnsupportedMode;
  switch (h.mode) {
    case kModeGrey:
    case kModeDuotone: return h.depth == 16 ? 16 : 8;
    case kModeCmyk:
      if (h.depth == 16) return channels == 4 ? 24 : kUnsupportedMode;
      if (h.depth == 8) {
        if (channels == 4) return 24;
        if (channels == 5) return 32;
      }
      return kUnsupportedMode;
    // Fewer than three channels leave no a and b samples for the
    // conversion to read.
    case kModeLab: return channels >= 3 ? channels * 8 : kUnsupportedMode;
    case kModeBitmap:
    case kModeIndexed:
    case kModeRgb: return channels * h.depth;
    default: return kUnsupportedMode;
  }
}

bool PaddedImageSize(std::int32_t bitsPerPixel, std::int32_t width, std::int32_t height,
                     std::uint32_t* size) {
  if (bitsPerPixel < 0 || width < 0 || height < 0) return false;
  // Each factor is below 2^31, so neither product reaches 2^63.
  const std::uint64_t row =
      ((static_cast<std::uint64_t>(bitsPerPixel) * static_cast<std::uint64_t>(width) + 31) >> 3) &
      ~std::uint64_t{3};
  const std::uint64_t total = row * static_cast<std::uint64_t>(height);
  if (total > UINT32_MAX) return false;
  *size = static_cast<std::uint32_t>(total);
  return true;
}

std::int32_t CountLayerChannels(const LayerRecord& record, std::int32_t fd,
                                const PsdHeader& header) {
  // i16 id and the channel's length
  const std::uint32_t entrySize = 2u + FormatOf(header).channelLengthBytes;
  KernelArray<std::uint8_t> entries(kTagPsd);
  const std::uint32_t n = record.channelCount;
  if (!entries.Allocate(n * entrySize, __LINE__)) return kNoMemory;
  std::int32_t status = SeekTo(fd, record.filePos + 18);
  if (status == kOk && n != 0) status = ReadExact(fd, entries.get(), n * entrySize);
  if (status != kOk) return status;
  // Transparency (-1) counts beside the colour channels of the modes whose
  // layers deliver it: grey and duotone (one colour), RGB and Lab (three).
  const bool withAlpha = header.mode == kModeGrey || header.mode == kModeRgb ||
                         header.mode == kModeDuotone || header.mode == kModeLab;
  const int lowest = withAlpha ? -1 : 0;
  std::int32_t count = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto id = static_cast<std::int16_t>(LoadBe16NoBoundsCheck(entries.get() + i * entrySize));
    if (id >= lowest && id <= lowest + 3) ++count;
  }
  const bool oneColour = header.mode == kModeGrey || header.mode == kModeDuotone;
  if (oneColour && count == 2 && header.depth == 8) return 4;
  return count;
}

std::int32_t QueryFileInfo(InfoRequest* request, const FileFormat& format) {
  FileInfoRecord* info = request->fileInfo;
  const std::int32_t fd = request->file;
  LoadRequest* load = request->loadRequest;

  PsdHeader h{};
  std::int32_t status = ReadPsdHeader(fd, &h);
  if (status != kOk) return status;
  status = CheckPsdHeader(h, format);
  if (status != kOk) return status;
  const std::int16_t channels = NormaliseChannelsForInfo(h.channels, h.mode);
  // A document without channels has nothing to deliver.
  if (channels < 1) return kUnsupportedMode;

  // The header check bounds width and height to the format's limits
  // (300,000 at most), far inside the record's signed fields.
  const auto width = static_cast<std::int32_t>(h.width);
  const auto height = static_cast<std::int32_t>(h.height);
  info->format = kPsdFormatNumber;
  info->width = width;
  info->height = height;
  const std::int32_t bits = DeliveredBitsPerPixel(h, channels);
  if (bits < 0) return bits;
  // 16-bit RGBA of 30,000 x 30,000 is 7.2 GB: more than imageSize holds.
  std::uint32_t size = 0;
  if (!PaddedImageSize(bits, width, height, &size)) return kBadDimensions;
  info->bitsPerPixel = bits;
  info->imageSize = size;
  info->always1a = 1;
  info->order = bits == 16 ? kOrderPlanar : 0;
  info->colorSpace = h.mode == kModeCmyk ? kColorSpaceCmyk
                     : h.mode == kModeLab ? kColorSpaceLab
                                          : 0;

  // The header read left the file at the colour mode data.
  if (h.colorModeDataLength != 0) {
    status = SeekBy(fd, h.colorModeDataLength, format);
    if (status != kOk) return status;
  }
  std::uint32_t resourcesLength = 0;
  status = ReadBeU32(fd, &resourcesLength);
  if (status != kOk) return status;
  if (resourcesLength != 0) {
    std::int64_t start = 0;
    status = Tell64(fd, &start);
    if (status == kOk) {
      status = FindResolutionResource(resourcesLength, fd, info, format);
    }
    if (status == kOk) status = SeekTo(fd, start + resourcesLength);
    if (status != kOk) return status;
  }
  status = SkipLayerSection(fd, format);
  if (status != kOk) return status;
  std::uint16_t compression = 0;
  status = ReadBeU16(fd, &compression);
  if (status != kOk) return status;
  SetCompressionName(info, compression);
  info->always1b = 1;

  if (info->structSize >= kFileInfoExtendedSize) {
    info->channelCount = channels;
    if (load != nullptr && load->channelInfo != nullptr) {
      // An index outside the channels describes nothing, negative included.
      if (load->channelIndex < 0 || load->channelIndex >= channels) return kOk;
      status = DescribeChannel(fd, h, channels, load->channelIndex, info, load->channelInfo);
      if (status != kOk) return status;
    }
  }
  return DescribeLayers(fd, h, info, load);
}

}  // namespace qf

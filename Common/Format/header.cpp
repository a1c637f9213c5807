#include "Format/header.h"

#include "Format/data_budget.h"
#include "Format/psd_io.h"
#include "qf_status.h"

namespace qf {
namespace {

constexpr std::uint8_t kSignature[4] = {'8', 'B', 'P', 'S'};

}  // namespace

void DecodePsdHeader(const std::uint8_t raw[kHeaderReadSize], PsdHeader* header) {
  for (int i = 0; i < 4; ++i) header->signature[i] = raw[i];
  header->version = LoadBe16NoBoundsCheck(raw + 4);
  // raw[6..11] are reserved.
  header->channels = static_cast<std::int16_t>(LoadBe16NoBoundsCheck(raw + 12));
  header->height = LoadBe32NoBoundsCheck(raw + 14);
  header->width = LoadBe32NoBoundsCheck(raw + 18);
  header->depth = LoadBe16NoBoundsCheck(raw + 22);
  header->mode = LoadBe16NoBoundsCheck(raw + 24);
  header->colorModeDataLength = LoadBe32NoBoundsCheck(raw + 26);
}

std::int32_t ReadPsdHeader(std::int32_t fd, PsdHeader* header) {
  std::int32_t status = SeekTo(fd, 0);
  if (status != kOk) return status;
  std::uint8_t raw[kHeaderReadSize];
  status = ReadExact(fd, raw, sizeof raw);
  if (status != kOk) return status;
  DecodePsdHeader(raw, header);
  return kOk;
}

std::int32_t CheckPsdHeader(const PsdHeader& header, const FileFormat& format) {
  for (int i = 0; i < 4; ++i) {
    if (header.signature[i] != kSignature[i]) return kNotPsd;
  }
  if (header.version != format.version) return kNotPsd;
  const std::int32_t status = CheckPsdDimensions(header, format);
  if (status != kOk) return status;
  if (header.mode == kModeMultichannel) return kUnsupportedMode;
  return kOk;
}

std::int32_t CheckPsdDimensions(const PsdHeader& header, const FileFormat& format) {
  const bool fits = header.width >= 1 && header.width <= format.maxDimension &&
                    header.height >= 1 && header.height <= format.maxDimension;
  return fits ? kOk : kBadDimensions;
}

std::int16_t NormaliseChannelsForInfo(std::int16_t channels, std::uint16_t mode) {
  const std::int16_t most = mode == kModeCmyk ? 5 : 4;
  return channels > most ? most : channels;
}

std::int16_t NormaliseChannelsForLoad(std::int16_t channels, std::uint16_t mode,
                                      bool* extraChannel) {
  *extraChannel = false;
  if (mode == kModeCmyk) {
    if (channels == 5) {
      *extraChannel = true;
      return 4;
    }
    return channels > 5 ? 5 : channels;
  }
  return channels > 4 ? 4 : channels;
}

std::int32_t SkipSection(std::int32_t fd, std::uint32_t* length, const FileFormat& format) {
  std::uint32_t size = 0;
  const std::int32_t status = ReadBeU32(fd, &size);
  if (status != kOk) return status;
  if (length != nullptr) *length = size;
  if (size == 0) return kOk;
  return SeekBy(fd, size, format);
}

std::int32_t SkipLayerSection(std::int32_t fd, const FileFormat& format) {
  if (format.sectionLengthBytes == 4) return SkipSection(fd, nullptr, format);
  std::uint32_t high = 0;
  std::uint32_t low = 0;
  std::int32_t status = ReadBeU32(fd, &high);
  if (status == kOk) status = ReadBeU32(fd, &low);
  if (status != kOk) return status;
  if (high == 0 && low == 0) return kOk;
  std::int64_t at = 0;
  status = Tell64(fd, &at);
  if (status != kOk) return status;
  std::int64_t size = 0;
  status = FileSize(fd, &size);
  if (status != kOk) return status;
  // A section that would end past the file holds more than the file: its
  // lengths do not add up.
  const std::uint64_t length = (static_cast<std::uint64_t>(high) << 32) | low;
  if (at > size || length > static_cast<std::uint64_t>(size - at)) return kShortRead;
  return SeekTo(fd, at + static_cast<std::int64_t>(length));
}

std::int32_t SeekPastSections(std::int32_t fd, bool layers, const FileFormat& format) {
  std::int32_t status = SeekTo(fd, kColorModeLengthOffset);
  if (status != kOk) return status;
  status = SkipSection(fd, nullptr, format);  // colour mode data
  if (status != kOk) return status;
  status = SkipSection(fd, nullptr, format);  // image resources
  if (status != kOk || !layers) return status;
  return SkipLayerSection(fd, format);  // layer and mask information
}

}  // namespace qf

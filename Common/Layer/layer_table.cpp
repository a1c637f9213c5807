#include "Layer/layer_table.h"

#include "psd/data_budget.h"
#include "psd/header.h"
#include "psd/psd_io.h"
#include "qf_status.h"

namespace qf {
namespace {

constexpr std::int64_t kFirstRecordOffset = 10;  // section, layer info lengths, count
constexpr std::uint32_t kRecordFixedAfterChannels = 12;  // blend sig, key, 4 bytes

// Layer readers report lengths that point outside any file as lengths that
// do not add up, the same as a read that comes back short.
std::int32_t SeekWithinFile(std::int32_t fd, std::int64_t target) {
  if (target < 0 || target > INT32_MAX) return kShortRead;
  return SeekTo(fd, target);
}

bool IsSignature(const std::uint8_t* p, const char (&sig)[5]) {
  return p[0] == sig[0] && p[1] == sig[1] && p[2] == sig[2] && p[3] == sig[3];
}

}  // namespace

std::int32_t FindLayerSection(std::int32_t fd, std::int32_t* offset) {
  std::int32_t start = 0;
  std::int32_t status = Tell(fd, &start);
  if (status != kOk) return status;
  status = SeekTo(fd, kColorModeLengthOffset);
  if (status != kOk) return status;
  for (int section = 0; section < 2; ++section) {  // colour mode data, resources
    std::uint32_t length = 0;
    status = ReadBeU32(fd, &length);
    if (status != kOk) return status;
    if (length != 0) {
      status = SeekBy(fd, length);
      if (status != kOk) return status;
    }
  }
  status = Tell(fd, offset);
  if (status != kOk) return status;
  return SeekTo(fd, start);
}

std::int32_t ReadLayerSectionHeader(std::int32_t fd, std::uint32_t* sectionLength,
                                    std::int16_t* count) {
  *sectionLength = 0;
  *count = 0;
  std::int32_t start = 0;
  std::int32_t section = 0;
  std::int32_t status = Tell(fd, &start);
  if (status == kOk) status = FindLayerSection(fd, &section);
  if (status == kOk) status = SeekTo(fd, section);
  if (status == kOk) status = ReadBeU32(fd, sectionLength);
  if (status != kOk) return status;
  if (*sectionLength != 0) {
    // The layer info length is never trusted: the count follows it directly.
    status = SeekBy(fd, 4);
    if (status == kOk) status = ReadBeI16(fd, count);
    if (status != kOk) return status;
  }
  return SeekTo(fd, start);
}

std::int32_t ReadLayerRecords(std::int32_t fd, LayerTable& table,
                              std::int32_t* nonEmptyCount) {
  std::int32_t start = 0;
  std::int32_t status = Tell(fd, &start);
  std::int64_t first = table.firstRecord;
  if (status == kOk && first == 0) {
    std::int32_t section = 0;
    status = FindLayerSection(fd, &section);
    first = static_cast<std::int64_t>(section) + kFirstRecordOffset;
  }
  if (status == kOk) status = SeekWithinFile(fd, first);
  if (status != kOk) return status;

  std::int32_t nonEmpty = 0;
  for (std::uint32_t i = 0; i < table.layerCount; ++i) {
    LayerRecord& r = table.records[i];
    status = Tell(fd, &r.filePos);
    if (status != kOk) return status;
    std::uint8_t rect[16];
    status = ReadExact(fd, rect, sizeof rect);
    if (status != kOk) return status;
    r.top = static_cast<std::int32_t>(LoadBe32NoBoundsCheck(rect));
    r.left = static_cast<std::int32_t>(LoadBe32NoBoundsCheck(rect + 4));
    r.bottom = static_cast<std::int32_t>(LoadBe32NoBoundsCheck(rect + 8));
    r.right = static_cast<std::int32_t>(LoadBe32NoBoundsCheck(rect + 12));
    if (IsNonEmptyRecord(r)) ++nonEmpty;
    status = ReadBeU16(fd, &r.channelCount);
    if (status != kOk) return status;
    status = SeekBy(fd, 6 * static_cast<std::int64_t>(r.channelCount) +
                            kRecordFixedAfterChannels);
    if (status != kOk) return status;
    std::uint32_t extraLength = 0;
    status = ReadBeU32(fd, &extraLength);
    std::int32_t extraStart = 0;
    if (status == kOk) status = Tell(fd, &extraStart);
    std::uint32_t maskLength = 0;
    if (status == kOk) status = ReadBeU32(fd, &maskLength);
    if (status != kOk) return status;
    r.maskTop = r.maskLeft = r.maskBottom = r.maskRight = 0;
    if (maskLength != 0) {
      std::uint8_t mask[16];
      status = ReadExact(fd, mask, sizeof mask);
      if (status != kOk) return status;
      r.maskTop = static_cast<std::int32_t>(LoadBe32NoBoundsCheck(mask));
      r.maskLeft = static_cast<std::int32_t>(LoadBe32NoBoundsCheck(mask + 4));
      r.maskBottom = static_cast<std::int32_t>(LoadBe32NoBoundsCheck(mask + 8));
      r.maskRight = static_cast<std::int32_t>(LoadBe32NoBoundsCheck(mask + 12));
    }
    status = SeekWithinFile(fd, static_cast<std::int64_t>(extraStart) + extraLength);
    if (status != kOk) return status;
  }
  *nonEmptyCount = nonEmpty;
  return SeekTo(fd, start);
}

std::int32_t ReadLayerTable(std::int32_t fd, LayerTable* table,
                            std::int32_t* nonEmptyCount) {
  if (table->records == nullptr) {
    std::uint32_t sectionLength = 0;
    std::int16_t count = 0;
    std::int32_t status = ReadLayerSectionHeader(fd, &sectionLength, &count);
    // A negative count stands for its absolute value; -32768 still fits.
    const std::int32_t wide = count;
    table->layerCount = static_cast<std::uint16_t>(wide < 0 ? -wide : wide);
    if (status != kOk) return status;
    std::int32_t section = 0;
    std::int64_t fileSize = 0;
    status = FindLayerSection(fd, &section);
    if (status == kOk) status = FileSize(fd, &fileSize);
    if (status != kOk) return status;
    table->firstRecord = static_cast<std::int64_t>(section) + kFirstRecordOffset;
    const std::int64_t sectionEnd = static_cast<std::int64_t>(section) + 4 + sectionLength;
    table->end = sectionEnd < fileSize ? sectionEnd : fileSize;
    return kOk;
  }
  return ReadLayerRecords(fd, *table, nonEmptyCount);
}

std::int32_t FindUnicodeLayerName(const std::uint8_t* data, std::uint32_t length,
                                  char16_t* name, std::uint32_t nameUnits) {
  constexpr std::uint32_t kBlockHead = 12;  // signature, key, data length
  std::uint32_t pos = 0;
  while (length - pos > kBlockHead) {
    const std::uint8_t* block = data + pos;
    if (!IsSignature(block, "8BIM")) {
      ++pos;  // stray bytes are stepped over one at a time
      continue;
    }
    const std::uint32_t dataLength = LoadBe32NoBoundsCheck(block + 8);
    const std::uint32_t left = length - pos - kBlockHead;
    if (IsSignature(block + 4, "luni")) {
      if (left < 4 || nameUnits == 0) return 0;  // no room for the count
      std::uint32_t units = LoadBe32NoBoundsCheck(block + kBlockHead);
      const std::uint32_t inBlock = dataLength >= 4 ? (dataLength - 4) / 2 : 0;
      const std::uint32_t inData = (left - 4) / 2;
      if (units > inBlock) units = inBlock;
      if (units > inData) units = inData;
      if (units > nameUnits - 1) units = nameUnits - 1;
      const std::uint8_t* text = block + kBlockHead + 4;
      for (std::uint32_t i = 0; i < units; ++i) {
        name[i] = static_cast<char16_t>(LoadBe16NoBoundsCheck(text + 2 * i));
      }
      name[units] = 0;
      return 1;
    }
    // A block that claims more than the data holds ends the scan; lengths
    // are unsigned here, so the scan only ever moves forward.
    if (dataLength > left) return 0;
    pos += kBlockHead + dataLength;
  }
  return 0;
}

std::uint32_t FindBlockSignature(const std::uint8_t* text, std::uint32_t length) {
  std::uint32_t n = 0;
  while (n < length && text[n] != 0) ++n;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (n - i > 3 && text[i] == '8' && text[i + 1] == 'B' && text[i + 2] == 'I' &&
        text[i + 3] == 'M') {
      return i;
    }
  }
  return n;
}

}  // namespace qf

#include "Layer/layer_table.h"

#include "psd/data_budget.h"
#include "psd/header.h"
#include "psd/psd_io.h"
#include "qf_kernel.h"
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

std::int32_t Be32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(LoadBe32NoBoundsCheck(p));
}

// Bytes of the parameters block whose first byte is `present`.
std::uint32_t ParametersSize(std::uint8_t present) {
  return 1 + ((present & 1) ? 1 : 0) + ((present & 2) ? 8 : 0) + ((present & 4) ? 1 : 0) +
         ((present & 8) ? 8 : 0);
}

// The densities and feathers that the parameters block at `p` announces;
// the caller has checked that the block fits.
void ReadMaskParameters(const std::uint8_t* p, LayerMaskData* mask) {
  static constexpr std::uint8_t kNoFeather[8] = {};
  const std::uint8_t present = *p++;
  if ((present & 1) != 0) mask->userDensity = *p++;
  if ((present & 2) != 0) {
    mask->feathered = mask->feathered || MemCompare(p, kNoFeather, 8) != 0;
    p += 8;
  }
  if ((present & 4) != 0) mask->vectorDensity = *p++;
  if ((present & 8) != 0) mask->feathered = mask->feathered || MemCompare(p, kNoFeather, 8) != 0;
}

// Finds the "Lr16" or "Lr32" block among the additional information after
// the layer info and the global layer mask info of the section whose length
// field is at `section`; blocks end at `end`.  *block is the offset of the
// block's data (its layer count) and *blockEnd where the data ends (cut at
// `end`), or *block is 0 when there is none.  The position is kept.
std::int32_t FindDeepLayerBlock(std::int32_t fd, std::int32_t section, std::int64_t end,
                                std::int64_t* block, std::int64_t* blockEnd) {
  *block = 0;
  std::int32_t start = 0;
  std::int32_t status = Tell(fd, &start);
  if (status != kOk) return status;
  std::int64_t pos = static_cast<std::int64_t>(section) + 4;
  // The layer info and the global mask info, each a length and its bytes.
  for (int part = 0; part < 2 && status == kOk; ++part) {
    std::uint32_t length = 0;
    if (pos + 4 > end) return SeekTo(fd, start);
    status = SeekWithinFile(fd, pos);
    if (status == kOk) status = ReadBeU32(fd, &length);
    pos += 4 + static_cast<std::int64_t>(length);
  }
  constexpr std::int64_t kBlockHead = 12;  // signature, key, length
  while (status == kOk && pos + kBlockHead <= end) {
    std::uint8_t head[kBlockHead];
    status = SeekWithinFile(fd, pos);
    if (status == kOk) status = ReadExact(fd, head, sizeof head);
    if (status != kOk) break;
    if (!IsSignature(head, "8BIM") && !IsSignature(head, "8B64")) break;
    const std::int64_t length = LoadBe32NoBoundsCheck(head + 8);
    const std::int64_t data = pos + kBlockHead;
    if (IsSignature(head + 4, "Lr16") || IsSignature(head + 4, "Lr32")) {
      if (length < 2 || data + 2 > end) break;  // not even a layer count
      *block = data;
      *blockEnd = data + length < end ? data + length : end;
      break;
    }
    // Blocks are padded to a multiple of 4; some writers leave the
    // padding out, so the unpadded place is tried as well.
    const std::int64_t padded = data + ((length + 3) & ~std::int64_t{3});
    pos = padded;
    if (padded != data + length && padded + 4 <= end) {
      std::uint8_t sig[4];
      status = SeekWithinFile(fd, padded);
      if (status == kOk) status = ReadExact(fd, sig, sizeof sig);
      if (status == kOk && !IsSignature(sig, "8BIM") && !IsSignature(sig, "8B64")) {
        pos = data + length;
      }
    }
  }
  // Every read above lies before `end`, which the file holds: a failure is
  // the kernel's, not a malformed tail.
  if (status != kOk) return status;
  return SeekTo(fd, start);
}

}  // namespace

std::int32_t ParseLayerMaskData(const std::uint8_t* data, std::uint32_t length,
                                LayerMaskData* mask) {
  constexpr std::uint32_t kFixed = 18;  // rectangle, colour, flags
  constexpr std::uint32_t kReal = 18;   // real flags, real colour, rectangle
  *mask = LayerMaskData{};
  mask->userDensity = 255;
  mask->vectorDensity = 255;
  if (length == 0) return kOk;
  if (length < 20 || length > kLongestMaskData) return kNotPsd;
  mask->top = Be32(data), mask->left = Be32(data + 4);
  mask->bottom = Be32(data + 8), mask->right = Be32(data + 12);
  mask->defaultColor = data[16];
  mask->flags = data[17];
  const bool parameters = (mask->flags & kMaskHasParameters) != 0;
  // The real fields come first where the length holds them and the
  // parameters after them.
  std::uint32_t realEnd = kFixed + kReal;
  bool real = length >= realEnd;
  if (real && parameters) {
    real = length > realEnd && realEnd + ParametersSize(data[realEnd]) <= length;
  }
  if (!real && parameters && kFixed + ParametersSize(data[kFixed]) > length) return kNotPsd;
  if (real) {
    mask->hasReal = true;
    mask->realFlags = data[kFixed];
    mask->realDefaultColor = data[kFixed + 1];
    const std::uint8_t* r = data + kFixed + 2;
    mask->realTop = Be32(r), mask->realLeft = Be32(r + 4);
    mask->realBottom = Be32(r + 8), mask->realRight = Be32(r + 12);
  }
  if (parameters) ReadMaskParameters(data + (real ? realEnd : kFixed), mask);
  return kOk;
}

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
    r.hasRealMask = false;
    r.realMaskTop = r.realMaskLeft = r.realMaskBottom = r.realMaskRight = 0;
    if (maskLength != 0) {
      // The rectangle of any length; the real one where the form parses
      // (a form the loader refuses still leaves the table readable).
      std::uint8_t raw[kLongestMaskData];
      const std::uint32_t n = maskLength < 16 ? 16 : maskLength > kLongestMaskData ? 16 : maskLength;
      status = ReadExact(fd, raw, n);
      if (status != kOk) return status;
      r.maskTop = Be32(raw), r.maskLeft = Be32(raw + 4);
      r.maskBottom = Be32(raw + 8), r.maskRight = Be32(raw + 12);
      LayerMaskData mask{};
      if (n == maskLength && ParseLayerMaskData(raw, n, &mask) == kOk && mask.hasReal) {
        r.hasRealMask = true;
        r.realMaskTop = mask.realTop, r.realMaskLeft = mask.realLeft;
        r.realMaskBottom = mask.realBottom, r.realMaskRight = mask.realRight;
      }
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
    if (status != kOk) return status;
    std::int32_t section = 0;
    std::int64_t fileSize = 0;
    status = FindLayerSection(fd, &section);
    if (status == kOk) status = FileSize(fd, &fileSize);
    if (status != kOk) return status;
    table->firstRecord = static_cast<std::int64_t>(section) + kFirstRecordOffset;
    const std::int64_t sectionEnd = static_cast<std::int64_t>(section) + 4 + sectionLength;
    table->end = sectionEnd < fileSize ? sectionEnd : fileSize;
    if (count == 0 && sectionLength != 0) {
      // 16- and 32-bit documents keep their layers in a block of the
      // section's additional information; the main layer info is empty.
      std::int64_t block = 0;
      std::int64_t blockEnd = 0;
      status = FindDeepLayerBlock(fd, section, table->end, &block, &blockEnd);
      if (status != kOk) return status;
      if (block != 0) {
        std::int32_t start = 0;
        status = Tell(fd, &start);
        if (status == kOk) status = SeekWithinFile(fd, block);
        if (status == kOk) status = ReadBeI16(fd, &count);
        if (status == kOk) status = SeekTo(fd, start);
        if (status != kOk) return status;
        table->firstRecord = block + 2;
        table->end = blockEnd;
      }
    }
    // A negative count stands for its absolute value; -32768 still fits.
    const std::int32_t wide = count;
    table->layerCount = static_cast<std::uint16_t>(wide < 0 ? -wide : wide);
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

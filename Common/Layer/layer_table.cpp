#include "Layer/layer_table.h"

#include "Format/psd_io.h"
#include "Layer/layer_section.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qf {
namespace {

constexpr std::int64_t kLargestPosition = INT32_MAX;

// A record position no file holds: past 2 GiB and past this file's end.
// Within 2 GiB the records are bounded as they always were (a record whose
// extra data runs past the end still leaves the table readable); past it,
// a large document's records reach as far as its file does.
bool PastAnyRecord(std::int64_t pos, const ByteSource& source) {
  return pos > kLargestPosition && pos > source.size;
}

std::int32_t Be32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(LoadBe32NoBoundsCheck(p));
}

// Bytes of the parameters block whose first byte is `present`.
std::uint32_t ParametersSize(std::uint8_t present) {
  return 1 + ((present & 1) ? 1 : 0) + ((present & 2) ? 8 : 0) + ((present & 4) ? 1 : 0) +
         ((present & 8) ? 8 : 0);
}

// A feather radius as stored (a double); what is not a finite radius of
// 0 or more reads as 0.
double FeatherAt(const std::uint8_t* p) {
  const std::uint64_t bits = (static_cast<std::uint64_t>(LoadBe32NoBoundsCheck(p)) << 32) |
                             LoadBe32NoBoundsCheck(p + 4);
  double v = 0;
  MemCopy(&v, &bits, 8);
  return v > 0 && v < 1e6 ? v : 0;
}

// The densities and feathers that the parameters block at `p` announces;
// the caller has checked that the block fits.
void ReadMaskParameters(const std::uint8_t* p, LayerMaskData* mask) {
  static constexpr std::uint8_t kNoFeather[8] = {};
  const std::uint8_t present = *p++;
  if ((present & 1) != 0) mask->userDensity = *p++;
  if ((present & 2) != 0) {
    mask->feathered = mask->feathered || MemCompare(p, kNoFeather, 8) != 0;
    mask->userFeather = FeatherAt(p);
    p += 8;
  }
  if ((present & 4) != 0) mask->vectorDensity = *p++;
  if ((present & 8) != 0) {
    mask->feathered = mask->feathered || MemCompare(p, kNoFeather, 8) != 0;
    mask->vectorFeather = FeatherAt(p);
  }
}

// Finds the "Lr16" or "Lr32" block among the additional information after
// the layer info and the global layer mask info of the section `head`;
// blocks end at `end`.  *block is the offset of the block's data (its layer
// count) and *blockEnd where the data ends (cut at `end`), or *block is 0
// when there is none.
std::int32_t FindDeepLayerBlock(const ByteSource& source, const LayerSectionFormat& format,
                                const LayerSectionHead& head, std::int64_t end,
                                std::int64_t* block, std::int64_t* blockEnd) {
  *block = 0;
  std::int64_t pos = head.info - LengthFieldBytes(format, LengthField::kLayerInfo);
  // The layer info and the global mask info, each a length and its bytes.
  constexpr LengthField kParts[] = {LengthField::kLayerInfo, LengthField::kGlobalMask};
  for (const LengthField field : kParts) {
    std::uint64_t length = 0;
    std::uint32_t width = LengthFieldBytes(format, field);
    if (pos + width > end) return kOk;
    const std::int32_t status = ReadLength(source, format, field, pos, &length, &width);
    if (status != kOk) return status;
    pos += width + static_cast<std::int64_t>(length);
  }
  // Blocks are padded to a multiple of 4; some writers leave the padding
  // out, so the unpadded place is tried as well.
  TaggedBlockCursor blocks{source, format, pos, end, BlockPadding::kFourOrStated};
  for (;;) {
    TaggedBlock b;
    bool found = false;
    std::int32_t status = PeekTaggedBlock(blocks, &b, &found);
    if (status != kOk || !found) return status;
    if (b.kind == BlockKind::kDeepLayers) {
      if (b.length < 2 || b.data + 2 > end) return kOk;  // not even a layer count
      *block = b.data;
      *blockEnd = b.data + static_cast<std::int64_t>(b.length) < end
                      ? b.data + static_cast<std::int64_t>(b.length)
                      : end;
      return kOk;
    }
    status = StepPastBlock(&blocks, b);
    if (status != kOk) return status;
  }
}

// The head of the section the file's header leads to, over the whole file.
// The position is left where the reads leave it.
std::int32_t ReadSectionHead(std::int32_t fd, const LayerSectionFormat& format,
                             ByteSource* source, LayerSectionHead* head) {
  std::int64_t section = 0;
  std::int32_t status = FindLayerSection(fd, &section, format);
  if (status == kOk) status = FileByteSource(fd, source);
  if (status == kOk) status = ReadLayerSectionHead(*source, format, section, head);
  if (status != kOk) return status;
  // The layer info length is never trusted: the count follows it directly.
  if (head->sectionLength != 0 && !head->hasCount) return kShortRead;
  return kOk;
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

std::int32_t ReadLayerSectionHeader(std::int32_t fd, std::uint64_t* sectionLength,
                                    std::int16_t* count, const FileFormat& format) {
  *sectionLength = 0;
  *count = 0;
  std::int64_t start = 0;
  ByteSource source;
  LayerSectionHead head;
  std::int32_t status = Tell64(fd, &start);
  if (status == kOk) status = ReadSectionHead(fd, format, &source, &head);
  if (status != kOk) return status;
  *sectionLength = head.sectionLength;
  *count = head.storedCount;
  return SeekTo(fd, start);
}

std::int32_t ReadLayerRecords(std::int32_t fd, LayerTable& table,
                              std::int32_t* nonEmptyCount) {
  std::int64_t start = 0;
  std::int32_t status = Tell64(fd, &start);
  std::int64_t pos = table.firstRecord;
  if (status == kOk && pos == 0) {
    std::int64_t section = 0;
    status = FindLayerSection(fd, &section, table.format);
    pos = section + LengthFieldBytes(table.format, LengthField::kSection) +
          LengthFieldBytes(table.format, LengthField::kLayerInfo) + 2;
  }
  ByteSource source;
  if (status == kOk) status = FileByteSource(fd, &source);
  if (status != kOk) return status;
  if (pos < 0 || PastAnyRecord(pos, source)) return kShortRead;

  std::int32_t nonEmpty = 0;
  for (std::uint32_t i = 0; i < table.layerCount; ++i) {
    LayerRecordView view;
    // The mask length and rectangle are taken where the file holds them,
    // even past a short extra data: the table stays readable for the loader
    // to refuse the layer.
    status = ReadLayerRecordAt(source, table.format, pos, &view, PartLengths::kWithinSource);
    if (status != kOk) return status;
    LayerRecord& r = table.records[i];
    r.filePos = pos;
    r.top = view.top, r.left = view.left, r.bottom = view.bottom, r.right = view.right;
    if (IsNonEmptyRecord(r)) ++nonEmpty;
    r.channelCount = view.channelCount;
    if (!view.hasMaskLength) return kShortRead;
    const std::uint64_t maskLength = view.maskLength;
    r.maskTop = r.maskLeft = r.maskBottom = r.maskRight = 0;
    r.hasRealMask = false;
    r.realMaskTop = r.realMaskLeft = r.realMaskBottom = r.realMaskRight = 0;
    if (maskLength != 0) {
      // The rectangle of any length; the real one where the form parses
      // (a form the loader refuses still leaves the table readable).
      std::uint8_t raw[kLongestMaskData];
      const std::uint32_t n = maskLength < 16 || maskLength > kLongestMaskData
                                  ? 16
                                  : static_cast<std::uint32_t>(maskLength);
      status = ReadAt(source, view.maskData, raw, n);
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
    // Lengths that point outside any file do not add up, as a short read.
    if (PastAnyRecord(view.extraEnd, source)) return kShortRead;
    pos = view.extraEnd;
  }
  *nonEmptyCount = nonEmpty;
  return SeekTo(fd, start);
}

std::int32_t ReadLayerTable(std::int32_t fd, LayerTable* table,
                            std::int32_t* nonEmptyCount) {
  if (table->records != nullptr) return ReadLayerRecords(fd, *table, nonEmptyCount);
  std::int64_t start = 0;
  ByteSource source;
  LayerSectionHead head;
  std::int32_t status = Tell64(fd, &start);
  if (status == kOk) status = ReadSectionHead(fd, table->format, &source, &head);
  if (status != kOk) return status;
  std::int16_t count = head.storedCount;
  table->firstRecord = head.info + 2;
  table->end = head.sectionEnd < source.size ? head.sectionEnd : source.size;
  if (count == 0 && head.sectionLength != 0) {
    // 16- and 32-bit documents keep their layers in a block of the
    // section's additional information; the main layer info is empty.
    std::int64_t block = 0;
    std::int64_t blockEnd = 0;
    status = FindDeepLayerBlock(source, table->format, head, table->end, &block, &blockEnd);
    if (status != kOk) return status;
    if (block != 0) {
      std::uint8_t stored[2];
      status = ReadAt(source, block, stored, sizeof stored);
      if (status != kOk) return status;
      count = static_cast<std::int16_t>(LoadBe16NoBoundsCheck(stored));
      table->firstRecord = block + 2;
      table->end = blockEnd;
    }
  }
  table->layerCount = static_cast<std::uint16_t>(LayerCountOf(count));
  return SeekTo(fd, start);
}

}  // namespace qf

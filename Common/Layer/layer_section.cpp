#include "Layer/layer_section.h"

#include "Format/data_budget.h"
#include "Format/header.h"
#include "Format/psd_io.h"
#include "qf_status.h"

namespace qf {
namespace {

constexpr std::int64_t kFar = INT64_MAX;
constexpr std::uint32_t kRectAndCount = 18;  // four i32 and the u16 channel count
constexpr std::uint32_t kBlendFields = 12;   // signature, key, opacity, clipping, flags, filler
constexpr std::uint32_t kChannelChunk = 64;  // channel entries read at a time

// offset + n, or kFar where that passes what any offset can be: a far end
// fails every comparison with a real one.
std::int64_t After(std::int64_t offset, std::uint64_t n) {
  if (offset < 0 || n > static_cast<std::uint64_t>(kFar - offset)) return kFar;
  return offset + static_cast<std::int64_t>(n);
}

std::uint64_t LoadBe(const std::uint8_t* p, std::uint32_t width) {
  std::uint64_t v = 0;
  for (std::uint32_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

std::int32_t IsSignatureAt(const ByteSource& source, std::int64_t offset, bool* yes) {
  std::uint8_t sig[4];
  const std::int32_t status = ReadAt(source, offset, sig, sizeof sig);
  *yes = status == kOk && IsBlockSignature(sig);
  return status;
}

}  // namespace

std::int32_t FileByteSource(std::int32_t fd, ByteSource* source) {
  std::int64_t size = 0;
  const std::int32_t status = FileSize(fd, &size);
  if (status != kOk) return status;
  *source = ByteSource{fd, nullptr, size};
  return kOk;
}

bool SourceHolds(const ByteSource& source, std::int64_t offset, std::uint64_t length) {
  return offset >= 0 && After(offset, length) <= source.size;
}

std::int32_t ReadAt(const ByteSource& source, std::int64_t offset, void* out, std::uint32_t n) {
  if (!SourceHolds(source, offset, n)) return kShortRead;
  if (source.fd < 0) {
    if (n != 0) __builtin_memcpy(out, source.data + offset, n);
    return kOk;
  }
  const std::int32_t status = SeekTo(source.fd, offset);
  if (status != kOk) return status;
  return ReadExact(source.fd, out, n);
}

const std::uint8_t* MemoryView(const ByteSource& source, std::int64_t offset,
                               std::uint64_t length) {
  if (source.fd >= 0 || source.data == nullptr || !SourceHolds(source, offset, length)) {
    return nullptr;
  }
  return source.data + offset;
}

std::uint32_t LengthFieldBytes(const LayerSectionFormat& format, LengthField field,
                               const std::uint8_t* key) {
  switch (field) {
    case LengthField::kSection:
    case LengthField::kLayerInfo: return format.sectionLengthBytes;
    case LengthField::kChannelData: return format.channelLengthBytes;
    case LengthField::kTaggedBlock:
      return key != nullptr && HasWideBlockLength(key) ? format.wideBlockLengthBytes : 4;
    case LengthField::kGlobalMask:
    case LengthField::kExtraData:
    case LengthField::kMaskData:
    case LengthField::kRanges: return 4;
  }
  return 4;
}

std::int32_t ReadLength(const ByteSource& source, const LayerSectionFormat& format,
                        LengthField field, std::int64_t offset, std::uint64_t* value,
                        std::uint32_t* width, const std::uint8_t* key) {
  const std::uint32_t w = LengthFieldBytes(format, field, key);
  std::uint8_t raw[8];
  const std::int32_t status = ReadAt(source, offset, raw, w);
  if (status != kOk) return status;
  *value = LoadBe(raw, w);
  *width = w;
  return kOk;
}

std::uint32_t ChannelInfoBytes(const LayerSectionFormat& format) {
  return 2 + LengthFieldBytes(format, LengthField::kChannelData);
}

std::uint32_t MinRecordBytes(const LayerSectionFormat& format) {
  return kRectAndCount + kBlendFields + LengthFieldBytes(format, LengthField::kExtraData);
}

std::int32_t FindLayerSection(std::int32_t fd, std::int64_t* offset, const FileFormat& format) {
  std::int64_t start = 0;
  std::int32_t status = Tell64(fd, &start);
  if (status != kOk) return status;
  status = SeekTo(fd, kColorModeLengthOffset);
  if (status != kOk) return status;
  for (int section = 0; section < 2; ++section) {  // colour mode data, resources
    std::uint32_t length = 0;
    status = ReadBeU32(fd, &length);
    if (status != kOk) return status;
    if (length != 0) {
      status = SeekBy(fd, length, format);
      if (status != kOk) return status;
    }
  }
  std::int64_t at = 0;
  status = TellWithin(fd, format, &at);
  if (status != kOk) return status;
  *offset = at;
  return SeekTo(fd, start);
}

std::int32_t ReadLayerSectionHead(const ByteSource& source, const LayerSectionFormat& format,
                                  std::int64_t offset, LayerSectionHead* head) {
  *head = LayerSectionHead{};
  head->offset = offset;
  std::uint32_t width = 0;
  std::int32_t status =
      ReadLength(source, format, LengthField::kSection, offset, &head->sectionLength, &width);
  if (status != kOk) return status;
  const std::int64_t infoLengthAt = offset + width;
  head->sectionEnd = After(infoLengthAt, head->sectionLength);
  const std::uint32_t infoWidth = LengthFieldBytes(format, LengthField::kLayerInfo);
  head->info = infoLengthAt + infoWidth;
  if (head->sectionLength == 0) return kOk;
  if (!SourceHolds(source, infoLengthAt, infoWidth)) return kOk;
  status = ReadLength(source, format, LengthField::kLayerInfo, infoLengthAt, &head->infoLength,
                      &width);
  if (status != kOk) return status;
  head->hasInfoLength = true;
  std::uint8_t count[2];
  if (!SourceHolds(source, head->info, sizeof count)) return kOk;
  status = ReadAt(source, head->info, count, sizeof count);
  if (status != kOk) return status;
  head->hasCount = true;
  head->storedCount = static_cast<std::int16_t>(LoadBe16NoBoundsCheck(count));
  return kOk;
}

bool KeyIs(const std::uint8_t* key, const char (&name)[5]) {
  return key[0] == name[0] && key[1] == name[1] && key[2] == name[2] && key[3] == name[3];
}

// Photoshop Elements signs its blocks "8ELE"; they are laid out as Photoshop's.
bool IsBlockSignature(const std::uint8_t* p) {
  return KeyIs(p, "8BIM") || KeyIs(p, "8B64") || KeyIs(p, "8ELE");
}

std::int32_t FindUnicodeLayerName(const std::uint8_t* data, std::uint32_t length,
                                  char16_t* name, std::uint32_t nameUnits,
                                  const FileFormat& format) {
  constexpr std::uint32_t kBlockHead = 12;  // signature, key, data length of 4 bytes
  // A large document signs some blocks "8B64"; those and the keys with
  // wide lengths are stepped over by their 8-byte lengths, so that bytes
  // within them are never taken for a block.
  const bool large = format.wideBlockLengthBytes != 4;
  std::uint32_t pos = 0;
  while (length - pos > kBlockHead) {
    const std::uint8_t* block = data + pos;
    if (!KeyIs(block, "8BIM") && !(large && KeyIs(block, "8B64"))) {
      ++pos;  // stray bytes are stepped over one at a time
      continue;
    }
    const std::uint32_t width = LengthFieldBytes(format, LengthField::kTaggedBlock, block + 4);
    if (width != 4) {
      // Never the name's block: an 8-byte length must lie within the data
      // and the block with it.
      const std::uint32_t head = 8 + width;
      if (length - pos < head) return 0;
      std::uint64_t wide = 0;
      for (std::uint32_t i = 0; i < width; ++i) wide = (wide << 8) | block[8 + i];
      if (wide > length - pos - head) return 0;
      pos += head + static_cast<std::uint32_t>(wide);
      continue;
    }
    const std::uint32_t dataLength = LoadBe32NoBoundsCheck(block + 8);
    const std::uint32_t left = length - pos - kBlockHead;
    if (KeyIs(block + 4, "luni")) {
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

BlockKind BlockKindOf(const std::uint8_t* key) {
  struct Row {
    char key[5];
    BlockKind kind;
  };
  static constexpr Row kRows[] = {
      {"lsct", BlockKind::kDivider},     {"lsdk", BlockKind::kDivider},
      {"luni", BlockKind::kUnicodeName}, {"iOpa", BlockKind::kFillOpacity},
      {"knko", BlockKind::kKnockout},    {"lrFX", BlockKind::kEffects},
      {"lfx2", BlockKind::kEffects},     {"lmfx", BlockKind::kEffects},
      {"lfxs", BlockKind::kEffects},
      {"levl", BlockKind::kAdjustment},  {"curv", BlockKind::kAdjustment},
      {"brit", BlockKind::kAdjustment},  {"blnc", BlockKind::kAdjustment},
      {"blwh", BlockKind::kAdjustment},  {"hue ", BlockKind::kAdjustment},
      {"hue2", BlockKind::kAdjustment},  {"selc", BlockKind::kAdjustment},
      {"mixr", BlockKind::kAdjustment},  {"grdm", BlockKind::kAdjustment},
      {"phfl", BlockKind::kAdjustment},  {"expA", BlockKind::kAdjustment},
      {"vibA", BlockKind::kAdjustment},  {"nvrt", BlockKind::kAdjustment},
      {"thrs", BlockKind::kAdjustment},  {"post", BlockKind::kAdjustment},
      {"clrL", BlockKind::kAdjustment},  {"CgEd", BlockKind::kAdjustment},
      {"SoCo", BlockKind::kFill},
      {"GdFl", BlockKind::kFill},        {"PtFl", BlockKind::kFill},
      {"SoLd", BlockKind::kSmartObject}, {"PlLd", BlockKind::kSmartObject},
      {"SoLE", BlockKind::kSmartObject}, {"vmsk", BlockKind::kVectorMask},
      {"vsms", BlockKind::kVectorMask},  {"Lr16", BlockKind::kDeepLayers},
      {"Lr32", BlockKind::kDeepLayers},
  };
  for (const Row& row : kRows) {
    if (KeyIs(key, row.key)) return row.kind;
  }
  return BlockKind::kOther;
}

std::int32_t PeekTaggedBlock(const TaggedBlockCursor& cursor, TaggedBlock* block, bool* found) {
  *found = false;
  constexpr std::uint32_t kSignatureAndKey = 8;
  const std::int64_t pos = cursor.pos;
  // The narrowest head first: the key says how wide its length is.
  const std::uint32_t least = LengthFieldBytes(cursor.format, LengthField::kTaggedBlock);
  if (After(pos, kSignatureAndKey + least) > cursor.end) return kOk;
  std::uint8_t head[kSignatureAndKey];
  std::int32_t status = ReadAt(cursor.source, pos, head, sizeof head);
  if (status != kOk) return status;
  if (!IsBlockSignature(head)) return kOk;
  const std::uint32_t width = LengthFieldBytes(cursor.format, LengthField::kTaggedBlock, head + 4);
  if (After(pos, kSignatureAndKey + width) > cursor.end) return kOk;
  TaggedBlock b;
  b.offset = pos;
  for (int i = 0; i < 4; ++i) b.signature[i] = head[i], b.key[i] = head[4 + i];
  b.kind = BlockKindOf(b.key);
  std::uint32_t w = 0;
  status = ReadLength(cursor.source, cursor.format, LengthField::kTaggedBlock,
                      pos + kSignatureAndKey, &b.length, &w, b.key);
  if (status != kOk) return status;
  b.data = pos + kSignatureAndKey + w;
  b.fits = After(b.data, b.length) <= cursor.end;
  *block = b;
  *found = true;
  return kOk;
}

std::int32_t StepPastBlock(TaggedBlockCursor* cursor, const TaggedBlock& block) {
  const std::int64_t stated = After(block.data, block.length);
  std::int32_t status = kOk;
  bool signature = false;
  switch (cursor->padding) {
    case BlockPadding::kNone:
      cursor->pos = stated;
      break;
    case BlockPadding::kOddByte:
      cursor->pos = stated;
      if ((block.length & 1) != 0 && stated <= cursor->end - 4) {
        status = IsSignatureAt(cursor->source, stated, &signature);
        if (status == kOk && !signature) cursor->pos = stated + 1;
      }
      break;
    case BlockPadding::kFourOrStated: {
      const std::int64_t padded = After(stated, (4 - (block.length & 3)) & 3);
      cursor->pos = padded;
      if (padded != stated && padded <= cursor->end - 4) {
        status = IsSignatureAt(cursor->source, padded, &signature);
        if (status == kOk && !signature) cursor->pos = stated;
      }
      break;
    }
    case BlockPadding::kStrayBytes:
      cursor->pos = stated;
      for (int pad = 0; pad < 3 && status == kOk && cursor->pos <= cursor->end - 4; ++pad) {
        status = IsSignatureAt(cursor->source, cursor->pos, &signature);
        if (status != kOk || signature) break;
        ++cursor->pos;
      }
      break;
  }
  return status;
}

std::int32_t ReadLayerRecordAt(const ByteSource& source, const LayerSectionFormat& format,
                               std::int64_t offset, LayerRecordView* record, PartLengths reach) {
  LayerRecordView r;
  r.offset = offset;
  std::uint8_t head[kRectAndCount];
  std::int32_t status = ReadAt(source, offset, head, sizeof head);
  if (status != kOk) return status;
  r.top = static_cast<std::int32_t>(LoadBe32NoBoundsCheck(head));
  r.left = static_cast<std::int32_t>(LoadBe32NoBoundsCheck(head + 4));
  r.bottom = static_cast<std::int32_t>(LoadBe32NoBoundsCheck(head + 8));
  r.right = static_cast<std::int32_t>(LoadBe32NoBoundsCheck(head + 12));
  r.channelCount = LoadBe16NoBoundsCheck(head + 16);
  r.channelInfo = offset + kRectAndCount;

  // The channel information, a chunk at a time, for the sum of its lengths.
  const std::uint32_t entryBytes = ChannelInfoBytes(format);
  const std::uint32_t lengthBytes = entryBytes - 2;
  std::int64_t pos = r.channelInfo;
  for (std::uint32_t done = 0; done < r.channelCount;) {
    std::uint8_t chunk[kChannelChunk * 10];
    const std::uint32_t n =
        r.channelCount - done < kChannelChunk ? r.channelCount - done : kChannelChunk;
    status = ReadAt(source, pos, chunk, n * entryBytes);
    if (status != kOk) return status;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint64_t length = LoadBe(chunk + i * entryBytes + 2, lengthBytes);
      r.channelBytes = length > UINT64_MAX - r.channelBytes ? UINT64_MAX : r.channelBytes + length;
    }
    pos += static_cast<std::int64_t>(n) * entryBytes;
    done += n;
  }

  std::uint8_t blend[kBlendFields];
  status = ReadAt(source, pos, blend, sizeof blend);
  if (status != kOk) return status;
  for (int i = 0; i < 4; ++i) r.blendSignature[i] = blend[i], r.blendKey[i] = blend[4 + i];
  r.opacity = blend[8];
  r.clipping = blend[9];
  r.flags = blend[10];
  r.filler = blend[11];
  std::uint32_t width = 0;
  std::uint64_t extraLength = 0;
  status = ReadLength(source, format, LengthField::kExtraData, pos + kBlendFields, &extraLength,
                      &width);
  if (status != kOk) return status;
  *record = r;
  return ReadExtraDataParts(source, format, pos + kBlendFields + width, extraLength, reach,
                            record);
}

std::int32_t ReadExtraDataParts(const ByteSource& source, const LayerSectionFormat& format,
                                std::int64_t start, std::uint64_t length, PartLengths reach,
                                LayerRecordView* record) {
  LayerRecordView r = *record;
  r.extraLength = length;
  r.extraStart = start;
  r.extraEnd = After(r.extraStart, r.extraLength);
  r.hasMaskLength = r.partsFit = r.hasRangesLength = false;
  r.maskLength = r.rangesLength = 0;
  r.maskData = r.ranges = r.nameText = 0;
  r.name = r.blocks = r.extraEnd;
  r.hasName = r.nameFits = r.paddedNameFits = false;
  r.nameLength = 0;
  *record = r;
  // The parts are found only where the source holds the whole extra data;
  // the lengths, with kWithinSource, wherever it holds them.
  const bool holdsExtra = SourceHolds(source, r.extraStart, r.extraLength);
  if (!holdsExtra && reach == PartLengths::kWithinExtraData) return kOk;
  const std::int64_t lengthsEnd =
      reach == PartLengths::kWithinSource ? source.size : r.extraEnd;

  std::uint32_t width = 0;
  const std::uint32_t maskWidth = LengthFieldBytes(format, LengthField::kMaskData);
  if (After(r.extraStart, maskWidth) > lengthsEnd) return kOk;
  std::int32_t status =
      ReadLength(source, format, LengthField::kMaskData, r.extraStart, &r.maskLength, &width);
  if (status != kOk) return status;
  r.hasMaskLength = true;
  r.maskData = r.extraStart + width;
  const std::int64_t rangesField = After(r.maskData, r.maskLength);
  const std::uint32_t rangesWidth = LengthFieldBytes(format, LengthField::kRanges);
  if (After(rangesField, rangesWidth) <= lengthsEnd) {
    status = ReadLength(source, format, LengthField::kRanges, rangesField, &r.rangesLength, &width);
    if (status != kOk) return status;
    r.hasRangesLength = true;
    r.ranges = rangesField + width;
    r.nameText = After(After(r.ranges, r.rangesLength), 1);
    r.partsFit = holdsExtra && After(r.ranges, r.rangesLength) <= r.extraEnd;
  }
  if (r.partsFit) {
    r.name = r.ranges + static_cast<std::int64_t>(r.rangesLength);
    if (r.name < r.extraEnd) {
      status = ReadAt(source, r.name, &r.nameLength, 1);
      if (status != kOk) return status;
      r.hasName = true;
    }
    // The Pascal string is padded to a multiple of 4, its length byte
    // included.
    const std::int64_t padded = (1 + std::int64_t{r.nameLength} + 3) & ~std::int64_t{3};
    r.nameFits = r.hasName && r.name + 1 + r.nameLength <= r.extraEnd;
    r.paddedNameFits = r.hasName && r.name + padded <= r.extraEnd;
    if (r.paddedNameFits) r.blocks = r.name + padded;
  }
  *record = r;
  return kOk;
}

TaggedBlockCursor RecordBlocks(const ByteSource& source, const LayerSectionFormat& format,
                               const LayerRecordView& record, BlockPadding padding) {
  return TaggedBlockCursor{source, format, record.blocks, record.extraEnd, padding};
}

std::int32_t NextChannelEntry(LayerChannelCursor* cursor, LayerChannelEntry* entry) {
  const std::uint32_t entryBytes = ChannelInfoBytes(cursor->format);
  std::uint8_t raw[10];
  const std::int32_t status = ReadAt(cursor->source, cursor->pos, raw, entryBytes);
  if (status != kOk) return status;
  entry->id = static_cast<std::int16_t>(LoadBe16NoBoundsCheck(raw));
  entry->length = LoadBe(raw + 2, entryBytes - 2);
  cursor->pos += entryBytes;
  --cursor->left;
  return kOk;
}

std::int32_t ReadRecordMask(const ByteSource& source, const LayerRecordView& record,
                            LayerMaskData* mask, bool* parsed) {
  ParseLayerMaskData(nullptr, 0, mask);
  *parsed = false;
  if (!record.hasMaskLength || record.maskLength > kLongestMaskData) return kOk;
  std::uint8_t bytes[kLongestMaskData];
  const auto n = static_cast<std::uint32_t>(record.maskLength);
  const std::int32_t status = ReadAt(source, record.maskData, bytes, n);
  if (status != kOk) return status;
  *parsed = ParseLayerMaskData(bytes, n, mask) == kOk;
  return kOk;
}

}  // namespace qf

#include "layer_records.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "Format/header.h"
#include "Layer/layer_section.h"
#include "Render/effects.h"
#include "qf_platform.h"
#include "qf_status.h"
#include "utf.h"

namespace qfpsd {
namespace {

constexpr std::size_t kHeaderBytes = 26;
constexpr std::uint8_t kFlagHidden = 0x02;
constexpr std::size_t kMaxNameUnits = 1024;

// A big-endian reader confined to [pos, end): every read says whether it
// fit, and a failed read moves nothing.
class Cursor {
 public:
  Cursor(const std::uint8_t* data, std::size_t size) : data_(data), end_(size) {}

  std::size_t left() const { return end_ - pos_; }
  std::size_t pos() const { return pos_; }

  bool Skip(std::size_t n) {
    if (n > left()) return false;
    pos_ += n;
    return true;
  }
  bool Bytes(void* out, std::size_t n) {
    if (n > left()) return false;
    std::memcpy(out, data_ + pos_, n);
    pos_ += n;
    return true;
  }
  bool U8(std::uint8_t* v) { return Bytes(v, 1); }
  bool U16(std::uint16_t* v) {
    std::uint8_t b[2];
    if (!Bytes(b, 2)) return false;
    *v = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
    return true;
  }
  bool U32(std::uint32_t* v) {
    std::uint8_t b[4];
    if (!Bytes(b, 4)) return false;
    *v = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    return true;
  }
  // A length-prefixed block skipped whole.
  bool SkipBlock() {
    std::uint32_t n = 0;
    return U32(&n) && Skip(n);
  }

 private:
  const std::uint8_t* data_;
  std::size_t end_;
  std::size_t pos_ = 0;
};

std::string AnsiName(const std::uint8_t* bytes, std::size_t n) {
  if (n == 0) return {};
  char16_t wide[256];
  const std::int32_t units = PlatformAnsiToWide(reinterpret_cast<const char*>(bytes),
                                                static_cast<std::int32_t>(n), wide, 256);
  return Utf16ToUtf8(wide, static_cast<std::size_t>(units));
}

bool ReadUnicodeName(Cursor block, std::string* name) {
  std::uint32_t count = 0;
  if (!block.U32(&count) || count > block.left() / 2) return false;
  if (count > kMaxNameUnits) count = kMaxNameUnits;
  std::u16string units;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint16_t unit = 0;
    block.U16(&unit);
    if (unit == 0) break;
    units.push_back(static_cast<char16_t>(unit));
  }
  *name = Utf16ToUtf8(units.c_str(), units.size());
  return true;
}

void ReadDivider(Cursor block, LayerRecordInfo* info) {
  std::uint32_t type = 0;
  if (!block.U32(&type)) return;
  if (type >= 1 && type <= 3) info->kind = static_cast<SectionKind>(type);
  char signature[4];
  if (block.Bytes(signature, 4) && block.Bytes(info->sectionBlendKey, 4)) return;
  std::memset(info->sectionBlendKey, 0, 4);
}

// The block's bytes; the reader has shown that they lie within the record.
Cursor BlockBytes(const qf::ByteSource& file, const qf::TaggedBlock& block) {
  const std::uint8_t* bytes = qf::MemoryView(file, block.data, block.length);
  return bytes != nullptr ? Cursor(bytes, static_cast<std::size_t>(block.length)) : Cursor(nullptr, 0);
}

// The names of the effects a descriptor effects block (lfx2, lmfx) shows.
void ReadEffects(const qf::ByteSource& file, const qf::TaggedBlock& block, LayerRecordInfo* info) {
  static constexpr const char* kNames[qf::kEffectKinds] = {
      "drop shadow", "outer glow", "inner shadow", "inner glow", "bevel and emboss",
      "satin", "colour overlay", "gradient overlay", "pattern overlay", "stroke"};
  const std::uint8_t* bytes = qf::MemoryView(file, block.data, block.length);
  const auto fx = std::make_unique<qf::LayerEffects>();
  info->effects.clear();
  if (bytes == nullptr || block.length > 0xffffffffu ||
      !qf::ParseEffects(bytes, static_cast<std::uint32_t>(block.length), qf::GlobalLight{}, fx.get())) {
    info->effects.push_back("effects");
    return;
  }
  if (!fx->master) return;
  for (int kind = 0; kind < qf::kEffectKinds; ++kind) {
    for (std::uint32_t i = 0; i < fx->count; ++i) {
      const qf::Effect& e = fx->effects[i];
      if (static_cast<int>(e.kind) != kind || !e.enabled) continue;
      info->effects.push_back(kNames[kind]);
      break;
    }
  }
}

// The additional information blocks after the name: luni, lsct and lsdk.
// Some writers pad a block to an even length without counting it.
void ReadAdditional(const qf::ByteSource& file, const qf::LayerSectionFormat& format,
                    const qf::LayerRecordView& record, LayerRecordInfo* info) {
  qf::TaggedBlockCursor blocks = qf::RecordBlocks(file, format, record, qf::BlockPadding::kOddByte);
  bool lmfx = false, descriptor = false, legacy = false;
  for (;;) {
    qf::TaggedBlock block;
    bool found = false;
    if (qf::PeekTaggedBlock(blocks, &block, &found) != qf::kOk || !found || !block.fits) break;
    if (block.kind == qf::BlockKind::kUnicodeName) {
      ReadUnicodeName(BlockBytes(file, block), &info->name);
    } else if (block.kind == qf::BlockKind::kDivider) {
      ReadDivider(BlockBytes(file, block), info);
    } else if (block.kind == qf::BlockKind::kEffects) {
      // lmfx (lfxs on groups) holds all of lfx2; the older lrFX counts
      // only alone.
      if (qf::KeyIs(block.key, "lrFX")) {
        legacy = true;
      } else if (!lmfx) {
        ReadEffects(file, block, info);
        descriptor = true;
        lmfx = qf::KeyIs(block.key, "lmfx") || qf::KeyIs(block.key, "lfxs");
      }
    }
    if (qf::StepPastBlock(&blocks, block) != qf::kOk) break;
  }
  if (legacy && !descriptor) info->effects.push_back("effects");
}

// The record at `pos` of the records that end at `file.size`; *next is the
// record after it.  False where it does not fit.
bool ReadRecord(const qf::ByteSource& file, const qf::LayerSectionFormat& format,
                std::int64_t pos, LayerRecordInfo* info, std::int64_t* next) {
  qf::LayerRecordView record;
  if (qf::ReadLayerRecordAt(file, format, pos, &record) != qf::kOk ||
      record.extraEnd > file.size) {
    return false;
  }
  info->top = record.top, info->left = record.left;
  info->bottom = record.bottom, info->right = record.right;
  std::memcpy(info->blendKey, record.blendKey, 4);
  info->opacity = record.opacity;
  info->clipping = record.clipping;
  info->visible = (record.flags & kFlagHidden) == 0;
  *next = record.extraEnd;
  if (!record.partsFit || !record.nameFits) return true;
  info->name = AnsiName(qf::MemoryView(file, record.name + 1, record.nameLength), record.nameLength);
  if (record.paddedNameFits) ReadAdditional(file, format, record, info);
  return true;
}

// The layer count at `start` and the records that follow it up to `end`.
LayerRecordList ReadRecords(const std::uint8_t* data, const qf::LayerSectionFormat& format,
                            std::int64_t start, std::int64_t end, LayerRecordList list) {
  // Nothing of the records reads past their end.
  const qf::ByteSource file = qf::MemoryByteSource(data, end);
  std::uint8_t stored[2];
  if (qf::ReadAt(file, start, stored, sizeof stored) != qf::kOk) {
    list.status = qf::kShortRead;
    return list;
  }
  // Negative: the first alpha channel is the merged image's transparency.
  const std::size_t count = qf::LayerCountOf(static_cast<std::int16_t>(stored[0] << 8 | stored[1]));
  if (count > static_cast<std::size_t>(end - start - 2) / qf::MinRecordBytes(format)) {
    list.status = qf::kShortRead;
    return list;
  }
  list.records.resize(count);
  std::int64_t pos = start + 2;
  for (LayerRecordInfo& record : list.records) {
    if (!ReadRecord(file, format, pos, &record, &pos)) {
      list.records.clear();
      list.status = qf::kShortRead;
      return list;
    }
  }
  return list;
}

}  // namespace

LayerRecordList ParseLayerRecords(const std::uint8_t* data, std::size_t size) {
  LayerRecordList list;
  Cursor in(data, size);
  std::uint8_t header[kHeaderBytes];
  // PSD and large documents alike, each read at its own widths.
  if (!in.Bytes(header, kHeaderBytes) || std::memcmp(header, "8BPS", 4) != 0 ||
      header[4] != 0 || (header[5] != qf::kPsdFormat.version && header[5] != qf::kPsbFormat.version)) {
    list.status = qf::kNotPsd;
    return list;
  }
  const qf::LayerSectionFormat& format = qf::FormatOfVersion(header[5]);
  list.height = std::uint32_t{header[14]} << 24 | std::uint32_t{header[15]} << 16 |
                std::uint32_t{header[16]} << 8 | header[17];
  list.width = std::uint32_t{header[18]} << 24 | std::uint32_t{header[19]} << 16 |
               std::uint32_t{header[20]} << 8 | header[21];
  // Sizes from a header outside the format's limits are no sizes at all.
  if (list.width < 1 || list.width > format.maxDimension || list.height < 1 ||
      list.height > format.maxDimension) {
    list.width = list.height = 0;
    list.status = qf::kBadDimensions;
    return list;
  }
  const qf::ByteSource file = qf::MemoryByteSource(data, static_cast<std::int64_t>(size));
  qf::LayerSectionHead head;
  if (!in.SkipBlock() || !in.SkipBlock() ||
      qf::ReadLayerSectionHead(file, format, static_cast<std::int64_t>(in.pos()), &head) != qf::kOk) {
    list.status = qf::kShortRead;
    return list;
  }
  if (head.sectionLength == 0) return list;
  // The layer info and its length lie within the section, the section
  // within the file.
  const std::int64_t sectionEnd = head.sectionEnd;
  if (sectionEnd > file.size || head.info > sectionEnd ||
      head.infoLength > static_cast<std::uint64_t>(sectionEnd - head.info)) {
    list.status = qf::kShortRead;
    return list;
  }
  const std::int64_t infoEnd = head.info + static_cast<std::int64_t>(head.infoLength);
  if (head.infoLength != 0) return ReadRecords(data, format, head.info, infoEnd, std::move(list));

  // 16- and 32-bit documents keep their layers in a block of the section's
  // additional information (after the global mask).  Some writers pad a
  // block to a multiple of 4 without counting it.
  const qf::ByteSource section = qf::MemoryByteSource(data, sectionEnd);
  std::uint64_t globalLength = 0;
  std::uint32_t width = 0;
  if (qf::ReadLength(section, format, qf::LengthField::kGlobalMask, infoEnd, &globalLength,
                     &width) != qf::kOk ||
      globalLength > static_cast<std::uint64_t>(sectionEnd - infoEnd - width)) {
    return list;
  }
  qf::TaggedBlockCursor blocks{section, format,
                               infoEnd + width + static_cast<std::int64_t>(globalLength),
                               sectionEnd, qf::BlockPadding::kStrayBytes};
  for (;;) {
    qf::TaggedBlock block;
    bool found = false;
    if (qf::PeekTaggedBlock(blocks, &block, &found) != qf::kOk || !found) return list;
    if (!block.fits) {
      list.status = qf::kShortRead;
      return list;
    }
    if (block.kind == qf::BlockKind::kDeepLayers) {
      return ReadRecords(data, format, block.data,
                         block.data + static_cast<std::int64_t>(block.length), std::move(list));
    }
    if (qf::StepPastBlock(&blocks, block) != qf::kOk) return list;
  }
}

LayerRecordList ReadLayerRecords(const std::string& path) {
  LayerRecordList list;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    list.status = qf::kCannotOpen;
    return list;
  }
  // The records come before the channel data and the composite, but where
  // they end is known only by reading: take the file up to the end of the
  // layer info, growing as the lengths say, never past the file's size.
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  std::size_t got = 0;
  std::size_t wanted = 1 << 20;
  for (;;) {
    while (bytes.size() < wanted && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
    list = ParseLayerRecords(bytes.data(), bytes.size());
    if (list.status != qf::kShortRead || got == 0 || std::feof(file)) break;
    wanted *= 4;
  }
  std::fclose(file);
  return list;
}

}  // namespace qfpsd

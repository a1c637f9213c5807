#include "layer_records.h"

#include <cstdio>
#include <cstring>

#include "psd/header.h"
#include "qf_platform.h"
#include "qf_status.h"
#include "utf.h"

namespace qfpsd {
namespace {

constexpr std::size_t kHeaderBytes = 26;
// Rectangle, channel count, blend signature and key, opacity, clipping,
// flags, filler and the extra data length: the least a record can take.
constexpr std::size_t kMinRecordBytes = 16 + 2 + 4 + 4 + 4 + 4;
constexpr std::size_t kChannelInfoBytes = 6;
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
  bool I32(std::int32_t* v) {
    std::uint32_t u = 0;
    if (!U32(&u)) return false;
    *v = static_cast<std::int32_t>(u);
    return true;
  }
  // A cursor over the next n bytes, which this one skips.
  bool Sub(std::size_t n, Cursor* out) {
    if (n > left()) return false;
    *out = Cursor(data_ + pos_, n);
    pos_ += n;
    return true;
  }
  // A length-prefixed block skipped whole.
  bool SkipBlock() {
    std::uint32_t n = 0;
    return U32(&n) && Skip(n);
  }
  const std::uint8_t* here() const { return data_ + pos_; }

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

bool IsSignature(const std::uint8_t* p) {
  return std::memcmp(p, "8BIM", 4) == 0 || std::memcmp(p, "8B64", 4) == 0;
}

// The additional information blocks after the name: luni, lsct and lsdk.
void ReadAdditional(Cursor extra, LayerRecordInfo* info) {
  while (extra.left() >= 12) {
    if (!IsSignature(extra.here())) return;
    char key[4];
    std::uint32_t length = 0;
    Cursor block(nullptr, 0);
    if (!extra.Skip(4) || !extra.Bytes(key, 4) || !extra.U32(&length) || !extra.Sub(length, &block)) {
      return;
    }
    // Some writers pad a block to an even length without counting it.
    if (length % 2 != 0 && extra.left() >= 4 && !IsSignature(extra.here())) extra.Skip(1);
    if (std::memcmp(key, "luni", 4) == 0) {
      ReadUnicodeName(block, &info->name);
    } else if (std::memcmp(key, "lsct", 4) == 0 || std::memcmp(key, "lsdk", 4) == 0) {
      ReadDivider(block, info);
    }
  }
}

bool ReadRecord(Cursor& in, LayerRecordInfo* info) {
  std::uint16_t channels = 0;
  std::uint8_t flags = 0, filler = 0;
  char signature[4];
  std::uint32_t extraLength = 0;
  if (!in.I32(&info->top) || !in.I32(&info->left) || !in.I32(&info->bottom) ||
      !in.I32(&info->right) || !in.U16(&channels) ||
      !in.Skip(std::size_t{channels} * kChannelInfoBytes) || !in.Bytes(signature, 4) ||
      !in.Bytes(info->blendKey, 4) || !in.U8(&info->opacity) || !in.U8(&info->clipping) ||
      !in.U8(&flags) || !in.U8(&filler) || !in.U32(&extraLength)) {
    return false;
  }
  info->visible = (flags & kFlagHidden) == 0;
  Cursor extra(nullptr, 0);
  if (!in.Sub(extraLength, &extra)) return false;
  std::uint8_t nameLength = 0;
  if (!extra.SkipBlock() || !extra.SkipBlock() || !extra.U8(&nameLength)) return true;
  const std::uint8_t* name = extra.here();
  if (!extra.Skip(nameLength)) return true;
  info->name = AnsiName(name, nameLength);
  // The Pascal string is padded to a multiple of 4 bytes, length byte included.
  const std::size_t padded = (std::size_t{nameLength} + 1 + 3) / 4 * 4;
  if (!extra.Skip(padded - 1 - nameLength)) return true;
  ReadAdditional(extra, info);
  return true;
}

// The layer count and the records that follow it.
LayerRecordList ReadRecords(Cursor info, LayerRecordList list) {
  std::uint16_t stored = 0;
  if (!info.U16(&stored)) {
    list.status = qf::kShortRead;
    return list;
  }
  // Negative: the first alpha channel is the merged image's transparency.
  const std::int16_t signedCount = static_cast<std::int16_t>(stored);
  const std::size_t count = static_cast<std::size_t>(signedCount < 0 ? -signedCount : signedCount);
  if (count > info.left() / kMinRecordBytes) {
    list.status = qf::kShortRead;
    return list;
  }
  list.records.resize(count);
  for (LayerRecordInfo& record : list.records) {
    if (!ReadRecord(info, &record)) {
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
  if (!in.Bytes(header, kHeaderBytes) || std::memcmp(header, "8BPS", 4) != 0 ||
      header[4] != 0 || header[5] != 1) {
    list.status = qf::kNotPsd;
    return list;
  }
  list.height = std::uint32_t{header[14]} << 24 | std::uint32_t{header[15]} << 16 |
                std::uint32_t{header[16]} << 8 | header[17];
  list.width = std::uint32_t{header[18]} << 24 | std::uint32_t{header[19]} << 16 |
               std::uint32_t{header[20]} << 8 | header[21];
  // Sizes from a header outside the format's limits are no sizes at all.
  if (list.width < 1 || list.width > qf::kMaxPsdDimension || list.height < 1 ||
      list.height > qf::kMaxPsdDimension) {
    list.width = list.height = 0;
    list.status = qf::kBadDimensions;
    return list;
  }
  std::uint32_t sectionLength = 0;
  std::uint32_t infoLength = 0;
  Cursor section(nullptr, 0);
  if (!in.SkipBlock() || !in.SkipBlock() || !in.U32(&sectionLength)) {
    list.status = qf::kShortRead;
    return list;
  }
  if (sectionLength == 0) return list;
  Cursor info(nullptr, 0);
  if (!in.Sub(sectionLength, &section) || !section.U32(&infoLength) ||
      !section.Sub(infoLength, &info)) {
    list.status = qf::kShortRead;
    return list;
  }
  if (infoLength == 0) {
    // 16- and 32-bit documents keep their layers in a block of the
    // section's additional information (after the global mask).
    Cursor blocks(nullptr, 0);
    if (!section.SkipBlock()) return list;
    while (section.left() >= 12) {
      if (!IsSignature(section.here())) return list;
      char key[4];
      std::uint32_t length = 0;
      if (!section.Skip(4) || !section.Bytes(key, 4) || !section.U32(&length) ||
          !section.Sub(length, &blocks)) {
        list.status = qf::kShortRead;
        return list;
      }
      if (std::memcmp(key, "Lr16", 4) == 0 || std::memcmp(key, "Lr32", 4) == 0) {
        return ReadRecords(blocks, std::move(list));
      }
      // Some writers pad a block to a multiple of 4 without counting it.
      for (int pad = 0; pad < 3 && section.left() >= 4 && !IsSignature(section.here()); ++pad) {
        section.Skip(1);
      }
    }
    return list;
  }
  return ReadRecords(info, std::move(list));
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

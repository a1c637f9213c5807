#include "Channel/channel_table.h"

#include "Format/guards.h"
#include "Format/header.h"
#include "Format/psd_io.h"
#include "Format/psd_tags.h"
#include "Format/resource_walk.h"
#include "qf_status.h"

namespace qf {
namespace {

// The first descriptor after the colour channels of a mode.
std::uint32_t FirstAlphaDescriptor(std::uint16_t mode) {
  switch (mode) {
    case kModeRgb:
    case kModeLab: return 3;
    case kModeCmyk: return 4;
    default: return 1;
  }
}

void SetKind(ChannelTable& table, std::uint32_t index, std::uint32_t kind) {
  if (index >= table.count) return;
  table.descriptors[index].name[0] = 0;
  table.descriptors[index].kind = kind;
}

struct NamesContext {
  ChannelTable* table;
  std::uint16_t mode;
};

std::int32_t ReadNamesBlock(void* context, std::int32_t fd, std::uint32_t paddedSize) {
  auto* names = static_cast<NamesContext*>(context);
  return ReadAlphaChannelNames(fd, paddedSize, names->table, names->mode);
}

}  // namespace

std::int32_t SetDefaultChannelKinds(std::uint16_t mode, ChannelTable& table) {
  switch (mode) {
    case kModeBitmap: SetKind(table, 0, kKindBitmap); break;
    case kModeGrey: SetKind(table, 0, kKindGrey); break;
    case kModeRgb:
      SetKind(table, 0, kKindRed);
      SetKind(table, 1, kKindGreen);
      SetKind(table, 2, kKindBlue);
      break;
    case kModeCmyk:
      SetKind(table, 0, kKindCyan);
      SetKind(table, 1, kKindMagenta);
      SetKind(table, 2, kKindYellow);
      SetKind(table, 3, kKindBlack);
      break;
    case kModeLab:
      SetKind(table, 0, kKindLightness);
      SetKind(table, 1, kKindA);
      SetKind(table, 2, kKindB);
      break;
    default: break;  // indexed and duotone channels have no kind of their own
  }
  return kOk;
}

std::int32_t ReadAlphaChannelNames(std::int32_t fd, std::uint32_t paddedSize,
                                   ChannelTable* table, std::uint16_t mode) {
  std::uint32_t next = FirstAlphaDescriptor(mode);
  std::uint32_t remaining = paddedSize;
  // A count field needs 4 bytes: fewer left over are the block's padding.
  while (remaining >= 4) {
    std::uint32_t units = 0;
    std::int32_t status = ReadBeU32(fd, &units);
    if (status != kOk) return status;
    remaining -= 4;
    // A count that reaches past the block is cut to what the block holds.
    if (units > remaining / 2) units = remaining / 2;
    remaining -= units * 2;
    if (next >= table->count) break;  // more names than descriptors
    const std::uint32_t kept = units < kChannelNameUnits ? units : kChannelNameUnits;
    ChannelDescriptor& d = table->descriptors[next++];
    if (kept > 0) {
      KernelArray<std::uint8_t> buffer(kTagChannel);
      if (!buffer.Allocate(kept * 2, __LINE__)) return kNoMemory;
      status = ReadExact(fd, buffer.get(), kept * 2);
      if (status != kOk) return status;
      for (std::uint32_t i = 0; i < kept; ++i) {
        d.name[i] = static_cast<char16_t>(LoadBe16NoBoundsCheck(buffer.get() + 2 * i));
      }
    }
    if (kept < kChannelNameUnits) d.name[kept] = 0;
    d.kind = kKindAlpha;
    if (units > kept) {
      status = SeekBy(fd, static_cast<std::int64_t>(units - kept) * 2);
      if (status != kOk) return status;
    }
  }
  return kOk;
}

std::int32_t FindAlphaChannelNames(std::int32_t fd, ChannelTable& table,
                                   std::uint16_t mode, const FileFormat& format) {
  std::int64_t start = 0;
  std::int32_t status = Tell64(fd, &start);
  if (status != kOk) return status;
  status = SeekTo(fd, kColorModeLengthOffset);
  if (status != kOk) return status;
  status = SkipSection(fd, nullptr, format);
  if (status != kOk) return status;
  std::uint32_t length = 0;
  status = ReadBeU32(fd, &length);
  if (status != kOk) return status;
  if (length != 0) {
    NamesContext context{&table, mode};
    bool found = false;
    status = WalkImageResources(fd, length, kResourceAlphaNames, 4, ReadNamesBlock,
                                &context, &found, format);
    if (status != kOk) return status;
  }
  return SeekTo(fd, start);
}

}  // namespace qf

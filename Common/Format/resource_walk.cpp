#include "Format/resource_walk.h"

#include "Format/data_budget.h"
#include "Format/header.h"
#include "Format/psd_io.h"
#include "qf_status.h"

namespace qf {
namespace {

// Signature and id, name length byte, the shortest name body (one pad
// byte) and the size field: no block can be shorter.
constexpr std::int64_t kSmallestBlock = 12;
constexpr std::uint32_t kSignatureAndIdSize = 6;
constexpr std::uint8_t kBlockSignature[4] = {'8', 'B', 'I', 'M'};

bool IsWanted(const std::uint8_t head[kSignatureAndIdSize], std::uint16_t wantedId,
              std::uint32_t paddedSize, std::uint32_t minSize) {
  for (int i = 0; i < 4; ++i) {
    if (head[i] != kBlockSignature[i]) return false;
  }
  return LoadBe16NoBoundsCheck(head + 4) == wantedId && paddedSize >= minSize;
}

}  // namespace

std::int32_t WalkImageResources(std::int32_t fd, std::uint32_t length,
                                std::uint16_t wantedId, std::uint32_t minSize,
                                ResourceReader reader, void* context,
                                bool* found, const FileFormat& format) {
  if (found != nullptr) *found = false;
  // A PSD's section lies within 2 GiB; a large document's may fill its
  // 32-bit length.
  if (!ReachesPosition(format, std::int64_t{length})) return kShortRead;

  std::int64_t start = 0;
  std::int32_t status = TellWithin(fd, format, &start);
  if (status != kOk) return status;
  const std::int64_t sectionEnd = start + length;

  // Signed so that a block claiming more than is left shows as negative.
  std::int64_t remaining = length;
  while (remaining != 0) {
    if (remaining < kSmallestBlock) return kShortRead;

    std::uint8_t head[kSignatureAndIdSize];
    status = ReadExact(fd, head, sizeof head);
    if (status != kOk) return status;
    remaining -= kSignatureAndIdSize;

    // The name with its length byte fills an even number of bytes.
    std::uint8_t nameLength = 0;
    status = ReadU8(fd, &nameLength);
    if (status != kOk) return status;
    const std::uint32_t nameBytes =
        (nameLength & 1u) != 0 ? nameLength : nameLength + 1u;
    remaining -= 5 + static_cast<std::int64_t>(nameBytes);
    if (remaining < 0) return kShortRead;
    status = SeekBy(fd, nameBytes);
    if (status != kOk) return status;

    std::uint32_t dataSize = 0;
    status = ReadBeU32(fd, &dataSize);
    if (status != kOk) return status;
    const std::int64_t paddedSize =
        static_cast<std::int64_t>(dataSize) + (dataSize & 1u);
    remaining -= paddedSize;
    if (remaining < 0) return kShortRead;

    // paddedSize is at most `length` here, so it fits 32 bits.
    const std::uint32_t padded = static_cast<std::uint32_t>(paddedSize);
    if (IsWanted(head, wantedId, padded, minSize)) {
      if (found != nullptr) *found = true;
      status = reader(context, fd, padded);
      if (status != kOk) return status;
      // Whatever the reader consumed, the caller continues after the section.
      return SeekTo(fd, sectionEnd);
    }
    status = SeekBy(fd, paddedSize, format);
    if (status != kOk) return status;
  }
  return kOk;
}

std::int32_t VisitImageResources(std::int32_t fd, ResourceVisitor visit, void* context,
                                 std::int64_t* sectionEnd) {
  if (sectionEnd != nullptr) *sectionEnd = -1;
  std::int64_t fileSize = 0;
  std::int32_t status = FileSize(fd, &fileSize);
  if (status == kOk) status = SeekTo(fd, kColorModeLengthOffset);
  std::uint32_t colorLength = 0;
  if (status == kOk) status = ReadBeU32(fd, &colorLength);
  if (status != kOk) return status;
  std::int64_t pos = kColorModeLengthOffset + 4 + static_cast<std::int64_t>(colorLength);
  if (pos + 4 > fileSize) return kOk;
  std::uint32_t length = 0;
  status = SeekTo(fd, pos);
  if (status == kOk) status = ReadBeU32(fd, &length);
  if (status != kOk) return status;
  pos += 4;
  const std::int64_t end = pos + length;
  if (end > fileSize) return kOk;
  if (sectionEnd != nullptr) *sectionEnd = end;
  while (pos + kSmallestBlock <= end) {
    std::uint8_t head[kSignatureAndIdSize + 1];
    status = SeekTo(fd, pos);
    if (status == kOk) status = ReadExact(fd, head, sizeof head);
    if (status != kOk) return status;
    const std::uint32_t nameBytes = (1u + head[6] + 1u) & ~1u;  // length byte, text, even
    ResourceBlock block{};
    status = SeekTo(fd, pos + kSignatureAndIdSize + nameBytes);
    if (status == kOk) status = ReadBeU32(fd, &block.size);
    if (status != kOk) return status;
    block.data = pos + kSignatureAndIdSize + nameBytes + 4;
    if (block.data + block.size > end) return kOk;
    for (int i = 0; i < 4; ++i) block.signature[i] = head[i];
    block.id = LoadBe16NoBoundsCheck(head + 4);
    bool stop = false;
    status = visit(context, fd, block, &stop);
    if (status != kOk || stop) return status;
    pos = block.data + block.size + (block.size & 1u);
  }
  return kOk;
}

}  // namespace qf

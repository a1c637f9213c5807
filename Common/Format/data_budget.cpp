#include "Format/data_budget.h"

#include "Format/psd_io.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qf {
namespace {

// A 128-byte run packs into two bytes; deflate's longest match is 258 bytes
// in at least two bits, which puts its ratio at 1032 to 1.
constexpr std::uint64_t kRunPacketBytes = 128;
constexpr std::uint64_t kDeflateRatio = 1032;

}  // namespace

std::uint64_t LeastStoredBytes(std::uint16_t compression, std::uint64_t rowBytes,
                               std::uint64_t rows, std::uint32_t rowCountBytes) {
  // Both factors stay below 2^32 (rows) and 2^33 (bytes), so no product
  // here wraps.
  switch (compression) {
    case kCompressionRaw: return rowBytes * rows;
    case kCompressionRunLength:
      return rows * (rowCountBytes + 2 * ((rowBytes + kRunPacketBytes - 1) / kRunPacketBytes));
    case kCompressionZip:
    case kCompressionZipPredicted:
      return (rowBytes * rows + kDeflateRatio - 1) / kDeflateRatio;
    default: return 0;
  }
}

std::int32_t FileSize(std::int32_t fd, std::int64_t* size) {
  std::int64_t pos = 0;
  std::int32_t status = Tell64(fd, &pos);
  if (status != kOk) return status;
  // A kernel whose files have 32-bit offsets tells no size past them.
  const std::int64_t end = FileSeek64(fd, 0, kSeekEnd);
  if (end < 0) return kSeekFailed;
  status = SeekTo(fd, pos);
  if (status != kOk) return status;
  *size = end;
  return kOk;
}

std::int32_t CheckStoredBytes(std::uint16_t compression, std::uint64_t rowBytes,
                              std::uint64_t rows, std::int64_t available,
                              std::uint32_t rowCountBytes) {
  if (available < 0) return kShortRead;
  return LeastStoredBytes(compression, rowBytes, rows, rowCountBytes) >
                 static_cast<std::uint64_t>(available)
             ? kShortRead
             : kOk;
}

std::int32_t CheckImageDataHolds(const PsdHeader& header, std::uint16_t compression,
                                 std::int64_t available, std::uint32_t rowBytes,
                                 std::uint32_t channels) {
  const std::uint64_t height = header.height;
  const std::uint64_t rows = height * channels;
  const std::uint32_t countBytes = FormatOf(header).rowCountBytes;
  std::int64_t tableBytes = 0;
  if (compression == kCompressionRunLength) {
    // The count table spans every header channel, not only those read.
    const auto headerChannels = static_cast<std::uint64_t>(header.channels < 0 ? 0 : header.channels);
    if (headerChannels > channels) {
      tableBytes = static_cast<std::int64_t>(countBytes * height * (headerChannels - channels));
    }
  }
  return CheckStoredBytes(compression, rowBytes, rows, available - tableBytes, countBytes);
}

std::int32_t CheckCanvasFits(std::int32_t fd) {
  PsdHeader header{};
  std::int32_t status = ReadPsdHeader(fd, &header);
  const FileFormat& format = FormatOf(header);
  if (status == kOk) status = CheckPsdDimensions(header, format);
  if (status == kOk) status = SeekPastSections(fd, true, format);
  std::uint16_t compression = 0;
  if (status == kOk) status = ReadBeU16(fd, &compression);
  std::int64_t start = 0;
  if (status == kOk) status = Tell64(fd, &start);
  std::int64_t size = 0;
  if (status == kOk) status = FileSize(fd, &size);
  if (status != kOk) return status;
  // Within the format's limits a row is at most 300,000 x 32 bits.
  const std::uint64_t rowBytes = (std::uint64_t{header.width} * header.depth + 7) / 8;
  if (rowBytes > UINT32_MAX) return kBadDimensions;
  if (compression > kCompressionZipPredicted) compression = kCompressionZip;
  return CheckImageDataHolds(header, compression, size - start,
                             static_cast<std::uint32_t>(rowBytes), 1);
}

}  // namespace qf

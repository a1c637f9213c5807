#include "psd/data_budget.h"

#include "psd/psd_io.h"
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
                               std::uint64_t rows) {
  // Both factors stay below 2^32 (rows) and 2^33 (bytes), so no product
  // here wraps.
  switch (compression) {
    case kCompressionRaw: return rowBytes * rows;
    case kCompressionRunLength:
      return rows * (2 + 2 * ((rowBytes + kRunPacketBytes - 1) / kRunPacketBytes));
    case kCompressionZip:
    case kCompressionZipPredicted:
      return (rowBytes * rows + kDeflateRatio - 1) / kDeflateRatio;
    default: return 0;
  }
}

std::int32_t FileSize(std::int32_t fd, std::int64_t* size) {
  std::int32_t pos = 0;
  std::int32_t status = Tell(fd, &pos);
  if (status != kOk) return status;
  const std::int32_t end = FileSeek(fd, 0, kSeekEnd);
  if (end < 0) return kSeekFailed;
  status = SeekTo(fd, pos);
  if (status != kOk) return status;
  *size = end;
  return kOk;
}

std::int32_t CheckStoredBytes(std::uint16_t compression, std::uint64_t rowBytes,
                              std::uint64_t rows, std::int64_t available) {
  if (available < 0) return kShortRead;
  return LeastStoredBytes(compression, rowBytes, rows) > static_cast<std::uint64_t>(available)
             ? kShortRead
             : kOk;
}

}  // namespace qf

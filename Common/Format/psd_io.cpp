#include "Format/psd_io.h"

#include "Format/checked.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qf {
namespace {

constexpr std::int64_t kLargestPosition = 0x7fffffff;

}  // namespace

std::int32_t ReadExact(std::int32_t fd, void* buffer, std::uint32_t n) {
  if (n == 0) return kOk;
  // The kernel reports a count in 32 signed bits; a request it cannot
  // report in full can never be read exactly.
  if (n > static_cast<std::uint32_t>(kLargestPosition)) return kShortRead;
  const std::int32_t got = FileRead(fd, buffer, n);
  if (got < 0 || static_cast<std::uint32_t>(got) != n) return kShortRead;
  return kOk;
}

std::int32_t ReadU8(std::int32_t fd, std::uint8_t* value) {
  return ReadExact(fd, value, 1);
}

std::int32_t ReadBeU16(std::int32_t fd, std::uint16_t* value) {
  std::uint8_t raw[2];
  const std::int32_t status = ReadExact(fd, raw, sizeof raw);
  if (status != kOk) return status;
  *value = LoadBe16NoBoundsCheck(raw);
  return kOk;
}

std::int32_t ReadBeI16(std::int32_t fd, std::int16_t* value) {
  std::uint16_t raw = 0;
  const std::int32_t status = ReadBeU16(fd, &raw);
  if (status != kOk) return status;
  *value = static_cast<std::int16_t>(raw);
  return kOk;
}

std::int32_t ReadBeU32(std::int32_t fd, std::uint32_t* value) {
  std::uint8_t raw[4];
  const std::int32_t status = ReadExact(fd, raw, sizeof raw);
  if (status != kOk) return status;
  *value = LoadBe32NoBoundsCheck(raw);
  return kOk;
}

std::int32_t ReadBeI32(std::int32_t fd, std::int32_t* value) {
  std::uint32_t raw = 0;
  const std::int32_t status = ReadBeU32(fd, &raw);
  if (status != kOk) return status;
  *value = static_cast<std::int32_t>(raw);
  return kOk;
}

std::int32_t SeekTo(std::int32_t fd, std::int64_t offset) {
  if (offset < 0) return kSeekFailed;
  if (offset > kLargestPosition) {
    // Past 2 GiB: only where the kernel reaches, and only within the file.
    return FileSeek64(fd, offset, kSeekSet) == offset ? kOk : kSeekFailed;
  }
  const std::int32_t target = static_cast<std::int32_t>(offset);
  const std::int32_t reached = FileSeek(fd, target, kSeekSet);
  if (reached != target) return kSeekFailed;
  return kOk;
}

std::int32_t SeekToWrite(std::int32_t fd, std::int64_t offset) {
  if (offset <= kLargestPosition) return SeekTo(fd, offset);
  const std::int64_t size = FileSeek64(fd, 0, kSeekEnd);
  if (size < 0) return kSeekFailed;
  if (offset <= size) return SeekTo(fd, offset);
  static constexpr std::uint8_t kZeros[4096] = {};
  for (std::int64_t left = offset - size; left > 0;) {
    const auto n = static_cast<std::uint32_t>(left < 4096 ? left : 4096);
    if (FileWrite(fd, kZeros, n) != static_cast<std::int32_t>(n)) return kShortWrite;
    left -= n;
  }
  // Where the kernel has really come to: a kernel of 32-bit offsets does
  // not tell a position past them.
  return FileSeek64(fd, 0, kSeekCur) == offset ? kOk : kSeekFailed;
}

std::int32_t SeekBy(std::int32_t fd, std::int64_t delta, const FileFormat& format) {
  if (delta == 0) return kOk;
  // Work out the absolute target first so that a step past either end of
  // the range is refused instead of wrapping inside the kernel.
  // A PSD's readers have always stepped at most 2 GiB; a large document's
  // sections (lengths of up to 4 GiB) may be stepped over whole.
  const bool wide = ReachesPosition(format, std::int64_t{kLargestPosition} + 1);
  if (!wide && (delta < -kLargestPosition || delta > kLargestPosition)) return kSeekFailed;
  std::int64_t position = 0;
  const std::int32_t status = Tell64(fd, &position);
  if (status != kOk) return status;
  std::int64_t target = 0;
  if (!CheckedAdd(position, delta, &target)) return kSeekFailed;
  return SeekTo(fd, target);
}

std::int32_t Tell(std::int32_t fd, std::int32_t* position) {
  const std::int32_t at = FileSeek(fd, 0, kSeekCur);
  if (at < 0) return kSeekFailed;
  *position = at;
  return kOk;
}

std::int32_t Tell64(std::int32_t fd, std::int64_t* position) {
  const std::int64_t at = FileSeek64(fd, 0, kSeekCur);
  if (at < 0) return kSeekFailed;
  *position = at;
  return kOk;
}

std::int32_t TellWithin(std::int32_t fd, const FileFormat& format, std::int64_t* position) {
  std::int64_t at = 0;
  const std::int32_t status = Tell64(fd, &at);
  if (status != kOk) return status;
  if (!ReachesPosition(format, at)) return kSeekFailed;
  *position = at;
  return kOk;
}

bool TakeU8(ByteReader& r, std::uint8_t* value) {
  if (Remaining(r) < 1) return false;
  *value = r.data[r.pos];
  r.pos += 1;
  return true;
}

bool TakeBeU16(ByteReader& r, std::uint16_t* value) {
  if (Remaining(r) < 2) return false;
  *value = LoadBe16NoBoundsCheck(r.data + r.pos);
  r.pos += 2;
  return true;
}

bool TakeBeI16(ByteReader& r, std::int16_t* value) {
  std::uint16_t raw = 0;
  if (!TakeBeU16(r, &raw)) return false;
  *value = static_cast<std::int16_t>(raw);
  return true;
}

bool TakeBeU32(ByteReader& r, std::uint32_t* value) {
  if (Remaining(r) < 4) return false;
  *value = LoadBe32NoBoundsCheck(r.data + r.pos);
  r.pos += 4;
  return true;
}

bool TakeBeI32(ByteReader& r, std::int32_t* value) {
  std::uint32_t raw = 0;
  if (!TakeBeU32(r, &raw)) return false;
  *value = static_cast<std::int32_t>(raw);
  return true;
}

bool TakeBytes(ByteReader& r, const std::uint8_t** bytes, std::uint32_t n) {
  if (Remaining(r) < n) return false;
  *bytes = r.data + r.pos;
  r.pos += n;
  return true;
}

bool SkipBytes(ByteReader& r, std::uint32_t n) {
  if (Remaining(r) < n) return false;
  r.pos += n;
  return true;
}

bool TakePart(ByteReader& r, std::uint32_t length, ByteReader* part) {
  if (Remaining(r) < length) return false;
  *part = ByteReader{r.data + r.pos, length, 0};
  r.pos += length;
  return true;
}

}  // namespace qf

#include "Layer/rle_encoder.h"

#include <cstddef>
#include <cstring>

#include "Format/checked.h"
#include "Format/guards.h"
#include "Format/psd_io.h"
#include "Format/psd_tags.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qf {
namespace {

constexpr std::uint32_t kMaxLiteral = 127;
// A repeat covers the byte at the position plus at most this many equal
// followers: 127 bytes, header 0x82.
constexpr std::uint32_t kMaxRepeatFollowers = 126;

inline std::uint8_t* PutLiteral(std::uint8_t* out, const std::uint8_t* bytes, std::uint32_t k) {
  *out++ = static_cast<std::uint8_t>(k - 1);
  std::memcpy(out, bytes, k);
  return out + k;
}

// Adds n to a running total; positions are file offsets, far below 2^63,
// so the sums cannot really wrap, but a wrap must not be undefined
// behaviour either.
inline std::int64_t AddTo(std::int64_t total, std::uint32_t n) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(total) + n);
}

// Emits the staged bytes [from, to) as literal packets of at most 127
// bytes, from the front: the same packets as staging them one at a time and
// flushing whenever 127 are staged.
inline std::uint8_t* PutLiterals(std::uint8_t* out, const std::uint8_t* from,
                                 const std::uint8_t* to) {
  while (to - from > static_cast<std::ptrdiff_t>(kMaxLiteral)) {
    out = PutLiteral(out, from, kMaxLiteral);
    from += kMaxLiteral;
  }
  if (to > from) out = PutLiteral(out, from, static_cast<std::uint32_t>(to - from));
  return out;
}

// The first p >= start where bytes p, p + 1 and p + 2 are equal (a repeat
// begins there), or `length` when there is none.
inline std::uint32_t FindRepeat(const std::uint8_t* row, std::uint32_t start,
                                std::uint32_t length) {
  std::uint32_t p = start;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Eight positions at a time: byte i of x is zero exactly when positions
  // p + i, p + i + 1 and p + i + 2 hold one value, and the lowest flagged
  // byte of the zero test is exact.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  while (length - p >= 10) {
    std::uint64_t a, b, c;
    std::memcpy(&a, row + p, 8);
    std::memcpy(&b, row + p + 1, 8);
    std::memcpy(&c, row + p + 2, 8);
    const std::uint64_t x = (a ^ b) | (b ^ c);
    const std::uint64_t zero = (x - kOnes) & ~x & kHighs;
    if (zero != 0) return p + static_cast<std::uint32_t>(__builtin_ctzll(zero) >> 3);
    p += 8;
  }
#endif
  for (; p + 2 < length; ++p) {
    if (row[p] == row[p + 1] && row[p + 1] == row[p + 2]) return p;
  }
  return length;
}

// How many of the bytes after run[0], at most `limit` (>= 2) and at least
// the two known to be equal, repeat run[0].
inline std::uint32_t RepeatFollowers(const std::uint8_t* run, std::uint32_t limit) {
  const std::uint8_t value = run[0];
  std::uint32_t r = 2;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const std::uint64_t pattern = 0x0101010101010101ULL * value;
  while (r + 8 <= limit) {
    std::uint64_t w;
    std::memcpy(&w, run + r + 1, 8);
    const std::uint64_t diff = w ^ pattern;
    if (diff != 0) return r + static_cast<std::uint32_t>(__builtin_ctzll(diff) >> 3);
    r += 8;
  }
#endif
  while (r < limit && run[r + 1] == value) ++r;
  return r;
}

}  // namespace

std::uint32_t PackBitsEncodeRow(const std::uint8_t* row, std::uint32_t length,
                                std::uint8_t* out) {
  std::uint8_t* o = out;
  std::uint32_t p = 0;
  while (p < length) {
    // Everything before the next run of three equal bytes is literal:
    // pairs do not pay for a packet of their own.
    const std::uint32_t run = FindRepeat(row, p, length);
    o = PutLiterals(o, row + p, row + run);
    if (run == length) break;
    const std::uint32_t tail = length - 1 - run;
    const std::uint32_t limit = tail < kMaxRepeatFollowers ? tail : kMaxRepeatFollowers;
    const std::uint8_t value = row[run];
    const std::uint32_t r = RepeatFollowers(row + run, limit);
    *o++ = static_cast<std::uint8_t>(256 - r);
    *o++ = value;
    p = run + r + 1;
  }
  return static_cast<std::uint32_t>(o - out);
}

std::int32_t WriteRleRow(std::int32_t fd, const std::uint8_t* row, std::uint32_t length,
                         RleCursor* cursor) {
  std::uint32_t capacity = 0;
  if (!CheckedMul(length, 2u, &capacity)) return kNoMemory;
  KernelArray<std::uint8_t> encoded(kTagLayer);
  if (!encoded.Allocate(capacity, __LINE__)) return kNoMemory;
  const std::uint32_t n = PackBitsEncodeRow(row, length, encoded.get());

  // Past 2 GiB the way there may be written (zeros): its short write is
  // the status, not a failed seek.
  const std::int32_t reached = SeekToWrite(fd, cursor->dataPos);
  if (reached != kOk) return reached;
  if (n > 0 && FileWrite(fd, encoded.get(), n) != static_cast<std::int32_t>(n)) {
    return kShortWrite;
  }
  if (cursor->channelTotal != nullptr) *cursor->channelTotal = AddTo(*cursor->channelTotal, n);
  cursor->dataPos = AddTo(cursor->dataPos, n);
  if (cursor->sectionLength != nullptr) {
    *cursor->sectionLength = AddTo(*cursor->sectionLength, n);
  }

  if (SeekTo(fd, cursor->tablePos) != kOk) return kSeekFailed;
  const std::uint32_t width = cursor->countBytes == 4 ? 4 : 2;
  cursor->tablePos = AddTo(cursor->tablePos, width);
  std::uint8_t count[4];
  if (width == 4) {
    StoreBe32NoBoundsCheck(count, n);
  } else {
    StoreBe16NoBoundsCheck(count, static_cast<std::uint16_t>(n));
  }
  if (FileWrite(fd, count, width) != static_cast<std::int32_t>(width)) return kShortWrite;
  return kOk;
}

}  // namespace qf

// Run-length (PackBits) encoding of rows for the writers: the coder itself
// and a row writer that keeps a channel's byte-count table and its data in
// step.
#pragma once

#include <cstdint>

namespace qf {

// The longest row (one channel of one row, in bytes) whose encoded size
// still fits the signed 16-bit byte count of the image data: a row of
// 32512 bytes without runs takes 32512 + 256 bytes.
constexpr std::uint32_t kMaxSavedRowBytes = 32511;

// Encodes `length` bytes of `row` into `out`, which has room for
// 2 × length bytes (the worst case: a one-byte row takes two), and returns
// the bytes written.  Runs of 3 to 127 equal bytes become repeat packets
// (headers 0xFE..0x82); everything else goes into literal packets of at
// most 127 bytes (headers 0x00..0x7E).  Pairs stay literal.  Headers 0x7F,
// 0x80 and 0x81 are never written, which keeps the output readable by the
// strictest decoders.
std::uint32_t PackBitsEncodeRow(const std::uint8_t* row, std::uint32_t length,
                                std::uint8_t* out);

// Where the next row's count and data go.  The totals are optional (null:
// not kept).
// Positions and totals are 64-bit: a large document's layers may pass
// 2 GiB.
struct RleCursor {
  std::int64_t tablePos;        // file offset of the next count
  std::int64_t dataPos;         // file offset of the next encoded row
  std::int64_t* sectionLength;  // grows by every row's encoded size
  std::int64_t* channelTotal;   // likewise, for the current channel
  std::uint32_t countBytes = 2; // of a count: 4 in a large document
};

// Encodes one row, writes it at cursor->dataPos and its encoded size as a
// big-endian count of cursor->countBytes at cursor->tablePos, and advances
// the cursor.  The caller keeps rows short enough for a 16-bit count (at
// most 32511 bytes).
// Returns 1, kNoMemory, kSeekFailed or kShortWrite.  On failure the cursor
// keeps what was reached: after a short data write nothing is added; after
// a short count write the row is counted and tablePos has moved on.
std::int32_t WriteRleRow(std::int32_t fd, const std::uint8_t* row, std::uint32_t length,
                         RleCursor* cursor);

}  // namespace qf

// The composite image data section: PackBits rows, raw channel rows, and the
// placement of planar channel rows into interleaved pixel rows.
#pragma once

#include <cstdint>

namespace qf {

// Decodes PackBits packets from `src` until `samples` bytes are produced,
// writing byte k at dst[k * stride].  A literal or run that would carry the
// row past `samples` is cut; control byte 0x80 (-128) produces nothing.
// Returns the bytes produced: fewer than `samples` when the packets end
// first.  Never reads at or past src + srcSize and never writes past
// dst[(samples - 1) * stride].  Pure: touches no file.
std::uint32_t PackBitsDecodeRow(const std::uint8_t* src, std::uint32_t srcSize,
                                std::uint8_t* dst, std::uint32_t samples,
                                std::uint32_t stride);

// Absolute file offsets of one run-length channel: where its next row byte
// count lies and where its next packed row starts; counts are `countBytes`
// wide (2 in a PSD, 4 in a large document).
struct RleChannelCursor {
  std::int64_t countPos;
  std::int64_t dataPos;
  std::uint32_t countBytes = 2;
};

// Reads the next row of a run-length channel: the count at countPos
// (countPos advances by its width), then that many bytes at dataPos
// (dataPos advances by the count), decoded into `samples` bytes at dst with
// `stride`.  A count larger than `packedCapacity` cannot be a row of this
// image and is refused (kShortRead).  Bytes the packets do not produce are
// set to 0; no byte beyond the row's count is taken.  1, kShortRead,
// kSeekFailed.
std::int32_t DecodePackedRow(std::int32_t fd, RleChannelCursor* cursor,
                             std::uint8_t* packed, std::uint32_t packedCapacity,
                             std::uint8_t* dst, std::uint32_t samples,
                             std::uint32_t stride);

// The same for a row whose count is already known (from a count table in
// memory): reads `count` bytes at *dataPos, which advances by the count.
std::int32_t DecodePackedRowOfCount(std::int32_t fd, std::uint32_t count,
                                    std::int64_t* dataPos, std::uint8_t* packed,
                                    std::uint32_t packedCapacity, std::uint8_t* dst,
                                    std::uint32_t samples, std::uint32_t stride);

// The same for a row whose `count` packed bytes are already in memory at
// `packed`: decoded into `samples` bytes at dst with `stride`, the bytes
// the packets do not produce set to 0.  Pure: touches no file.
void DecodePackedRowInMemory(const std::uint8_t* packed, std::uint32_t count, std::uint8_t* dst,
                             std::uint32_t samples, std::uint32_t stride);

// Positions the cursors of the first `channels` run-length channels of an
// image of `height` rows whose count table spans `headerChannels` channels
// and begins at `dataStart`: channel c's counts follow channel c-1's, and its
// packed rows follow the sum of channel c-1's counts.  Counts are
// `countBytes` wide.
std::int32_t LocateRleChannels(std::int32_t fd, std::int64_t dataStart,
                               std::uint32_t height, std::uint32_t headerChannels,
                               std::uint32_t channels, RleChannelCursor* cursors,
                               std::uint32_t countBytes = 2);

// Reads row y of a raw channel into `row` (rowBytes bytes): the row lies at
// dataStart + (channel * height + y) * rowBytes.
std::int32_t ReadRawChannelRow(std::int32_t fd, std::int64_t dataStart,
                               std::uint32_t channel, std::uint32_t height,
                               std::uint32_t y, std::uint32_t rowBytes,
                               std::uint8_t* row);

// How one decoded channel row is placed into the pixel row.
enum class Placement : std::uint8_t {
  kReduce16,     // 16-bit CMYK or Lab: v * 255 / 65535 into byte c of each pixel
  kCopy16,       // 16-bit grey into a 16-bit bitmap: the bytes as stored
  kSwap16,       // 16-bit RGB: each sample least significant byte first at 2c
  kInterleave8,  // 8-bit: byte x to c + x * pixelBytes
  kCopyBits,     // 1-bit: the packed bits as stored
};

// Places channel `c`'s decoded row (`rowBytes` bytes, `width` samples) into
// `pixels` (`pixelsSize` bytes, `pixelBytes` per pixel).  Bytes that would
// fall outside `pixels` are not written.
void PlaceChannelRow(Placement placement, std::uint32_t c, const std::uint8_t* row,
                     std::uint32_t rowBytes, std::uint32_t width,
                     std::uint32_t pixelBytes, std::uint8_t* pixels,
                     std::uint32_t pixelsSize);

// Interleaves `count` (3 or 4) channel rows of `width` bytes each into
// pixels of `count` bytes: pixel x takes rows[0][x], rows[1][x], ….  Writes
// count × width bytes, which the caller has checked fit `pixels`.  The fast
// path of 8-bit RGB and RGBA rows.  With `streaming` the pixels may be
// written around the cache (for a row another thread reads): the writer
// then calls StreamedStoresDone before handing the rows over.
void InterleaveChannelRows(const std::uint8_t* const* rows, std::uint32_t count,
                           std::uint32_t width, std::uint8_t* pixels, bool streaming = false);
// Orders the streamed stores of this thread before its later stores.
void StreamedStoresDone();

}  // namespace qf

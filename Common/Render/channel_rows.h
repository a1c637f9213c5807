// One layer channel's rows, decoded top to bottom as the renderer asks for
// them.  Raw rows are read by offset and run-length rows through their byte
// counts; both go through small forward buffers, so that a channel costs a
// few kilobytes however tall it is.
#pragma once

#include <cstdint>

#include "Render/render_layers.h"

namespace qf {

// Bytes of the file from `pos` to `end`, read forward in chunks of `capacity`.
struct ForwardReader {
  std::int32_t fd;
  std::int64_t pos;  // file position of buffer[fill]
  std::int64_t end;
  std::uint8_t* buffer;
  std::uint32_t capacity;
  std::uint32_t start;  // next unread byte of the buffer
  std::uint32_t fill;   // bytes held
};

// Copies the next n bytes; kShortRead when they pass `end` or the file ends.
std::int32_t ForwardRead(ForwardReader* r, std::uint8_t* dst, std::uint32_t n);

struct ChannelRows {
  std::uint16_t compression;
  std::uint32_t rows;
  std::uint32_t rowBytes;  // decoded bytes of a row
  std::uint32_t nextRow;
  ForwardReader data;
  ForwardReader counts;      // run-length: the row byte counts
  std::uint8_t* packed;      // run-length: one packed row
  std::uint32_t packedCapacity;
};

// Kernel bytes the channel needs beside its row (buffers of both readers
// and the packed row).
std::uint32_t ChannelRowsWorkBytes(const RenderChannel& channel, std::uint32_t rowBytes);

// Prepares the rows of `channel` (rows × rowBytes) with `work` of
// ChannelRowsWorkBytes bytes.  kBadCompression for ZIP and unknown methods.
std::int32_t OpenChannelRows(std::int32_t fd, const RenderChannel& channel, std::uint32_t rows,
                             std::uint32_t rowBytes, std::uint8_t* work, ChannelRows* out);

// Decodes the next row into dst (rowBytes bytes).  A run-length row whose
// packets end early leaves the rest 0.  1, kShortRead, kSeekFailed.
std::int32_t NextChannelRow(ChannelRows* c, std::uint8_t* dst);

// Steps over n rows.
std::int32_t SkipChannelRows(ChannelRows* c, std::uint32_t n);

}  // namespace qf

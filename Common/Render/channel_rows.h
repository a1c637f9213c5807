// One layer channel's rows, decoded top to bottom as the renderer asks for
// them.  Raw rows are read by offset and run-length rows through their byte
// counts, both through small forward buffers; ZIP rows come from one
// inflate stream read forward.  A channel costs a few kilobytes however
// tall it is.
#pragma once

#include <cstdint>

#include "Render/render_layers.h"

namespace qf {

class ZipRowReader;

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
  std::uint32_t countBytes;  // run-length: the width of a count
  std::uint8_t* packed;      // run-length: one packed row
  std::uint32_t packedCapacity;
  ZipRowReader* zip;         // ZIP: the stream, living in the work bytes
  std::uint8_t* scratch;     // ZIP: a row to inflate skipped rows into
};

// The pieces raw and run-length data are read in.  The kernel passes reads
// of 64 KiB or more straight to the file and fills one of a few 64 KiB
// windows a descriptor for anything smaller; a render reads from many more
// places than there are windows, so a smaller piece costs a window's fill
// each time, and the file is read several times over.  A render that
// opens so many channels that whole windows would cost too much memory
// takes the smaller pieces.
constexpr std::uint32_t kChannelChunk = 65536;
constexpr std::uint32_t kChannelChunkSmall = 16384;

// Kernel bytes the channel needs beside its row (buffers of both readers
// and the packed row), its data read in pieces of `dataChunk` bytes.
std::uint32_t ChannelRowsWorkBytes(const RenderChannel& channel, std::uint32_t rowBytes,
                                   std::uint32_t dataChunk);

// Prepares the rows of `channel` (rows × rowBytes, samples of
// `sampleBytes`) with `work` of ChannelRowsWorkBytes bytes for the same
// `dataChunk`, 16-aligned.
// kBadCompression for unknown methods, kNoMemory.  A ZIP stream holds
// kernel blocks until CloseChannelRows, which every opened channel needs
// (also after a failed open; a zeroed ChannelRows is closed too).
std::int32_t OpenChannelRows(std::int32_t fd, const RenderChannel& channel, std::uint32_t rows,
                             std::uint32_t rowBytes, std::uint32_t sampleBytes,
                             std::uint8_t* work, std::uint32_t dataChunk, ChannelRows* out);
void CloseChannelRows(ChannelRows* c);

// Decodes the next row into dst (rowBytes bytes).  A run-length row whose
// packets end early leaves the rest 0.  1, kShortRead, kSeekFailed.
std::int32_t NextChannelRow(ChannelRows* c, std::uint8_t* dst);

// Steps over n rows without decoding them: raw rows by their size,
// run-length rows by their counts (their packed bytes are never read), ZIP
// rows inflated and dropped.  Bytes passed over are not read, so a file
// that ends among them fails at the next row decoded; a skip past the
// channel's data is kShortRead.
std::int32_t SkipChannelRows(ChannelRows* c, std::uint32_t n);

}  // namespace qf

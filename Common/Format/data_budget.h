// Whether a file can hold the data that a rectangle or a header announces.
// Checked before any bitmap or buffer is sized from those fields, so that a
// file of a few hundred bytes cannot make a load ask for gigabytes: the
// decoded size may exceed the stored size only by what the compression can
// expand.  A refusal is kShortRead, the status of data that is not there.
#pragma once

#include <cstdint>

#include "Format/header.h"

namespace qf {

// Compression methods of image and layer channel data.
enum ChannelCompression : std::uint16_t {
  kCompressionRaw = 0,
  kCompressionRunLength = 1,
  kCompressionZip = 2,
  kCompressionZipPredicted = 3,
};

// The fewest stored bytes from which `rows` rows of `rowBytes` decoded bytes
// can come, after the compression word:
//   raw: every byte;
//   run-length: a count per row (`rowCountBytes`, the format's width) and
//   at least 2 bytes per 128 bytes of row (one run packet);
//   ZIP: 1/1032 of the output, deflate's largest expansion.
// Unknown methods need nothing (their data is never decoded).
std::uint64_t LeastStoredBytes(std::uint16_t compression, std::uint64_t rowBytes,
                               std::uint64_t rows, std::uint32_t rowCountBytes = 2);

// The file's size; the position is kept.  1, kSeekFailed.
std::int32_t FileSize(std::int32_t fd, std::int64_t* size);

// kOk when `available` stored bytes can hold the rows, else kShortRead.
std::int32_t CheckStoredBytes(std::uint16_t compression, std::uint64_t rowBytes,
                              std::uint64_t rows, std::int64_t available,
                              std::uint32_t rowCountBytes = 2);

// Whether the image data of a document with `header` (of the format its
// version names), `available` bytes
// after its compression word, can hold the first `channels` of the header's
// channels, `rowBytes` a row (a run-length count table spans every header
// channel): kOk, or kShortRead before anything is sized from the header.
std::int32_t CheckImageDataHolds(const PsdHeader& header, std::uint16_t compression,
                                 std::int64_t available, std::uint32_t rowBytes,
                                 std::uint32_t channels);

// Whether the image data of the document open at fd can hold one channel
// of an image of the header's size: the one vouch a file gives for its
// canvas, checked before a canvas is drawn from the layers, which may be
// far smaller.  Data of a method no reader knows is held to deflate's
// rule, the least any method needs.  The header's format is taken from its
// version.  kOk, kShortRead, kBadDimensions, or the status of a failed read.
std::int32_t CheckCanvasFits(std::int32_t fd);

}  // namespace qf

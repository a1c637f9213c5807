// The image data of a PNG file (its filtered rows as one zlib stream),
// deflated in chunks of rows on several threads, as pigz does: each chunk
// is a raw deflate stream primed with the last 32 KiB of the chunk before
// it and ended on a byte boundary by a sync flush, so that the chunks
// joined are one valid stream; their Adler-32 checksums are combined for
// the trailer.  The chunks depend only on the image, the level and the
// rows per chunk, never on the number of threads: the bytes are the same
// on any count.  No libpng here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "png_layout.h"

namespace qfpsd {

// What users of PNG tools expect: zlib's and libpng's default.
inline constexpr int kDefaultPngLevel = 6;

struct PngWriteOptions {
  int level = kDefaultPngLevel;  // zlib's 0 (stored) .. 9 (smallest)
  // 0: QFPSD_LOAD_THREADS when set (1 there: the calling thread alone),
  // else helpers from the process's pool (PlatformThreadsTake), so that
  // writers and loads side by side share the processors.  1: the calling
  // thread alone.  N: N helper threads.
  int threads = 0;
  // Rows per chunk; 0: about kPngChunkBytes of rows, or more for an image
  // of more than kPngMostChunks such chunks.
  std::uint32_t chunkRows = 0;
};

// Filtered bytes of rows per chunk by default: small enough that a picture
// of a few MiB is shared among threads.  A chunk ends its deflate blocks
// (some 40 bytes of flush and Huffman tables) where one stream would go
// on: for pictures that deflate 1000 to 1, such as large gradients, that
// is a few per cent of the file unless the chunks are few, so that a large
// image has no more than kPngMostChunks, each then larger, up to
// kPngLargestChunkBytes (what each compressor holds at most).
inline constexpr std::size_t kPngChunkBytes = std::size_t{512} << 10;
inline constexpr std::uint32_t kPngMostChunks = 48;
inline constexpr std::size_t kPngLargestChunkBytes = std::size_t{4} << 20;

// Helpers for a streamed write taken from the process's pool before the
// rows are made.  A renderer or a threaded load starts before the first
// row reaches the writer and takes what the pool has; the writer, which
// asks only at its first row, would then deflate on the calling thread
// alone and hold every worker up.  Held until destroyed, after the write.
class PngHelperReservation {
 public:
  PngHelperReservation() = default;
  PngHelperReservation(const PngHelperReservation&) = delete;
  PngHelperReservation& operator=(const PngHelperReservation&) = delete;
  ~PngHelperReservation();

  // Where `options` leave the helpers to the pool (threads 0, no
  // QFPSD_LOAD_THREADS), takes one in `share` of the processors, at least
  // two, and names them in options->threads; otherwise, or when the pool
  // has fewer than two left, leaves `options` as they are.  Once only.
  void Reserve(int share, PngWriteOptions* options);
  int granted() const { return granted_; }

 private:
  int granted_ = 0;
};

// Bytes of one stored row of `image` (without the filter byte).
std::size_t PngRowBytes(const PngImage& image);

// The rows per chunk `options` give for `image`.
std::uint32_t PngChunkRows(const PngImage& image, const PngWriteOptions& options);

// Receives the zlib stream in order, on the calling thread, a piece at a
// time (the first starts with the zlib header, the last ends with the
// trailer).  Returns false to stop.
class PngDataSink {
 public:
  virtual bool Write(const std::uint8_t* data, std::size_t size) = 0;

 protected:
  ~PngDataSink() = default;
};

// Filters every row of `image` (the minimum sum of absolute differences
// over the five filters, as libpng chooses; no filter for palettes, depths
// below 8 and level 0) and deflates them at `options.level`.  Returns an
// error message (out of memory, a refused sink, rows missing), else empty.
std::string DeflatePngRows(const PngImage& image, const PngWriteOptions& options,
                           PngDataSink& sink);

// The same stream as DeflatePngRows, from rows given one at a time, top
// first: the bytes do not depend on whether the image was held.  It holds
// the chunk being filled and, with helpers, one chunk per helper.
class PngRowDeflater {
 public:
  PngRowDeflater();
  PngRowDeflater(const PngRowDeflater&) = delete;
  PngRowDeflater& operator=(const PngRowDeflater&) = delete;
  // Stops and joins the helpers, whether finished or not.
  ~PngRowDeflater();

  // `layout` gives the width, height, depth and colour type (its rows are
  // not read).  Every call returns an error message, else empty; after an
  // error every later call returns it.
  std::string Start(const PngImage& layout, const PngWriteOptions& options, PngDataSink& sink);
  // The next row, PngRowBytes bytes as stored.
  std::string Push(const std::uint8_t* row);
  // After the last row: the rest of the stream to the sink.
  std::string Finish();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace qfpsd

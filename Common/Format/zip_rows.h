// ZIP channel data (compression 2, and 3 with prediction) decoded row by
// row with zlib's streaming inflate: the decoder holds the zlib state and
// one block of input, never the whole channel, and inflates exactly the
// bytes of the rows asked for.
#pragma once

#include <cstdint>

#include "Format/guards.h"

namespace qf {

// Undoes the per-row delta of compression 3, in place, for rows of
// `rowBytes` bytes holding samples of `sampleBytes` bytes:
//   1: bytewise;
//   2: big-endian 16-bit samples, modulo 65536;
//   4: the row is delta-coded bytewise and then holds four byte planes
//      (every sample's first byte, then every second byte, ...); `planes`
//      (rowBytes bytes) receives the samples put back as big-endian floats
//      and is copied over the row.
// Other sample sizes leave the row alone.  Pure: touches no file.
void UndoZipPrediction(std::uint8_t* row, std::uint32_t rowBytes, std::uint32_t sampleBytes,
                       std::uint8_t* planes);

// One ZIP stream of a file.  Several may read the same file descriptor:
// each seeks to its own input before it reads.
class ZipRowReader {
 public:
  // Blocks (zlib's state, the input block) are taken from the kernel under
  // `tag`.
  explicit ZipRowReader(const char* tag);
  ZipRowReader(const ZipRowReader&) = delete;
  ZipRowReader& operator=(const ZipRowReader&) = delete;
  ~ZipRowReader();

  // The stream's `length` stored bytes start at `position`; its rows are
  // `rowBytes` long; `predictionBytes` is 0 without prediction (compression
  // 2), else the sample size for UndoZipPrediction.  1 or kNoMemory.
  std::int32_t Open(std::int32_t fd, std::int64_t position, std::int64_t length,
                    std::uint32_t rowBytes, std::uint32_t predictionBytes);

  // The next row into `row` (rowBytes bytes), prediction undone.  A stream
  // that ends, or whose stored bytes run out, before the row is whole is
  // kShortRead; a corrupt one kNotPsd (-9: the data is there but is not
  // deflate data); then kNoMemory, kSeekFailed, or the read's status.
  // After a failure every later call returns the same status, so no row
  // past a fault is ever delivered.
  std::int32_t ReadRow(std::uint8_t* row);

  // Inflates and drops `rows` rows into `scratch` (rowBytes bytes): the
  // rows of the channels before the one wanted in a composite stream.
  std::int32_t SkipRows(std::uint64_t rows, std::uint8_t* scratch);
  // The same into `scratch` of `scratchBytes` bytes, several rows a pass
  // where it holds them.
  std::int32_t SkipRows(std::uint64_t rows, std::uint8_t* scratch, std::uint32_t scratchBytes);

 private:
  std::int32_t Fill();
  // The next `bytes` bytes of the stream into `out`, as ReadRow describes.
  std::int32_t Inflate(std::uint8_t* out, std::uint32_t bytes);
  std::int32_t Fail(std::int32_t status) {
    failed_ = status;
    return status;
  }

  const char* tag_;
  void* stream_ = nullptr;  // z_stream, kept out of this header
  KernelArray<std::uint8_t> input_;
  KernelArray<std::uint8_t> planes_;
  std::int32_t fd_ = -1;
  std::int64_t inputPos_ = 0;
  std::int64_t inputLeft_ = 0;
  std::uint32_t rowBytes_ = 0;
  std::uint32_t predictionBytes_ = 0;
  std::int32_t failed_ = 0;
  bool ended_ = false;
};

}  // namespace qf

#include "Format/zip_rows.h"

#include <zlib.h>

#include "Format/psd_io.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qf {
namespace {

// Input is read in blocks of this size (or what the stream has left).
constexpr std::uint32_t kInputBlock = 16384;

// zlib's allocations go through the kernel, so that they are counted, can
// be failed in tests and carry the caller's tag.
voidpf ZipAlloc(voidpf opaque, uInt items, uInt size) {
  return MemAlloc(items, size, __LINE__, static_cast<const char*>(opaque));
}

void ZipFree(voidpf opaque, voidpf address) {
  MemFree(address, __LINE__, static_cast<const char*>(opaque));
}

}  // namespace

void UndoZipPrediction(std::uint8_t* row, std::uint32_t rowBytes, std::uint32_t sampleBytes,
                       std::uint8_t* planes) {
  switch (sampleBytes) {
    case 1:
      for (std::uint32_t i = 1; i < rowBytes; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - 1]);
      return;
    case 2:
      for (std::uint32_t i = 2; i + 1 < rowBytes; i += 2) {
        const std::uint32_t v = LoadBe16NoBoundsCheck(row + i) + LoadBe16NoBoundsCheck(row + i - 2);
        StoreBe16NoBoundsCheck(row + i, static_cast<std::uint16_t>(v));
      }
      return;
    case 4: {
      for (std::uint32_t i = 1; i < rowBytes; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - 1]);
      const std::uint32_t width = rowBytes / 4;
      for (std::uint32_t x = 0; x < width; ++x) {
        for (std::uint32_t k = 0; k < 4; ++k) planes[4 * x + k] = row[k * width + x];
      }
      MemCopy(row, planes, 4 * width);
      return;
    }
    default: return;
  }
}

ZipRowReader::ZipRowReader(const char* tag) : tag_(tag), input_(tag), planes_(tag) {}

ZipRowReader::~ZipRowReader() {
  if (stream_ == nullptr) return;
  auto* z = static_cast<z_stream*>(stream_);
  inflateEnd(z);
  MemFree(z, __LINE__, tag_);
}

std::int32_t ZipRowReader::Open(std::int32_t fd, std::int64_t position, std::int64_t length,
                                std::uint32_t rowBytes, std::uint32_t predictionBytes) {
  fd_ = fd;
  inputPos_ = position;
  inputLeft_ = length < 0 ? 0 : length;
  rowBytes_ = rowBytes;
  predictionBytes_ = predictionBytes;
  const std::uint32_t block =
      inputLeft_ < kInputBlock ? static_cast<std::uint32_t>(inputLeft_) : kInputBlock;
  if (!input_.Allocate(block == 0 ? 1 : block, __LINE__)) return Fail(kNoMemory);
  if (predictionBytes == 4 && !planes_.Allocate(rowBytes, __LINE__)) return Fail(kNoMemory);
  auto* z = static_cast<z_stream*>(MemAlloc(1, sizeof(z_stream), __LINE__, tag_));
  if (z == nullptr) return Fail(kNoMemory);
  MemSet(z, 0, sizeof(z_stream));
  z->zalloc = ZipAlloc;
  z->zfree = ZipFree;
  z->opaque = const_cast<char*>(tag_);
  if (inflateInit(z) != Z_OK) {
    MemFree(z, __LINE__, tag_);
    return Fail(kNoMemory);
  }
  stream_ = z;
  return kOk;
}

std::int32_t ZipRowReader::Fill() {
  auto* z = static_cast<z_stream*>(stream_);
  const std::uint32_t n = inputLeft_ < input_.count() ? static_cast<std::uint32_t>(inputLeft_)
                                                      : input_.count();
  std::int32_t status = SeekTo(fd_, inputPos_);
  if (status == kOk) status = ReadExact(fd_, input_.get(), n);
  if (status != kOk) return status;
  inputPos_ += n;
  inputLeft_ -= n;
  z->next_in = input_.get();
  z->avail_in = n;
  return kOk;
}

std::int32_t ZipRowReader::ReadRow(std::uint8_t* row) {
  const std::int32_t status = Inflate(row, rowBytes_);
  if (status != kOk) return status;
  UndoZipPrediction(row, rowBytes_, predictionBytes_, planes_.get());
  return kOk;
}

std::int32_t ZipRowReader::Inflate(std::uint8_t* out, std::uint32_t bytes) {
  if (failed_ != 0) return failed_;
  if (stream_ == nullptr) return Fail(kNoMemory);
  auto* z = static_cast<z_stream*>(stream_);
  z->next_out = out;
  z->avail_out = bytes;
  while (z->avail_out != 0) {
    // A stream that says it is done before the rows are: the rest is missing.
    if (ended_) return Fail(kShortRead);
    if (z->avail_in == 0 && inputLeft_ > 0) {
      const std::int32_t status = Fill();
      if (status != kOk) return Fail(status);
    }
    const int result = inflate(z, Z_NO_FLUSH);
    switch (result) {
      case Z_OK: break;
      case Z_STREAM_END: ended_ = true; break;
      case Z_BUF_ERROR:
        // No progress was possible: out of stored bytes mid-stream.
        if (z->avail_in == 0 && inputLeft_ == 0) return Fail(kShortRead);
        break;
      case Z_MEM_ERROR: return Fail(kNoMemory);
      default: return Fail(kNotPsd);  // data, dictionary or stream error
    }
  }
  return kOk;
}

std::int32_t ZipRowReader::SkipRows(std::uint64_t rows, std::uint8_t* scratch) {
  return SkipRows(rows, scratch, rowBytes_);
}

std::int32_t ZipRowReader::SkipRows(std::uint64_t rows, std::uint8_t* scratch,
                                    std::uint32_t scratchBytes) {
  // Rows nobody sees: inflated as many at a time as the scratch holds (zlib
  // then copies only the last of each pass into its window), prediction
  // not undone.  The same bytes of the stream are read, in the same reads,
  // and a fault in them gives the same status as row by row.
  const std::uint32_t perPass =
      rowBytes_ == 0 ? 0 : scratchBytes / rowBytes_ * rowBytes_;
  if (perPass == 0) {
    for (std::uint64_t i = 0; i < rows; ++i) {
      const std::int32_t status = ReadRow(scratch);
      if (status != kOk) return status;
    }
    return kOk;
  }
  std::uint64_t left = rows * rowBytes_;  // below 2^32 rows of below 2^32 bytes
  while (left > 0) {
    const std::uint32_t n = left < perPass ? static_cast<std::uint32_t>(left) : perPass;
    const std::int32_t status = Inflate(scratch, n);
    if (status != kOk) return status;
    left -= n;
  }
  return kOk;
}

}  // namespace qf

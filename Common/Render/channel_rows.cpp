#include "Render/channel_rows.h"

#include <new>

#include "Format/image_data.h"
#include "Format/psd_io.h"
#include "Format/zip_rows.h"
#include "Render/render_tags.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qf {
namespace {

// A piece of counts holds those of 2048 rows.
constexpr std::uint32_t kCountChunk = 4096;

std::uint32_t PackedCapacity(std::uint32_t rowBytes) {
  // A row of literal packets needs one control byte per 128 bytes.
  return rowBytes + (rowBytes + 127) / 128 + 2;
}

std::int32_t Refill(ForwardReader* r) {
  const std::uint32_t kept = r->fill - r->start;
  if (kept != 0 && r->start != 0) MemCopy(r->buffer, r->buffer + r->start, kept);
  r->start = 0;
  r->fill = kept;
  // A whole buffer is asked for, from wherever the reader stands, and a
  // file that ends within it gives what it holds: it then fails at the
  // first row whose bytes it lacks, for every reader of the channel
  // wherever it started reading (threads start at their own bands).  A
  // read cut short elsewhere fails at once.
  std::int64_t want = r->end - r->pos;
  if (want > r->capacity - kept) want = r->capacity - kept;
  if (want <= 0) return kShortRead;
  const std::int32_t status = SeekTo(r->fd, r->pos);
  if (status != kOk) return status;
  const std::int32_t got = FileRead(r->fd, r->buffer + kept, static_cast<std::uint32_t>(want));
  if (got <= 0) return kShortRead;
  if (got < want) {
    std::uint8_t beyond = 0;
    if (FileRead(r->fd, &beyond, 1) != 0) return kShortRead;
  }
  r->pos += got;
  r->fill += static_cast<std::uint32_t>(got);
  return kOk;
}

}  // namespace

std::int32_t ForwardRead(ForwardReader* r, std::uint8_t* dst, std::uint32_t n) {
  while (n != 0) {
    if (r->start == r->fill) {
      const std::int32_t status = Refill(r);
      if (status != kOk) return status;
    }
    std::uint32_t take = r->fill - r->start;
    if (take > n) take = n;
    if (dst != nullptr) {
      MemCopy(dst, r->buffer + r->start, take);
      dst += take;
    }
    r->start += take;
    n -= take;
  }
  return kOk;
}

// Passes over n bytes, reading none that the buffer does not hold.
std::int32_t ForwardSkip(ForwardReader* r, std::uint64_t n) {
  const std::uint32_t held = r->fill - r->start;
  if (n <= held) {
    r->start += static_cast<std::uint32_t>(n);
    return kOk;
  }
  n -= held;
  r->start = r->fill = 0;
  if (r->pos > r->end || n > static_cast<std::uint64_t>(r->end - r->pos)) {
    r->pos = r->end;
    return kShortRead;
  }
  r->pos += static_cast<std::int64_t>(n);
  return kOk;
}

constexpr std::uint32_t kZipObjectBytes = (sizeof(ZipRowReader) + 15) & ~15u;

std::uint32_t ChannelRowsWorkBytes(const RenderChannel& channel, std::uint32_t rowBytes,
                                   std::uint32_t dataChunk) {
  if (channel.compression == 1) return dataChunk + kCountChunk + PackedCapacity(rowBytes);
  if (channel.compression == 2 || channel.compression == 3) return kZipObjectBytes + rowBytes;
  return dataChunk;
}

void CloseChannelRows(ChannelRows* c) {
  if (c->zip != nullptr) c->zip->~ZipRowReader();
  c->zip = nullptr;
}

std::int32_t OpenChannelRows(std::int32_t fd, const RenderChannel& channel, std::uint32_t rows,
                             std::uint32_t rowBytes, std::uint32_t sampleBytes,
                             std::uint8_t* work, std::uint32_t dataChunk, ChannelRows* out) {
  *out = ChannelRows{};
  out->compression = channel.compression;
  out->rows = rows;
  out->rowBytes = rowBytes;
  // The layer info's reader has placed the channel within the section.
  const std::int64_t end = channel.dataPos + static_cast<std::int64_t>(channel.dataLength);
  if (channel.compression == 0) {
    out->data = ForwardReader{fd, channel.dataPos, end, work, dataChunk, 0, 0};
    return kOk;
  }
  if (channel.compression == 2 || channel.compression == 3) {
    out->zip = new (work) ZipRowReader(kTagRender);
    out->scratch = work + kZipObjectBytes;
    return out->zip->Open(fd, channel.dataPos, static_cast<std::int64_t>(channel.dataLength), rowBytes,
                          channel.compression == 3 ? sampleBytes : 0);
  }
  if (channel.compression != 1) return kBadCompression;
  out->countBytes = channel.rowCountBytes == 4 ? 4 : 2;
  const std::int64_t countBytes = out->countBytes * static_cast<std::int64_t>(rows);
  if (static_cast<std::uint64_t>(countBytes) > channel.dataLength) return kShortRead;
  out->counts = ForwardReader{fd, channel.dataPos, channel.dataPos + countBytes,
                              work + dataChunk, kCountChunk, 0, 0};
  out->data = ForwardReader{fd, channel.dataPos + countBytes, end, work, dataChunk, 0, 0};
  out->packed = work + dataChunk + kCountChunk;
  out->packedCapacity = PackedCapacity(rowBytes);
  return kOk;
}

std::int32_t NextChannelRow(ChannelRows* c, std::uint8_t* dst) {
  if (c->nextRow >= c->rows) return kShortRead;
  ++c->nextRow;
  if (c->zip != nullptr) return c->zip->ReadRow(dst != nullptr ? dst : c->scratch);
  if (c->compression == 0) return ForwardRead(&c->data, dst, c->rowBytes);
  std::uint8_t countBytes[4];
  std::int32_t status = ForwardRead(&c->counts, countBytes, c->countBytes);
  if (status != kOk) return status;
  const std::uint32_t count = LoadRowCountNoBoundsCheck(c->countBytes, countBytes);
  // Longer rows than literal packets need are malformed; their extra bytes
  // cannot add samples, so only what fits is decoded.
  const std::uint32_t take = count < c->packedCapacity ? count : c->packedCapacity;
  status = ForwardRead(&c->data, c->packed, take);
  if (status == kOk && count > take) status = ForwardRead(&c->data, nullptr, count - take);
  if (status != kOk) return status;
  if (dst == nullptr) return kOk;
  const std::uint32_t produced = PackBitsDecodeRow(c->packed, take, dst, c->rowBytes, 1);
  if (produced < c->rowBytes) MemSet(dst + produced, 0, static_cast<std::int32_t>(c->rowBytes - produced));
  return kOk;
}

std::int32_t SkipChannelRows(ChannelRows* c, std::uint32_t n) {
  if (n == 0) return kOk;
  if (n > c->rows - c->nextRow) {
    c->nextRow = c->rows;
    return kShortRead;
  }
  c->nextRow += n;
  if (c->zip != nullptr) return c->zip->SkipRows(n, c->scratch);
  if (c->compression == 0) return ForwardSkip(&c->data, static_cast<std::uint64_t>(n) * c->rowBytes);
  // Run-length rows are passed over by their counts: only the counts are
  // read, never the packed bytes.
  std::uint64_t bytes = 0;
  std::uint8_t countBytes[4];
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::int32_t status = ForwardRead(&c->counts, countBytes, c->countBytes);
    if (status != kOk) return status;
    bytes += LoadRowCountNoBoundsCheck(c->countBytes, countBytes);
  }
  return ForwardSkip(&c->data, bytes);
}

}  // namespace qf

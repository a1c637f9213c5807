#include "Format/image_data.h"

#include <cstring>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

#include "Format/checked.h"
#include "Format/psd_io.h"
#include "qf_status.h"

namespace qf {
namespace {

// Counts read per kernel call while summing a channel's row counts: one
// stack block instead of a call per row.
constexpr std::uint32_t kCountBlock = 256;

// A packet's bytes (at most 128) copied or set in 16-, 8- and 4-byte
// pieces, the last overlapping the one before, within [0, count) of both
// sides.  The compiler makes a library memcpy of a variable length a
// string instruction, whose start-up alone costs more than such a packet.
void CopyPacket(std::uint8_t* out, const std::uint8_t* in, std::uint32_t count) {
  if (count >= 16) {
    std::uint32_t i = 0;
    for (; i + 16 <= count; i += 16) std::memcpy(out + i, in + i, 16);
    if (i < count) std::memcpy(out + count - 16, in + count - 16, 16);
  } else if (count >= 8) {
    std::memcpy(out, in, 8);
    std::memcpy(out + count - 8, in + count - 8, 8);
  } else if (count >= 4) {
    std::memcpy(out, in, 4);
    std::memcpy(out + count - 4, in + count - 4, 4);
  } else {
    for (std::uint32_t i = 0; i < count; ++i) out[i] = in[i];
  }
}

void SetPacket(std::uint8_t* out, std::uint8_t value, std::uint32_t count) {
  std::uint8_t block[16];
  std::memset(block, value, sizeof block);
  if (count >= 16) {
    std::uint32_t i = 0;
    for (; i + 16 <= count; i += 16) std::memcpy(out + i, block, 16);
    if (i < count) std::memcpy(out + count - 16, block, 16);
  } else if (count >= 8) {
    std::memcpy(out, block, 8);
    std::memcpy(out + count - 8, block, 8);
  } else if (count >= 4) {
    std::memcpy(out, block, 4);
    std::memcpy(out + count - 4, block, 4);
  } else {
    for (std::uint32_t i = 0; i < count; ++i) out[i] = value;
  }
}

// Writes `count` copies of `value` from `out` on, `stride` apart; returns
// where the next byte goes.
std::uint8_t* FillStrided(std::uint8_t* out, std::uint8_t value, std::uint32_t count,
                          std::uint32_t stride) {
  if (count == 0) return out;
  if (stride == 1) {
    if (count <= 128) {
      SetPacket(out, value, count);
    } else {
      std::memset(out, value, count);
    }
    return out + count;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    *out = value;
    out += stride;
  }
  return out;
}

std::uint8_t* CopyStrided(std::uint8_t* out, const std::uint8_t* in, std::uint32_t count,
                          std::uint32_t stride) {
  if (count == 0) return out;
  if (stride == 1) {
    if (count <= 128) {
      CopyPacket(out, in, count);
    } else {
      std::memcpy(out, in, count);
    }
    return out + count;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    *out = in[i];
    out += stride;
  }
  return out;
}

// How many pixels x (at most `limit`) have offset + x * pixelBytes inside
// a buffer of `size` bytes.  64-bit so that no product wraps.
std::uint32_t PixelsThatFit(std::uint64_t offset, std::uint32_t pixelBytes,
                            std::uint32_t size, std::uint32_t limit) {
  if (offset >= size) return 0;
  if (pixelBytes == 0) return limit;
  const std::uint64_t fit = (size - 1 - offset) / pixelBytes + 1;
  return fit < limit ? static_cast<std::uint32_t>(fit) : limit;
}

std::uint32_t Min(std::uint32_t a, std::uint32_t b) { return a < b ? a : b; }

}  // namespace

std::uint32_t PackBitsDecodeRow(const std::uint8_t* src, std::uint32_t srcSize,
                                std::uint8_t* dst, std::uint32_t samples,
                                std::uint32_t stride) {
  std::uint32_t produced = 0;
  std::uint32_t in = 0;
  std::uint8_t* out = dst;
  while (produced < samples && in < srcSize) {
    const std::int32_t n = static_cast<std::int8_t>(src[in]);
    ++in;
    const std::uint32_t lacking = samples - produced;
    if (n >= 0) {
      // A literal cut by the end of the packed data keeps what is there;
      // the loop then ends because the source is used up.
      const std::uint32_t count =
          Min(Min(static_cast<std::uint32_t>(n) + 1, srcSize - in), lacking);
      out = CopyStrided(out, src + in, count, stride);
      in += count;
      produced += count;
    } else if (n != -128) {  // -128 is a no-op packet
      if (in == srcSize) break;  // a run whose byte is missing
      const std::uint32_t count = Min(static_cast<std::uint32_t>(1 - n), lacking);
      out = FillStrided(out, src[in], count, stride);
      ++in;
      produced += count;
    }
  }
  return produced;
}

std::int32_t DecodePackedRow(std::int32_t fd, RleChannelCursor* cursor,
                             std::uint8_t* packed, std::uint32_t packedCapacity,
                             std::uint8_t* dst, std::uint32_t samples,
                             std::uint32_t stride) {
  std::int32_t status = SeekTo(fd, cursor->countPos);
  if (status != kOk) return status;
  std::uint32_t count = 0;
  if (cursor->countBytes == 4) {
    status = ReadBeU32(fd, &count);
  } else {
    std::uint16_t narrow = 0;
    status = ReadBeU16(fd, &narrow);
    count = narrow;
  }
  if (status != kOk) return status;
  status = DecodePackedRowOfCount(fd, count, &cursor->dataPos, packed, packedCapacity, dst,
                                  samples, stride);
  if (status == kOk) cursor->countPos += cursor->countBytes;
  return status;
}

void DecodePackedRowInMemory(const std::uint8_t* packed, std::uint32_t count, std::uint8_t* dst,
                             std::uint32_t samples, std::uint32_t stride) {
  const std::uint32_t produced = PackBitsDecodeRow(packed, count, dst, samples, stride);
  // A row the packets leave short is padded rather than left holding
  // whatever the buffer held before.
  if (produced < samples) {
    FillStrided(dst + static_cast<std::size_t>(produced) * stride, 0, samples - produced,
                stride);
  }
}

std::int32_t DecodePackedRowOfCount(std::int32_t fd, std::uint32_t count,
                                    std::int64_t* dataPos, std::uint8_t* packed,
                                    std::uint32_t packedCapacity, std::uint8_t* dst,
                                    std::uint32_t samples, std::uint32_t stride) {
  if (count > packedCapacity) return kShortRead;
  if (count != 0) {
    std::int32_t status = SeekTo(fd, *dataPos);
    if (status != kOk) return status;
    status = ReadExact(fd, packed, count);
    if (status != kOk) return status;
  }
  DecodePackedRowInMemory(packed, count, dst, samples, stride);
  // The position is one the kernel reached (SeekTo accepted it), or the
  // count is 0: far below 2^63, so the sum cannot wrap.
  *dataPos += count;
  return kOk;
}

std::int32_t LocateRleChannels(std::int32_t fd, std::int64_t dataStart,
                               std::uint32_t height, std::uint32_t headerChannels,
                               std::uint32_t channels, RleChannelCursor* cursors,
                               std::uint32_t countBytes) {
  if (channels == 0) return kOk;
  if (channels > headerChannels) return kShortRead;  // the table does not reach them
  if (dataStart < 0) return kSeekFailed;
  const std::int64_t channelCounts = countBytes * static_cast<std::int64_t>(height);
  std::int64_t tableBytes = 0;
  std::int64_t dataPos = 0;
  if (!CheckedMul(channelCounts, static_cast<std::int64_t>(headerChannels), &tableBytes) ||
      !CheckedAdd(dataStart, tableBytes, &dataPos)) {
    return kSeekFailed;
  }
  cursors[0] = RleChannelCursor{dataStart, dataPos, countBytes};
  if (channels == 1) return kOk;

  // The counts of channels 0 .. channels-2 lie back to back, so one seek
  // serves them all.
  std::int32_t status = SeekTo(fd, dataStart);
  if (status != kOk) return status;
  std::uint8_t block[4 * kCountBlock];
  for (std::uint32_t c = 1; c < channels; ++c) {
    std::int64_t sum = 0;  // at most 2^32 rows of 2^32 bytes: fits
    std::uint32_t left = height;
    while (left != 0) {
      const std::uint32_t n = Min(left, kCountBlock);
      status = ReadExact(fd, block, countBytes * n);
      if (status != kOk) return status;
      if (countBytes == 4) {
        for (std::uint32_t i = 0; i < n; ++i) sum += LoadBe32NoBoundsCheck(block + 4 * i);
      } else {
        for (std::uint32_t i = 0; i < n; ++i) sum += LoadBe16NoBoundsCheck(block + 2 * i);
      }
      left -= n;
    }
    const RleChannelCursor& previous = cursors[c - 1];
    RleChannelCursor& cursor = cursors[c];
    cursor.countBytes = countBytes;
    if (!CheckedAdd(previous.countPos, channelCounts, &cursor.countPos) ||
        !CheckedAdd(previous.dataPos, sum, &cursor.dataPos)) {
      return kSeekFailed;
    }
  }
  return kOk;
}

std::int32_t ReadRawChannelRow(std::int32_t fd, std::int64_t dataStart,
                               std::uint32_t channel, std::uint32_t height,
                               std::uint32_t y, std::uint32_t rowBytes,
                               std::uint8_t* row) {
  // A row outside the plane would be a row of another channel.
  if (y >= height) return kShortRead;
  std::int64_t index = 0;
  std::int64_t offset = 0;
  std::int64_t position = 0;
  if (!CheckedMul(static_cast<std::int64_t>(channel), static_cast<std::int64_t>(height),
                  &index) ||
      !CheckedAdd(index, static_cast<std::int64_t>(y), &index) ||
      !CheckedMul(index, static_cast<std::int64_t>(rowBytes), &offset) ||
      !CheckedAdd(dataStart, offset, &position)) {
    return kSeekFailed;
  }
  const std::int32_t status = SeekTo(fd, position);
  if (status != kOk) return status;
  return ReadExact(fd, row, rowBytes);
}

void PlaceChannelRow(Placement placement, std::uint32_t c, const std::uint8_t* row,
                     std::uint32_t rowBytes, std::uint32_t width,
                     std::uint32_t pixelBytes, std::uint8_t* pixels,
                     std::uint32_t pixelsSize) {
  switch (placement) {
    case Placement::kCopy16:
    case Placement::kCopyBits: {
      const std::uint32_t n = Min(rowBytes, pixelsSize);
      if (n != 0) std::memcpy(pixels, row, n);
      return;
    }
    case Placement::kInterleave8: {
      const std::uint32_t n = PixelsThatFit(c, pixelBytes, pixelsSize, Min(width, rowBytes));
      if (n != 0) CopyStrided(pixels + c, row, n, pixelBytes);
      return;
    }
    case Placement::kReduce16: {
      const std::uint32_t n =
          PixelsThatFit(c, pixelBytes, pixelsSize, Min(width, rowBytes / 2));
      if (n == 0) return;
      std::uint8_t* out = pixels + c;
      for (std::uint32_t x = 0; x < n; ++x) {
        const std::uint32_t v = LoadBe16NoBoundsCheck(row + 2 * x);
        *out = static_cast<std::uint8_t>(v * 255 / 65535);
        out += pixelBytes;
      }
      return;
    }
    case Placement::kSwap16: {
      const std::uint32_t samples = Min(width, rowBytes / 2);
      const std::uint64_t low = 2 * static_cast<std::uint64_t>(c);
      if (low >= pixelsSize) return;
      // Pixels whose both bytes fit, then possibly one whose low byte
      // alone does.
      const std::uint32_t n = PixelsThatFit(low + 1, pixelBytes, pixelsSize, samples);
      std::uint8_t* out = pixels + static_cast<std::uint32_t>(low);
      for (std::uint32_t x = 0; x < n; ++x) {
        out[0] = row[2 * x + 1];
        out[1] = row[2 * x];
        out += pixelBytes;
      }
      if (n < samples && PixelsThatFit(low, pixelBytes, pixelsSize, samples) > n) {
        out[0] = row[2 * n + 1];
      }
      return;
    }
  }
}

namespace {

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QF_INTERLEAVE_SSSE3 1
// Sixteen pixels of three channels at a time with byte shuffles: output
// byte k of the 48 takes byte k / 3 of channel k % 3.  Chosen at run time,
// since the baseline of the target has no byte shuffle.
// With `streaming` (and `pixels` 16-byte aligned) the stores bypass the
// cache, for rows another thread reads next.
__attribute__((target("ssse3"))) std::uint32_t Interleave3Ssse3(
    const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b,
    std::uint32_t width, std::uint8_t* pixels, bool streaming) {
  alignas(16) static constexpr std::int8_t kMasks[3][3][16] = {
      // output bytes 0..15, 16..31, 32..47; for red, green, blue
#define QF_M(c, k) static_cast<std::int8_t>((k) % 3 == (c) ? (k) / 3 : -128)
#define QF_ROW(c, base)                                                                  \
  {QF_M(c, base + 0), QF_M(c, base + 1), QF_M(c, base + 2), QF_M(c, base + 3),         \
   QF_M(c, base + 4), QF_M(c, base + 5), QF_M(c, base + 6), QF_M(c, base + 7),         \
   QF_M(c, base + 8), QF_M(c, base + 9), QF_M(c, base + 10), QF_M(c, base + 11),       \
   QF_M(c, base + 12), QF_M(c, base + 13), QF_M(c, base + 14), QF_M(c, base + 15)}
      {QF_ROW(0, 0), QF_ROW(1, 0), QF_ROW(2, 0)},
      {QF_ROW(0, 16), QF_ROW(1, 16), QF_ROW(2, 16)},
      {QF_ROW(0, 32), QF_ROW(1, 32), QF_ROW(2, 32)},
#undef QF_ROW
#undef QF_M
  };
  std::uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i vr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x));
    const __m128i vg = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + x));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
    std::uint8_t* out = pixels + 3 * x;
    for (int part = 0; part < 3; ++part) {
      const __m128i mr = _mm_load_si128(reinterpret_cast<const __m128i*>(kMasks[part][0]));
      const __m128i mg = _mm_load_si128(reinterpret_cast<const __m128i*>(kMasks[part][1]));
      const __m128i mb = _mm_load_si128(reinterpret_cast<const __m128i*>(kMasks[part][2]));
      const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(vr, mr), _mm_shuffle_epi8(vg, mg)),
                                     _mm_shuffle_epi8(vb, mb));
      if (streaming) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + 16 * part), v);
      } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * part), v);
      }
    }
  }
  return x;
}

// Sixteen RGBA pixels at a time: red and green, then blue and alpha, paired
// bytewise, and the pairs paired again.
__attribute__((target("sse2"))) std::uint32_t Interleave4Sse2(
    const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b, const std::uint8_t* a,
    std::uint32_t width, std::uint8_t* pixels, bool streaming) {
  std::uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i vr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x));
    const __m128i vg = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + x));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
    const __m128i rgLow = _mm_unpacklo_epi8(vr, vg);
    const __m128i rgHigh = _mm_unpackhi_epi8(vr, vg);
    const __m128i baLow = _mm_unpacklo_epi8(vb, va);
    const __m128i baHigh = _mm_unpackhi_epi8(vb, va);
    const __m128i quarters[4] = {_mm_unpacklo_epi16(rgLow, baLow), _mm_unpackhi_epi16(rgLow, baLow),
                                 _mm_unpacklo_epi16(rgHigh, baHigh),
                                 _mm_unpackhi_epi16(rgHigh, baHigh)};
    std::uint8_t* out = pixels + 4 * x;
    for (int part = 0; part < 4; ++part) {
      if (streaming) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + 16 * part), quarters[part]);
      } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * part), quarters[part]);
      }
    }
  }
  return x;
}

__attribute__((target("sse2"))) void StoreFence() { _mm_sfence(); }

bool HasSsse3() { return __builtin_cpu_supports("ssse3"); }
bool HasSse2() { return __builtin_cpu_supports("sse2"); }
#endif

}  // namespace

void InterleaveChannelRows(const std::uint8_t* const* rows, std::uint32_t count,
                           std::uint32_t width, std::uint8_t* pixels, bool streaming) {
  const std::uint8_t* r = rows[0];
  const std::uint8_t* g = rows[1];
  const std::uint8_t* b = rows[2];
  std::uint32_t x = 0;
#if defined(QF_INTERLEAVE_SSSE3)
  // Streaming stores need 16-byte aligned destinations.
  const bool stream = streaming && (reinterpret_cast<std::uintptr_t>(pixels) & 15) == 0;
  if (count == 3 && HasSsse3()) x = Interleave3Ssse3(r, g, b, width, pixels, stream);
  if (count == 4 && HasSse2()) x = Interleave4Sse2(r, g, b, rows[3], width, pixels, stream);
#else
  (void)streaming;
#endif
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Whole 32-bit words instead of single bytes: one store per pixel for
  // four channels, three stores per four pixels for three.
  if (count == 4) {
    const std::uint8_t* a = rows[3];
    for (; x < width; ++x) {
      const std::uint32_t word = r[x] | (g[x] << 8) | (b[x] << 16) |
                                 (static_cast<std::uint32_t>(a[x]) << 24);
      std::memcpy(pixels + 4 * x, &word, 4);
    }
    return;
  }
  for (; x + 4 <= width; x += 4) {
    const std::uint32_t w0 = r[x] | (g[x] << 8) | (b[x] << 16) |
                             (static_cast<std::uint32_t>(r[x + 1]) << 24);
    const std::uint32_t w1 = g[x + 1] | (b[x + 1] << 8) | (r[x + 2] << 16) |
                             (static_cast<std::uint32_t>(g[x + 2]) << 24);
    const std::uint32_t w2 = b[x + 2] | (r[x + 3] << 8) | (g[x + 3] << 16) |
                             (static_cast<std::uint32_t>(b[x + 3]) << 24);
    std::uint8_t* out = pixels + 3 * x;
    std::memcpy(out, &w0, 4);
    std::memcpy(out + 4, &w1, 4);
    std::memcpy(out + 8, &w2, 4);
  }
#endif
  if (count == 4) {
    const std::uint8_t* a = rows[3];
    for (; x < width; ++x) {
      pixels[4 * x] = r[x];
      pixels[4 * x + 1] = g[x];
      pixels[4 * x + 2] = b[x];
      pixels[4 * x + 3] = a[x];
    }
    return;
  }
  for (; x < width; ++x) {
    pixels[3 * x] = r[x];
    pixels[3 * x + 1] = g[x];
    pixels[3 * x + 2] = b[x];
  }
}

void StreamedStoresDone() {
#if defined(QF_INTERLEAVE_SSSE3)
  if (HasSse2()) StoreFence();
#endif
}

}  // namespace qf

// Layout of bitmap records and the per-pixel codecs that every
// transformation goes through (pixel layouts: see qf_records.h).
//
// Colours are interpreted by colorOrder: 0 RGB, 1 BGR, 2 grey.  A 24..64-bit
// bitmap whose order says grey is read as RGB (its three samples are equal
// when something grey wrote them) and written with the grey level in every
// sample.  Depths up to 8 hold palette indices; without a palette an index
// is a grey level scaled to the depth.  16 bits is always grey.
#include <cstring>

#include "kernel_internal.h"

namespace qvk {
namespace {

std::uint16_t Load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

void Store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v & 0xFF);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

std::uint16_t GreyFromIndex(std::uint32_t index, std::int32_t bits) {
  std::uint32_t top = (1u << bits) - 1u;
  if (index > top) index = top;
  return static_cast<std::uint16_t>(index * 65535u / top);
}

}  // namespace

bool IsAcceptedDepth(std::int32_t bits) {
  switch (bits) {
    case 1: case 4: case 8: case 16: case 24: case 32: case 48: case 64:
      return true;
    default:
      return false;
  }
}

bool ComputeLayout(std::int32_t width, std::int32_t height, std::int32_t bits,
                   std::int32_t* bytesPerRow, std::uint32_t* storageBytes) {
  if (width < 0 || height < 0 || !IsAcceptedDepth(bits)) return false;
  std::uint64_t row =
      (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(bits) + 31u) /
      32u * 4u;
  if (row > static_cast<std::uint64_t>(INT32_MAX)) return false;
  std::uint64_t total = row * static_cast<std::uint64_t>(height);
  if (total > UINT32_MAX) return false;
  *bytesPerRow = static_cast<std::int32_t>(row);
  *storageBytes = static_cast<std::uint32_t>(total);
  return true;
}

bool HasValidLayout(const BitmapHandle& bitmap) {
  std::int32_t row = 0;
  std::uint32_t total = 0;
  return ComputeLayout(bitmap.width, bitmap.height, bitmap.bitsPerPixel, &row,
                       &total) &&
         row == bitmap.bytesPerRow;
}

std::uint32_t StorageBytes(const BitmapHandle& bitmap) {
  return static_cast<std::uint32_t>(bitmap.bytesPerRow) *
         static_cast<std::uint32_t>(bitmap.height);
}

bool AlphaPlaneBytes(const BitmapHandle& bitmap, std::uint32_t* bytes) {
  if (bitmap.width < 0 || bitmap.height < 0) return false;
  std::uint64_t total = static_cast<std::uint64_t>(bitmap.width) *
                        static_cast<std::uint64_t>(bitmap.height);
  if (total > UINT32_MAX) return false;
  *bytes = static_cast<std::uint32_t>(total);
  return true;
}

bool HasPalette(const BitmapHandle& bitmap) {
  return bitmap.palette != nullptr && bitmap.colorCount > 0;
}

std::int32_t UsablePaletteEntries(const BitmapHandle& bitmap) {
  if (!HasPalette(bitmap)) return 0;
  std::int32_t limit = bitmap.bitsPerPixel <= 8 ? (1 << bitmap.bitsPerPixel) : 256;
  return bitmap.colorCount < limit ? bitmap.colorCount : limit;
}

std::uint32_t ReadIndex(const std::uint8_t* row, std::int32_t bits,
                        std::int32_t x) {
  switch (bits) {
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1u;
    case 4: return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xFu;
    default: return row[x];
  }
}

void WriteIndex(std::uint8_t* row, std::int32_t bits, std::int32_t x,
                std::uint32_t value) {
  switch (bits) {
    case 1: {
      std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (x & 7));
      if (value & 1u) {
        row[x >> 3] = static_cast<std::uint8_t>(row[x >> 3] | mask);
      } else {
        row[x >> 3] = static_cast<std::uint8_t>(row[x >> 3] & ~mask);
      }
      break;
    }
    case 4: {
      std::uint8_t& b = row[x >> 1];
      if (x & 1) {
        b = static_cast<std::uint8_t>((b & 0xF0) | (value & 0xF));
      } else {
        b = static_cast<std::uint8_t>((b & 0x0F) | ((value & 0xF) << 4));
      }
      break;
    }
    default:
      row[x] = static_cast<std::uint8_t>(value);
      break;
  }
}

void CopyPixel(const std::uint8_t* srcRow, std::int32_t sx,
               std::uint8_t* dstRow, std::int32_t dx, std::int32_t bits) {
  if (bits < 8) {
    WriteIndex(dstRow, bits, dx, ReadIndex(srcRow, bits, sx));
    return;
  }
  std::size_t bytes = static_cast<std::size_t>(bits / 8);
  std::memcpy(dstRow + static_cast<std::size_t>(dx) * bytes,
              srcRow + static_cast<std::size_t>(sx) * bytes, bytes);
}

std::uint16_t Luminance16(const Rgba16& p) {
  std::uint32_t y = (299u * p.r + 587u * p.g + 114u * p.b + 500u) / 1000u;
  return static_cast<std::uint16_t>(y > 65535u ? 65535u : y);
}

Rgba16 DecodePixel(const BitmapHandle& bitmap, const std::uint8_t* row,
                   std::int32_t x) {
  const std::int32_t bits = bitmap.bitsPerPixel;
  Rgba16 out{0, 0, 0, 65535};
  if (bits <= 8) {
    std::uint32_t index = ReadIndex(row, bits, x);
    if (static_cast<std::int32_t>(index) < UsablePaletteEntries(bitmap)) {
      const std::uint8_t* e = bitmap.palette + index * 4u;
      out.b = static_cast<std::uint16_t>(e[0] * 257u);
      out.g = static_cast<std::uint16_t>(e[1] * 257u);
      out.r = static_cast<std::uint16_t>(e[2] * 257u);
    } else {
      out.r = out.g = out.b = GreyFromIndex(index, bits);
    }
    return out;
  }
  if (bits == 16) {
    out.r = out.g = out.b = Load16(row + static_cast<std::size_t>(x) * 2u);
    return out;
  }
  const bool bgr = bitmap.colorOrder == 1;
  if (bits == 24 || bits == 32) {
    const std::uint8_t* p = row + static_cast<std::size_t>(x) * (bits / 8);
    std::uint16_t s0 = static_cast<std::uint16_t>(p[0] * 257u);
    std::uint16_t s2 = static_cast<std::uint16_t>(p[2] * 257u);
    out.r = bgr ? s2 : s0;
    out.g = static_cast<std::uint16_t>(p[1] * 257u);
    out.b = bgr ? s0 : s2;
    if (bits == 32) out.a = static_cast<std::uint16_t>(p[3] * 257u);
    return out;
  }
  // 48 or 64
  const std::uint8_t* p = row + static_cast<std::size_t>(x) * (bits / 8);
  std::uint16_t s0 = Load16(p);
  std::uint16_t s2 = Load16(p + 4);
  out.r = bgr ? s2 : s0;
  out.g = Load16(p + 2);
  out.b = bgr ? s0 : s2;
  if (bits == 64) out.a = Load16(p + 6);
  return out;
}

void EncodePixel(const BitmapHandle& bitmap, std::uint8_t* row,
                 std::int32_t x, const Rgba16& pixel) {
  const std::int32_t bits = bitmap.bitsPerPixel;
  if (bits <= 16) {
    std::uint16_t y = Luminance16(pixel);
    switch (bits) {
      case 1: WriteIndex(row, 1, x, y >= 32768u ? 1u : 0u); break;
      case 4: WriteIndex(row, 4, x, (y * 15u + 32767u) / 65535u); break;
      case 8: row[x] = To8(y); break;
      default: Store16(row + static_cast<std::size_t>(x) * 2u, y); break;
    }
    return;
  }
  std::uint16_t s0 = pixel.r;
  std::uint16_t s1 = pixel.g;
  std::uint16_t s2 = pixel.b;
  if (bitmap.colorOrder == 1) {
    s0 = pixel.b;
    s2 = pixel.r;
  } else if (bitmap.colorOrder == 2) {
    s0 = s1 = s2 = Luminance16(pixel);
  }
  std::uint8_t* p = row + static_cast<std::size_t>(x) * (bits / 8);
  if (bits == 24 || bits == 32) {
    p[0] = To8(s0);
    p[1] = To8(s1);
    p[2] = To8(s2);
    if (bits == 32) p[3] = To8(pixel.a);
    return;
  }
  Store16(p, s0);
  Store16(p + 2, s1);
  Store16(p + 4, s2);
  if (bits == 64) Store16(p + 6, pixel.a);
}

}  // namespace qvk

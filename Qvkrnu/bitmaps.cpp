// Bitmap records: initialisation, storage, palettes, fill and copy.
//
// Decisions beyond the layouts of qf_records.h:
//   - BitmapInit clears the whole record before filling it (and does not
//     free anything a reused record held: free it first).  colorOrder starts
//     as 2 (grey) for 8 and 16 bits and 0 (RGB) for the other depths;
//     resolutions are 72 dpi; the sample range fields start at 0.
//   - Storage of an empty (0-pixel) bitmap is a 1-byte block, so that
//     "has storage" always means a non-null kernelPixels.
//   - A record is a live kernel record when its structSize and kernelMagic
//     are ours.  BitmapCopy and the conversions free dst's previous blocks
//     only then.
//   - Blocks are freed through the tracker, so a stale or foreign pointer in
//     a record is counted as a bad free instead of corrupting the heap.
#include <cstring>

#include "kernel_internal.h"

namespace qvk {
namespace {

bool IsRecord(const BitmapHandle* bitmap, std::uint32_t size) {
  return bitmap != nullptr && size == kBitmapHandleSize;
}

// Palette entries are blue, green, red, 0.
std::int32_t NearestEntry(const BitmapHandle& bitmap, std::uint32_t r,
                          std::uint32_t g, std::uint32_t b) {
  std::int32_t entries = UsablePaletteEntries(bitmap);
  std::int32_t best = 0;
  std::uint32_t bestDistance = UINT32_MAX;
  for (std::int32_t i = 0; i < entries; ++i) {
    const std::uint8_t* e = bitmap.palette + 4 * i;
    std::int32_t db = static_cast<std::int32_t>(e[0]) - static_cast<std::int32_t>(b);
    std::int32_t dg = static_cast<std::int32_t>(e[1]) - static_cast<std::int32_t>(g);
    std::int32_t dr = static_cast<std::int32_t>(e[2]) - static_cast<std::int32_t>(r);
    std::uint32_t d = static_cast<std::uint32_t>(db * db + dg * dg + dr * dr);
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
    }
  }
  return best;
}

}  // namespace

bool IsLiveKernelRecord(const BitmapHandle& bitmap) {
  return bitmap.structSize == kBitmapHandleSize &&
         bitmap.kernelMagic == kBitmapMagic;
}

void ReleaseBitmap(BitmapHandle* bitmap) {
  if ((bitmap->flags & kBitmapBorrowedStorage) == 0) FreeBlock(bitmap->kernelPixels);
  if ((bitmap->kernelReserved0 & kPaletteBorrowed) == 0) FreeBlock(bitmap->palette);
  if ((bitmap->kernelReserved0 & kAlphaBorrowed) == 0) FreeBlock(bitmap->kernelAlpha);
  bitmap->kernelPixels = nullptr;
  bitmap->palette = nullptr;
  bitmap->kernelAlpha = nullptr;
  bitmap->colorCount = 0;
  bitmap->flags = 0;
  bitmap->kernelLocks = 0;
  bitmap->kernelReserved0 &= ~(kPaletteBorrowed | kAlphaBorrowed);
}

bool AllocatePixels(BitmapHandle* bitmap) {
  std::uint32_t bytes = StorageBytes(*bitmap);
  void* block = AllocateClearedBlock(bytes == 0 ? 1 : bytes, __LINE__, kKernelTag);
  if (block == nullptr) return false;
  bitmap->kernelPixels = static_cast<std::uint8_t*>(block);
  bitmap->flags = (bitmap->flags | kBitmapHasStorage) & ~kBitmapBorrowedStorage;
  return true;
}

bool ClonePalette(const BitmapHandle& src, BitmapHandle* out) {
  out->palette = nullptr;
  out->colorCount = 0;
  if (!HasPalette(src)) return true;
  std::int32_t count = src.colorCount > 256 ? 256 : src.colorCount;
  void* block = AllocateBlock(static_cast<std::uint64_t>(count) * 4u, __LINE__, kKernelTag);
  if (block == nullptr) return false;
  std::memcpy(block, src.palette, static_cast<std::size_t>(count) * 4u);
  out->palette = static_cast<std::uint8_t*>(block);
  out->colorCount = count;
  return true;
}

bool CloneAlphaPlane(const BitmapHandle& src, BitmapHandle* out) {
  out->kernelAlpha = nullptr;
  if (src.kernelAlpha == nullptr) return true;
  std::uint32_t bytes = 0;
  if (!AlphaPlaneBytes(src, &bytes)) return false;
  void* block = AllocateBlock(bytes == 0 ? 1 : bytes, __LINE__, kKernelTag);
  if (block == nullptr) return false;
  std::memcpy(block, src.kernelAlpha, bytes);
  out->kernelAlpha = static_cast<std::uint8_t*>(block);
  return true;
}

bool DeriveRecord(const BitmapHandle& src, std::int32_t width,
                  std::int32_t height, std::int32_t bits, BitmapHandle* out) {
  std::int32_t row = 0;
  std::uint32_t total = 0;
  if (!ComputeLayout(width, height, bits, &row, &total)) return false;
  BitmapHandle r = src;
  r.structSize = kBitmapHandleSize;
  r.kernelMagic = kBitmapMagic;
  r.kernelLocks = 0;
  r.width = width;
  r.height = height;
  r.bitsPerPixel = bits;
  r.bytesPerRow = row;
  r.kernelReserved0 &= ~(kPaletteBorrowed | kAlphaBorrowed);
  r.flags = 0;
  r.colorCount = 0;
  r.palette = nullptr;
  r.kernelPixels = nullptr;
  r.kernelAlpha = nullptr;
  *out = r;
  return true;
}

std::int32_t DeepCopyBitmap(const BitmapHandle& src, BitmapHandle* out) {
  if (!HasValidLayout(src)) return kStatusFailed;
  BitmapHandle copy{};
  if (!DeriveRecord(src, src.width, src.height, src.bitsPerPixel, &copy)) {
    return kStatusFailed;
  }
  bool ok = true;
  if (src.kernelPixels != nullptr) {
    ok = AllocatePixels(&copy);
    if (ok) std::memcpy(copy.kernelPixels, src.kernelPixels, StorageBytes(src));
  }
  ok = ok && ClonePalette(src, &copy) && CloneAlphaPlane(src, &copy);
  if (!ok) {
    ReleaseBitmap(&copy);
    return kStatusFailed;
  }
  *out = copy;
  return kStatusOk;
}

void InstallBitmap(BitmapHandle* dst, const BitmapHandle& built,
                   bool releaseAlways) {
  if (releaseAlways || IsLiveKernelRecord(*dst)) ReleaseBitmap(dst);
  *dst = built;
}

bool ReplacePalette(BitmapHandle* bitmap, const std::uint8_t* table,
                    std::int32_t count) {
  std::uint8_t* fresh = nullptr;
  if (count > 0) {
    void* block = AllocateBlock(static_cast<std::uint64_t>(count) * 4u, __LINE__, kKernelTag);
    if (block == nullptr) return false;
    // table may be the old palette itself: copy before freeing it.
    std::memcpy(block, table, static_cast<std::size_t>(count) * 4u);
    fresh = static_cast<std::uint8_t*>(block);
  }
  if ((bitmap->kernelReserved0 & kPaletteBorrowed) == 0) FreeBlock(bitmap->palette);
  bitmap->kernelReserved0 &= ~kPaletteBorrowed;
  bitmap->palette = fresh;
  bitmap->colorCount = count;
  return true;
}

std::int32_t MakeGreyRamp(std::int32_t bits, std::uint8_t* table) {
  std::int32_t entries = bits >= 8 ? 256 : (1 << bits);
  for (std::int32_t i = 0; i < entries; ++i) {
    std::uint8_t v = static_cast<std::uint8_t>(i * 255 / (entries - 1));
    table[4 * i + 0] = v;
    table[4 * i + 1] = v;
    table[4 * i + 2] = v;
    table[4 * i + 3] = 0;
  }
  return entries;
}

}  // namespace qvk

extern "C" {

QVKRNU_API std::int32_t QF_CALL BitmapInit(BitmapHandle* bitmap,
                                           std::uint32_t size,
                                           std::int32_t width,
                                           std::int32_t height,
                                           std::int32_t bits) {
  if (!qvk::IsRecord(bitmap, size)) return qvk::kStatusFailed;
  if (!qvk::IsAcceptedDepth(bits)) return qvk::kStatusBadDepth;
  std::int32_t row = 0;
  std::uint32_t total = 0;
  if (!qvk::ComputeLayout(width, height, bits, &row, &total)) return qvk::kStatusFailed;
  std::memset(bitmap, 0, sizeof *bitmap);
  bitmap->structSize = kBitmapHandleSize;
  bitmap->kernelMagic = qvk::kBitmapMagic;
  bitmap->width = width;
  bitmap->height = height;
  bitmap->bitsPerPixel = bits;
  bitmap->bytesPerRow = row;
  bitmap->orientation = 1;
  bitmap->colorOrder = (bits == 8 || bits == 16) ? 2 : 0;
  bitmap->xResolution = 72;
  bitmap->yResolution = 72;
  return qvk::kStatusOk;
}

QVKRNU_API std::int32_t QF_CALL BitmapAllocate(BitmapHandle* bitmap,
                                               std::int32_t kind) {
  if (bitmap == nullptr || !qvk::IsLiveKernelRecord(*bitmap) ||
      !qvk::HasValidLayout(*bitmap)) {
    return qvk::kStatusFailed;
  }
  std::uint8_t* old = bitmap->kernelPixels;
  bool oldOwned = (bitmap->flags & kBitmapBorrowedStorage) == 0;
  if (!qvk::AllocatePixels(bitmap)) return qvk::kStatusFailed;
  if (oldOwned) qvk::FreeBlock(old);
  bitmap->kernelKind = static_cast<std::uint32_t>(kind);
  return qvk::kStatusOk;
}

QVKRNU_API std::int32_t QF_CALL BitmapCreate(
    BitmapHandle* bitmap, std::uint32_t size, std::int32_t kind,
    std::int32_t width, std::int32_t height, std::int32_t bits,
    std::int32_t colorOrder, const std::uint8_t* palette,
    std::int32_t orientation, std::int32_t, std::int32_t) {
  if (!qvk::IsRecord(bitmap, size)) return qvk::kStatusFailed;
  if (colorOrder < 0 || colorOrder > 2 || orientation < 1 || orientation > 8) {
    return qvk::kStatusFailed;
  }
  BitmapHandle built{};
  std::int32_t status = BitmapInit(&built, size, width, height, bits);
  if (status != qvk::kStatusOk) return status;
  built.colorOrder = colorOrder;
  built.orientation = orientation;
  if (!qvk::AllocatePixels(&built)) return qvk::kStatusFailed;
  built.kernelKind = static_cast<std::uint32_t>(kind);
  if (palette != nullptr && bits <= 8 &&
      !qvk::ReplacePalette(&built, palette, 1 << bits)) {
    qvk::ReleaseBitmap(&built);
    return qvk::kStatusFailed;
  }
  *bitmap = built;
  return qvk::kStatusOk;
}

QVKRNU_API std::int32_t QF_CALL BitmapFree(BitmapHandle* bitmap) {
  if (bitmap == nullptr) return qvk::kStatusFailed;
  qvk::ReleaseBitmap(bitmap);
  return qvk::kStatusOk;
}

QVKRNU_API std::int32_t QF_CALL BitmapAccess(BitmapHandle* bitmap) {
  if (bitmap == nullptr) return qvk::kStatusFailed;
  ++bitmap->kernelLocks;
  return qvk::kStatusOk;
}

QVKRNU_API std::int32_t QF_CALL BitmapRelease(BitmapHandle* bitmap) {
  if (bitmap == nullptr) return qvk::kStatusFailed;
  if (bitmap->kernelLocks > 0) --bitmap->kernelLocks;
  return qvk::kStatusOk;
}

QVKRNU_API std::int32_t QF_CALL BitmapGreyPalette(BitmapHandle* bitmap) {
  if (bitmap == nullptr) return qvk::kStatusFailed;
  if (!qvk::IsAcceptedDepth(bitmap->bitsPerPixel)) return qvk::kStatusBadDepth;
  std::uint8_t table[256 * 4];
  std::int32_t entries = qvk::MakeGreyRamp(bitmap->bitsPerPixel, table);
  return qvk::ReplacePalette(bitmap, table, entries) ? qvk::kStatusOk
                                                     : qvk::kStatusFailed;
}

QVKRNU_API std::int32_t QF_CALL BitmapSetPalette(BitmapHandle* bitmap,
                                                 const std::uint8_t* table,
                                                 std::int32_t count) {
  if (bitmap == nullptr || count < 0 || count > 256 ||
      (count > 0 && table == nullptr)) {
    return qvk::kStatusFailed;
  }
  return qvk::ReplacePalette(bitmap, table, count) ? qvk::kStatusOk
                                                   : qvk::kStatusFailed;
}

// 0x00BBGGRR.  Paletted depths take the nearest palette entry, or without a
// palette the grey level (R+G+B)/3 scaled to the depth; 16 bits stores that
// grey level × 257; 24..64 bits store the colour in colorOrder (the grey
// level in every sample for order 2) with an opaque alpha sample.
QVKRNU_API std::int32_t QF_CALL BitmapFill(BitmapHandle* bitmap,
                                           std::uint32_t color) {
  if (bitmap == nullptr || !qvk::HasValidLayout(*bitmap) ||
      bitmap->kernelPixels == nullptr) {
    return qvk::kStatusFailed;
  }
  const std::uint32_t r = color & 0xFF;
  const std::uint32_t g = (color >> 8) & 0xFF;
  const std::uint32_t b = (color >> 16) & 0xFF;
  const std::uint32_t grey = (r + g + b) / 3;
  const std::int32_t bits = bitmap->bitsPerPixel;
  const std::size_t rowBytes = static_cast<std::size_t>(bitmap->bytesPerRow);

  if (bits <= 8) {
    std::uint32_t index = 0;
    if (qvk::HasPalette(*bitmap)) {
      index = static_cast<std::uint32_t>(qvk::NearestEntry(*bitmap, r, g, b));
    } else if (bits == 1) {
      index = grey >= 128 ? 1 : 0;
    } else if (bits == 4) {
      index = (grey * 15 + 127) / 255;
    } else {
      index = grey;
    }
    std::uint8_t pattern = static_cast<std::uint8_t>(
        bits == 1 ? (index ? 0xFF : 0x00) : bits == 4 ? index * 0x11 : index);
    std::memset(bitmap->kernelPixels, pattern, qvk::StorageBytes(*bitmap));
  } else {
    std::uint32_t s[4] = {r, g, b, 255};
    if (bits == 16 || bitmap->colorOrder == 2) {
      s[0] = s[1] = s[2] = grey;
    } else if (bitmap->colorOrder == 1) {
      s[0] = b;
      s[2] = r;
    }
    std::uint8_t pixel[8];
    std::size_t pixelBytes = static_cast<std::size_t>(bits / 8);
    std::size_t samples = bits == 16 ? 1 : (bits == 24 || bits == 48) ? 3 : 4;
    bool wide = bits == 16 || bits >= 48;
    for (std::size_t i = 0; i < samples; ++i) {
      if (wide) {
        std::uint32_t v = s[i] * 257u;
        pixel[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
        pixel[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
      } else {
        pixel[i] = static_cast<std::uint8_t>(s[i]);
      }
    }
    for (std::int32_t y = 0; y < bitmap->height; ++y) {
      std::uint8_t* row = bitmap->kernelPixels + rowBytes * static_cast<std::size_t>(y);
      for (std::int32_t x = 0; x < bitmap->width; ++x) {
        std::memcpy(row + pixelBytes * static_cast<std::size_t>(x), pixel, pixelBytes);
      }
    }
  }
  std::uint32_t alphaBytes = 0;
  if (bitmap->kernelAlpha != nullptr && qvk::AlphaPlaneBytes(*bitmap, &alphaBytes)) {
    std::memset(bitmap->kernelAlpha, 255, alphaBytes);
  }
  return qvk::kStatusOk;
}

QVKRNU_API std::int32_t QF_CALL BitmapCopy(BitmapHandle* dst,
                                           const BitmapHandle* src,
                                           std::uint32_t size) {
  if (!qvk::IsRecord(dst, size) || src == nullptr) return qvk::kStatusFailed;
  if (dst == src) return qvk::kStatusOk;
  BitmapHandle copy{};
  std::int32_t status = qvk::DeepCopyBitmap(*src, &copy);
  if (status != qvk::kStatusOk) return status;
  qvk::InstallBitmap(dst, copy, false);
  return qvk::kStatusOk;
}

}  // extern "C"

// Shared internals of the kernel stand-in: the block tracker, the fault
// plan, the bitmap record helpers and the pixel codecs.  Nothing here is
// exported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qf_kernel.h"
#include "qvkrnu_testing.h"

namespace qvk {

// Statuses of the bitmap operations.  The kernel has no "bad argument"
// status of its own, so a refused argument (wrong record size, null record,
// mismatched sizes, index out of range) reports the same -1 as a failed
// allocation: either way the caller gets no bitmap.  An unsupported depth
// reports -27.
constexpr std::int32_t kStatusOk = 1;
constexpr std::int32_t kStatusFailed = -1;
constexpr std::int32_t kStatusBadDepth = -27;
// FileClose when buffered bytes could not be written.
constexpr std::int32_t kStatusShortWrite = -5;

// kernelMagic of a record that Init, Create, Copy or a conversion filled.
constexpr std::uint32_t kBitmapMagic = 0x4d42564bu;  // "KVBM"

// Bits of kernelReserved0: blocks a borrowed descriptor shares with a list
// item, which BitmapFree and palette replacement must leave alone.
constexpr std::uint32_t kPaletteBorrowed = 0x1;
constexpr std::uint32_t kAlphaBorrowed = 0x2;

constexpr const char* kKernelTag = "kernel";

// --- faults.cpp ---------------------------------------------------------------
// Counts one operation of `kind`; true when it is the one planned to fail.
bool CountOperation(KernelFault kind);

// --- memory.cpp ---------------------------------------------------------------
// A tracked block as MemAlloc gives it (counted, subject to kFaultAlloc,
// pattern filled).  Null for 0 bytes or more than 32 bits of bytes.
void* AllocateBlock(std::uint64_t bytes, std::int32_t line, const char* tag);
// The same, cleared to zero.
void* AllocateClearedBlock(std::uint64_t bytes, std::int32_t line,
                           const char* tag);
// Frees a tracked block; null is a no-op.  An unknown block is counted as
// a bad free, left alone, and gives false.
bool FreeBlock(void* block);

// --- files.cpp ----------------------------------------------------------------
std::uint32_t OpenFileCount();

// --- bitmap_pixels.cpp ----------------------------------------------------------
bool IsAcceptedDepth(std::int32_t bits);
// Row and storage sizes of a width × height bitmap; false when a size does
// not fit 32 bits (storage) or 31 bits (row).
bool ComputeLayout(std::int32_t width, std::int32_t height, std::int32_t bits,
                   std::int32_t* bytesPerRow, std::uint32_t* storageBytes);
// The layout fields agree with each other (what every pixel loop relies on).
bool HasValidLayout(const BitmapHandle& bitmap);
std::uint32_t StorageBytes(const BitmapHandle& bitmap);
// The alpha plane holds one byte per pixel, rows of `width` bytes without
// padding, in the same stored order as the pixels.  False when its size
// does not fit 32 bits.
bool AlphaPlaneBytes(const BitmapHandle& bitmap, std::uint32_t* bytes);
bool HasPalette(const BitmapHandle& bitmap);
// Entries usable by a pixel of the bitmap's depth.
std::int32_t UsablePaletteEntries(const BitmapHandle& bitmap);

struct Rgba16 {
  std::uint16_t r, g, b, a;
};

std::uint32_t ReadIndex(const std::uint8_t* row, std::int32_t bits,
                        std::int32_t x);
void WriteIndex(std::uint8_t* row, std::int32_t bits, std::int32_t x,
                std::uint32_t value);
// Moves one stored pixel of any depth.
void CopyPixel(const std::uint8_t* srcRow, std::int32_t sx,
               std::uint8_t* dstRow, std::int32_t dx, std::int32_t bits);
// One pixel as 16-bit RGBA.  Alpha comes from the 32/64-bit sample only
// (65535 otherwise); callers add an alpha plane themselves.
Rgba16 DecodePixel(const BitmapHandle& bitmap, const std::uint8_t* row,
                   std::int32_t x);
// Stores a pixel at the bitmap's depth and colour order; depths up to 16
// store luminance on a grey scale (1 bit: threshold at half).
void EncodePixel(const BitmapHandle& bitmap, std::uint8_t* row,
                 std::int32_t x, const Rgba16& pixel);
std::uint16_t Luminance16(const Rgba16& pixel);
inline std::uint8_t To8(std::uint32_t v16) {
  return static_cast<std::uint8_t>((v16 * 255u + 32767u) / 65535u);
}

// --- bitmaps.cpp ----------------------------------------------------------------
bool IsLiveKernelRecord(const BitmapHandle& bitmap);
// BitmapFree without the argument checks.
void ReleaseBitmap(BitmapHandle* bitmap);
// A deep copy of src into *out (record, pixels, palette, alpha plane; the
// copy owns all of them).  *out is written only on success.
std::int32_t DeepCopyBitmap(const BitmapHandle& src, BitmapHandle* out);
// Installs a freshly built record in dst.  The storage dst held before is
// released when dst is a live kernel record, or always when releaseAlways
// (dst is the source that was just converted).
void InstallBitmap(BitmapHandle* dst, const BitmapHandle& built,
                   bool releaseAlways);
// Copies `count` entries into a new palette block of `bitmap`, freeing the
// one it owned.  count 0 removes the palette.
bool ReplacePalette(BitmapHandle* bitmap, const std::uint8_t* table,
                    std::int32_t count);
// Gives `out` its own copy of src's palette (none when src has none).
bool ClonePalette(const BitmapHandle& src, BitmapHandle* out);
// Gives `out` its own copy of src's alpha plane (none when src has none);
// out has src's width and height.
bool CloneAlphaPlane(const BitmapHandle& src, BitmapHandle* out);
// A record for width × height at `bits` with src's other fields, owning
// nothing yet (no storage, palette or alpha plane).
bool DeriveRecord(const BitmapHandle& src, std::int32_t width,
                  std::int32_t height, std::int32_t bits, BitmapHandle* out);
// Allocates cleared pixel storage for a derived or initialised record.
bool AllocatePixels(BitmapHandle* bitmap);
// Fills `table` (256 × 4 bytes) with a grey ramp for `bits`; returns the
// entry count.
std::int32_t MakeGreyRamp(std::int32_t bits, std::uint8_t* table);

}  // namespace qvk

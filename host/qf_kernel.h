// Operations of the toolkit kernel (Qvkrnu) that the module and hosts call:
// memory, files and bitmaps.  The number before each operation is its import
// number in the kernel's export table.  Status results follow qf_status.h:
// 1 is success.
#pragma once

#include <cstdint>

#include "qf_abi.h"
#include "qf_records.h"

#if defined(QVKRNU_BUILDING)
#define QVKRNU_API QF_API_EXPORT
#else
#define QVKRNU_API
#endif

extern "C" {

// --- Memory -----------------------------------------------------------------
// Blocks are tracked with the caller's source tag and line.  A count × size
// that overflows 32 bits, or that is 0, gives null.  New blocks are filled
// with a non-zero pattern: callers clear what they rely on.
QVKRNU_API void* QF_CALL MemAlloc(std::uint32_t count, std::uint32_t size,
                                  std::int32_t line, const char* tag);      // 135
QVKRNU_API void QF_CALL MemFree(void* block, std::int32_t line,
                                const char* tag);                           // 137
// Frees a block the kernel allocated itself (a bitmap's palette).
QVKRNU_API void QF_CALL MemFreeKernelBlock(void* block, std::int32_t line,
                                           const char* tag);                // 108
QVKRNU_API std::int32_t QF_CALL MemCompare(const void* a, const void* b,
                                           std::uint32_t n);                // 142
QVKRNU_API void QF_CALL MemCopy(void* dst, const void* src,
                                std::uint32_t n);                           // 144
QVKRNU_API void QF_CALL MemSet(void* dst, std::int32_t byte,
                               std::uint32_t n);                            // 146

// --- Files --------------------------------------------------------------------
// Open flags (combinable).
constexpr std::int32_t kFileReadOnly = 0x0000;
constexpr std::int32_t kFileWriteOnly = 0x0001;
constexpr std::int32_t kFileReadWrite = 0x0002;
constexpr std::int32_t kFileAppend = 0x0008;
constexpr std::int32_t kFileCreate = 0x0100;
constexpr std::int32_t kFileTruncate = 0x0200;
constexpr std::int32_t kFileExclusive = 0x0400;
constexpr std::int32_t kFileText = 0x4000;
constexpr std::int32_t kFileBinary = 0x8000;
// The combinations the module uses.
constexpr std::int32_t kFileOpenRead = 0;
constexpr std::int32_t kFileOpenCreateTruncate = 0x8302;
constexpr std::int32_t kFileOpenCreate = 0x102;
// Permission of a created file.
constexpr std::int32_t kFilePermRead = 0x100;
constexpr std::int32_t kFilePermWrite = 0x80;

constexpr std::int32_t kSeekSet = 0;
constexpr std::int32_t kSeekCur = 1;
constexpr std::int32_t kSeekEnd = 2;

// Returns a descriptor, or -1.
QVKRNU_API std::int32_t QF_CALL FileOpen(const char16_t* path,
                                         std::int32_t flags,
                                         std::int32_t permission);          // 184
QVKRNU_API std::int32_t QF_CALL FileClose(std::int32_t fd);                 // 183
// Returns the bytes read (fewer than n at the end of the file), or -1.
QVKRNU_API std::int32_t QF_CALL FileRead(std::int32_t fd, void* buffer,
                                         std::uint32_t n);                  // 185
// Returns the new position, or -1.  (fd, 0, kSeekCur) tells the position.
// Positions past 2^31 - 1 are out of its reach (-1): see FileSeek64.
QVKRNU_API std::int32_t QF_CALL FileSeek(std::int32_t fd, std::int32_t offset,
                                         std::int32_t origin);              // 187
// FileSeek with 64-bit offsets, for files past 2 GiB.  A position past
// 2^31 - 1 must lie within the file (a reader finds nothing beyond its end,
// a writer patches what it wrote).  -1 on failure, and for every position
// past what the kernel's files reach: a kernel of 32-bit offsets reaches
// 2^31 - 1, and tells the size of no larger file.
QVKRNU_API std::int64_t QF_CALL FileSeek64(std::int32_t fd, std::int64_t offset,
                                           std::int32_t origin);            // 191
// Returns the bytes written (fewer than n when the write is short), or -1.
QVKRNU_API std::int32_t QF_CALL FileWrite(std::int32_t fd, const void* buffer,
                                          std::uint32_t n);                 // 188
QVKRNU_API std::int32_t QF_CALL FileWriteBlock(std::int32_t fd,
                                               const void* buffer,
                                               std::uint32_t n);            // 189

// --- Bitmaps ------------------------------------------------------------------
// `size` arguments are kBitmapHandleSize; any other value is refused.
// Fills the record for width × height at `bits` per pixel; no storage yet.
QVKRNU_API std::int32_t QF_CALL BitmapInit(BitmapHandle* bitmap,
                                           std::uint32_t size,
                                           std::int32_t width,
                                           std::int32_t height,
                                           std::int32_t bits);              // 116
// Allocates (cleared) pixel storage for an initialised record.
QVKRNU_API std::int32_t QF_CALL BitmapAllocate(BitmapHandle* bitmap,
                                               std::int32_t kind);          // 2
// Init + allocate; `palette` (RGBQUAD entries, 2^bits of them, for depths
// up to 8) may be null; `orientation` 1..8.
QVKRNU_API std::int32_t QF_CALL BitmapCreate(
    BitmapHandle* bitmap, std::uint32_t size, std::int32_t kind,
    std::int32_t width, std::int32_t height, std::int32_t bits,
    std::int32_t colorOrder, const std::uint8_t* palette,
    std::int32_t orientation, std::int32_t reserved1,
    std::int32_t reserved2);                                                // 37
// Frees storage, palette and alpha plane; the record is left without
// storage.  Accepts an all-zero record and a record freed before.
QVKRNU_API std::int32_t QF_CALL BitmapFree(BitmapHandle* bitmap);           // 67
QVKRNU_API std::int32_t QF_CALL BitmapAccess(BitmapHandle* bitmap);         // 1
QVKRNU_API std::int32_t QF_CALL BitmapRelease(BitmapHandle* bitmap);        // 190
// Installs a grey ramp of 2^bits entries (256 for 8 bits and more).
QVKRNU_API std::int32_t QF_CALL BitmapGreyPalette(BitmapHandle* bitmap);    // 39
// Copies `count` RGBQUAD entries (blue, green, red, 0) into the bitmap.
QVKRNU_API std::int32_t QF_CALL BitmapSetPalette(BitmapHandle* bitmap,
                                                 const std::uint8_t* table,
                                                 std::int32_t count);       // 216
// Sets every pixel to 0x00BBGGRR (paletted depths: the nearest entry, or
// the grey level when there is no palette; alpha becomes opaque).
QVKRNU_API std::int32_t QF_CALL BitmapFill(BitmapHandle* bitmap,
                                           std::uint32_t color);            // 61
// dst becomes an independent copy of src (record, pixels, palette, alpha).
QVKRNU_API std::int32_t QF_CALL BitmapCopy(BitmapHandle* dst,
                                           const BitmapHandle* src,
                                           std::uint32_t size);             // 26
// Copies src's alpha (255 where it has none) into the allocated 8-bit
// bitmap dst of the same size.
QVKRNU_API std::int32_t QF_CALL BitmapGetAlpha(const BitmapHandle* src,
                                               BitmapHandle* dst,
                                               std::uint32_t size);         // 72
// The 8-bit bitmap `alpha` (same size) becomes the bitmap's alpha.
QVKRNU_API std::int32_t QF_CALL BitmapSetAlpha(BitmapHandle* bitmap,
                                               const BitmapHandle* alpha);  // 211
// Reorders the stored rows (and columns) of src into dst for `orientation`,
// keeping the image it shows; 5..8 exchange width and height.  dst may be
// src.
QVKRNU_API std::int32_t QF_CALL BitmapSetOrientation(BitmapHandle* src,
                                                     BitmapHandle* dst,
                                                     std::uint32_t size,
                                                     std::int32_t orientation); // 8
// Converts src into dst at `bits` per pixel (dst may be src).  `method` 6.
QVKRNU_API std::int32_t QF_CALL BitmapConvertDepth(
    BitmapHandle* src, BitmapHandle* dst, std::uint32_t size,
    std::int32_t bits, std::int32_t method, std::int32_t r1, std::int32_t r2,
    std::int32_t r3, std::int32_t r4, std::int32_t r5);                     // 14

// Lists of bitmaps, as hosts hand them to fltSave.
QVKRNU_API std::int32_t QF_CALL BitmapListCount(BitmapList* list,
                                                std::int32_t* count);       // 75
// Fills `bitmap` with a descriptor of item `index`: it shows the item's
// pixels without owning them (kBitmapBorrowedStorage).
QVKRNU_API std::int32_t QF_CALL BitmapListGetItem(BitmapList* list,
                                                  std::int32_t index,
                                                  BitmapHandle* bitmap,
                                                  std::uint32_t size);      // 76

// Row access on stored rows; byte counts are clipped to the stored row.
// Each returns the bytes moved (0 for a row outside the bitmap).
QVKRNU_API std::int32_t QF_CALL BitmapGetRow(const BitmapHandle* bitmap,
                                             std::uint8_t* buffer,
                                             std::int32_t row,
                                             std::int32_t n);               // 79
QVKRNU_API std::int32_t QF_CALL BitmapGetRowPart(const BitmapHandle* bitmap,
                                                 std::uint8_t* buffer,
                                                 std::int32_t row,
                                                 std::int32_t column,
                                                 std::int32_t n);           // 80
QVKRNU_API std::int32_t QF_CALL BitmapPutRow(BitmapHandle* bitmap,
                                             const std::uint8_t* buffer,
                                             std::int32_t row,
                                             std::int32_t n);               // 173
QVKRNU_API std::int32_t QF_CALL BitmapPutRowPart(BitmapHandle* bitmap,
                                                 const std::uint8_t* buffer,
                                                 std::int32_t row,
                                                 std::int32_t column,
                                                 std::int32_t n);           // 174

// --- For hosts (not used by the module) ---------------------------------------
QVKRNU_API BitmapList* QF_CALL BitmapListCreate(void);
// The list takes an own copy of the bitmap.
QVKRNU_API std::int32_t QF_CALL BitmapListAppend(BitmapList* list,
                                                 const BitmapHandle* bitmap);
QVKRNU_API void QF_CALL BitmapListDestroy(BitmapList* list);

}  // extern "C"

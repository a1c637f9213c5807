// Operations of the toolkit's image libraries that the module calls on whole
// bitmaps: colour processing (Qvimgclru) and effects (Qvimgefxu).  The
// number before each operation is its import number.
#pragma once

#include <cstdint>

#include "qf_abi.h"
#include "qf_records.h"

#if defined(QVIMGCLRU_BUILDING)
#define QVIMGCLRU_API QF_API_EXPORT
#else
#define QVIMGCLRU_API
#endif

#if defined(QVIMGEFXU_BUILDING)
#define QVIMGEFXU_API QF_API_EXPORT
#else
#define QVIMGEFXU_API
#endif

extern "C" {

// --- Qvimgclru: colour processing ------------------------------------------

// Every sample v of an allocated 8-bit plane becomes 255 - v, in place.
QVIMGCLRU_API std::int32_t QF_CALL InvertPlane(BitmapHandle* plane,
                                               std::int32_t reserved);  // 36

constexpr std::int32_t kMergeRgb = 0;   // planes red, green, blue
constexpr std::int32_t kMergeCmyk = 1;  // planes yellow, magenta, cyan, black
                                        // (0 = no ink)

// Makes the uninitialised `target` one 24-bit bitmap (colour order 0: red,
// green, blue) of the planes' size from 8-bit planes: kMergeRgb takes three,
// kMergeCmyk four, converted to colour the way the colour library converts
// CMYK rows.  Planes of different sizes, or without storage, are refused.
QVIMGCLRU_API std::int32_t QF_CALL MergePlanes(BitmapHandle* target,
                                               BitmapHandle* const* planes,
                                               std::uint32_t size,
                                               std::int32_t kind);  // 17

// Splits an allocated 24- or 32-bit bitmap into three new 8-bit planes of
// its size, by colour: planes[0] blue, planes[1] green, planes[2] red
// (whatever its colour order).  The planes' records are overwritten; the
// caller frees them with BitmapFree.
QVIMGCLRU_API std::int32_t QF_CALL SplitColorPlanes(const BitmapHandle* source,
                                                    BitmapHandle* planes,
                                                    std::uint32_t size);

// --- Qvimgefxu: effects --------------------------------------------------------

constexpr std::int32_t kCombineReplace = 0x120;

// Replaces the pixels of `target` in the rectangle at (x, y) of width × height
// with those of `source` from (sourceX, sourceY), both bitmaps of the same
// depth; the rectangle is clipped to both bitmaps (negative coordinates
// included).  Nothing left after clipping is success.
QVIMGEFXU_API std::int32_t QF_CALL CombineRect(BitmapHandle* target, std::int32_t x,
                                               std::int32_t y, std::int32_t width,
                                               std::int32_t height,
                                               const BitmapHandle* source,
                                               std::int32_t sourceX, std::int32_t sourceY,
                                               std::int32_t operation,
                                               std::int32_t reserved);  // 10

}  // extern "C"

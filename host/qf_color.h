// Operations of the toolkit's colour library (Qvclru) that the module calls
// to turn CMYK and Lab rows into 24-bit colour.  The number before each
// operation is its import number.
#pragma once

#include <cstdint>

#include "qf_abi.h"

#if defined(QVCLRU_BUILDING)
#define QVCLRU_API QF_API_EXPORT
#else
#define QVCLRU_API
#endif

extern "C" {

struct ColorConverter;  // owned by the colour library

constexpr std::int32_t kColorSpaceSourceCmyk = 2;
constexpr std::int32_t kColorSpaceSourceLab = 7;

#pragma pack(push, 1)
// The converter options record, cleared by the caller and filled with the
// fields below; every other byte stays 0.
struct ColorConverterOptions {
  std::uint32_t structSize;         // 0x000  1624
  std::uint32_t sourceKind;         // 0x004  2 CMYK, 1 Lab
  std::uint32_t* commonBlock;       // 0x008  20 bytes: 50, then 4 fields unset
  std::uint8_t reserved00c[0x638];  // 0x00c
  std::uint32_t* cmykBlock;         // 0x644  12 bytes: 12, 250, 1
  std::uint32_t reserved648;        // 0x648
  std::uint32_t* labBlock;          // 0x64c  32 bytes: 32, 16, 0, 100, 130, 260, 130, 260
  std::uint32_t sourceKindAgain;    // 0x650  2 CMYK, 1 Lab
  std::uint32_t bitsPerSample;      // 0x654  8
};
#pragma pack(pop)

constexpr std::uint32_t kColorOptionsSize = 1624;

// Creates a converter from `sourceSpace` (2 CMYK, 7 Lab) to 24-bit colour.
// 1 on success with *converter set; any other value is a failure status
// (with *converter null): -12 for a null pointer, a record whose structSize
// is not 1624 or an unknown space, -1 when memory runs out.
QVCLRU_API std::int32_t QF_CALL ColorConverterCreate(ColorConverter** converter,
                                                     std::int32_t sourceSpace,
                                                     std::int32_t reserved,
                                                     ColorConverterOptions* options);  // 8
// Converts `pixels` pixels of `source` (4 bytes each for CMYK, 0 = no ink;
// 3 bytes each for Lab: L 0..255 for 0..100, a and b offset by 128) into
// `destination`, 3 bytes each: red, green, blue.  `source` and `destination`
// may be the same row.  Returns 1 (at once for 0 pixels); -12, touching
// nothing, for a null converter, a negative count or a null row.  One
// converter may convert rows on several threads at once.
QVCLRU_API std::int32_t QF_CALL ColorConvertRow(ColorConverter* converter,
                                                const std::uint8_t* source,
                                                std::uint8_t* destination,
                                                std::int32_t pixels, std::int32_t one,
                                                std::int32_t reserved1,
                                                std::int32_t reserved2);  // 2
// Releases a converter; null is accepted.  Returns 1.
QVCLRU_API std::int32_t QF_CALL ColorConverterFree(ColorConverter* converter);  // 7

}  // extern "C"

#if defined(__i386__) || defined(_M_IX86)
#include <cstddef>
static_assert(sizeof(ColorConverterOptions) == 1624);
static_assert(offsetof(ColorConverterOptions, commonBlock) == 0x008);
static_assert(offsetof(ColorConverterOptions, cmykBlock) == 0x644);
static_assert(offsetof(ColorConverterOptions, labBlock) == 0x64c);
static_assert(offsetof(ColorConverterOptions, sourceKindAgain) == 0x650);
static_assert(offsetof(ColorConverterOptions, bitsPerSample) == 0x654);
#endif

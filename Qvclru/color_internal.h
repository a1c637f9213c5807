// Internals of the colour library: the converter record and the two
// conversions behind it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qf_color.h"

namespace qvc {

// How a CMYK converter turns ink into colour (also reported to tests).
enum CmykMethod : std::int32_t {
  kCmykNone = 0,     // not a CMYK converter
  kCmykIcc = 1,      // Little CMS with the CMYK ICC profile
  kCmykFormula = 2,  // the naive ink formula, where no profile can be used
};

// The Little CMS objects of one converter, as opaque pointers so that this
// header does not need lcms2.h (which the 32-bit build may lack).
struct CmykState {
  CmykMethod method = kCmykNone;
  void* context = nullptr;    // cmsContext owned by this converter
  void* transform = nullptr;  // cmsHTRANSFORM made in that context
};

// Sets up `state` for the ICC path where the profile opens and a transform
// can be built, otherwise for the formula.  Never fails: the formula needs
// nothing.
void OpenCmyk(CmykState* state);
void CloseCmyk(CmykState* state);
// 4 bytes a pixel (0 = no ink) to 3 bytes a pixel (red, green, blue).
// `destination` may be `source` itself.
void ConvertCmykRow(const CmykState& state, const std::uint8_t* source,
                    std::uint8_t* destination, std::size_t pixels);

// 3 bytes a pixel (L 0..255 for 0..100, a and b offset by 128) to red, green,
// blue.  `destination` may be `source` itself.
void ConvertLabRow(const std::uint8_t* source, std::uint8_t* destination,
                   std::size_t pixels);

// The CMYK profile that OpenCmyk uses; tests may point it elsewhere.
// Copies the path into `buffer` (always terminated).
void CopyCmykProfilePath(char* buffer, std::size_t size);
// null restores the built-in path; false if `path` is too long.
bool SetCmykProfilePath(const char* path);

}  // namespace qvc

struct ColorConverter {
  std::int32_t sourceSpace;  // kColorSpaceSourceCmyk or kColorSpaceSourceLab
  qvc::CmykState cmyk;
};

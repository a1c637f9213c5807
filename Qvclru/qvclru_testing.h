// Test hooks of the colour library stand-in: which CMYK conversion is in
// use, and a way to steer it.  Not part of the library's table; the module
// never calls these.
#pragma once

#include <cstdint>

#include "qf_color.h"

extern "C" {

// The CMYK method a converter created now would use: 1 = Little CMS with the
// CMYK ICC profile, 2 = the ink formula (no lcms2 in this build, or the
// profile is missing or unusable).
QVCLRU_API std::int32_t ColorLibraryCmykMethod(void);
// The method of one converter: 1 or 2 as above, 0 for a Lab converter or
// null.
QVCLRU_API std::int32_t ColorConverterCmykMethod(const ColorConverter* converter);
// Points later CMYK converters at another profile file; null restores the
// built-in path.  Returns 1, or a failure status if the path is too long.
QVCLRU_API std::int32_t ColorLibrarySetCmykProfilePath(const char* path);

}  // extern "C"

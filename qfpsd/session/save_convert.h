// From the picture the host read to the rows it saves: the depth the
// document is saved at decides the conversion.
//   32 bits  red, green, blue and alpha as they are (a document with
//            layers, whose composite carries the transparency);
//   24 bits  red, green, blue as they are;
//   8 bits   an index into 256 palette entries: the file's own palette
//            (padded with black), the grey ramp for a grey picture, the
//            exact colours of a picture of 256 colours or fewer, else a
//            quantised palette (quantize.h);
//   1 bit    black where the luminance 0.299 R + 0.587 G + 0.114 B is
//            below 128, else white; entry 0 white, entry 1 black.
// Below 32 bits the alpha is not saved.  No libraries here, so that every
// build and its tests reach it.
#pragma once

#include <cstdint>
#include <string>

#include "save_pixels.h"

namespace qfpsd {

struct ConvertOptions {
  // 1, 8, 24 or 32; any other depth gets the 24-bit rows (the module
  // decides whether it takes the depth).
  std::int32_t bitsPerPixel = 24;
  // Dots per inch for both directions; 0 takes the picture's own, or 72
  // where it states none.  Values past 65535 are clamped.
  std::uint32_t dotsPerInch = 0;
};

// Fills `out`; returns an error message, or an empty string.
std::string ToSavePixels(const RgbaImage& image, const ConvertOptions& options,
                         SavePixels* out);

// True when the pixel counts as black in a 1-bit save.
constexpr bool IsDark(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  // The weights times 1000, so that the threshold is exact.
  return 299u * red + 587u * green + 114u * blue < 128000u;
}

}  // namespace qfpsd

// Reduces a colour picture to a palette of at most 256 entries for an
// indexed save.  Built with Debian's libimagequant where it was found
// (QFPSD_HAVE_IMAGEQUANT), else with a fixed 6 × 7 × 6 palette and
// nearest-colour mapping.  Pictures of 256 colours or fewer never come
// here: they are indexed exactly (save_convert.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "save_pixels.h"

namespace qfpsd {

// "libimagequant" or "6x7x6 uniform palette".
const char* QuantizerName();

// Fills `palette` (1 to 256 entries) and `indices` (one per pixel, each
// below palette->size()).  The alpha of the picture is ignored: every
// pixel counts as opaque.  No dithering, so that each pixel takes a colour
// near its own.  Returns an error message, or an empty string.
std::string QuantizeColours(const RgbaImage& image, std::vector<PngRgb>* palette,
                            std::vector<std::uint8_t>* indices);

// The fixed palette's mapping, available in every build (tests compare
// against it): entry index for a colour, and the palette itself (252
// entries).
std::uint8_t UniformPaletteIndex(std::uint8_t red, std::uint8_t green, std::uint8_t blue);
std::vector<PngRgb> UniformPalette();

}  // namespace qfpsd

// An artboard's background: the colour Photoshop lays under the artboard's
// layers within its rectangle ("artboardBackgroundType" of its "artb",
// "artd" or "abdd" descriptor: white, black, transparent, or the colour
// "Clr " gives).  Pure functions over a layer record and a row.
#pragma once

#include <cstdint>

#include "Render/render_layers.h"

namespace qf {

enum ArtboardBackground : std::uint8_t {
  kArtboardNone = 0,  // no background type stored: nothing laid under
  kArtboardWhite = 1,
  kArtboardBlack = 2,
  kArtboardTransparent = 3,
  kArtboardOther = 4,  // artColour
};

// The background's colour as the renderer's samples of a document of this
// colour mode hold it (nc values, 0..1; linear light where `linear`).
// False where there is none to draw (none stored, transparent), or where
// it cannot be given in the mode (black or another colour in CMYK, another
// colour in Lab): *leftOut is true for those.
bool ArtboardColour(const RenderLayer& group, std::uint16_t mode, std::uint32_t nc, bool linear,
                    float* colour, bool* leftOut);

// Lays the colour (nc values, opaque) over row y's pixels of `row` (nc + 1
// floats a pixel, width pixels) that lie within the artboard.
void LayArtboardRow(const RenderLayer& group, std::int32_t y, std::uint32_t width, std::uint32_t nc,
                    const float* colour, float* row);

}  // namespace qf

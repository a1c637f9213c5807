// Pattern fill layers ("PtFl"): the pattern a fill names (by the id the
// document's patterns carry), its scale, phase and whether it moves with
// the layer, and the fill's rows tiled from the document's pattern.  Pure
// functions over memory, a row computed from its position alone.
#pragma once

#include <cstdint>

#include "Render/effects.h"
#include "Render/patterns.h"

namespace qf {

struct PatternFill {
  char id[kPatternIdBytes];
  std::uint8_t idLength;
  double scale;           // 1 = 100 %
  double phase[2];        // x, y in pixels
  double angle;           // degrees; a turned pattern is not drawn
  bool alignWithLayer;    // tiled from the layer's reference point, not the document's origin
  float levels[256];      // a pattern sample's value as the document blends it
};

// Parses a "PtFl" block (a versioned descriptor).  False where it names no
// pattern by an id that fits, or turns the pattern.  The levels are left
// for the caller (they depend on the document).
bool ParsePatternFill(const std::uint8_t* data, std::uint32_t n, PatternFill* fill);

// The fill over `count` pixels of document row y from column x0: colour
// and an alpha of 1, nc colour values a pixel (1 or 3; an RGB pattern in a
// grey document takes its luminosity).  The tiles start at `origin` (the
// document's or the layer's) plus the phase, each sample `scale` pixels
// wide, nearest sample.
void PatternFillRow(const PatternFill& fill, const PatternImage& p, const double origin[2], std::int32_t y,
                    std::int32_t x0, std::uint32_t count, std::uint32_t nc, float* out);

}  // namespace qf

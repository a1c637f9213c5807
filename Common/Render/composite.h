// Compositing of one span of pixels: a source row blended into a backdrop
// row with a blend mode.  Rows hold `nc` colour values and then the alpha
// per pixel, floats in 0..1, not premultiplied.  Pure functions.
#pragma once

#include <cstdint>

#include "Render/blend.h"

namespace qf {

enum class Coverage : std::uint8_t {
  kOver,  // the source adds its coverage to the backdrop's
  kAtop,  // clipped: the backdrop keeps its coverage
};

// Blends n pixels of src into dst.  `x` and `y` are the document position
// of the first pixel (for dissolve).
void CompositeSpan(float* dst, const float* src, std::uint32_t n, std::uint32_t nc,
                   BlendMode mode, Coverage coverage, std::int32_t x, std::int32_t y);

// Mixes `after` back towards `before` by (1 - k[i]) per pixel: the opacity
// and mask of a pass-through group.  Writes into after.
void MixSpan(float* after, const float* before, const float* k, std::uint32_t n,
             std::uint32_t nc);

// Over white: the alpha becomes 1.
void FlattenOverWhite(float* row, std::uint32_t n, std::uint32_t nc);

}  // namespace qf

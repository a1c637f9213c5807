// Knockout ("knko"): a layer or group that punches through the layers
// below it.  Where its shape covers a pixel, what the layers below drew
// there gives way to what lies at the knockout's stopping point, and the
// layer is composited onto that instead.  Shallow, the stopping point is
// the bottom of the layer's group: what lay below a pass-through group,
// transparency in an isolated one.  Deep, it passes through pass-through
// groups and stops at the bottom of the nearest isolated one, or outside
// any at the background layer (transparency without one), where shallow
// stops too.  Pure functions.
#pragma once

#include <cstdint>

#include "Render/blend.h"

namespace qf {

enum KnockoutKind : std::uint8_t {
  kKnockoutNone = 0,
  kKnockoutShallow = 1,
  kKnockoutDeep = 2,
};

// Draws n source pixels of a knockout layer into dst.  src holds the
// layer's colour and, as its alpha, its shape: transparency times masks
// times opacity (rewritten here).  `base` is what the knockout reveals,
// n pixels as dst holds them, or null for transparency.  The layer's fill
// is the coverage of its content within its shape, which blends with the
// base in `mode`; the shape then mixes that with dst, so that a fill of 0
// leaves a hole showing the base.  `scratch` holds n pixels, `shape` n
// values.  `levels` as CompositeSpan's.
void KnockoutSpan(float* dst, const float* base, float* src, std::uint32_t n, std::uint32_t nc,
                  BlendMode mode, float fill, std::int32_t x, std::int32_t y, std::uint32_t levels,
                  float* scratch, float* shape);

}  // namespace qf

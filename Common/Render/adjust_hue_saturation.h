// Hue/saturation adjustment layers ("hue2", legacy "hue "), drawn as
// Photoshop draws them.  The steps, fitted to Photoshop's own composites of
// the corpus, work on channel values in levels (0..255):
//
//  - Settings at 8 bits are taken as whole levels: a percentage p becomes
//    trunc(p * 255 / 100) / 255 (lightness 76 moves 193 / 255 of the way);
//    a raising saturation s8 = trunc(p * 254 / 100), a = s8 / (255 - s8).
//  - Lightness moves each channel towards white (c + (255 - c) k) or black
//    (c (1 + k)), cut to levels.
//  - Saturation scales each channel's distance from the HSL lightness
//    (max + min) / 2 by 1 + a: a = s for s < 0, a = s / (1 - s) for s > 0,
//    no further than full saturation.  Hue turns the HSL hue, keeping the
//    largest and smallest channel.
//  - The master settings go first: lightness, then hue and saturation.
//    Then the six colour ranges, weighed by where the pixel's hue (after
//    the master lightness) lies in each: 1 between a range's begin and
//    end, falling linearly to 0 at its ramps, the hue taken half a degree
//    lower.  Their hue shifts and their a (not their percentages) add up;
//    the lowering a stop at -1 before the raising ones add, the lightness
//    total stops at +-100.  A range's lightness moves channels towards the
//    pixel's own largest (raising) or smallest (lowering) channel, so a
//    grey never changes; then hue and saturation as above.
//  - At 8 bits values are cut to levels after the master lightness and at
//    the end only: cut after a master saturation of -97, a range's +93
//    would raise the few levels left instead of the colour.
//  - Colorize: the lightness floor((max + min) / 2), moved by the
//    lightness setting and cut to a level, as the HSL colour of the given
//    hue and saturation.
//
// At 16 bits the same steps run on unrounded values with exact settings.
#pragma once

#include <cstdint>

#include "Render/adjustments.h"

namespace qf {

// How far hue h (degrees, 0..360) lies in range r.  The four ends go round
// the circle in order and may pass 360 (330, 359, 29, 59).
float HueRangeWeight(const HueRange& r, float h);

// Whether the render reports the layer as drawn by an approximation.  The
// master settings and the ranges' saturation and lightness match
// Photoshop's composites of the corpus (99.5 % of pixels within a level).
// Colorize turns some hues a little further than asked (206 as 206.6
// degrees), and ranges with hue shifts where they overlap others' ramps
// miss by a few levels.
bool HueSaturationApproximate(const Adjustment& a);

// Adjusts one pixel, c = red, green, blue in 0..1 (in levels at 8 bits),
// in place.  `bps` is the document's bytes per sample.
void HueSaturationPixel(const Adjustment& a, float* c, std::uint32_t bps);

}  // namespace qf

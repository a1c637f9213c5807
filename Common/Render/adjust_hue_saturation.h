// Hue/saturation adjustment layers ("hue2", legacy "hue "), drawn as
// Photoshop draws them.  At 8 bits these are Photoshop's own integer steps,
// found from the pixels under and over the adjustments of the corpus's
// huesaturation_*_rgb.psd documents:
//
//  - Master lightness in whole levels k8 = trunc(p * 255 / 100), each
//    channel towards white (c + (255 - c) k8 / 255) or black
//    (c (255 + k8) / 255), rounded.
//  - The hue in units of 1530 to the turn (255 to each sixth): the middle
//    channel's place between the smallest and the largest in 255ths,
//    rounded.  The colour is always built again from its units, largest
//    and smallest channel: the middle one at mn + ((mx - mn) t + 127) >> 8,
//    so that even an untouched hue can move a level.
//  - The six ranges weigh the units read as 1533 to the turn, each in its
//    order adding its lightness (the total stopping at +-100 after each),
//    saturation factor less one (stopping at -1) and hue.  Lightness moves
//    the smallest channel towards the largest, or the largest towards the
//    smallest.
//  - Saturation factor (1 + a master) (1 + a ranges), at most 128: a =
//    trunc(p * 255 / 100) / 255 lowering, s8 / (255 - s8) raising with s8 =
//    trunc(p * 254 / 100); it scales largest and smallest about their
//    mid-point, no further than full saturation, halves rounding down.
//  - The hue turns by round((master + ranges) * 1530 / 360) units.
//  - Colorize: the grey floor((max + min) / 2) moved by the lightness
//    levels, spread by w = min(l, 255 - l) s8 / 254 (s8 = trunc(s * 255 /
//    100)) to l + round(w) and l - floor(w), the middle channel at
//    mn + ((mx - mn) M + 127) / 255.
//
// What is not yet Photoshop's own: colorize takes M from the hue's units,
// round(h * 1530 / 360), where Photoshop's M departs from them by up to 2
// (hue 206 gives 142, not 144; 242 gives 7, not 9); the ranges' saturation
// matches within a level but level for level only at half to 85 % of
// pixels, and overlapping ranges with hue shifts miss by a level in places.
// Deeper documents run much the same steps on unrounded values with exact
// settings, in HSL terms, unverified.
#pragma once

#include <cstdint>

#include "Render/adjustments.h"

namespace qf {

// How far hue h (degrees, 0..360) lies in range r.  The four ends go round
// the circle in order and may pass 360 (330, 359, 29, 59).
float HueRangeWeight(const HueRange& r, float h);

// Whether the render reports the layer as drawn by an approximation:
// colorize (its middle channel) and ranges with hue shifts.  The master
// settings match Photoshop's composites of the corpus level for level, the
// ranges' lightness and saturation within a level.
bool HueSaturationApproximate(const Adjustment& a);

// Adjusts one pixel, c = red, green, blue in 0..1 (in levels at 8 bits),
// in place.  `bps` is the document's bytes per sample.
void HueSaturationPixel(const Adjustment& a, float* c, std::uint32_t bps);

}  // namespace qf

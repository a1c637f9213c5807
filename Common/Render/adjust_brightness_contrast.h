// Brightness and contrast in Photoshop's newer form (the "CgEd" settings
// with useLegacy false): a tone curve per channel that never clips.
//
// Photoshop does not publish this curve; ours is taken apart from its
// output, and at 8 bits it gives Photoshop's levels (see the test for how):
//
// - Brightness first.  A brightness b in 0..100 multiplies by the gain
//   g = exp(0.006302 b) up to the output 0.5, then bends into white along a
//   cubic: from (0.5 / g, 0.5) with the slope g to (1, 1) with the slope
//   t * 0.5 / (1 - 0.5 / g), t = 1 / (1 + 10.82 tanh(0.006302 b)).  The
//   cubic stays monotone up to b = 100, so a brightness above 100 is two
//   passes, 100 and then the rest.  A negative brightness is the inverse of
//   the positive curve: it divides by the gain below 0.5 and climbs into
//   white above it.
// - Contrast then, about the middle: two parabolas that meet there,
//   v + 2k v (0.5 - v) below it and v - 2k (v - 0.5)(1 - v) above, with
//   k = -0.007615 contrast (a raised contrast steepens the middle, a
//   lowered one flattens it).  The settings' stored mean is not read:
//   every document seen holds 127, and the curve turns about 0.5 with it.
//
// Only the 8-bit tables were seen: at 16 bits the curve is drawn
// unrounded, which Photoshop may not match as closely.
#pragma once

namespace qf {

// The curve at v in 0..1 for brightness -150..150 and contrast -50..100
// (values beyond are clamped); 0, 0 is the identity.
double BrightnessContrastCurve(double v, double brightness, double contrast);

}  // namespace qf

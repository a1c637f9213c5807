// Brightness and contrast in Photoshop's newer form (the "CgEd" settings
// with useLegacy false): a tone curve per channel that never clips.
//
// Photoshop does not publish this curve.  Ours has the shape its output
// shows: brightness bends the curve as 1 - (1 - v)^p, so a brighter
// setting lifts the shadows with a finite slope and flattens into white (a
// darker one, its inverse, eases out of black and climbs steeply into
// white); contrast is an S-curve about the middle (an inverted S for
// negative contrast) that keeps black and white. Its three constants are
// fitted to Photoshop's own levels at the four settings the corpus
// documents store (brightness 150, 23, -31, -95 with contrast -21, 70, 47,
// -50), where it lands within 3.6 levels on average at each (worst 19,
// right below white at contrast -50): near, not exact, so the render
// reports layers drawn with it as approximations.
#pragma once

namespace qf {

// The curve at v in 0..1 for brightness -150..150 and contrast -50..100
// (values beyond are clamped); 0, 0 is the identity.
double BrightnessContrastCurve(double v, double brightness, double contrast);

}  // namespace qf

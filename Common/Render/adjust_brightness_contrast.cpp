#include "Render/adjust_brightness_contrast.h"

#include <cmath>

namespace qf {
namespace {

double Clamp(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

// Fitted constants (see the header): the brightness exponent grows as
// exp(kBrightnessRate * brightness); the contrast S-curve has the steepness
// k * |contrast| / 100, with its own k for each sign.
constexpr double kBrightnessRate = 0.00844;
constexpr double kRaiseSteepness = 3.575;
constexpr double kLowerSteepness = 3.444;

}  // namespace

double BrightnessContrastCurve(double v, double brightness, double contrast) {
  // Black and white stay put exactly; the formulas below keep them only up
  // to rounding, which x87 arithmetic shows.
  if (!(v > 0.0)) return 0.0;
  if (v >= 1.0) return 1.0;
  brightness = Clamp(brightness, -150.0, 150.0);
  contrast = Clamp(contrast, -50.0, 100.0);
  double x = v;
  if (brightness != 0) x = 1.0 - std::pow(1.0 - v, std::exp(kBrightnessRate * brightness));
  const double a = (contrast > 0 ? kRaiseSteepness : kLowerSteepness) * std::fabs(contrast) / 100.0;
  if (a > 1e-9) {
    // tanh scaled so that 0 and 1 stay put; negative contrast takes tan,
    // which flattens the middle and steepens both ends (a / 2 stays below
    // 0.87, far from tan's pole at pi / 2).
    if (contrast > 0) {
      x = 0.5 + 0.5 * std::tanh(a * (x - 0.5)) / std::tanh(a * 0.5);
    } else {
      x = 0.5 + 0.5 * std::tan(a * (x - 0.5)) / std::tan(a * 0.5);
    }
  }
  return Clamp(x, 0.0, 1.0);
}

}  // namespace qf

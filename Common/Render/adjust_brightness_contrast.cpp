#include "Render/adjust_brightness_contrast.h"

#include <cmath>

namespace qf {
namespace {

double Clamp(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

// The constants of the curve (see the header), fitted to Photoshop's levels.
constexpr double kGainRate = 0.006302;     // the gain is exp(kGainRate * brightness)
constexpr double kEndSlopeScale = 10.82;   // t = 1 / (1 + kEndSlopeScale tanh(kGainRate b))
constexpr double kContrastRate = 0.007615; // k = -kContrastRate * contrast
constexpr double kKnee = 0.5;              // where the gain gives way to the cubic
constexpr double kMaxPass = 100;           // the strongest brightness of one pass

// The cubic above the knee, in the box from the knee to white: s and the
// result run 0..1, m and t are the slopes at its ends in that box.
double Shoulder(double s, double m, double t) {
  return s * (m + s * ((3.0 - 2.0 * m - t) + s * (m + t - 2.0)));
}

struct Pass {
  double gain, knee, m, t;  // knee: the input where the cubic starts
};

Pass MakePass(double brightness) {
  Pass p;
  p.gain = std::exp(kGainRate * brightness);
  p.knee = kKnee / p.gain;
  p.m = (p.gain - kKnee) / (1.0 - kKnee);
  p.t = 1.0 / (1.0 + kEndSlopeScale * std::tanh(kGainRate * brightness));
  return p;
}

// One pass of a brightness in 0..100.
double Raise(double x, const Pass& p) {
  if (x <= p.knee) return p.gain * x;
  const double s = (x - p.knee) / (1.0 - p.knee);
  return kKnee + (1.0 - kKnee) * Shoulder(s, p.m, p.t);
}

// Raise's inverse.  The cubic rises over its box, so halving the box finds
// the input; 60 halvings take it below a double's step.
double Lower(double y, const Pass& p) {
  if (y <= kKnee) return y / p.gain;
  const double z = (y - kKnee) / (1.0 - kKnee);
  double lo = 0.0, hi = 1.0;
  for (int i = 0; i < 60; ++i) {
    const double mid = 0.5 * (lo + hi);
    if (Shoulder(mid, p.m, p.t) < z) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return p.knee + 0.5 * (lo + hi) * (1.0 - p.knee);
}

double Brightness(double v, double brightness) {
  const double size = std::fabs(brightness);
  if (size == 0) return v;
  const Pass first = MakePass(size < kMaxPass ? size : kMaxPass);
  const bool second = size > kMaxPass;
  const Pass rest = MakePass(second ? size - kMaxPass : 0.0);
  if (brightness > 0) {
    v = Raise(v, first);
    return second ? Raise(v, rest) : v;
  }
  // Undoes the positive brightness of the same size, last pass first.
  if (second) v = Lower(v, rest);
  return Lower(v, first);
}

double Contrast(double v, double contrast) {
  const double k = -kContrastRate * contrast;
  return v <= 0.5 ? v + 2.0 * k * v * (0.5 - v) : v - 2.0 * k * (v - 0.5) * (1.0 - v);
}

}  // namespace

double BrightnessContrastCurve(double v, double brightness, double contrast) {
  // Black and white stay put exactly; the formulas below keep them only up
  // to rounding, which x87 arithmetic shows.
  if (!(v > 0.0)) return 0.0;
  if (v >= 1.0) return 1.0;
  brightness = Clamp(brightness, -150.0, 150.0);
  contrast = Clamp(contrast, -50.0, 100.0);
  const double x = Clamp(Brightness(v, brightness), 0.0, 1.0);
  return Clamp(Contrast(x, contrast), 0.0, 1.0);
}

}  // namespace qf

#include "Render/adjust_hue_saturation.h"

#include <cmath>

namespace qf {
namespace {

constexpr double kWhite = 255.0;
// Stands for the unbounded factor of saturation +100: every colour goes to
// full saturation.
constexpr double kFullSaturation = 1e9;

// Photoshop's ranges take a pixel's hue about half a degree lower than its
// HSL hue: the ramps of huesaturation_saturation_rgb.psd of the corpus
// (188..195, 286..294) weigh as if 0.6 degrees further on, and 0.3 to 0.5
// degrees fit all four documents best.
constexpr double kRangeHueLag = 0.5;

double Clamp(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }
double Round(double v) { return std::floor(v + 0.5); }

// A percentage setting as a fraction; at 8 bits a whole number of levels.
double Amount(double percent, bool eight) {
  percent = Clamp(percent, -100, 100);
  return eight ? std::trunc(percent * kWhite / 100.0) / kWhite : percent / 100.0;
}

// The factor less one that saturation `percent` scales colour by.  At 8
// bits a raising percentage takes trunc(p * 254 / 100) levels s8 and a =
// s8 / (255 - s8): +73 as 185 (2.643), +93 as 236, where 255 for the scale
// misses huesaturation_saturation_rgb.psd and huesaturation_rgb.psd of the
// corpus by a level or two across whole regions.
double SaturationAlpha(double percent, bool eight) {
  percent = Clamp(percent, -100, 100);
  if (percent <= 0) return Amount(percent, eight);
  if (eight) {
    const double s8 = std::trunc(percent * (kWhite - 1) / 100.0);
    return s8 / (kWhite - s8);
  }
  return percent >= 100 ? kFullSaturation : percent / (100 - percent);
}

void MinMax(const double* c, double* mx, double* mn) {
  *mx = c[0] > c[1] ? c[0] : c[1];
  *mx = *mx > c[2] ? *mx : c[2];
  *mn = c[0] < c[1] ? c[0] : c[1];
  *mn = *mn < c[2] ? *mn : c[2];
}

// HSL hue in degrees, 0..360; false for a grey, which has none.
bool HueOf(const double* c, double* h) {
  double mx, mn;
  MinMax(c, &mx, &mn);
  const double d = mx - mn;
  if (d <= 0) return false;
  double v;
  if (mx == c[0]) v = (c[1] - c[2]) / d;
  else if (mx == c[1]) v = 2 + (c[2] - c[0]) / d;
  else v = 4 + (c[0] - c[1]) / d;
  v *= 60;
  *h = v < 0 ? v + 360 : v;
  return true;
}

// The colour of hue h (degrees) with largest channel mx and smallest mn.
void FromHue(double h, double mx, double mn, double* out) {
  h = std::fmod(h, 360.0);
  if (h < 0) h += 360;
  const double sector = h / 60;
  const int i = static_cast<int>(sector) % 6;
  const double f = sector - std::floor(sector), d = mx - mn;
  const double up = mn + d * f, down = mx - d * f;
  switch (i) {
    case 0: out[0] = mx, out[1] = up, out[2] = mn; break;
    case 1: out[0] = down, out[1] = mx, out[2] = mn; break;
    case 2: out[0] = mn, out[1] = mx, out[2] = up; break;
    case 3: out[0] = mn, out[1] = down, out[2] = mx; break;
    case 4: out[0] = up, out[1] = mn, out[2] = mx; break;
    default: out[0] = mx, out[1] = mn, out[2] = down; break;
  }
}

// Turns the hue by dh degrees, then scales the distance from the HSL
// lightness by 1 + alpha, raising no further than full saturation.
void TurnAndSaturate(double* c, double dh, double alpha) {
  double mx, mn, h;
  MinMax(c, &mx, &mn);
  if (mx <= mn) return;
  if (dh != 0 && HueOf(c, &h)) FromHue(h + dh, mx, mn, c);
  const double sum = mx + mn, l = sum / 2;
  const double den = l < kWhite / 2 ? sum : 2 * kWhite - sum;
  if (den <= 0) return;
  const double s = (mx - mn) / den;
  if (alpha > 0 && alpha > 1 / s - 1) alpha = 1 / s - 1;
  for (int k = 0; k < 3; ++k) c[k] += (c[k] - l) * alpha;
}

void ClipAndCut(double* c, bool eight) {
  for (int k = 0; k < 3; ++k) {
    c[k] = Clamp(c[k], 0, kWhite);
    if (eight) c[k] = Round(c[k]);
  }
}

void Colorize(const Adjustment& a, double* c, bool eight) {
  double mx, mn;
  MinMax(c, &mx, &mn);
  double l = (mx + mn) / 2;
  if (eight) l = std::floor(l);
  const double k = Amount(a.colorLightness, eight);
  l = k >= 0 ? l + (kWhite - l) * k : l * (1 + k);
  if (eight) l = Round(l);
  const double d = (l <= kWhite / 2 ? l : kWhite - l) * Clamp(a.colorSaturation, 0, 100) / 100.0;
  FromHue(a.colorHue, l + d, l - d, c);
  ClipAndCut(c, eight);
}

void Adjust(const Adjustment& a, double* c, bool eight) {
  if (a.colorize) {
    Colorize(a, c, eight);
    return;
  }
  // Master lightness, towards white or black, cut to levels.
  if (a.masterLightness != 0) {
    const double k = Amount(a.masterLightness, eight);
    for (int i = 0; i < 3; ++i) c[i] = k >= 0 ? c[i] + (kWhite - c[i]) * k : c[i] * (1 + k);
    ClipAndCut(c, eight);
  }
  // The ranges weigh the hue as it stands now, before the master turns it.
  double h = 0;
  const bool coloured = HueOf(c, &h);
  if (a.masterHue != 0 || a.masterSaturation != 0) {
    TurnAndSaturate(c, a.masterHue, SaturationAlpha(a.masterSaturation, eight));
    for (int i = 0; i < 3; ++i) c[i] = Clamp(c[i], 0, kWhite);
  }
  if (!coloured) {
    if (eight) ClipAndCut(c, eight);
    return;
  }
  // The ranges' lowering factors stop at -1 before the raising ones add:
  // a range at -100 leaves a neighbour's raising in force.
  double dh = 0, raise = 0, lower = 0, light = 0;
  for (const HueRange& r : a.ranges) {
    if (r.hue == 0 && r.saturation == 0 && r.lightness == 0) continue;
    const double w = HueRangeWeight(r, static_cast<float>(h - kRangeHueLag));
    if (w <= 0) continue;
    dh += w * r.hue;
    const double alpha = SaturationAlpha(r.saturation, eight);
    (alpha > 0 ? raise : lower) += w * alpha;
    light += w * r.lightness;
  }
  const double alpha = (lower < -1 ? -1 : lower) + raise;
  if (light != 0) {
    const double k = Amount(light, eight);
    double mx, mn;
    MinMax(c, &mx, &mn);
    for (int i = 0; i < 3; ++i) c[i] = k >= 0 ? c[i] + (mx - c[i]) * k : mn + (c[i] - mn) * (1 + k);
  }
  if (dh != 0 || alpha != 0) TurnAndSaturate(c, dh, alpha);
  ClipAndCut(c, eight);
}

}  // namespace

float HueRangeWeight(const HueRange& r, float h) {
  const float b0 = static_cast<float>(r.beginRamp);
  float b1 = static_cast<float>(r.begin), e0 = static_cast<float>(r.end), e1 = static_cast<float>(r.endRamp);
  // Each end is taken past the one before it; a file's ends stay within a
  // turn or two, and a hostile one cannot make these loops long.
  for (int n = 0; b1 < b0 && n < 4; ++n) b1 += 360.0f;
  for (int n = 0; e0 < b1 && n < 4; ++n) e0 += 360.0f;
  for (int n = 0; e1 < e0 && n < 4; ++n) e1 += 360.0f;
  float best = 0;
  for (int turn = -1; turn <= 1; ++turn) {
    const float x = h + 360.0f * static_cast<float>(turn);
    float w = 0;
    if (x >= b1 && x <= e0) w = 1;
    else if (x > b0 && x < b1) w = (x - b0) / (b1 - b0);
    else if (x > e0 && x < e1) w = (e1 - x) / (e1 - e0);
    if (w > best) best = w;
  }
  return best;
}

bool HueSaturationApproximate(const Adjustment& a) {
  if (a.colorize) return true;
  for (const HueRange& r : a.ranges) {
    if (r.hue != 0) return true;
  }
  return false;
}

void HueSaturationPixel(const Adjustment& a, float* c, std::uint32_t bps) {
  const bool eight = bps == 1;
  double v[3];
  for (int k = 0; k < 3; ++k) {
    v[k] = static_cast<double>(c[k]) * kWhite;
    if (eight) v[k] = Round(v[k]);
  }
  Adjust(a, v, eight);
  for (int k = 0; k < 3; ++k) c[k] = static_cast<float>(v[k] / kWhite);
}

}  // namespace qf

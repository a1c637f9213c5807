#include "Render/adjust_hue_saturation.h"

#include <algorithm>
#include <cmath>

namespace qf {
namespace {

constexpr double kWhite = 255.0;
// Stands for the unbounded factor of saturation +100: every colour goes to
// full saturation.
constexpr double kFullSaturation = 1e9;

// The ranges read a pixel's hue as if the turn had 1533 units where it has
// 1530: their ramps in huesaturation_lightness_rgb.psd of the corpus begin
// and end that much later (243 and 310 degrees at units 1035 and 1320, a
// lag of 0.16 degrees at 94, of 0.6 at 303).
constexpr double kRangeTurnScale = 1530.0 / 1533.0;

double Clamp(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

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

// Adds the ranges' settings, weighed where hue x (degrees, as the ranges
// read it) lies in each, in their order: the lightness total stops at
// +-100 after each range, the saturation factors less one at -1, so that
// the order counts (+100, +100, -50 make +50; -11, +100, +100 make +100).
void AddRanges(const Adjustment& a, double x, bool eight, double* hue, double* light, double* alpha) {
  for (const HueRange& r : a.ranges) {
    if (r.hue == 0 && r.saturation == 0 && r.lightness == 0) continue;
    const double w = HueRangeWeight(r, static_cast<float>(x));
    if (w <= 0) continue;
    *hue += w * r.hue;
    *light = Clamp(*light + w * Clamp(r.lightness, -100, 100), -100, 100);
    if (r.saturation != 0) *alpha = std::max(-1.0, *alpha + w * SaturationAlpha(r.saturation, eight));
  }
}

void Clip(double* c) {
  for (int k = 0; k < 3; ++k) c[k] = Clamp(c[k], 0, kWhite);
}

void Colorize(const Adjustment& a, double* c) {
  double mx, mn;
  MinMax(c, &mx, &mn);
  double l = (mx + mn) / 2;
  const double k = Amount(a.colorLightness, false);
  l = k >= 0 ? l + (kWhite - l) * k : l * (1 + k);
  const double d = (l <= kWhite / 2 ? l : kWhite - l) * Clamp(a.colorSaturation, 0, 100) / 100.0;
  FromHue(a.colorHue, l + d, l - d, c);
  Clip(c);
}

// Deeper documents: much the same steps as at 8 bits, on unrounded values
// with exact settings and in HSL terms, not verified against Photoshop.
void Adjust(const Adjustment& a, double* c) {
  if (a.colorize) {
    Colorize(a, c);
    return;
  }
  if (a.masterLightness != 0) {
    const double k = Amount(a.masterLightness, false);
    for (int i = 0; i < 3; ++i) c[i] = k >= 0 ? c[i] + (kWhite - c[i]) * k : c[i] * (1 + k);
    Clip(c);
  }
  // The ranges weigh the hue as it stands now, before the master turns it.
  double h = 0;
  const bool coloured = HueOf(c, &h);
  if (a.masterHue != 0 || a.masterSaturation != 0) {
    TurnAndSaturate(c, a.masterHue, SaturationAlpha(a.masterSaturation, false));
    Clip(c);
  }
  if (!coloured) return;
  double dh = 0, alpha = 0, light = 0;
  AddRanges(a, h * kRangeTurnScale, false, &dh, &light, &alpha);
  if (light != 0) {
    const double k = Amount(light, false);
    double mx, mn;
    MinMax(c, &mx, &mn);
    for (int i = 0; i < 3; ++i) c[i] = k >= 0 ? c[i] + (mx - c[i]) * k : mn + (c[i] - mn) * (1 + k);
  }
  if (dh != 0 || alpha != 0) TurnAndSaturate(c, dh, alpha);
  Clip(c);
}

// --- 8 bits: Photoshop's integer steps ---------------------------------------

// Hue in units of 1530 to the turn: 255 to each sixth, from red through
// yellow, green, cyan, blue and magenta.
constexpr int kSixth = 255;
constexpr int kTurn = 6 * kSixth;
// The largest factor saturation scales by: a grey one level from grey
// opens to 128 levels at +100.
constexpr double kMaxSaturationFactor = 128.0;

// Which channel holds the largest, the middle and the smallest value in
// each sixth; the middle one rises in the even sixths and falls in the odd.
constexpr int kOrder[6][3] = {{0, 1, 2}, {1, 0, 2}, {1, 2, 0}, {2, 1, 0}, {2, 0, 1}, {0, 2, 1}};

int RoundHalfUp(double v) { return static_cast<int>(std::floor(v + 0.5)); }

int Max3(const int* c) { return std::max(c[0], std::max(c[1], c[2])); }
int Min3(const int* c) { return std::min(c[0], std::min(c[1], c[2])); }

// The pixel's hue in units; false for a grey.  The middle channel's place
// between the smallest and the largest is taken in 255ths, rounded.  Where
// two channels tie, either sixth gives the same units.
bool HueUnits(const int* c, int* u) {
  const int mx = Max3(c), mn = Min3(c), d = mx - mn;
  if (d == 0) return false;
  int sixth = 0;
  // Every order of the three channels is one of the six.
  while (sixth < 5 && (c[kOrder[sixth][0]] != mx || c[kOrder[sixth][2]] != mn)) ++sixth;
  const int t = ((c[kOrder[sixth][1]] - mn) * 2 * kSixth + d) / (2 * d);
  *u = (sixth & 1) == 0 ? sixth * kSixth + t : (sixth * kSixth + kSixth - t) % kTurn;
  return true;
}

// The colour of hue u between mn and mx.  The middle channel takes its
// units in 256ths, rounding halves down.
void FromUnits(int u, int mx, int mn, int* out) {
  u %= kTurn;
  if (u < 0) u += kTurn;
  const int sixth = u / kSixth, t = u % kSixth;
  const int along = (sixth & 1) == 0 ? t : kSixth - t;
  const int mid = std::min(mx, mn + (((mx - mn) * along + 127) >> 8));
  out[kOrder[sixth][0]] = mx;
  out[kOrder[sixth][1]] = mid;
  out[kOrder[sixth][2]] = mn;
}

// Lightness in whole levels k8 = trunc(p * 255 / 100): towards white or
// black.
int Lighten(int v, int k8) {
  return k8 >= 0 ? RoundHalfUp(v + (kWhite - v) * k8 / kWhite) : RoundHalfUp(v * (kWhite + k8) / kWhite);
}

int LightnessLevels(std::int32_t percent) {
  return static_cast<int>(std::trunc(Clamp(percent, -100, 100) * kWhite / 100.0));
}

int RoundHalfDown(double v) { return static_cast<int>(std::ceil(v - 0.5)); }

// Scales the distance of mx and mn from their mid-point by f, no further
// than full saturation, rounding halves down: a grey one level from grey
// (93.5 +- 0.5) opens at +100 to 157 and 29.
void Saturate(double f, int* mx, int* mn) {
  const int sum = *mx + *mn;
  const double l = sum / 2.0;
  const int fullMax = sum <= 255 ? sum : 255, fullMin = sum <= 255 ? 0 : sum - 255;
  *mx = std::min(fullMax, RoundHalfDown(l + (*mx - l) * f));
  *mn = std::max(fullMin, RoundHalfDown(l - (l - *mn) * f));
}

// Colorize: the grey floor((max + min) / 2) moved by the lightness levels,
// spread by w = min(l, 255 - l) * s8 / 254 (s8 = trunc(s * 255 / 100)) to
// l + round(w) and l - floor(w), the middle channel at the hue's units.
void Colorize8(const Adjustment& a, int* c) {
  const int l = Lighten((Max3(c) + Min3(c)) / 2, LightnessLevels(a.colorLightness));
  const int base = std::min(l, 255 - l);
  const int s8 = static_cast<int>(std::trunc(Clamp(a.colorSaturation, 0, 100) * kWhite / 100.0));
  const int spread = base * s8;
  const int mx = std::min(255, l + (spread * 2 + 254) / 508), mn = std::max(0, l - spread / 254);
  int h = a.colorHue % 360;
  if (h < 0) h += 360;
  const int u = RoundHalfUp(h * static_cast<double>(kTurn) / 360.0) % kTurn;
  const int sixth = u / kSixth, t = u % kSixth;
  const int along = (sixth & 1) == 0 ? t : kSixth - t;
  c[kOrder[sixth][0]] = mx;
  c[kOrder[sixth][1]] = mn + ((mx - mn) * along + 127) / 255;
  c[kOrder[sixth][2]] = mn;
}

bool Identity(const Adjustment& a) {
  if (a.colorize || a.masterHue != 0 || a.masterSaturation != 0 || a.masterLightness != 0) return false;
  for (const HueRange& r : a.ranges) {
    if (r.hue != 0 || r.saturation != 0 || r.lightness != 0) return false;
  }
  return true;
}

void Adjust8(const Adjustment& a, int* c) {
  if (a.colorize) {
    Colorize8(a, c);
    return;
  }
  if (a.masterLightness != 0) {
    const int k8 = LightnessLevels(a.masterLightness);
    for (int i = 0; i < 3; ++i) c[i] = Lighten(c[i], k8);
  }
  int u;
  if (!HueUnits(c, &u)) return;
  // The ranges weigh the hue as it stands after the master lightness.  Each
  // range adds in turn; the lightness total stops at +-100 after each, the
  // saturation factors less one stop at -1 after each.
  double hue = 0, light = 0, alpha = 0;
  AddRanges(a, u * 360.0 / kTurn * kRangeTurnScale, true, &hue, &light, &alpha);
  int mx = Max3(c), mn = Min3(c);
  // A range's lightness moves the smallest channel towards the largest
  // (raising) or the largest towards the smallest: a grey never changes.
  if (light > 0) mn += RoundHalfUp((mx - mn) * light / 100.0);
  else if (light < 0) mx -= RoundHalfUp((mx - mn) * -light / 100.0);
  const double master = a.masterSaturation != 0 ? SaturationAlpha(a.masterSaturation, true) : 0;
  const double factor = std::min(kMaxSaturationFactor, (1 + master) * (1 + alpha));
  if (factor != 1) Saturate(factor, &mx, &mn);
  const double turn = a.masterHue + hue;
  FromUnits(u + RoundHalfUp(turn * kTurn / 360.0), mx, mn, c);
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
  if (Identity(a)) return;
  if (bps == 1) {
    int v[3];
    // A value that is no number reads as 0, never as an undefined int.
    for (int k = 0; k < 3; ++k) v[k] = c[k] > 0 ? RoundHalfUp((c[k] < 1 ? c[k] : 1.0f) * kWhite) : 0;
    Adjust8(a, v);
    for (int k = 0; k < 3; ++k) c[k] = static_cast<float>(v[k] / kWhite);
    return;
  }
  double v[3];
  for (int k = 0; k < 3; ++k) v[k] = static_cast<double>(c[k]) * kWhite;
  Adjust(a, v);
  for (int k = 0; k < 3; ++k) c[k] = static_cast<float>(v[k] / kWhite);
}

}  // namespace qf

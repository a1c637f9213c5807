#include "Render/adjustments.h"

#include <cmath>

#include "Format/descriptor.h"
#include "Format/psd_io.h"
#include "Layer/layer_section.h"
#include "Render/adjust_brightness_contrast.h"
#include "Render/adjust_hue_saturation.h"

namespace qf {
namespace {

float Clamp01(float v) { return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v; }
double Clamp(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

std::int32_t I16(const std::uint8_t* p) { return static_cast<std::int16_t>(LoadBe16NoBoundsCheck(p)); }

float FloatBe(const std::uint8_t* p) {
  const std::uint32_t bits = LoadBe32NoBoundsCheck(p);
  float f = 0;
  __builtin_memcpy(&f, &bits, sizeof f);
  return f == f ? f : 0.0f;
}

// A channel map given by a function of the value in 0..1: the 8-bit table
// takes the level nearest to the function at each level, the fine table
// the function itself.
template <typename F>
void FillTables(Adjustment* a, std::uint32_t channel, F f) {
  for (std::uint32_t i = 0; i < 256; ++i) {
    const double v = Clamp(f(i / 255.0), 0.0, 1.0);
    a->table8[channel][i] = static_cast<std::uint8_t>(std::floor(v * 255.0 + 0.5));
  }
  for (std::uint32_t i = 0; i <= kAdjustFineSteps; ++i) {
    a->fine[channel][i] = static_cast<float>(Clamp(f(static_cast<double>(i) / kAdjustFineSteps), 0.0, 1.0));
  }
}

// --- Brightness and contrast -------------------------------------------------
// Legacy: brightness adds levels, contrast stretches about the middle
// (a slope of 1 + c/100 below zero, 1 / (1 - c/100) above).
double LegacyBrightness(double v, double brightness, double contrast) {
  double x = v * 255.0 + brightness;
  const double slope = contrast < 0 ? 1.0 + contrast / 100.0
                                    : contrast >= 100 ? 1e6 : 1.0 / (1.0 - contrast / 100.0);
  x = (x - 127.5) * slope + 127.5;
  return x / 255.0;
}

bool ParseBrightness(const std::uint8_t key[4], const std::uint8_t* data, std::uint32_t n,
                     Adjustment* a) {
  double brightness = 0, contrast = 0;
  bool legacy = true;
  if (KeyIs(key, "brit")) {
    if (n < 4) return false;
    brightness = I16(data);
    contrast = I16(data + 2);
  } else {
    DescriptorCursor d;
    if (!OpenVersionedDescriptor(MakeByteReader(data, n), 0, &d)) return false;
    FindNumber(d, "Brgh", &brightness);
    FindNumber(d, "Cntr", &contrast);
    legacy = false;
    FindBool(d, "useLegacy", &legacy);
  }
  // The newer curve gives Photoshop's 8-bit levels; only those were seen.
  a->approximateDeep = !legacy;
  brightness = Clamp(brightness, -150, 150);
  contrast = Clamp(contrast, -100, 100);
  for (std::uint32_t c = 0; c < 3; ++c) {
    if (legacy) {
      FillTables(a, c, [&](double v) { return LegacyBrightness(v, brightness, contrast); });
    } else {
      FillTables(a, c, [&](double v) { return BrightnessContrastCurve(v, brightness, contrast); });
    }
  }
  return true;
}

// --- Levels --------------------------------------------------------------------
// The gamma curve t ^ (1 / gamma).  Above 1 its slope at black is
// infinite; Photoshop's curve starts with a slope of at most 4.46 instead,
// a parabola from black that meets the power curve in value and slope
// (where (2 - p) t0 ^ (p - 1) = 4.46, p = 1 / gamma: 33.6 levels for
// gamma 2.12, below a hundredth of a level for gamma 1.4).  The blue
// channel of levels_rgb.psd of the corpus (gamma 2.12) pins it: without
// the toe 11 % of that strip misses by up to 17 levels; the slope fits
// between 4.45 and 4.47.
double LevelsGamma(double t, double gamma) {
  const double p = 1.0 / gamma;
  if (p >= 1.0 || t <= 0) return t <= 0 ? 0.0 : std::pow(t, p);
  constexpr double kSlopeAtBlack = 4.46;
  const double t0 = std::pow(kSlopeAtBlack / (2.0 - p), 1.0 / (p - 1.0));
  if (t >= t0) return std::pow(t, p);
  const double v0 = std::pow(t0, p), s0 = p * v0 / t0;
  const double b = (s0 - v0 / t0) / t0, a = v0 / t0 - b * t0;
  return a * t + b * t * t;
}

// One record: input black and white, output black and white, gamma × 100.
double LevelsMap(double v, const std::uint8_t* r) {
  const double inLo = LoadBe16NoBoundsCheck(r), inHi = LoadBe16NoBoundsCheck(r + 2);
  const double outLo = LoadBe16NoBoundsCheck(r + 4), outHi = LoadBe16NoBoundsCheck(r + 6);
  double gamma = LoadBe16NoBoundsCheck(r + 8) / 100.0;
  if (gamma < 0.1) gamma = 0.1;
  if (gamma > 9.99) gamma = 9.99;
  const double span = inHi > inLo ? inHi - inLo : 1.0;
  const double t = Clamp((v * 255.0 - inLo) / span, 0.0, 1.0);
  return (outLo + (outHi - outLo) * LevelsGamma(t, gamma)) / 255.0;
}

// At 8 bits Photoshop runs a record as three tables of whole levels: the
// input range stretched to 0..255, the gamma on that, the output range on
// that, each cut to the nearest level; the master record's input range too
// is cut before its gamma.  These cuts (with the gamma's toe above) draw
// levels_rgb.psd of the corpus to 100 % within one level; unrounded stages
// leave 5 % of a strip off by 2 or 3 in blue, where a steep gamma curve
// magnifies the fractions.
double LevelsStage(double x, const std::uint8_t* r, bool cutOutput) {
  const double inLo = LoadBe16NoBoundsCheck(r), inHi = LoadBe16NoBoundsCheck(r + 2);
  const double outLo = LoadBe16NoBoundsCheck(r + 4), outHi = LoadBe16NoBoundsCheck(r + 6);
  double gamma = LoadBe16NoBoundsCheck(r + 8) / 100.0;
  if (gamma < 0.1) gamma = 0.1;
  if (gamma > 9.99) gamma = 9.99;
  const double span = inHi > inLo ? inHi - inLo : 1.0;
  const double stretched = std::floor(Clamp((x - inLo) * 255.0 / span, 0.0, 255.0) + 0.5);
  double y = 255.0 * LevelsGamma(stretched / 255.0, gamma);
  if (!cutOutput) return outLo + (outHi - outLo) * y / 255.0;
  y = std::floor(y + 0.5);
  return std::floor(outLo + (outHi - outLo) * y / 255.0 + 0.5);
}

bool ParseLevels(const std::uint8_t* data, std::uint32_t n, Adjustment* a) {
  // A version and at least the master record and three channel records.
  if (n < 2 + 4 * 10 || LoadBe16NoBoundsCheck(data) != 2) return false;
  const std::uint8_t* master = data + 2;
  // A channel's own record first, then the master record.
  for (std::uint32_t c = 0; c < 3; ++c) {
    const std::uint8_t* own = data + 2 + 10 * (c + 1);
    FillTables(a, c, [&](double v) { return LevelsMap(LevelsMap(v, own), master); });
    for (std::uint32_t i = 0; i < 256; ++i) {
      const double v = Clamp(LevelsStage(LevelsStage(i, own, true), master, false), 0.0, 255.0);
      a->table8[c][i] = static_cast<std::uint8_t>(std::floor(v + 0.5));
    }
  }
  return true;
}

// --- Curves --------------------------------------------------------------------
constexpr std::uint32_t kMostCurvePoints = 20;

// A natural cubic spline through the points (zero second derivative at
// both ends), flat beyond the end points.
struct Spline {
  double in[kMostCurvePoints], out[kMostCurvePoints], second[kMostCurvePoints];
  std::uint32_t n = 0;
};

void PrepareSpline(Spline* s) {
  double u[kMostCurvePoints] = {};
  const std::uint32_t n = s->n;
  if (n < 2) return;
  s->second[0] = 0;
  for (std::uint32_t i = 1; i + 1 < n; ++i) {
    const double sig = (s->in[i] - s->in[i - 1]) / (s->in[i + 1] - s->in[i - 1]);
    const double p = sig * s->second[i - 1] + 2.0;
    s->second[i] = (sig - 1.0) / p;
    const double slope = (s->out[i + 1] - s->out[i]) / (s->in[i + 1] - s->in[i]) -
                         (s->out[i] - s->out[i - 1]) / (s->in[i] - s->in[i - 1]);
    u[i] = (6.0 * slope / (s->in[i + 1] - s->in[i - 1]) - sig * u[i - 1]) / p;
  }
  s->second[n - 1] = 0;
  for (std::uint32_t k = n - 1; k-- > 0;) s->second[k] = s->second[k] * s->second[k + 1] + u[k];
}

// The curve at x (0..255), clamped to 0..255.
double SplineAt(const Spline& s, double x) {
  if (s.n < 2) return x;
  if (x <= s.in[0]) return s.out[0];
  if (x >= s.in[s.n - 1]) return s.out[s.n - 1];
  std::uint32_t k = 0;
  while (k + 2 < s.n && x > s.in[k + 1]) ++k;
  const double h = s.in[k + 1] - s.in[k];
  const double a = (s.in[k + 1] - x) / h, b = (x - s.in[k]) / h;
  const double y = a * s.out[k] + b * s.out[k + 1] +
                   ((a * a * a - a) * s.second[k] + (b * b * b - b) * s.second[k + 1]) * h * h / 6.0;
  return Clamp(y, 0.0, 255.0);
}

// Points as stored (output, input pairs); false where they do not fit.
bool TakeCurve(ByteReader& r, Spline* curve) {
  std::uint16_t count = 0;
  if (!TakeBeU16(r, &count) || Remaining(r) < 4u * count) return false;
  curve->n = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint16_t out = 0, in = 0;
    TakeBeU16(r, &out);
    TakeBeU16(r, &in);
    // Inputs must ascend; a point that does not is dropped.
    if (curve->n == kMostCurvePoints || in > 255 ||
        (curve->n > 0 && static_cast<double>(in) <= curve->in[curve->n - 1])) {
      continue;
    }
    curve->in[curve->n] = in;
    curve->out[curve->n] = out > 255 ? 255 : out;
    ++curve->n;
  }
  PrepareSpline(curve);
  return true;
}

bool ParseCurves(const std::uint8_t* data, std::uint32_t n, Adjustment* a) {
  ByteReader r = MakeByteReader(data, n);
  std::uint8_t filler = 0;
  std::uint16_t version = 0;
  std::uint32_t map = 0;
  if (!TakeU8(r, &filler) || !TakeBeU16(r, &version) || !TakeBeU32(r, &map) || version != 1) {
    return false;
  }
  // Curves by channel: 0 the composite, 1..3 red, green, blue.
  Spline curves[4];
  for (std::uint32_t bit = 0; bit < 32; ++bit) {
    if ((map & (1u << bit)) == 0) continue;
    Spline curve;
    if (!TakeCurve(r, &curve)) return false;
    if (bit < 4) curves[bit] = curve;
  }
  // Newer writers follow with the same curves keyed by channel.
  const std::uint8_t* sig = nullptr;
  std::uint16_t extraVersion = 0;
  std::uint32_t count = 0;
  if (TakeBytes(r, &sig, 4) && KeyIs(sig, "Crv ") && TakeBeU16(r, &extraVersion) &&
      TakeBeU32(r, &count)) {
    Spline extra[4];
    bool ok = true;
    for (std::uint32_t i = 0; ok && i < count; ++i) {
      std::uint16_t channel = 0;
      Spline curve;
      ok = TakeBeU16(r, &channel) && TakeCurve(r, &curve);
      if (ok && channel < 4) extra[channel] = curve;
    }
    if (ok) {
      for (std::uint32_t c = 0; c < 4; ++c) curves[c] = extra[c];
    }
  }
  // A channel's own curve first, then the composite curve.
  for (std::uint32_t c = 0; c < 3; ++c) {
    FillTables(a, c, [&](double v) {
      return SplineAt(curves[0], SplineAt(curves[c + 1], v * 255.0)) / 255.0;
    });
  }
  // At 8 bits each curve is a table of levels: the channel's curve gives a
  // level before the composite curve takes it; the fine table keeps the
  // unrounded composition.  (adjustment_nested_composition_1.psd: a green
  // 135 through three curves comes to Photoshop's 120 so, to 115 unrounded.)
  for (std::uint32_t c = 0; c < 3; ++c) {
    for (std::uint32_t i = 0; i < 256; ++i) {
      const double inner = std::floor(SplineAt(curves[c + 1], i) + 0.5);
      a->table8[c][i] = static_cast<std::uint8_t>(std::floor(SplineAt(curves[0], inner) + 0.5));
    }
  }
  return true;
}

// --- Exposure ------------------------------------------------------------------
// Exposure scales in linear light, offset shifts it, gamma bends the result.
double ExposureMap(double v, double exposure, double offset, double gamma) {
  double lin = std::pow(v, 2.2);
  lin = lin * std::pow(2.0, exposure) + offset;
  if (lin < 0) lin = 0;
  if (gamma < 0.01) gamma = 0.01;
  lin = std::pow(lin, 1.0 / gamma);
  return std::pow(lin, 1.0 / 2.2);
}

bool ParseExposure(const std::uint8_t* data, std::uint32_t n, Adjustment* a) {
  if (n < 14) return false;
  const double exposure = Clamp(FloatBe(data + 2), -20, 20);
  const double offset = Clamp(FloatBe(data + 6), -1, 1);
  const double gamma = Clamp(FloatBe(data + 10), 0.01, 9.99);
  for (std::uint32_t c = 0; c < 3; ++c) {
    FillTables(a, c, [&](double v) { return ExposureMap(v, exposure, offset, gamma); });
  }
  return true;
}

// --- Hue and saturation ------------------------------------------------------------
bool ParseHueSaturation(const std::uint8_t key[4], const std::uint8_t* data, std::uint32_t n,
                        Adjustment* a) {
  if (n < 100) return false;
  // The legacy "hue " block has the layout of "hue2" under version 1.
  const std::uint16_t version = LoadBe16NoBoundsCheck(data);
  if (version != 2 && !(version == 1 && KeyIs(key, "hue "))) return false;
  a->colorize = data[2] != 0;
  a->colorHue = I16(data + 4);
  a->colorSaturation = I16(data + 6);
  a->colorLightness = I16(data + 8);
  a->masterHue = I16(data + 10);
  a->masterSaturation = I16(data + 12);
  a->masterLightness = I16(data + 14);
  for (std::uint32_t i = 0; i < 6; ++i) {
    const std::uint8_t* p = data + 16 + 14 * i;
    HueRange& h = a->ranges[i];
    h.beginRamp = I16(p), h.begin = I16(p + 2), h.end = I16(p + 4), h.endRamp = I16(p + 6);
    h.hue = I16(p + 8), h.saturation = I16(p + 10), h.lightness = I16(p + 12);
  }
  return true;
}

float Hue(const float* c, float mx, float mn) {
  const float d = mx - mn;
  if (d <= 0) return 0;
  float h;
  if (mx == c[0]) h = (c[1] - c[2]) / d;
  else if (mx == c[1]) h = 2.0f + (c[2] - c[0]) / d;
  else h = 4.0f + (c[0] - c[1]) / d;
  h *= 60.0f;
  return h < 0 ? h + 360.0f : h;
}

// The colour of hue h (degrees) between mn and mx.
void FromHue(float h, float mx, float mn, float* out) {
  h = std::fmod(h, 360.0f);
  if (h < 0) h += 360.0f;
  const float d = mx - mn;
  const float sector = h / 60.0f;
  const int i = static_cast<int>(sector) % 6;
  const float f = sector - static_cast<float>(static_cast<int>(sector));
  const float up = mn + d * f, down = mx - d * f;
  switch (i) {
    case 0: out[0] = mx, out[1] = up, out[2] = mn; break;
    case 1: out[0] = down, out[1] = mx, out[2] = mn; break;
    case 2: out[0] = mn, out[1] = mx, out[2] = up; break;
    case 3: out[0] = mn, out[1] = down, out[2] = mx; break;
    case 4: out[0] = up, out[1] = mn, out[2] = mx; break;
    default: out[0] = mx, out[1] = mn, out[2] = down; break;
  }
}

// HSL saturation raised (sat > 0: to full where s + sat reaches 1) or
// lowered in proportion.
float MoveSaturation(float s, float sat) {
  if (sat <= 0) return s * (1.0f + (sat < -1 ? -1.0f : sat));
  if (s <= 0) return 0;
  return s + sat >= 1.0f ? 1.0f : s / (1.0f - sat);
}

// The colour of HSL hue h (degrees), saturation s and lightness l.
void FromHsl(float h, float s, float l, float* out) {
  const float d = (l <= 0.5f ? l : 1.0f - l) * s;
  FromHue(h, l + d, l - d, out);
}

void MinMax(const float* c, float* mx, float* mn) {
  *mx = c[0] > c[1] ? c[0] : c[1];
  *mx = *mx > c[2] ? *mx : c[2];
  *mn = c[0] < c[1] ? c[0] : c[1];
  *mn = *mn < c[2] ? *mn : c[2];
}

// --- Posterize ----------------------------------------------------------------------
// `levels` equal bands of the input, each to one of `levels` evenly spaced
// outputs, cut to a whole level (the middle of three is 127, not 128).
void PosterizeTables(Adjustment* a, std::int32_t levels) {
  const double steps = levels - 1;
  for (std::uint32_t c = 0; c < 3; ++c) {
    for (std::uint32_t i = 0; i < 256; ++i) {
      const double k = std::floor(i * levels / 256.0);
      a->table8[c][i] = static_cast<std::uint8_t>(std::floor(k * 255.0 / steps));
    }
    for (std::uint32_t i = 0; i <= kAdjustFineSteps; ++i) {
      double k = std::floor(static_cast<double>(i) / kAdjustFineSteps * levels);
      if (k > steps) k = steps;
      a->fine[c][i] = static_cast<float>(k / steps);
    }
  }
}


// --- Channel mixer ---------------------------------------------------------------------
// Per output channel: percentages of red, green, blue, one unused, and a
// constant (percent of white).  Monochrome takes the first row for all.
bool ParseMixer(const std::uint8_t* data, std::uint32_t n, Adjustment* a) {
  if (n < 4 + 3 * 10 || LoadBe16NoBoundsCheck(data) != 1) return false;
  a->monochrome = LoadBe16NoBoundsCheck(data + 2) != 0;
  for (std::uint32_t c = 0; c < 3; ++c) {
    const std::uint8_t* row = data + 4 + 10 * (a->monochrome ? 0 : c);
    for (std::uint32_t k = 0; k < 3; ++k) a->matrix[c][k] = static_cast<float>(I16(row + 2 * k)) / 100.0f;
    a->matrix[c][3] = static_cast<float>(I16(row + 8)) / 100.0f;
  }
  return true;
}

// --- Black and white ---------------------------------------------------------------------
bool ParseBlackWhite(const std::uint8_t* data, std::uint32_t n, Adjustment* a) {
  DescriptorCursor d;
  if (!OpenVersionedDescriptor(MakeByteReader(data, n), 0, &d)) return false;
  static constexpr const char* kKeys[6] = {"Rd  ", "Yllw", "Grn ", "Cyn ", "Bl  ", "Mgnt"};
  static constexpr double kDefaults[6] = {40, 60, 40, 60, 20, 80};
  for (std::uint32_t i = 0; i < 6; ++i) {
    double v = kDefaults[i];
    FindNumber(d, kKeys[i], &v);
    a->weights[i] = static_cast<float>(Clamp(v, -200, 300) / 100.0);
  }
  a->tint = false;
  FindBool(d, "useTint", &a->tint);
  if (a->tint) {
    DescriptorCursor colour;
    double r = 0, g = 0, b = 0;
    if (!FindObject(d, "tintColor", &colour) || !FindNumber(colour, "Rd  ", &r) ||
        !FindNumber(colour, "Grn ", &g) || !FindNumber(colour, "Bl  ", &b)) {
      return false;
    }
    a->tintColour[0] = static_cast<float>(Clamp(r / 255.0, 0, 1));
    a->tintColour[1] = static_cast<float>(Clamp(g / 255.0, 0, 1));
    a->tintColour[2] = static_cast<float>(Clamp(b / 255.0, 0, 1));
    a->approximate = true;  // the tint is ours
  }
  return true;
}

float Luminance(const float* c) { return 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2]; }

// The colour of `c`'s hue and saturation with luminance `l`, brought into
// range as the luminosity blend does.
void WithLuminance(const float* c, float l, float* out) {
  const float d = l - Luminance(c);
  for (int i = 0; i < 3; ++i) out[i] = c[i] + d;
  float mx, mn;
  MinMax(out, &mx, &mn);
  const float lum = Luminance(out);
  if (mn < 0 && lum - mn > 0) {
    for (int i = 0; i < 3; ++i) out[i] = lum + (out[i] - lum) * lum / (lum - mn);
  }
  if (mx > 1 && mx - lum > 0) {
    for (int i = 0; i < 3; ++i) out[i] = lum + (out[i] - lum) * (1 - lum) / (mx - lum);
  }
}

// The grey of a colour: its darkest channel, plus what its strongest
// channel has over the middle one at that primary's weight, plus what the
// middle has over the darkest at the weight of the secondary the two make.
float BlackWhiteGrey(const Adjustment& a, const float* c) {
  int order[3] = {0, 1, 2};  // strongest first
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2 - i; ++j) {
      if (c[order[j]] < c[order[j + 1]]) {
        const int t = order[j];
        order[j] = order[j + 1];
        order[j + 1] = t;
      }
    }
  }
  const float mx = c[order[0]], md = c[order[1]], mn = c[order[2]];
  // Primaries red 0, green 2, blue 4; the secondary of two primaries lies
  // between them: yellow 1 (red, green), cyan 3 (green, blue), magenta 5.
  static constexpr int kPrimary[3] = {0, 2, 4};
  const int p = kPrimary[order[0]];
  const int q = kPrimary[order[1]];
  const int secondary = (p == 0 && q == 4) || (p == 4 && q == 0) ? 5 : (p + q) / 2;
  return mn + (mx - md) * a.weights[p] + (md - mn) * a.weights[secondary];
}

// --- Photo filter -------------------------------------------------------------------------
// A Lab colour (L 0..100, a and b -128..127) in sRGB, through D50 XYZ.
void LabToRgb(double l, double a, double b, float* rgb) {
  auto inv = [](double t) { return t > 6.0 / 29 ? t * t * t : 3 * (6.0 / 29) * (6.0 / 29) * (t - 4.0 / 29); };
  const double fy = (l + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
  const double x = 0.9642 * inv(fx), y = inv(fy), z = 0.8251 * inv(fz);
  // Bradford-adapted D50 XYZ to linear sRGB.
  const double lin[3] = {3.1338561 * x - 1.6168667 * y - 0.4906146 * z,
                         -0.9787684 * x + 1.9161415 * y + 0.0334540 * z,
                         0.0719453 * x - 0.2289914 * y + 1.4052427 * z};
  for (int i = 0; i < 3; ++i) {
    const double v = Clamp(lin[i], 0, 1);
    rgb[i] = static_cast<float>(v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055);
  }
}

bool ParsePhotoFilter(const std::uint8_t* data, std::uint32_t n, Adjustment* a) {
  if (n < 2) return false;
  const std::uint16_t version = LoadBe16NoBoundsCheck(data);
  std::uint32_t at = 0;
  if (version == 2) {
    if (n < 17) return false;
    const std::uint16_t space = LoadBe16NoBoundsCheck(data + 2);
    const std::uint8_t* c = data + 4;
    if (space == 0) {
      for (int i = 0; i < 3; ++i) a->filterColour[i] = static_cast<float>(LoadBe16NoBoundsCheck(c + 2 * i)) / 65535.0f;
    } else if (space == 7) {
      LabToRgb(LoadBe16NoBoundsCheck(c) / 100.0, I16(c + 2) / 100.0, I16(c + 4) / 100.0, a->filterColour);
    } else {
      return false;
    }
    at = 12;
  } else if (version == 3) {
    // Lab as three 32-bit fixed values (L × 100, a and b × 100).
    if (n < 19) return false;
    LabToRgb(static_cast<std::int32_t>(LoadBe32NoBoundsCheck(data + 2)) / 100.0,
             static_cast<std::int32_t>(LoadBe32NoBoundsCheck(data + 6)) / 100.0,
             static_cast<std::int32_t>(LoadBe32NoBoundsCheck(data + 10)) / 100.0, a->filterColour);
    at = 14;
  } else {
    return false;
  }
  a->density = static_cast<float>(Clamp(static_cast<std::int32_t>(LoadBe32NoBoundsCheck(data + at)) / 100.0, 0, 1));
  a->preserveLuminosity = data[at + 4] != 0;
  return true;
}

// --- Colour balance ------------------------------------------------------------------------
// Photo filter, colour balance, selective colour and vibrance are formulas
// of our own (reported), but for settings that change nothing: those leave
// every pixel as it was, as Photoshop does (fill_adjustments.psd holds a
// selective colour of zeros).
bool AllZero(const float* v, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) {
    if (v[i] != 0.0f) return false;
  }
  return true;
}

bool ParseColorBalance(const std::uint8_t* data, std::uint32_t n, Adjustment* a) {
  if (n < 19) return false;
  for (std::uint32_t r = 0; r < 3; ++r) {
    for (std::uint32_t c = 0; c < 3; ++c) {
      a->balance[r][c] = static_cast<float>(Clamp(I16(data + 6 * r + 2 * c), -100, 100) / 100.0);
    }
  }
  a->preserveLuminosity = data[18] != 0;
  return true;
}

// Each channel moves by the tonal ranges' amounts, weighed by where its
// own value lies: shadows towards the dark end, highlights the light one.
void ColorBalancePixel(const Adjustment& a, float* c) {
  if (AllZero(&a.balance[0][0], 3 * 3)) return;
  float before[3] = {c[0], c[1], c[2]};
  for (int k = 0; k < 3; ++k) {
    const float v = c[k];
    const float shadows = Clamp01(1.0f - v / 0.5f), highlights = Clamp01((v - 0.5f) / 0.5f);
    const float midtones = 1.0f - shadows - highlights;
    const float move = 0.3f * (a.balance[0][k] * shadows + a.balance[1][k] * midtones +
                               a.balance[2][k] * highlights);
    c[k] = Clamp01(v + move * (move > 0 ? 1.0f - v : v));
  }
  if (a.preserveLuminosity) {
    float out[3];
    WithLuminance(c, Luminance(before), out);
    for (int k = 0; k < 3; ++k) c[k] = Clamp01(out[k]);
  }
}

// --- Selective colour -----------------------------------------------------------------------
bool ParseSelectiveColor(const std::uint8_t* data, std::uint32_t n, Adjustment* a) {
  if (n < 4 + 10 * 8 || LoadBe16NoBoundsCheck(data) != 1) return false;
  a->selectiveMethod = LoadBe16NoBoundsCheck(data + 2) != 0 ? 1 : 0;
  // The first set is unused; then reds, yellows, greens, cyans, blues,
  // magentas, whites, neutrals, blacks.
  for (std::uint32_t r = 0; r < 9; ++r) {
    for (std::uint32_t k = 0; k < 4; ++k) {
      a->selective[r][k] = static_cast<float>(Clamp(I16(data + 4 + 8 * (r + 1) + 2 * k), -100, 100) / 100.0);
    }
  }
  return true;
}

void SelectiveColorPixel(const Adjustment& a, float* c) {
  float mx, mn;
  MinMax(c, &mx, &mn);
  const float md = c[0] + c[1] + c[2] - mx - mn;
  float weight[9] = {};
  // The hue ranges: the primary of the strongest channel by how far it
  // leads, the secondary of the two strongest by how far they lead.
  const int strongest = c[0] == mx ? 0 : c[1] == mx ? 1 : 2;
  const int weakest = c[2] == mn && strongest != 2 ? 2 : c[0] == mn && strongest != 0 ? 0 : 1;
  static constexpr int kPrimary[3] = {0, 2, 4};           // reds, greens, blues
  static constexpr int kSecondaryOfWeakest[3] = {3, 5, 1};  // no red: cyans; no green: magentas; no blue: yellows
  weight[kPrimary[strongest]] = mx - md;
  weight[kSecondaryOfWeakest[weakest]] = md - mn;
  weight[6] = Clamp01((mn - 0.5f) * 2.0f);
  weight[8] = Clamp01((0.5f - mx) * 2.0f);
  weight[7] = Clamp01(1.0f - (std::fabs(mx - 0.5f) + std::fabs(mn - 0.5f)));
  for (int k = 0; k < 3; ++k) {
    const float ink = 1.0f - c[k];
    float change = 0;
    for (int r = 0; r < 9; ++r) {
      if (weight[r] <= 0) continue;
      const float* s = a.selective[r];
      float d = s[k] + s[3] * (1.0f + s[k]) - s[k] * s[3];
      if (a.selectiveMethod == 0) d *= ink;
      change += weight[r] * d;
    }
    c[k] = Clamp01(c[k] - change);
  }
}

// --- Vibrance ---------------------------------------------------------------------------------
bool ParseVibrance(const std::uint8_t* data, std::uint32_t n, Adjustment* a) {
  DescriptorCursor d;
  if (!OpenVersionedDescriptor(MakeByteReader(data, n), 0, &d)) return false;
  double vibrance = 0, saturation = 0;
  FindNumber(d, "vibrance", &vibrance);
  FindNumber(d, "Strt", &saturation);
  a->vibrance = static_cast<float>(Clamp(vibrance, -100, 100) / 100.0);
  a->saturation = static_cast<float>(Clamp(saturation, -100, 100) / 100.0);
  return true;
}

// Vibrance raises the saturation of the dull colours more than of the
// vivid ones; saturation moves all alike.
void VibrancePixel(const Adjustment& a, float* c) {
  // Nothing to move: not even the rounding of a trip through HSL.
  if (a.vibrance == 0.0f && a.saturation == 0.0f) return;
  float mx, mn;
  MinMax(c, &mx, &mn);
  if (mx <= mn) return;
  const float l = (mx + mn) * 0.5f;
  const float h = Hue(c, mx, mn);
  float s = l < 0.5f ? (mx - mn) / (mx + mn) : (mx - mn) / (2.0f - mx - mn);
  const float v = a.vibrance * (1.0f - s);
  s = MoveSaturation(s, v < -1 ? -1.0f : v > 1 ? 1.0f : v);
  s = MoveSaturation(s, a.saturation);
  FromHsl(h, s, l, c);
}

}  // namespace

AdjustmentKind AdjustmentKindOf(const std::uint8_t key[4]) {
  struct Row {
    const char* key;
    AdjustmentKind kind;
  };
  static constexpr Row kRows[] = {
      {"CgEd", AdjustmentKind::kBrightness},   {"brit", AdjustmentKind::kBrightness},
      {"levl", AdjustmentKind::kLevels},       {"curv", AdjustmentKind::kCurves},
      {"expA", AdjustmentKind::kExposure},     {"hue2", AdjustmentKind::kHueSaturation},
      {"hue ", AdjustmentKind::kHueSaturation}, {"nvrt", AdjustmentKind::kInvert},
      {"post", AdjustmentKind::kPosterize},    {"thrs", AdjustmentKind::kThreshold},
      {"blnc", AdjustmentKind::kColorBalance}, {"blwh", AdjustmentKind::kBlackWhite},
      {"phfl", AdjustmentKind::kPhotoFilter},  {"mixr", AdjustmentKind::kChannelMixer},
      {"grdm", AdjustmentKind::kGradientMap},  {"selc", AdjustmentKind::kSelectiveColor},
      {"vibA", AdjustmentKind::kVibrance},
  };
  for (const Row& row : kRows) {
    if (key[0] == static_cast<std::uint8_t>(row.key[0]) && key[1] == static_cast<std::uint8_t>(row.key[1]) &&
        key[2] == static_cast<std::uint8_t>(row.key[2]) && key[3] == static_cast<std::uint8_t>(row.key[3])) {
      return row.kind;
    }
  }
  return AdjustmentKind::kNone;
}

bool ParseAdjustment(const std::uint8_t key[4], const std::uint8_t* data, std::uint32_t n,
                     Adjustment* a) {
  a->kind = AdjustmentKindOf(key);
  a->perChannel = true;
  switch (a->kind) {
    case AdjustmentKind::kBrightness:
      return ParseBrightness(key, data, n, a);
    case AdjustmentKind::kLevels:
      return ParseLevels(data, n, a);
    case AdjustmentKind::kCurves:
      return ParseCurves(data, n, a);
    case AdjustmentKind::kExposure:
      return ParseExposure(data, n, a);
    case AdjustmentKind::kInvert:
      for (std::uint32_t c = 0; c < 3; ++c) FillTables(a, c, [](double v) { return 1.0 - v; });
      return true;
    case AdjustmentKind::kPosterize: {
      if (n < 2) return false;
      const std::int32_t levels = LoadBe16NoBoundsCheck(data);
      if (levels < 2 || levels > 255) return false;
      a->level = levels;
      PosterizeTables(a, levels);
      return true;
    }
    case AdjustmentKind::kThreshold: {
      if (n < 2) return false;
      const std::int32_t level = LoadBe16NoBoundsCheck(data);
      if (level < 1 || level > 255) return false;
      a->level = level;
      a->perChannel = false;
      return true;
    }
    case AdjustmentKind::kHueSaturation:
      a->perChannel = false;
      if (!ParseHueSaturation(key, data, n, a)) return false;
      a->approximate = HueSaturationApproximate(*a);
      return true;
    case AdjustmentKind::kChannelMixer:
      a->perChannel = false;
      return ParseMixer(data, n, a);
    case AdjustmentKind::kBlackWhite:
      a->perChannel = false;
      return ParseBlackWhite(data, n, a);
    case AdjustmentKind::kGradientMap:
      a->perChannel = false;
      return ParseGradientMap(data, n, &a->map);
    case AdjustmentKind::kPhotoFilter:
      a->perChannel = false;
      if (!ParsePhotoFilter(data, n, a)) return false;
      a->approximate = !(a->density == 0.0f);
      return true;
    case AdjustmentKind::kColorBalance:
      a->perChannel = false;
      if (!ParseColorBalance(data, n, a)) return false;
      a->approximate = !AllZero(&a->balance[0][0], 3 * 3);
      return true;
    case AdjustmentKind::kSelectiveColor:
      a->perChannel = false;
      if (!ParseSelectiveColor(data, n, a)) return false;
      a->approximate = !AllZero(&a->selective[0][0], 9 * 4);
      return true;
    case AdjustmentKind::kVibrance:
      a->perChannel = false;
      if (!ParseVibrance(data, n, a)) return false;
      a->approximate = !(a->vibrance == 0.0f && a->saturation == 0.0f);
      return true;
    default:
      return false;
  }
}

void ApplyAdjustment(const Adjustment& a, const float* in, float* out, std::uint32_t count,
                     std::uint32_t nc, std::uint32_t bps) {
  const std::uint32_t stride = nc + 1;
  if (a.perChannel) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const float* p = in + i * stride;
      float* q = out + i * stride;
      for (std::uint32_t c = 0; c < nc; ++c) {
        const float v = Clamp01(p[c]);
        if (bps == 1) {
          q[c] = static_cast<float>(a.table8[c][static_cast<std::uint32_t>(v * 255.0f + 0.5f)]) *
                 (1.0f / 255.0f);
        } else {
          const float x = v * kAdjustFineSteps;
          auto k = static_cast<std::uint32_t>(x);
          if (k >= kAdjustFineSteps) k = kAdjustFineSteps - 1;
          const float t = x - static_cast<float>(k);
          q[c] = a.fine[c][k] * (1 - t) + a.fine[c][k + 1] * t;
        }
      }
      q[nc] = p[nc];
    }
    return;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const float* p = in + i * stride;
    float* q = out + i * stride;
    float c[3];
    for (std::uint32_t k = 0; k < 3; ++k) {
      float v = Clamp01(p[nc == 3 ? k : 0]);
      // 8-bit documents are adjusted in levels.
      if (bps == 1) v = std::floor(v * 255.0f + 0.5f) / 255.0f;
      c[k] = v;
    }
    switch (a.kind) {
      case AdjustmentKind::kThreshold: {
        // White where the luminance, in levels (rounded at 8 bits), reaches
        // the threshold level.
        float lum = (0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2]) * 255.0f;
        if (bps == 1) lum = std::floor(lum + 0.5f);
        c[0] = c[1] = c[2] = lum >= static_cast<float>(a.level) ? 1.0f : 0.0f;
        break;
      }
      case AdjustmentKind::kHueSaturation:
        HueSaturationPixel(a, c, bps);
        break;
      case AdjustmentKind::kChannelMixer: {
        float mixed[3];
        for (int k = 0; k < 3; ++k) {
          mixed[k] = Clamp01(a.matrix[k][0] * c[0] + a.matrix[k][1] * c[1] + a.matrix[k][2] * c[2] + a.matrix[k][3]);
        }
        c[0] = mixed[0], c[1] = mixed[1], c[2] = mixed[2];
        break;
      }
      case AdjustmentKind::kBlackWhite: {
        const float grey = Clamp01(BlackWhiteGrey(a, c));
        if (a.tint) {
          WithLuminance(a.tintColour, grey, c);
          for (float& v : c) v = Clamp01(v);
        } else {
          c[0] = c[1] = c[2] = grey;
        }
        break;
      }
      case AdjustmentKind::kGradientMap: {
        float l = Luminance(c);
        if (bps == 1) l = std::floor(l * 255.0f + 0.5f) / 255.0f;
        float rgba[4];
        GradientAt(a.map, l, rgba);
        c[0] = rgba[0], c[1] = rgba[1], c[2] = rgba[2];
        break;
      }
      case AdjustmentKind::kPhotoFilter: {
        const float before = Luminance(c);
        if (a.density == 0.0f) break;
        for (int k = 0; k < 3; ++k) c[k] += a.density * (c[k] * a.filterColour[k] - c[k]);
        if (a.preserveLuminosity) {
          float kept[3];
          WithLuminance(c, before, kept);
          for (int k = 0; k < 3; ++k) c[k] = Clamp01(kept[k]);
        }
        break;
      }
      case AdjustmentKind::kColorBalance:
        ColorBalancePixel(a, c);
        break;
      case AdjustmentKind::kSelectiveColor:
        SelectiveColorPixel(a, c);
        break;
      case AdjustmentKind::kVibrance:
        VibrancePixel(a, c);
        break;
      default:
        break;
    }
    // At 8 bits each adjustment leaves levels, as Photoshop's do.
    if (bps == 1) {
      for (float& v : c) v = std::floor(Clamp01(v) * 255.0f + 0.5f) / 255.0f;
    }
    if (nc == 3) {
      q[0] = c[0], q[1] = c[1], q[2] = c[2];
    } else {
      q[0] = 0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2];
    }
    q[nc] = p[nc];
  }
}

}  // namespace qf

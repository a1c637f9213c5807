#include "Render/blend.h"

#include <algorithm>
#include <cmath>

namespace qf {
namespace {

float Clamp01(float v) { return std::min(1.0f, std::max(0.0f, v)); }

float BlendNormalSep(float, float cs) { return cs; }
float BlendDarken(float cb, float cs) { return std::min(cb, cs); }
float BlendLighten(float cb, float cs) { return std::max(cb, cs); }
float BlendLinearBurn(float cb, float cs) { return Clamp01(cb + cs - 1.0f); }
float BlendLinearDodge(float cb, float cs) { return Clamp01(cb + cs); }
float BlendOverlay(float cb, float cs) { return BlendHardLight(cs, cb); }
float BlendDifference(float cb, float cs) { return std::fabs(cb - cs); }
float BlendExclusion(float cb, float cs) { return cb + cs - 2.0f * cb * cs; }
float BlendSubtract(float cb, float cs) { return Clamp01(cb - cs); }

float Saturation(const float* c) {
  return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]});
}

void ClipColor(float* c) {
  const float l = Luminosity(c);
  const float n = std::min({c[0], c[1], c[2]});
  const float x = std::max({c[0], c[1], c[2]});
  for (int i = 0; i < 3; ++i) {
    if (n < 0.0f && l - n > 0.0f) c[i] = l + (c[i] - l) * l / (l - n);
    if (x > 1.0f && x - l > 0.0f) c[i] = l + (c[i] - l) * (1.0f - l) / (x - l);
  }
}

void SetLum(const float* c, float l, float* out) {
  const float d = l - Luminosity(c);
  for (int i = 0; i < 3; ++i) out[i] = c[i] + d;
  ClipColor(out);
}

void SetSat(const float* c, float s, float* out) {
  int maxI = 0, minI = 0;
  for (int i = 1; i < 3; ++i) {
    if (c[i] > c[maxI]) maxI = i;
    if (c[i] < c[minI]) minI = i;
  }
  if (maxI == minI) {
    out[0] = out[1] = out[2] = 0.0f;
    return;
  }
  const int midI = 3 - maxI - minI;
  const float range = c[maxI] - c[minI];
  out[midI] = (c[midI] - c[minI]) * s / range;
  out[maxI] = s;
  out[minI] = 0.0f;
}

void BlendHue(const float* cb, const float* cs, float* out) {
  float t[3];
  SetSat(cs, Saturation(cb), t);
  SetLum(t, Luminosity(cb), out);
}
void BlendSaturation(const float* cb, const float* cs, float* out) {
  float t[3];
  SetSat(cb, Saturation(cs), t);
  SetLum(t, Luminosity(cb), out);
}
void BlendColor(const float* cb, const float* cs, float* out) { SetLum(cs, Luminosity(cb), out); }
void BlendLuminosityNs(const float* cb, const float* cs, float* out) {
  SetLum(cb, Luminosity(cs), out);
}
// The whole colour of whichever of the two is darker (lighter).
void BlendDarkerColor(const float* cb, const float* cs, float* out) {
  const float* pick = Luminosity(cs) < Luminosity(cb) ? cs : cb;
  for (int i = 0; i < 3; ++i) out[i] = pick[i];
}
void BlendLighterColor(const float* cb, const float* cs, float* out) {
  const float* pick = Luminosity(cs) > Luminosity(cb) ? cs : cb;
  for (int i = 0; i < 3; ++i) out[i] = pick[i];
}

constexpr BlendEntry kBlendTable[kBlendModeCount] = {
    {{'n', 'o', 'r', 'm'}, BlendMode::kNormal, BlendNormalSep, nullptr},
    // Dissolve decides coverage per pixel; the colour is the source's.
    {{'d', 'i', 's', 's'}, BlendMode::kDissolve, BlendNormalSep, nullptr},
    {{'d', 'a', 'r', 'k'}, BlendMode::kDarken, BlendDarken, nullptr},
    {{'m', 'u', 'l', ' '}, BlendMode::kMultiply, BlendMultiply, nullptr},
    {{'i', 'd', 'i', 'v'}, BlendMode::kColorBurn, BlendColorBurn, nullptr},
    {{'l', 'b', 'r', 'n'}, BlendMode::kLinearBurn, BlendLinearBurn, nullptr},
    {{'d', 'k', 'C', 'l'}, BlendMode::kDarkerColor, nullptr, BlendDarkerColor},
    {{'l', 'i', 't', 'e'}, BlendMode::kLighten, BlendLighten, nullptr},
    {{'s', 'c', 'r', 'n'}, BlendMode::kScreen, BlendScreen, nullptr},
    {{'d', 'i', 'v', ' '}, BlendMode::kColorDodge, BlendColorDodge, nullptr},
    {{'l', 'd', 'd', 'g'}, BlendMode::kLinearDodge, BlendLinearDodge, nullptr},
    {{'l', 'g', 'C', 'l'}, BlendMode::kLighterColor, nullptr, BlendLighterColor},
    {{'o', 'v', 'e', 'r'}, BlendMode::kOverlay, BlendOverlay, nullptr},
    {{'s', 'L', 'i', 't'}, BlendMode::kSoftLight, BlendSoftLight, nullptr},
    {{'h', 'L', 'i', 't'}, BlendMode::kHardLight, BlendHardLight, nullptr},
    {{'v', 'L', 'i', 't'}, BlendMode::kVividLight, BlendVividLight, nullptr},
    {{'l', 'L', 'i', 't'}, BlendMode::kLinearLight, BlendLinearLight, nullptr},
    {{'p', 'L', 'i', 't'}, BlendMode::kPinLight, BlendPinLight, nullptr},
    {{'h', 'M', 'i', 'x'}, BlendMode::kHardMix, BlendHardMix, nullptr},
    {{'d', 'i', 'f', 'f'}, BlendMode::kDifference, BlendDifference, nullptr},
    {{'s', 'm', 'u', 'd'}, BlendMode::kExclusion, BlendExclusion, nullptr},
    {{'f', 's', 'u', 'b'}, BlendMode::kSubtract, BlendSubtract, nullptr},
    {{'f', 'd', 'i', 'v'}, BlendMode::kDivide, BlendDivide, nullptr},
    {{'h', 'u', 'e', ' '}, BlendMode::kHue, nullptr, BlendHue},
    {{'s', 'a', 't', ' '}, BlendMode::kSaturation, nullptr, BlendSaturation},
    {{'c', 'o', 'l', 'r'}, BlendMode::kColor, nullptr, BlendColor},
    {{'l', 'u', 'm', ' '}, BlendMode::kLuminosity, nullptr, BlendLuminosityNs},
    {{'p', 'a', 's', 's'}, BlendMode::kPassThrough, BlendNormalSep, nullptr},
};

}  // namespace

float BlendMultiply(float cb, float cs) { return cb * cs; }
float BlendScreen(float cb, float cs) { return cb + cs - cb * cs; }

float BlendColorBurn(float cb, float cs) {
  if (cb >= 1.0f) return 1.0f;
  if (cs <= 0.0f) return 0.0f;
  return 1.0f - std::min(1.0f, (1.0f - cb) / cs);
}

float BlendColorDodge(float cb, float cs) {
  if (cb <= 0.0f) return 0.0f;
  if (cs >= 1.0f) return 1.0f;
  return std::min(1.0f, cb / (1.0f - cs));
}

float BlendHardLight(float cb, float cs) {
  if (cs <= 0.5f) return BlendMultiply(cb, 2.0f * cs);
  return BlendScreen(cb, 2.0f * cs - 1.0f);
}

float BlendSoftLight(float cb, float cs) {
  if (cs <= 0.5f) return cb - (1.0f - 2.0f * cs) * cb * (1.0f - cb);
  const float d = cb <= 0.25f ? ((16.0f * cb - 12.0f) * cb + 4.0f) * cb : std::sqrt(cb);
  return cb + (2.0f * cs - 1.0f) * (d - cb);
}

// Colour burn below the middle, colour dodge above, each with the source
// doubled.
float BlendVividLight(float cb, float cs) {
  if (cs <= 0.5f) return BlendColorBurn(cb, 2.0f * cs);
  return BlendColorDodge(cb, 2.0f * (cs - 0.5f));
}

float BlendLinearLight(float cb, float cs) { return Clamp01(cb + 2.0f * cs - 1.0f); }

float BlendPinLight(float cb, float cs) {
  if (cs <= 0.5f) return std::min(cb, 2.0f * cs);
  return std::max(cb, 2.0f * cs - 1.0f);
}

// Each channel goes to 0 or 1: full where backdrop and source together
// reach white.
float BlendHardMix(float cb, float cs) { return cb + cs >= 1.0f ? 1.0f : 0.0f; }

float BlendDivide(float cb, float cs) {
  if (cb <= 0.0f) return 0.0f;
  if (cs <= 0.0f) return 1.0f;
  return std::min(1.0f, cb / cs);
}

float Luminosity(const float* c) { return 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2]; }

bool BlendModeFromKey(const char key[4], BlendMode* mode) {
  for (const BlendEntry& e : kBlendTable) {
    if (e.key[0] == key[0] && e.key[1] == key[1] && e.key[2] == key[2] && e.key[3] == key[3]) {
      *mode = e.mode;
      return true;
    }
  }
  return false;
}

const BlendEntry& BlendEntryOf(BlendMode mode) {
  return kBlendTable[static_cast<int>(mode)];
}

float DissolveThreshold(std::int32_t x, std::int32_t y) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 0x9e3779b1u ^
                    static_cast<std::uint32_t>(y) * 0x85ebca77u;
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  return static_cast<float>(h >> 8) * (1.0f / 16777216.0f);
}

}  // namespace qf

#include "Render/blend.h"

#include <algorithm>
#include <cmath>

namespace qf {
namespace {

float Clamp01(float v) { return std::min(1.0f, std::max(0.0f, v)); }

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

// Photoshop's 8-bit hard light screens with 2 (s - 128), not 2 s - 255:
// the upper half starts one level lower.
float BlendHardLight8(float cb, float cs) {
  if (cs < kHalf8) return BlendMultiply(cb, 2.0f * cs);
  return BlendScreen(cb, 2.0f * (cs - kHalf8));
}

float BlendSoftLight(float cb, float cs) {
  if (cs <= 0.5f) return cb - (1.0f - 2.0f * cs) * cb * (1.0f - cb);
  const float d = cb <= 0.25f ? ((16.0f * cb - 12.0f) * cb + 4.0f) * cb : std::sqrt(cb);
  return cb + (2.0f * cs - 1.0f) * (d - cb);
}

// Colour burn below the middle, colour dodge above, each with the source
// doubled.  Photoshop lets the source's ends win: black burns a white
// backdrop to black, and white dodges a black one to white, where colour
// burn and dodge alone keep white and black.
float BlendVividLight(float cb, float cs) {
  if (cs <= 0.0f) return 0.0f;
  if (cs >= 1.0f) return 1.0f;
  if (cs <= 0.5f) return BlendColorBurn(cb, 2.0f * cs);
  return BlendColorDodge(cb, 2.0f * (cs - 0.5f));
}

float BlendLinearLight(float cb, float cs) { return Clamp01(cb + 2.0f * cs - 1.0f); }
// At 8 bits b + 2 s - 256 on both halves.
float BlendLinearLight8(float cb, float cs) { return Clamp01(cb + 2.0f * (cs - kHalf8)); }

float BlendPinLight(float cb, float cs) {
  if (cs <= 0.5f) return std::min(cb, 2.0f * cs);
  return std::max(cb, 2.0f * cs - 1.0f);
}

// Each channel goes to 0 or 1: burn or dodge with the source doubled (as
// vivid light), thresholded at the middle.
// White backdrop stays white and black stays black (the burn and dodge
// ends), so (1, 0) gives 1 and (0, 1) gives 0, where "b + s >= 1" would
// give 1 for both.
float BlendHardMix(float cb, float cs) {
  const float v = cs <= 0.5f ? BlendColorBurn(cb, 2.0f * cs) : BlendColorDodge(cb, 2.0f * (cs - 0.5f));
  return v >= 0.5f ? 1.0f : 0.0f;
}
// At 8 bits the dodge half takes 2 (s - 128), as hard light does.
float BlendHardMix8(float cb, float cs) {
  const float v = cs < kHalf8 ? BlendColorBurn(cb, 2.0f * cs) : BlendColorDodge(cb, 2.0f * (cs - kHalf8));
  return v >= 0.5f ? 1.0f : 0.0f;
}

float BlendDivide(float cb, float cs) {
  if (cb <= 0.0f) return 0.0f;
  if (cs <= 0.0f) return 1.0f;
  return std::min(1.0f, cb / cs);
}

namespace {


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

// Photoshop's 8-bit forms round the luminosity, the clipped offsets and the
// middle channel of a new saturation to levels (fitted to its composites:
// blend_test.cpp); k8 false is the W3C text's float form.
template <bool k8>
inline float Step(float v) {
  if constexpr (k8) return std::floor(v * 255.0f + 0.5f) * (1.0f / 255.0f);
  return v;
}

// std::lround of a float, inline: a float's fraction v - trunc(v) is exact,
// so comparing it with a half rounds as lround does (halves away from
// zero).  From 2^23 up every float is whole, and those and NaNs go to
// lround.  Where floats are evaluated wider (x87), v would not be rounded
// to a float first as the call rounds it: there the call stays.
inline std::int32_t RoundHalfAway(float v) {
#if __FLT_EVAL_METHOD__ == 0
  if (!(std::fabs(v) < 8388608.0f)) return static_cast<std::int32_t>(std::lround(v));
  std::int32_t i = static_cast<std::int32_t>(v);
  const float fraction = v - static_cast<float>(i);
  if (fraction >= 0.5f) ++i;
  if (fraction <= -0.5f) --i;
  return i;
#else
  return static_cast<std::int32_t>(std::lround(v));
#endif
}

// At 8 bits the luminosity of levels r, g, b is (30 r + 59 g + 11 b + 50) /
// 100 in whole levels, in integers so that no float rounding decides a
// half level (r, g, b may lie outside 0..255 before a colour is clipped).
std::int32_t LumLevel8(const float* c) {
  std::int32_t sum = 50;
  const std::int32_t weights[3] = {30, 59, 11};
  for (int i = 0; i < 3; ++i) sum += weights[i] * RoundHalfAway(c[i] * 255.0f);
  return sum >= 0 ? sum / 100 : -((-sum + 99) / 100);
}

template <bool k8>
float LumOf(const float* c) {
  if constexpr (k8) return static_cast<float>(LumLevel8(c)) * (1.0f / 255.0f);
  return Luminosity(c);
}

template <bool k8>
void ClipColor(float* c) {
  const float l = LumOf<k8>(c);
  const float n = std::min({c[0], c[1], c[2]});
  const float x = std::max({c[0], c[1], c[2]});
  for (int i = 0; i < 3; ++i) {
    if (n < 0.0f && l - n > 0.0f) c[i] = l + Step<k8>((c[i] - l) * l / (l - n));
    if (x > 1.0f && x - l > 0.0f) c[i] = l + Step<k8>((c[i] - l) * (1.0f - l) / (x - l));
  }
}

template <bool k8>
void SetLum(const float* c, float l, float* out) {
  const float d = l - LumOf<k8>(c);
  for (int i = 0; i < 3; ++i) out[i] = c[i] + d;
  ClipColor<k8>(out);
}

template <bool k8>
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
  out[midI] = Step<k8>((c[midI] - c[minI]) * s / range);
  out[maxI] = s;
  out[minI] = 0.0f;
}

template <bool k8>
void BlendHue(const float* cb, const float* cs, float* out) {
  float t[3];
  SetSat<k8>(cs, Saturation(cb), t);
  SetLum<k8>(t, LumOf<k8>(cb), out);
}
template <bool k8>
void BlendSaturation(const float* cb, const float* cs, float* out) {
  float t[3];
  SetSat<k8>(cb, Saturation(cs), t);
  SetLum<k8>(t, LumOf<k8>(cb), out);
}
template <bool k8>
void BlendColor(const float* cb, const float* cs, float* out) { SetLum<k8>(cs, LumOf<k8>(cb), out); }
template <bool k8>
void BlendLuminosityNs(const float* cb, const float* cs, float* out) {
  SetLum<k8>(cb, LumOf<k8>(cs), out);
}
// Whether a's luminosity lies below b's.  At 8 bits Photoshop compares
// whole levels, so that where both are the same level neither is darker:
// (0, 255, 0) and (219, 142, 1), 150.45 and 149.6 as fractions, are both
// level 150.  The levels are compared as integers: on x87 one of two
// equal floats may have been rounded to a float and the other not.
template <bool k8>
bool LumBelow(const float* a, const float* b) {
  if constexpr (k8) return LumLevel8(a) < LumLevel8(b);
  return Luminosity(a) < Luminosity(b);
}

// The whole colour of whichever of the two is darker (lighter); the
// backdrop where neither is.
template <bool k8>
void BlendDarkerColor(const float* cb, const float* cs, float* out) {
  const float* pick = LumBelow<k8>(cs, cb) ? cs : cb;
  for (int i = 0; i < 3; ++i) out[i] = pick[i];
}
template <bool k8>
void BlendLighterColor(const float* cb, const float* cs, float* out) {
  const float* pick = LumBelow<k8>(cb, cs) ? cs : cb;
  for (int i = 0; i < 3; ++i) out[i] = pick[i];
}

// kNc 3 for RGB, with the channel loop unrolled; 0 takes nc as given.
template <SeparableBlend F, std::uint32_t kNc>
void SeparableRowOf(const float* backdrop, const float* source, std::uint32_t n,
                    std::uint32_t ncGiven, float* out) {
  const std::uint32_t nc = kNc != 0 ? kNc : ncGiven;
  const std::uint32_t stride = nc + 1;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Transparent pixels and pixels over transparency need no blend.
    if (!(source[i * stride + nc] > 0.0f) || !(backdrop[i * stride + nc] > 0.0f)) continue;
    for (std::uint32_t c = 0; c < nc; ++c) out[i * nc + c] = F(backdrop[i * stride + c], source[i * stride + c]);
  }
}

template <SeparableBlend F>
void SeparableRow(const float* backdrop, const float* source, std::uint32_t n, std::uint32_t nc,
                  float* out) {
  if (nc == 3) {
    SeparableRowOf<F, 3>(backdrop, source, n, nc, out);
  } else {
    SeparableRowOf<F, 0>(backdrop, source, n, nc, out);
  }
}

template <NonSeparableBlend F>
void NonSeparableRow(const float* backdrop, const float* source, std::uint32_t n,
                     std::uint32_t nc, float* out) {
  const std::uint32_t stride = nc + 1;
  for (std::uint32_t i = 0; i < n; ++i) {
    const float* b = backdrop + i * stride;
    const float* s = source + i * stride;
    if (!(s[nc] > 0.0f) || !(b[nc] > 0.0f)) continue;
    if (nc == 3) {
      F(b, s, out + 3 * i);
      continue;
    }
    if (nc == 4) {
      // CMYK: the colour of the first three, black as the backdrop's.
      F(b, s, out + 4 * i);
      out[4 * i + 3] = b[3];
      continue;
    }
    const float b3[3] = {b[0], b[0], b[0]};
    const float s3[3] = {s[0], s[0], s[0]};
    float o3[3];
    F(b3, s3, o3);
    out[i] = o3[0];
  }
}

constexpr BlendEntry kBlendTable[kBlendModeCount] = {
    {{'n', 'o', 'r', 'm'}, BlendMode::kNormal, BlendNormalSep, nullptr, SeparableRow<BlendNormalSep>,
     SeparableRow<BlendNormalSep>},
    // Dissolve decides coverage per pixel; the colour is the source's.
    {{'d', 'i', 's', 's'}, BlendMode::kDissolve, BlendNormalSep, nullptr, SeparableRow<BlendNormalSep>,
     SeparableRow<BlendNormalSep>},
    {{'d', 'a', 'r', 'k'}, BlendMode::kDarken, BlendDarken, nullptr, SeparableRow<BlendDarken>,
     SeparableRow<BlendDarken>},
    {{'m', 'u', 'l', ' '}, BlendMode::kMultiply, BlendMultiply, nullptr, SeparableRow<BlendMultiply>,
     SeparableRow<BlendMultiply>},
    {{'i', 'd', 'i', 'v'}, BlendMode::kColorBurn, BlendColorBurn, nullptr, SeparableRow<BlendColorBurn>,
     SeparableRow<BlendColorBurn>},
    {{'l', 'b', 'r', 'n'}, BlendMode::kLinearBurn, BlendLinearBurn, nullptr, SeparableRow<BlendLinearBurn>,
     SeparableRow<BlendLinearBurn>},
    {{'d', 'k', 'C', 'l'}, BlendMode::kDarkerColor, nullptr, BlendDarkerColor<false>,
     NonSeparableRow<BlendDarkerColor<false>>, NonSeparableRow<BlendDarkerColor<true>>},
    {{'l', 'i', 't', 'e'}, BlendMode::kLighten, BlendLighten, nullptr, SeparableRow<BlendLighten>,
     SeparableRow<BlendLighten>},
    {{'s', 'c', 'r', 'n'}, BlendMode::kScreen, BlendScreen, nullptr, SeparableRow<BlendScreen>,
     SeparableRow<BlendScreen>},
    {{'d', 'i', 'v', ' '}, BlendMode::kColorDodge, BlendColorDodge, nullptr, SeparableRow<BlendColorDodge>,
     SeparableRow<BlendColorDodge>},
    {{'l', 'd', 'd', 'g'}, BlendMode::kLinearDodge, BlendLinearDodge, nullptr, SeparableRow<BlendLinearDodge>,
     SeparableRow<BlendLinearDodge>},
    {{'l', 'g', 'C', 'l'}, BlendMode::kLighterColor, nullptr, BlendLighterColor<false>,
     NonSeparableRow<BlendLighterColor<false>>, NonSeparableRow<BlendLighterColor<true>>},
    {{'o', 'v', 'e', 'r'}, BlendMode::kOverlay, BlendOverlay, nullptr, SeparableRow<BlendOverlay>,
     SeparableRow<BlendOverlay>},
    {{'s', 'L', 'i', 't'}, BlendMode::kSoftLight, BlendSoftLight, nullptr, SeparableRow<BlendSoftLight>,
     SeparableRow<BlendSoftLight>},
    {{'h', 'L', 'i', 't'}, BlendMode::kHardLight, BlendHardLight, nullptr, SeparableRow<BlendHardLight>,
     SeparableRow<BlendHardLight8>},
    {{'v', 'L', 'i', 't'}, BlendMode::kVividLight, BlendVividLight, nullptr, SeparableRow<BlendVividLight>,
     SeparableRow<BlendVividLight>},
    {{'l', 'L', 'i', 't'}, BlendMode::kLinearLight, BlendLinearLight, nullptr, SeparableRow<BlendLinearLight>,
     SeparableRow<BlendLinearLight8>},
    {{'p', 'L', 'i', 't'}, BlendMode::kPinLight, BlendPinLight, nullptr, SeparableRow<BlendPinLight>,
     SeparableRow<BlendPinLight>},
    {{'h', 'M', 'i', 'x'}, BlendMode::kHardMix, BlendHardMix, nullptr, SeparableRow<BlendHardMix>,
     SeparableRow<BlendHardMix8>},
    {{'d', 'i', 'f', 'f'}, BlendMode::kDifference, BlendDifference, nullptr, SeparableRow<BlendDifference>,
     SeparableRow<BlendDifference>},
    {{'s', 'm', 'u', 'd'}, BlendMode::kExclusion, BlendExclusion, nullptr, SeparableRow<BlendExclusion>,
     SeparableRow<BlendExclusion>},
    {{'f', 's', 'u', 'b'}, BlendMode::kSubtract, BlendSubtract, nullptr, SeparableRow<BlendSubtract>,
     SeparableRow<BlendSubtract>},
    {{'f', 'd', 'i', 'v'}, BlendMode::kDivide, BlendDivide, nullptr, SeparableRow<BlendDivide>,
     SeparableRow<BlendDivide>},
    {{'h', 'u', 'e', ' '}, BlendMode::kHue, nullptr, BlendHue<false>, NonSeparableRow<BlendHue<false>>,
     NonSeparableRow<BlendHue<true>>},
    {{'s', 'a', 't', ' '}, BlendMode::kSaturation, nullptr, BlendSaturation<false>, NonSeparableRow<BlendSaturation<false>>,
     NonSeparableRow<BlendSaturation<true>>},
    {{'c', 'o', 'l', 'r'}, BlendMode::kColor, nullptr, BlendColor<false>, NonSeparableRow<BlendColor<false>>,
     NonSeparableRow<BlendColor<true>>},
    {{'l', 'u', 'm', ' '}, BlendMode::kLuminosity, nullptr, BlendLuminosityNs<false>, NonSeparableRow<BlendLuminosityNs<false>>,
     NonSeparableRow<BlendLuminosityNs<true>>},
    {{'p', 'a', 's', 's'}, BlendMode::kPassThrough, BlendNormalSep, nullptr, SeparableRow<BlendNormalSep>,
     SeparableRow<BlendNormalSep>},
};

}  // namespace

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

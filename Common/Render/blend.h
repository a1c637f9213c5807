// Blend maths of the renderer: one small pure function per blend mode,
// chosen from a table by the mode's four-character key, and the exact
// rounding helpers between samples and the renderer's working values.
//
// Working values are floats in 0..1, not premultiplied.  A separable mode
// maps one backdrop sample cb and one source sample cs to the blended
// sample; a non-separable mode maps three samples of each.  Compositing
// (how the blended colour and the alphas combine) is in composite.h.
#pragma once

#include <cstdint>

namespace qf {

enum class BlendMode : std::uint8_t {
  kNormal, kDissolve, kDarken, kMultiply, kColorBurn, kLinearBurn, kDarkerColor,
  kLighten, kScreen, kColorDodge, kLinearDodge, kLighterColor, kOverlay, kSoftLight,
  kHardLight, kVividLight, kLinearLight, kPinLight, kHardMix, kDifference, kExclusion,
  kSubtract, kDivide, kHue, kSaturation, kColor, kLuminosity,
  kPassThrough,  // groups only: the children blend into what lies below
};

inline constexpr int kBlendModeCount = static_cast<int>(BlendMode::kPassThrough) + 1;

using SeparableBlend = float (*)(float cb, float cs);
using NonSeparableBlend = void (*)(const float* cb, const float* cs, float* out);
// The blend of n pixels: backdrop and source rows of nc colour values and
// an alpha each, into out (n × nc colour values).  Grey (nc 1) takes the
// non-separable modes as RGB with three equal channels; CMYK (nc 4) takes
// them on its first three and keeps the backdrop's black (the renderer
// reports such layers as not drawn as Photoshop draws them).
using BlendRow = void (*)(const float* backdrop, const float* source, std::uint32_t n,
                          std::uint32_t nc, float* out);

struct BlendEntry {
  char key[4];
  BlendMode mode;
  SeparableBlend separable;        // null for the non-separable modes
  NonSeparableBlend nonSeparable;  // null for the separable modes
  BlendRow row;                    // either, over a row
  BlendRow row8;                   // the same at 8 bits, where Photoshop's integer form differs
};

// The mode of a stored key; false for a key no table row names.
bool BlendModeFromKey(const char key[4], BlendMode* mode);
const BlendEntry& BlendEntryOf(BlendMode mode);

// 128 of 255: where Photoshop's 8-bit modes that double the source split
// it into halves (2 (s - 128) above).  At 16 bits its samples run to 32768
// and the split is the exact middle.
inline constexpr float kHalf8 = 128.0f / 255.0f;

// Separable functions (also used alone by tests).
float BlendMultiply(float cb, float cs);
float BlendScreen(float cb, float cs);
float BlendColorBurn(float cb, float cs);
float BlendColorDodge(float cb, float cs);
float BlendHardLight(float cb, float cs);
float BlendHardLight8(float cb, float cs);
float BlendSoftLight(float cb, float cs);
float BlendVividLight(float cb, float cs);
float BlendLinearLight(float cb, float cs);
float BlendLinearLight8(float cb, float cs);
float BlendPinLight(float cb, float cs);
float BlendHardMix(float cb, float cs);
float BlendHardMix8(float cb, float cs);
float BlendDivide(float cb, float cs);

// Luminosity with the weights 0.3, 0.59, 0.11.
float Luminosity(const float* c);

// --- Rounding between samples and working values ---------------------------
// x * y / 255 rounded to nearest, exact for all x, y in 0..255.
inline std::uint32_t MulDiv255(std::uint32_t x, std::uint32_t y) {
  const std::uint32_t t = x * y + 128;
  return (t + (t >> 8)) >> 8;
}
// x * y / 65535 rounded to nearest, exact for all x, y in 0..65535.
inline std::uint32_t MulDiv65535(std::uint32_t x, std::uint32_t y) {
  const std::uint64_t t = static_cast<std::uint64_t>(x) * y + 32768;
  return static_cast<std::uint32_t>((t + (t >> 16)) >> 16);
}
// A working value to a sample, clamped and rounded to nearest.
inline std::uint8_t ToSample8(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  return static_cast<std::uint8_t>(v * 255.0f + 0.5f);
}
inline std::uint16_t ToSample16(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 65535;
  return static_cast<std::uint16_t>(v * 65535.0f + 0.5f);
}
inline float FromSample8(std::uint32_t s) { return static_cast<float>(s) * (1.0f / 255.0f); }
inline float FromSample16(std::uint32_t s) { return static_cast<float>(s) * (1.0f / 65535.0f); }

// The dissolve threshold of pixel (x, y) in 0..1: a fixed hash of the
// position, so that a render is reproducible.
float DissolveThreshold(std::int32_t x, std::int32_t y);

}  // namespace qf

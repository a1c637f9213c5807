// Compositing of one span of pixels: a source row blended into a backdrop
// row with a blend mode.  Rows hold `nc` colour values (1 to 4) and then
// the alpha per pixel, floats in 0..1, not premultiplied.  Pure functions.
#pragma once

#include <cstdint>

#include "Render/blend.h"

namespace qf {

enum class Coverage : std::uint8_t {
  kOver,  // the source adds its coverage to the backdrop's
  kAtop,  // clipped: the backdrop keeps its coverage
};

// Blends n pixels of src into dst.  `x` and `y` are the document position
// of the first pixel (for dissolve).
//
// `levels` is the document's sample range (255 or 65535), or 0 for float
// documents.  With levels, the blend is Photoshop's integer one: the
// source's coverage, the blended colour and the result are each rounded
// to a level, as Photoshop stores every step of an 8- or 16-bit
// composite in samples, and the 8-bit forms of the modes that differ
// (BlendEntry::row8) are used.
//
// `groupFill` below 1 is the fill of the pass-through group the source is
// drawn in, already multiplied into the source's coverage: Photoshop then
// shows, of a blend mode other than normal, the blended colour moved
// towards the source's own by groupFill x (1 - coverage)
// (fitted to passthrough_fill_blendmode.psd, within a level of it: a
// lighter-colour layer in a group of fill 120 tints a lighter backdrop
// that the mode keeps).
void CompositeSpan(float* dst, const float* src, std::uint32_t n, std::uint32_t nc,
                   BlendMode mode, Coverage coverage, std::int32_t x, std::int32_t y,
                   std::uint32_t levels = 0, float groupFill = 1.0f);

// Mixes `after` back towards `before` by (1 - k[i]) per pixel: the opacity
// and mask of a pass-through group.  Writes into after, rounded to levels
// as above.
void MixSpan(float* after, const float* before, const float* k, std::uint32_t n,
             std::uint32_t nc, std::uint32_t levels = 0);

// MixSpan for type blended with gamma: Photoshop's type mixes into what
// lies below by its coverage in a space of gamma 1.45 over linear light
// (the sRGB curve undone), so a soft edge is lighter or darker than the
// straight mix.  Coverage is mixed straight.
void TypeGammaMixSpan(float* after, const float* before, const float* k, std::uint32_t n,
                      std::uint32_t nc, std::uint32_t levels = 0);

// Channels a layer leaves out of its blend (bit c for colour c) keep what
// lay below it: those of `after` are put back from `before` wherever
// `before` has any coverage.
void KeepChannels(float* after, const float* before, std::uint32_t n, std::uint32_t nc,
                  std::uint32_t channels);

// v rounded to the nearest of `levels` + 1 steps over 0..1.  A value no
// integer holds (a NaN or infinity from a document's settings) is taken as
// the nearer end, never converted.
inline float ToLevel(float v, float levels) {
  const float t = v * levels + 0.5f;
  if (!(t > -1e9f && t < 1e9f)) return t > 0.0f ? 1.0f : 0.0f;
  return static_cast<float>(static_cast<std::int32_t>(t)) / levels;
}

// Blend-if: each source pixel's coverage times the weights of its own
// values and of the backdrop's under `ranges` (pairs of four sliders for
// the layer and four for what lies below: black low, black high, white
// low, white high, in levels 0..255), the grey composite first (the
// luminosity 0.3, 0.59, 0.11 of RGB, the grey itself) and then each
// channel.  A value below the black low slider or above the white high one
// takes 0, between a split slider's halves it ramps linearly, else 1.
// Over an empty backdrop the backdrop's sliders weigh its colour as 0.
void ApplyBlendIf(float* src, const float* dst, std::uint32_t n, std::uint32_t nc,
                  const std::uint8_t (*ranges)[8], std::uint32_t rangeCount);

// The weight of value v (0..255) under sliders s: black low, black high,
// white low, white high.
float BlendIfWeight(float v, const std::uint8_t* s);

// Over white: the alpha becomes 1.
void FlattenOverWhite(float* row, std::uint32_t n, std::uint32_t nc);

}  // namespace qf

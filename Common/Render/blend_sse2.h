// The separable blend functions of blend.cpp on four values at a time
// (SSE2), for the compositing loop's RGB form.  Each gives the bits of its
// scalar function for every input, NaNs and values past 0..1 included: the
// same float operations in the same order, each branch a selection between
// both sides computed, every comparison the scalar one (minps and maxps
// return their second operand where either is NaN, as std::min and
// std::max return their first).  blend_test.cpp compares them over every
// pair of 8-bit levels and the odd values.
#pragma once

// Only where floats are evaluated as floats: with SSE2 on x87 (32-bit x86
// built with -msse2 alone) the scalar forms keep wider intermediates and
// the two would part.
#if defined(__SSE2__) && defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ == 0
#define QF_RENDER_SSE2 1
#endif

#if defined(QF_RENDER_SSE2)

#include <emmintrin.h>

#include "Render/blend.h"

namespace qf::sse2 {

// mask ? a : b, lane by lane.
inline __m128 Select(__m128 mask, __m128 a, __m128 b) {
  return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}
inline __m128 Splat(float v) { return _mm_set1_ps(v); }
// std::min(a, b) and std::max(a, b): b < a ? b : a, a < b ? b : a.
inline __m128 Min(__m128 a, __m128 b) { return _mm_min_ps(b, a); }
inline __m128 Max(__m128 a, __m128 b) { return _mm_max_ps(b, a); }
inline __m128 Clamp01(__m128 v) { return Min(Splat(1.0f), Max(Splat(0.0f), v)); }

inline __m128 Multiply(__m128 cb, __m128 cs) { return _mm_mul_ps(cb, cs); }
inline __m128 Screen(__m128 cb, __m128 cs) {
  return _mm_sub_ps(_mm_add_ps(cb, cs), _mm_mul_ps(cb, cs));
}
inline __m128 Darken(__m128 cb, __m128 cs) { return Min(cb, cs); }
inline __m128 Lighten(__m128 cb, __m128 cs) { return Max(cb, cs); }
inline __m128 LinearBurn(__m128 cb, __m128 cs) {
  return Clamp01(_mm_sub_ps(_mm_add_ps(cb, cs), Splat(1.0f)));
}
inline __m128 LinearDodge(__m128 cb, __m128 cs) { return Clamp01(_mm_add_ps(cb, cs)); }
inline __m128 Difference(__m128 cb, __m128 cs) {
  return _mm_andnot_ps(Splat(-0.0f), _mm_sub_ps(cb, cs));
}
inline __m128 Exclusion(__m128 cb, __m128 cs) {
  return _mm_sub_ps(_mm_add_ps(cb, cs), _mm_mul_ps(_mm_mul_ps(Splat(2.0f), cb), cs));
}
inline __m128 Subtract(__m128 cb, __m128 cs) { return Clamp01(_mm_sub_ps(cb, cs)); }

inline __m128 ColorBurn(__m128 cb, __m128 cs) {
  const __m128 one = Splat(1.0f);
  const __m128 burnt = _mm_sub_ps(one, Min(one, _mm_div_ps(_mm_sub_ps(one, cb), cs)));
  return Select(_mm_cmpge_ps(cb, one), one,
                Select(_mm_cmple_ps(cs, _mm_setzero_ps()), _mm_setzero_ps(), burnt));
}
inline __m128 ColorDodge(__m128 cb, __m128 cs) {
  const __m128 one = Splat(1.0f);
  const __m128 dodged = Min(one, _mm_div_ps(cb, _mm_sub_ps(one, cs)));
  return Select(_mm_cmple_ps(cb, _mm_setzero_ps()), _mm_setzero_ps(),
                Select(_mm_cmpge_ps(cs, one), one, dodged));
}
inline __m128 Divide(__m128 cb, __m128 cs) {
  const __m128 one = Splat(1.0f), zero = _mm_setzero_ps();
  return Select(_mm_cmple_ps(cb, zero), zero,
                Select(_mm_cmple_ps(cs, zero), one, Min(one, _mm_div_ps(cb, cs))));
}

inline __m128 HardLight(__m128 cb, __m128 cs) {
  const __m128 twice = _mm_mul_ps(Splat(2.0f), cs);
  return Select(_mm_cmple_ps(cs, Splat(0.5f)), Multiply(cb, twice),
                Screen(cb, _mm_sub_ps(twice, Splat(1.0f))));
}
inline __m128 HardLight8(__m128 cb, __m128 cs) {
  return Select(_mm_cmplt_ps(cs, Splat(kHalf8)), Multiply(cb, _mm_mul_ps(Splat(2.0f), cs)),
                Screen(cb, _mm_mul_ps(Splat(2.0f), _mm_sub_ps(cs, Splat(kHalf8)))));
}
inline __m128 Overlay(__m128 cb, __m128 cs) { return HardLight(cs, cb); }

inline __m128 SoftLight(__m128 cb, __m128 cs) {
  const __m128 one = Splat(1.0f), two = Splat(2.0f);
  const __m128 darker =
      _mm_sub_ps(cb, _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(one, _mm_mul_ps(two, cs)), cb), _mm_sub_ps(one, cb)));
  const __m128 cubic = _mm_mul_ps(
      _mm_add_ps(_mm_mul_ps(_mm_sub_ps(_mm_mul_ps(Splat(16.0f), cb), Splat(12.0f)), cb), Splat(4.0f)), cb);
  const __m128 d = Select(_mm_cmple_ps(cb, Splat(0.25f)), cubic, _mm_sqrt_ps(cb));
  const __m128 lighter = _mm_add_ps(cb, _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(two, cs), one), _mm_sub_ps(d, cb)));
  return Select(_mm_cmple_ps(cs, Splat(0.5f)), darker, lighter);
}

inline __m128 VividLight(__m128 cb, __m128 cs) {
  const __m128 one = Splat(1.0f), two = Splat(2.0f), zero = _mm_setzero_ps();
  const __m128 lit = Select(_mm_cmple_ps(cs, Splat(0.5f)), ColorBurn(cb, _mm_mul_ps(two, cs)),
                            ColorDodge(cb, _mm_mul_ps(two, _mm_sub_ps(cs, Splat(0.5f)))));
  return Select(_mm_cmple_ps(cs, zero), zero, Select(_mm_cmpge_ps(cs, one), one, lit));
}

inline __m128 LinearLight(__m128 cb, __m128 cs) {
  return Clamp01(_mm_sub_ps(_mm_add_ps(cb, _mm_mul_ps(Splat(2.0f), cs)), Splat(1.0f)));
}
inline __m128 LinearLight8(__m128 cb, __m128 cs) {
  return Clamp01(_mm_add_ps(cb, _mm_mul_ps(Splat(2.0f), _mm_sub_ps(cs, Splat(kHalf8)))));
}

inline __m128 PinLight(__m128 cb, __m128 cs) {
  const __m128 twice = _mm_mul_ps(Splat(2.0f), cs);
  return Select(_mm_cmple_ps(cs, Splat(0.5f)), Min(cb, twice), Max(cb, _mm_sub_ps(twice, Splat(1.0f))));
}

inline __m128 HardMix(__m128 cb, __m128 cs) {
  const __m128 two = Splat(2.0f);
  const __m128 v = Select(_mm_cmple_ps(cs, Splat(0.5f)), ColorBurn(cb, _mm_mul_ps(two, cs)),
                          ColorDodge(cb, _mm_mul_ps(two, _mm_sub_ps(cs, Splat(0.5f)))));
  return _mm_and_ps(_mm_cmpge_ps(v, Splat(0.5f)), Splat(1.0f));
}
inline __m128 HardMix8(__m128 cb, __m128 cs) {
  const __m128 two = Splat(2.0f);
  const __m128 v = Select(_mm_cmplt_ps(cs, Splat(kHalf8)), ColorBurn(cb, _mm_mul_ps(two, cs)),
                          ColorDodge(cb, _mm_mul_ps(two, _mm_sub_ps(cs, Splat(kHalf8)))));
  return _mm_and_ps(_mm_cmpge_ps(v, Splat(0.5f)), Splat(1.0f));
}

// --- The 8-bit colour and luminosity modes -------------------------------
// Each returns false where a value lies past 2^15 levels (or is NaN):
// there the scalar form decides, so that only whole floats within float
// precision reach the sums below.

// floor(v), exact: below 2^23 the truncation, one less where it rounded
// up; above, v is whole already.
inline __m128 Floor(__m128 v) {
  const __m128 whole = _mm_cvtepi32_ps(_mm_cvttps_epi32(v));
  const __m128 down = _mm_sub_ps(whole, _mm_and_ps(_mm_cmpgt_ps(whole, v), Splat(1.0f)));
  const __m128 small = _mm_cmplt_ps(_mm_andnot_ps(Splat(-0.0f), v), Splat(8388608.0f));
  return Select(small, down, v);
}

// The luminosity of 8-bit levels as LumOf<true>: the levels rounded half
// away from zero, (30 r + 59 g + 11 b + 50) / 100 rounded down.  Below
// 2^15 levels the sum is a whole float below 2^22, held exactly, and its
// quotient by 100 lies on the right side of each whole number.
inline __m128 Lum8(const __m128* c, __m128* fits) {
  const __m128 one = Splat(1.0f);
  __m128 level[3];
  for (int i = 0; i < 3; ++i) {
    const __m128 v = _mm_mul_ps(c[i], Splat(255.0f));
    *fits = _mm_and_ps(*fits, _mm_cmplt_ps(_mm_andnot_ps(Splat(-0.0f), v), Splat(32768.0f)));
    const __m128 whole = _mm_cvtepi32_ps(_mm_cvttps_epi32(v));
    const __m128 fraction = _mm_sub_ps(v, whole);
    level[i] = _mm_sub_ps(_mm_add_ps(whole, _mm_and_ps(_mm_cmpge_ps(fraction, Splat(0.5f)), one)),
                          _mm_and_ps(_mm_cmple_ps(fraction, Splat(-0.5f)), one));
  }
  const __m128 sum = _mm_add_ps(
      _mm_add_ps(_mm_add_ps(Splat(50.0f), _mm_mul_ps(Splat(30.0f), level[0])), _mm_mul_ps(Splat(59.0f), level[1])),
      _mm_mul_ps(Splat(11.0f), level[2]));
  return _mm_mul_ps(Floor(_mm_div_ps(sum, Splat(100.0f))), Splat(1.0f / 255.0f));
}

inline __m128 Step8(__m128 v) {
  return _mm_mul_ps(Floor(_mm_add_ps(_mm_mul_ps(v, Splat(255.0f)), Splat(0.5f))), Splat(1.0f / 255.0f));
}

inline void ClipColor8(__m128* c, __m128* fits) {
  const __m128 l = Lum8(c, fits);
  // The values are finite here (or the quad goes to the scalar form), so
  // which of equal values std::min and std::max pick does not matter.
  const __m128 n = _mm_min_ps(_mm_min_ps(c[0], c[1]), c[2]);
  const __m128 x = _mm_max_ps(_mm_max_ps(c[0], c[1]), c[2]);
  const __m128 zero = _mm_setzero_ps(), one = Splat(1.0f);
  const __m128 low = _mm_and_ps(_mm_cmplt_ps(n, zero), _mm_cmpgt_ps(_mm_sub_ps(l, n), zero));
  const __m128 high = _mm_and_ps(_mm_cmpgt_ps(x, one), _mm_cmpgt_ps(_mm_sub_ps(x, l), zero));
  // Most colours need neither: their divisions are left out.
  if (_mm_movemask_ps(low) != 0) {
    for (int i = 0; i < 3; ++i) {
      const __m128 raised =
          _mm_add_ps(l, Step8(_mm_div_ps(_mm_mul_ps(_mm_sub_ps(c[i], l), l), _mm_sub_ps(l, n))));
      c[i] = Select(low, raised, c[i]);
    }
  }
  if (_mm_movemask_ps(high) != 0) {
    for (int i = 0; i < 3; ++i) {
      const __m128 lowered = _mm_add_ps(
          l, Step8(_mm_div_ps(_mm_mul_ps(_mm_sub_ps(c[i], l), _mm_sub_ps(one, l)), _mm_sub_ps(x, l))));
      c[i] = Select(high, lowered, c[i]);
    }
  }
}

inline void SetLum8(const __m128* c, __m128 l, __m128* out, __m128* fits) {
  const __m128 d = _mm_sub_ps(l, Lum8(c, fits));
  for (int i = 0; i < 3; ++i) out[i] = _mm_add_ps(c[i], d);
  ClipColor8(out, fits);
}

// The 8-bit colour and luminosity modes on four pixels; false where the
// scalar form must decide.
inline bool Color8(const __m128* cb, const __m128* cs, __m128* out) {
  __m128 fits = _mm_castsi128_ps(_mm_set1_epi32(-1));
  SetLum8(cs, Lum8(cb, &fits), out, &fits);
  return _mm_movemask_ps(fits) == 15;
}
inline bool Luminosity8(const __m128* cb, const __m128* cs, __m128* out) {
  __m128 fits = _mm_castsi128_ps(_mm_set1_epi32(-1));
  SetLum8(cb, Lum8(cs, &fits), out, &fits);
  return _mm_movemask_ps(fits) == 15;
}

using QuadBlend = __m128 (*)(__m128 cb, __m128 cs);
// A non-separable mode's blend of four pixels' three colours, false where
// the scalar form must decide.
using QuadBlend3 = bool (*)(const __m128* cb, const __m128* cs, __m128* out);

// Calls fn.template operator()<F>() with the four-value form F of a
// separable mode's blend (`eight`: the 8-bit form, BlendEntry::row8) and
// returns true; false where there is none (normal, dissolve, the
// non-separable modes).
template <typename Fn>
inline bool WithQuadBlend(BlendMode mode, bool eight, Fn&& fn) {
  switch (mode) {
    case BlendMode::kDarken: fn.template operator()<Darken>(); return true;
    case BlendMode::kMultiply: fn.template operator()<Multiply>(); return true;
    case BlendMode::kColorBurn: fn.template operator()<ColorBurn>(); return true;
    case BlendMode::kLinearBurn: fn.template operator()<LinearBurn>(); return true;
    case BlendMode::kLighten: fn.template operator()<Lighten>(); return true;
    case BlendMode::kScreen: fn.template operator()<Screen>(); return true;
    case BlendMode::kColorDodge: fn.template operator()<ColorDodge>(); return true;
    case BlendMode::kLinearDodge: fn.template operator()<LinearDodge>(); return true;
    case BlendMode::kOverlay: fn.template operator()<Overlay>(); return true;
    case BlendMode::kSoftLight: fn.template operator()<SoftLight>(); return true;
    case BlendMode::kHardLight:
      if (eight) fn.template operator()<HardLight8>();
      else fn.template operator()<HardLight>();
      return true;
    case BlendMode::kVividLight: fn.template operator()<VividLight>(); return true;
    case BlendMode::kLinearLight:
      if (eight) fn.template operator()<LinearLight8>();
      else fn.template operator()<LinearLight>();
      return true;
    case BlendMode::kPinLight: fn.template operator()<PinLight>(); return true;
    case BlendMode::kHardMix:
      if (eight) fn.template operator()<HardMix8>();
      else fn.template operator()<HardMix>();
      return true;
    case BlendMode::kDifference: fn.template operator()<Difference>(); return true;
    case BlendMode::kExclusion: fn.template operator()<Exclusion>(); return true;
    case BlendMode::kSubtract: fn.template operator()<Subtract>(); return true;
    case BlendMode::kDivide: fn.template operator()<Divide>(); return true;
    default: return false;
  }
}

}  // namespace qf::sse2

#endif

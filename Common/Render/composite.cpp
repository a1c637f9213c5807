#include "Render/composite.h"

#include <cmath>

#include "Render/blend_sse2.h"

namespace qf {
namespace {

// Pixels blended at a time, into a buffer on the stack.
constexpr std::uint32_t kChunk = 64;

// k / 255 for each 8-bit level k, divided as ToLevel divides: at 8 bits a
// table load takes the place of a division for every sample of every
// layer, with the same floats.
struct EightBitLevels {
  float value[256];
  constexpr EightBitLevels() : value() {
    for (std::int32_t k = 0; k < 256; ++k) value[k] = static_cast<float>(k) / 255.0f;
  }
};
constexpr EightBitLevels kEightBitLevels{};

// ToLevel, by the table at 8 bits where the level is one of its 256.
inline float Level(float v, float levels) {
  if (levels == 255.0f) {
    const float t = v * 255.0f + 0.5f;
    if (t >= 0.0f && t < 256.0f) return kEightBitLevels.value[static_cast<std::int32_t>(t)];
  }
  return ToLevel(v, levels);
}

// Rounds one pixel's colour and alpha to levels.
inline void PixelToLevels(float* p, std::uint32_t nc, float levels) {
  for (std::uint32_t c = 0; c <= nc; ++c) p[c] = Level(p[c], levels);
}

// The span's loop is instantiated for each kind of levels, for RGB's three
// colours (kNc 3; 0 takes nc as given) and for each family of modes, so
// that no pixel decides again what the whole span has decided.  Each form
// does the same float operations in the same order as the others.
enum class Steps : std::uint8_t { kFloat, kEight, kOther };
enum class Family : std::uint8_t { kPlain, kDissolve, kBlended };

// Level, with the kind of levels fixed by kS.
template <Steps kS>
inline float LevelOf(float v, float levels) {
  if constexpr (kS == Steps::kEight) {
    const float t = v * 255.0f + 0.5f;
    if (t >= 0.0f && t < 256.0f) return kEightBitLevels.value[static_cast<std::int32_t>(t)];
    return ToLevel(v, 255.0f);
  } else if constexpr (kS == Steps::kOther) {
    return ToLevel(v, levels);
  } else {
    return v;
  }
}

template <Steps kS, std::uint32_t kNc>
inline void PixelToLevelsOf(float* p, std::uint32_t nc, float levels) {
  if constexpr (kS != Steps::kFloat) {
    const std::uint32_t n = kNc != 0 ? kNc : nc;
    for (std::uint32_t c = 0; c <= n; ++c) p[c] = LevelOf<kS>(p[c], levels);
  }
}

// kS: Photoshop's integer steps (see CompositeSpan), or float throughout.
template <Steps kS, std::uint32_t kNc, Family kF>
void CompositeSpanOf(float* dst, const float* src, std::uint32_t n, std::uint32_t ncGiven,
                     BlendMode mode, Coverage coverage, std::int32_t x, std::int32_t y,
                     float levels, float groupFill) {
  constexpr bool kLevels = kS != Steps::kFloat;
  constexpr bool plain = kF != Family::kBlended;
  const std::uint32_t nc = kNc != 0 ? kNc : ncGiven;
  const BlendEntry& e = BlendEntryOf(mode);
  const BlendRow row = kLevels && levels < 256.0f ? e.row8 : e.row;
  const bool over = coverage == Coverage::kOver;
  const std::uint32_t stride = nc + 1;
  float blended[kChunk * 4];
  for (std::uint32_t i = 0; i < n; ++i, dst += stride, src += stride) {
    const std::uint32_t inChunk = i % kChunk;
    if (!plain && inChunk == 0) {
      const std::uint32_t k = n - i < kChunk ? n - i : kChunk;
      row(dst, src, k, nc, blended);
      if constexpr (kLevels) {
        for (std::uint32_t j = 0; j < k * nc; ++j) blended[j] = LevelOf<kS>(blended[j], levels);
      }
    }
    float as = src[nc];
    if constexpr (kLevels) as = LevelOf<kS>(as, levels);
    if constexpr (kF == Family::kDissolve) {
      as = DissolveThreshold(x + static_cast<std::int32_t>(i), y) < as ? 1.0f : 0.0f;
    }
    if (!(as > 0.0f)) continue;
    const float ab = dst[nc];
    if (!plain && groupFill < 1.0f) {
      // In a pass-through group of lowered fill the blend shows part of the
      // source's own colour, the more the less the layer covers.
      float* b = blended + inChunk * nc;
      const float w = groupFill * (1.0f - as);
      for (std::uint32_t c = 0; c < nc; ++c) b[c] += w * (src[c] - b[c]);
    }
    if (plain && over && (as >= 1.0f || ab >= 1.0f)) {
      // The common cases: an opaque source replaces, an opaque backdrop
      // stays opaque.
      for (std::uint32_t c = 0; c < nc; ++c) dst[c] += as * (src[c] - dst[c]);
      dst[nc] = as >= 1.0f ? 1.0f : ab;
      PixelToLevelsOf<kS, kNc>(dst, nc, levels);
      continue;
    }
    if (!plain && ab >= 1.0f) {
      // Over an opaque backdrop the blend shows as it is, and the backdrop
      // stays opaque, whichever the coverage.
      const float* b = blended + inChunk * nc;
      for (std::uint32_t c = 0; c < nc; ++c) dst[c] += as * (b[c] - dst[c]);
      PixelToLevelsOf<kS, kNc>(dst, nc, levels);
      continue;
    }
    // The source colour as it shows over the backdrop: its own where the
    // backdrop is empty, the blend where it is covered.
    float shown[4];
    const float* cs = src;
    if (!plain && ab > 0.0f) {
      const float* b = blended + inChunk * nc;
      for (std::uint32_t c = 0; c < nc; ++c) shown[c] = src[c] + ab * (b[c] - src[c]);
      cs = shown;
    }
    if (!over) {
      if (!(ab > 0.0f)) continue;
      for (std::uint32_t c = 0; c < nc; ++c) dst[c] += as * (cs[c] - dst[c]);
      PixelToLevelsOf<kS, kNc>(dst, nc, levels);
      continue;
    }
    float ao = as + ab * (1.0f - as);
    if constexpr (kLevels) ao = LevelOf<kS>(ao, levels);
    const float kb = ab * (1.0f - as) / ao;
    const float ks = as / ao;
    for (std::uint32_t c = 0; c < nc; ++c) dst[c] = cs[c] * ks + dst[c] * kb;
    dst[nc] = ao;
    PixelToLevelsOf<kS, kNc>(dst, nc, levels);
  }
}

#if defined(QF_RENDER_SSE2)
// RGB spans four pixels at a time, one colour (or the alpha) of the four
// per register.  Every decision the pixel loop above takes per pixel is a
// selection here between results computed for all four lanes, each with
// the loop's float operations in the loop's order (SSE2 rounds each to a
// float as the scalar code does), so the bits are the loop's; the loop
// stays for grey, CMYK, dissolve and builds without SSE2.
using sse2::Select;

struct Quad {
  __m128 c[3];
  __m128 a;
};

inline Quad LoadQuad(const float* p) {
  Quad q{{_mm_loadu_ps(p), _mm_loadu_ps(p + 4), _mm_loadu_ps(p + 8)}, _mm_loadu_ps(p + 12)};
  _MM_TRANSPOSE4_PS(q.c[0], q.c[1], q.c[2], q.a);
  return q;
}

inline void StoreQuad(float* p, Quad q) {
  _MM_TRANSPOSE4_PS(q.c[0], q.c[1], q.c[2], q.a);
  _mm_storeu_ps(p, q.c[0]);
  _mm_storeu_ps(p + 4, q.c[1]);
  _mm_storeu_ps(p + 8, q.c[2]);
  _mm_storeu_ps(p + 12, q.a);
}

inline void CopyFloats(float* to, const float* from, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) to[i] = from[i];
}

// ToLevel of four values.  The 8-bit table holds k / 255 as a division
// gives it, so one division serves both kinds of levels.
template <Steps kS>
inline __m128 LevelQuad(__m128 v, __m128 levels) {
  if constexpr (kS == Steps::kFloat) {
    return v;
  } else {
    const __m128 t = _mm_add_ps(_mm_mul_ps(v, levels), _mm_set1_ps(0.5f));
    const __m128 held = _mm_and_ps(_mm_cmpgt_ps(t, _mm_set1_ps(-1e9f)), _mm_cmplt_ps(t, _mm_set1_ps(1e9f)));
    const __m128 level = _mm_div_ps(_mm_cvtepi32_ps(_mm_cvttps_epi32(t)), levels);
    const __m128 end = _mm_and_ps(_mm_cmpgt_ps(t, _mm_setzero_ps()), _mm_set1_ps(1.0f));
    return Select(held, level, end);
  }
}

// Whether a blend is given, as a constant: under the sanitizers GCC does
// not take a function's address compared with null for one.
template <auto kBlend>
inline constexpr bool kHas = true;
template <>
inline constexpr bool kHas<static_cast<sse2::QuadBlend>(nullptr)> = false;
template <>
inline constexpr bool kHas<static_cast<sse2::QuadBlend3>(nullptr)> = false;

// Four pixels of dst and src (stride 4).  kPlain: normal; else the blend
// is F of each colour of the two, or G of all three (where G cannot, the
// mode's row on the four pixels), or, with neither, read from `blended`
// (stride 3) where the mode's row put it.
template <Steps kS, bool kPlain, bool kOver, sse2::QuadBlend F, sse2::QuadBlend3 G>
inline void CompositeQuad(float* dst, const float* src, const float* blended, BlendRow row,
                          __m128 levels) {
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  const Quad d = LoadQuad(dst), s = LoadQuad(src);
  const __m128 as = LevelQuad<kS>(s.a, levels);
  const __m128 ab = d.a;
  const __m128 live = _mm_cmpgt_ps(as, zero);
  if (_mm_movemask_ps(live) == 0) return;
  const __m128 covered = _mm_cmpgt_ps(ab, zero);
  const __m128 opaque = _mm_cmpge_ps(ab, one);
  // The pixels that take the first forms (an opaque source or backdrop
  // over, an opaque backdrop under a blend); where all four do, the
  // general form's divisions are left out.
  const __m128 first = kPlain ? (kOver ? _mm_or_ps(_mm_cmpge_ps(as, one), opaque) : zero) : opaque;
  __m128 ao = zero, kb = zero, ks = zero;
  if (kOver && _mm_movemask_ps(first) != 15) {
    const __m128 rest = _mm_sub_ps(one, as);
    ao = LevelQuad<kS>(_mm_add_ps(as, _mm_mul_ps(ab, rest)), levels);
    kb = _mm_div_ps(_mm_mul_ps(ab, rest), ao);
    ks = _mm_div_ps(as, ao);
  }
  __m128 blend[3];
  if constexpr (!kPlain && !kHas<F>) {
    float rowBlend[12] = {};
    if constexpr (kHas<G>) {
      if (!G(d.c, s.c, blend)) {
        row(dst, src, 4, 3, rowBlend);
        blended = rowBlend;
      }
    }
    if (!kHas<G> || blended == rowBlend) {
      for (int c = 0; c < 3; ++c) {
        blend[c] = _mm_setr_ps(blended[c], blended[3 + c], blended[6 + c], blended[9 + c]);
      }
    }
  }
  Quad out;
  for (int c = 0; c < 3; ++c) {
    __m128 shown = s.c[c];
    __m128 firstForm;
    if constexpr (kPlain) {
      firstForm = _mm_add_ps(d.c[c], _mm_mul_ps(as, _mm_sub_ps(s.c[c], d.c[c])));
    } else {
      __m128 b;
      if constexpr (kHas<F>) {
        b = F(d.c[c], s.c[c]);
      } else {
        b = blend[c];
      }
      b = LevelQuad<kS>(b, levels);
      firstForm = _mm_add_ps(d.c[c], _mm_mul_ps(as, _mm_sub_ps(b, d.c[c])));
      shown = Select(covered, _mm_add_ps(s.c[c], _mm_mul_ps(ab, _mm_sub_ps(b, s.c[c]))), s.c[c]);
    }
    __m128 other;
    if constexpr (kOver) {
      other = _mm_add_ps(_mm_mul_ps(shown, ks), _mm_mul_ps(d.c[c], kb));
    } else {
      other = _mm_add_ps(d.c[c], _mm_mul_ps(as, _mm_sub_ps(shown, d.c[c])));
    }
    out.c[c] = Select(first, firstForm, other);
  }
  __m128 changed = live;
  if constexpr (!kOver) {
    out.a = ab;
    changed = _mm_and_ps(live, covered);
  } else if constexpr (kPlain) {
    out.a = Select(first, Select(_mm_cmpge_ps(as, one), one, ab), ao);
  } else {
    out.a = Select(first, ab, ao);
  }
  for (int c = 0; c < 3; ++c) out.c[c] = Select(changed, LevelQuad<kS>(out.c[c], levels), d.c[c]);
  // An alpha of exactly 1 is its own level, the usual one over an opaque
  // backdrop.
  const bool whole = _mm_movemask_ps(_mm_cmpeq_ps(out.a, one)) == 15;
  out.a = Select(changed, whole ? out.a : LevelQuad<kS>(out.a, levels), d.a);
  StoreQuad(dst, out);
}

template <Steps kS, bool kPlain, bool kOver, sse2::QuadBlend F, sse2::QuadBlend3 G = nullptr>
void CompositeRgbSpan(float* dst, const float* src, std::uint32_t n, BlendRow row, float levels) {
  const __m128 lv = _mm_set1_ps(levels);
  constexpr bool kRow = !kPlain && !kHas<F> && !kHas<G>;
  // The row leaves the pixels it need not blend as they were: zeros, so
  // that no lane computes with what the stack held.
  float blended[kRow ? kChunk * 3 : 1] = {};
  const std::uint32_t chunk = kRow ? kChunk : n;
  for (std::uint32_t i = 0; i < n; i += chunk) {
    const std::uint32_t k = n - i < chunk ? n - i : chunk;
    if constexpr (kRow) row(dst, src, k, 3, blended);
    std::uint32_t j = 0;
    for (; j + 4 <= k; j += 4) {
      CompositeQuad<kS, kPlain, kOver, F, G>(dst + 4 * j, src + 4 * j, blended + (kRow ? 3 * j : 0),
                                             row, lv);
    }
    if (j < k) {
      // The last one to three pixels, in a quad whose other pixels are
      // transparent sources and so stay as they are.
      const std::uint32_t left = k - j;
      float d4[16] = {}, s4[16] = {}, b4[12] = {};
      CopyFloats(d4, dst + 4 * j, 4 * left);
      CopyFloats(s4, src + 4 * j, 4 * left);
      if constexpr (kRow) CopyFloats(b4, blended + 3 * j, 3 * left);
      CompositeQuad<kS, kPlain, kOver, F, G>(d4, s4, b4, row, lv);
      CopyFloats(dst + 4 * j, d4, 4 * left);
    }
    dst += 4 * k;
    src += 4 * k;
  }
}

// The RGB span by quads; false for dissolve, which the loop draws.
template <Steps kS>
bool CompositeRgbQuads(float* dst, const float* src, std::uint32_t n, BlendMode mode,
                       Coverage coverage, float levels) {
  const bool over = coverage == Coverage::kOver;
  if (mode == BlendMode::kNormal || mode == BlendMode::kPassThrough) {
    if (over) CompositeRgbSpan<kS, true, true, nullptr>(dst, src, n, nullptr, levels);
    else CompositeRgbSpan<kS, true, false, nullptr>(dst, src, n, nullptr, levels);
    return true;
  }
  if (mode == BlendMode::kDissolve) return false;
  const bool eight = kS != Steps::kFloat && levels < 256.0f;
  const bool fused = sse2::WithQuadBlend(mode, eight, [&]<sse2::QuadBlend F>() {
    if (over) CompositeRgbSpan<kS, false, true, F>(dst, src, n, nullptr, levels);
    else CompositeRgbSpan<kS, false, false, F>(dst, src, n, nullptr, levels);
  });
  if (fused) return true;
  const BlendEntry& e = BlendEntryOf(mode);
  const BlendRow row = eight ? e.row8 : e.row;
  if (eight && (mode == BlendMode::kColor || mode == BlendMode::kLuminosity)) {
    const bool color = mode == BlendMode::kColor;
    if (over && color) CompositeRgbSpan<kS, false, true, nullptr, sse2::Color8>(dst, src, n, row, levels);
    if (over && !color) CompositeRgbSpan<kS, false, true, nullptr, sse2::Luminosity8>(dst, src, n, row, levels);
    if (!over && color) CompositeRgbSpan<kS, false, false, nullptr, sse2::Color8>(dst, src, n, row, levels);
    if (!over && !color) CompositeRgbSpan<kS, false, false, nullptr, sse2::Luminosity8>(dst, src, n, row, levels);
    return true;
  }
  if (over) CompositeRgbSpan<kS, false, true, nullptr>(dst, src, n, row, levels);
  else CompositeRgbSpan<kS, false, false, nullptr>(dst, src, n, row, levels);
  return true;
}
#endif

template <Steps kS, std::uint32_t kNc>
void CompositeSpanFamily(float* dst, const float* src, std::uint32_t n, std::uint32_t nc,
                         BlendMode mode, Coverage coverage, std::int32_t x, std::int32_t y,
                         float levels, float groupFill) {
#if defined(QF_RENDER_SSE2)
  // A pass-through group's fill into its layers is the scalar loop's alone.
  if constexpr (kNc == 3) {
    if (groupFill == 1.0f && CompositeRgbQuads<kS>(dst, src, n, mode, coverage, levels)) return;
  }
#endif
  if (mode == BlendMode::kNormal || mode == BlendMode::kPassThrough) {
    CompositeSpanOf<kS, kNc, Family::kPlain>(dst, src, n, nc, mode, coverage, x, y, levels,
                                             groupFill);
  } else if (mode == BlendMode::kDissolve) {
    CompositeSpanOf<kS, kNc, Family::kDissolve>(dst, src, n, nc, mode, coverage, x, y, levels,
                                                groupFill);
  } else {
    CompositeSpanOf<kS, kNc, Family::kBlended>(dst, src, n, nc, mode, coverage, x, y, levels,
                                               groupFill);
  }
}

template <Steps kS>
void CompositeSpanSteps(float* dst, const float* src, std::uint32_t n, std::uint32_t nc,
                        BlendMode mode, Coverage coverage, std::int32_t x, std::int32_t y,
                        float levels, float groupFill) {
  if (nc == 3) {
    CompositeSpanFamily<kS, 3>(dst, src, n, nc, mode, coverage, x, y, levels, groupFill);
  } else {
    CompositeSpanFamily<kS, 0>(dst, src, n, nc, mode, coverage, x, y, levels, groupFill);
  }
}

}  // namespace

void CompositeSpan(float* dst, const float* src, std::uint32_t n, std::uint32_t nc,
                   BlendMode mode, Coverage coverage, std::int32_t x, std::int32_t y,
                   std::uint32_t levels, float groupFill) {
  if (levels == 255) {
    CompositeSpanSteps<Steps::kEight>(dst, src, n, nc, mode, coverage, x, y, 255.0f, groupFill);
  } else if (levels != 0) {
    CompositeSpanSteps<Steps::kOther>(dst, src, n, nc, mode, coverage, x, y,
                                      static_cast<float>(levels), groupFill);
  } else {
    CompositeSpanSteps<Steps::kFloat>(dst, src, n, nc, mode, coverage, x, y, 0.0f, groupFill);
  }
}

void MixSpan(float* after, const float* before, const float* k, std::uint32_t n,
             std::uint32_t nc, std::uint32_t levels) {
  const std::uint32_t stride = nc + 1;
  const auto lv = static_cast<float>(levels);
  for (std::uint32_t i = 0; i < n; ++i, after += stride, before += stride) {
    float t = k[i];
    if (levels != 0) t = ToLevel(t, lv);
    if (t >= 1.0f) continue;
    const float a0 = before[nc];
    const float a1 = after[nc];
    float a = a0 + t * (a1 - a0);
    if (levels != 0) a = ToLevel(a, lv);
    if (!(a > 0.0f)) {
      for (std::uint32_t c = 0; c <= nc; ++c) after[c] = 0.0f;
      continue;
    }
    for (std::uint32_t c = 0; c < nc; ++c) {
      after[c] = (before[c] * a0 + t * (after[c] * a1 - before[c] * a0)) / a;
    }
    after[nc] = a;
    if (levels != 0) PixelToLevels(after, nc, lv);
  }
}

namespace {

constexpr float kTypeGamma = 1.45f;

float ToTypeSpace(float v) {
  if (!(v > 0.0f)) return 0.0f;
  if (v >= 1.0f) return 1.0f;
  const float linear = v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
  return std::pow(linear, 1.0f / kTypeGamma);
}

float FromTypeSpace(float t) {
  if (!(t > 0.0f)) return 0.0f;
  if (t >= 1.0f) return 1.0f;
  const float linear = std::pow(t, kTypeGamma);
  return linear <= 0.0031308f ? 12.92f * linear : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
}

}  // namespace

void TypeGammaMixSpan(float* after, const float* before, const float* k, std::uint32_t n,
                      std::uint32_t nc, std::uint32_t levels) {
  const std::uint32_t stride = nc + 1;
  const auto lv = static_cast<float>(levels);
  for (std::uint32_t i = 0; i < n; ++i, after += stride, before += stride) {
    float t = k[i];
    if (levels != 0) t = ToLevel(t, lv);
    if (t >= 1.0f) continue;
    if (!(t > 0.0f)) {
      for (std::uint32_t c = 0; c <= nc; ++c) after[c] = before[c];
      continue;
    }
    const float a0 = before[nc];
    const float a1 = after[nc];
    float a = a0 + t * (a1 - a0);
    if (levels != 0) a = ToLevel(a, lv);
    if (!(a > 0.0f)) {
      for (std::uint32_t c = 0; c <= nc; ++c) after[c] = 0.0f;
      continue;
    }
    for (std::uint32_t c = 0; c < nc; ++c) {
      const float b = ToTypeSpace(before[c]), f = ToTypeSpace(after[c]);
      after[c] = FromTypeSpace((b * a0 + t * (f * a1 - b * a0)) / a);
    }
    after[nc] = a;
    if (levels != 0) PixelToLevels(after, nc, lv);
  }
}

void KeepChannels(float* after, const float* before, std::uint32_t n, std::uint32_t nc,
                  std::uint32_t channels) {
  const std::uint32_t stride = nc + 1;
  for (std::uint32_t i = 0; i < n; ++i, after += stride, before += stride) {
    if (!(before[nc] > 0.0f)) continue;
    for (std::uint32_t c = 0; c < nc; ++c) {
      if ((channels >> c) & 1u) after[c] = before[c];
    }
  }
}

float BlendIfWeight(float v, const std::uint8_t* s) {
  const auto b0 = static_cast<float>(s[0]), b1 = static_cast<float>(s[1]);
  const auto w0 = static_cast<float>(s[2]), w1 = static_cast<float>(s[3]);
  if (v < b0) return 0.0f;
  if (v < b1) return (v - b0) / (b1 - b0);
  if (v > w1) return 0.0f;
  if (v > w0) return (w1 - v) / (w1 - w0);
  return 1.0f;
}

void ApplyBlendIf(float* src, const float* dst, std::uint32_t n, std::uint32_t nc,
                  const std::uint8_t (*ranges)[8], std::uint32_t rangeCount) {
  const std::uint32_t stride = nc + 1;
  for (std::uint32_t i = 0; i < n; ++i, src += stride, dst += stride) {
    if (!(src[nc] > 0.0f)) continue;
    float k = 1.0f;
    for (std::uint32_t p = 0; p < rangeCount && p <= nc; ++p) {
      float vs = 0.0f, vd = 0.0f;
      if (p == 0) {
        vs = nc == 3 ? 0.3f * src[0] + 0.59f * src[1] + 0.11f * src[2] : src[0];
        vd = nc == 3 ? 0.3f * dst[0] + 0.59f * dst[1] + 0.11f * dst[2] : dst[0];
        if (nc == 4) continue;  // CMYK has no grey composite here
      } else {
        vs = src[p - 1];
        vd = dst[p - 1];
      }
      k *= BlendIfWeight(vs * 255.0f, ranges[p]);
      k *= BlendIfWeight(vd * 255.0f, ranges[p] + 4);
    }
    src[nc] *= k;
  }
}

void FlattenOverWhite(float* row, std::uint32_t n, std::uint32_t nc) {
  const std::uint32_t stride = nc + 1;
  for (std::uint32_t i = 0; i < n; ++i, row += stride) {
    const float a = row[nc];
    for (std::uint32_t c = 0; c < nc; ++c) row[c] = row[c] * a + (1.0f - a);
    row[nc] = 1.0f;
  }
}

}  // namespace qf

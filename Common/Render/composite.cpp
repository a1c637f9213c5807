#include "Render/composite.h"

#include <cmath>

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

template <Steps kS, std::uint32_t kNc>
void CompositeSpanFamily(float* dst, const float* src, std::uint32_t n, std::uint32_t nc,
                         BlendMode mode, Coverage coverage, std::int32_t x, std::int32_t y,
                         float levels, float groupFill) {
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

#include "Render/composite.h"

namespace qf {
namespace {

// Pixels blended at a time, into a buffer on the stack.
constexpr std::uint32_t kChunk = 64;

}  // namespace

void CompositeSpan(float* dst, const float* src, std::uint32_t n, std::uint32_t nc,
                   BlendMode mode, Coverage coverage, std::int32_t x, std::int32_t y) {
  const BlendEntry& e = BlendEntryOf(mode);
  const bool plain = mode == BlendMode::kNormal || mode == BlendMode::kDissolve ||
                     mode == BlendMode::kPassThrough;
  const std::uint32_t stride = nc + 1;
  float blended[kChunk * 3];
  for (std::uint32_t i = 0; i < n; ++i, dst += stride, src += stride) {
    const std::uint32_t inChunk = i % kChunk;
    if (!plain && inChunk == 0) {
      const std::uint32_t k = n - i < kChunk ? n - i : kChunk;
      e.row(dst, src, k, nc, blended);
    }
    float as = src[nc];
    if (mode == BlendMode::kDissolve) {
      as = DissolveThreshold(x + static_cast<std::int32_t>(i), y) < as ? 1.0f : 0.0f;
    }
    if (!(as > 0.0f)) continue;
    const float ab = dst[nc];
    if (plain && coverage == Coverage::kOver && (as >= 1.0f || ab >= 1.0f)) {
      // The common cases: an opaque source replaces, an opaque backdrop
      // stays opaque.
      for (std::uint32_t c = 0; c < nc; ++c) dst[c] += as * (src[c] - dst[c]);
      dst[nc] = as >= 1.0f ? 1.0f : ab;
      continue;
    }
    // The source colour as it shows over the backdrop: its own where the
    // backdrop is empty, the blend where it is covered.
    float shown[3];
    const float* cs = src;
    if (!plain && ab > 0.0f) {
      const float* b = blended + inChunk * nc;
      for (std::uint32_t c = 0; c < nc; ++c) shown[c] = src[c] + ab * (b[c] - src[c]);
      cs = shown;
    }
    if (coverage == Coverage::kAtop) {
      if (!(ab > 0.0f)) continue;
      for (std::uint32_t c = 0; c < nc; ++c) dst[c] += as * (cs[c] - dst[c]);
      continue;
    }
    const float ao = as + ab * (1.0f - as);
    const float kb = ab * (1.0f - as) / ao;
    const float ks = as / ao;
    for (std::uint32_t c = 0; c < nc; ++c) dst[c] = cs[c] * ks + dst[c] * kb;
    dst[nc] = ao;
  }
}

void MixSpan(float* after, const float* before, const float* k, std::uint32_t n,
             std::uint32_t nc) {
  const std::uint32_t stride = nc + 1;
  for (std::uint32_t i = 0; i < n; ++i, after += stride, before += stride) {
    const float t = k[i];
    if (t >= 1.0f) continue;
    const float a0 = before[nc];
    const float a1 = after[nc];
    const float a = a0 + t * (a1 - a0);
    if (!(a > 0.0f)) {
      for (std::uint32_t c = 0; c <= nc; ++c) after[c] = 0.0f;
      continue;
    }
    for (std::uint32_t c = 0; c < nc; ++c) {
      after[c] = (before[c] * a0 + t * (after[c] * a1 - before[c] * a0)) / a;
    }
    after[nc] = a;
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

#include "Render/composite.h"

namespace qf {
namespace {

// The blended colour of one pixel into out[0..nc).
inline void BlendPixel(const BlendEntry& e, const float* cb, const float* cs, std::uint32_t nc,
                       float* out) {
  if (e.separable != nullptr) {
    for (std::uint32_t c = 0; c < nc; ++c) out[c] = e.separable(cb[c], cs[c]);
    return;
  }
  if (nc == 3) {
    e.nonSeparable(cb, cs, out);
    return;
  }
  // Grey: the colour modes act on a grey pixel as on an RGB one with three
  // equal channels.
  const float b3[3] = {cb[0], cb[0], cb[0]};
  const float s3[3] = {cs[0], cs[0], cs[0]};
  float o3[3];
  e.nonSeparable(b3, s3, o3);
  out[0] = o3[0];
}

}  // namespace

void CompositeSpan(float* dst, const float* src, std::uint32_t n, std::uint32_t nc,
                   BlendMode mode, Coverage coverage, std::int32_t x, std::int32_t y) {
  const BlendEntry& e = BlendEntryOf(mode);
  const bool plain = mode == BlendMode::kNormal || mode == BlendMode::kDissolve ||
                     mode == BlendMode::kPassThrough;
  const std::uint32_t stride = nc + 1;
  float blended[3];
  for (std::uint32_t i = 0; i < n; ++i, dst += stride, src += stride) {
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
    const float* cs = src;
    if (!plain && ab > 0.0f) {
      BlendPixel(e, dst, src, nc, blended);
      for (std::uint32_t c = 0; c < nc; ++c) blended[c] = src[c] + ab * (blended[c] - src[c]);
      cs = blended;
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

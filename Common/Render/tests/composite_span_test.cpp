// CompositeSpan's loop is instantiated per kind of levels, per colour count
// and per family of modes; every form must give the very floats of one
// plain pixel-at-a-time composite, written out here, for every mode, both
// coverages, grey, RGB and CMYK colours and 8-bit, 16-bit and float levels.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "Render/composite.h"

namespace {

using qf::BlendEntryOf;
using qf::BlendMode;
using qf::Coverage;

float Stepped(float v, float levels) { return levels == 0.0f ? v : qf::ToLevel(v, levels); }

// One pixel at a time, each decision taken where it falls.
void Reference(float* dst, const float* src, std::uint32_t n, std::uint32_t nc, BlendMode mode,
               Coverage coverage, std::int32_t x, std::int32_t y, std::uint32_t levelsGiven) {
  const auto levels = static_cast<float>(levelsGiven);
  const qf::BlendEntry& e = BlendEntryOf(mode);
  const qf::BlendRow row = levelsGiven != 0 && levelsGiven < 256 ? e.row8 : e.row;
  const bool plain = mode == BlendMode::kNormal || mode == BlendMode::kDissolve ||
                     mode == BlendMode::kPassThrough;
  const std::uint32_t stride = nc + 1;
  for (std::uint32_t i = 0; i < n; ++i, dst += stride, src += stride) {
    float b[4] = {};
    if (!plain) {
      row(dst, src, 1, nc, b);
      for (std::uint32_t c = 0; c < nc; ++c) b[c] = Stepped(b[c], levels);
    }
    float as = Stepped(src[nc], levels);
    if (mode == BlendMode::kDissolve) {
      as = qf::DissolveThreshold(x + static_cast<std::int32_t>(i), y) < as ? 1.0f : 0.0f;
    }
    if (!(as > 0.0f)) continue;
    const float ab = dst[nc];
    float out[5];
    std::memcpy(out, dst, sizeof(float) * stride);
    if (plain && coverage == Coverage::kOver && (as >= 1.0f || ab >= 1.0f)) {
      for (std::uint32_t c = 0; c < nc; ++c) out[c] += as * (src[c] - out[c]);
      out[nc] = as >= 1.0f ? 1.0f : ab;
    } else if (!plain && ab >= 1.0f) {
      for (std::uint32_t c = 0; c < nc; ++c) out[c] += as * (b[c] - out[c]);
    } else {
      float cs[4];
      for (std::uint32_t c = 0; c < nc; ++c) cs[c] = !plain && ab > 0.0f ? src[c] + ab * (b[c] - src[c]) : src[c];
      if (coverage == Coverage::kAtop) {
        if (!(ab > 0.0f)) continue;
        for (std::uint32_t c = 0; c < nc; ++c) out[c] += as * (cs[c] - out[c]);
      } else {
        const float ao = Stepped(as + ab * (1.0f - as), levels);
        const float kb = ab * (1.0f - as) / ao;
        const float ks = as / ao;
        for (std::uint32_t c = 0; c < nc; ++c) out[c] = cs[c] * ks + out[c] * kb;
        out[nc] = ao;
      }
    }
    for (std::uint32_t c = 0; c <= nc; ++c) dst[c] = Stepped(out[c], levels);
  }
}

// Values on the levels, with the ends (empty, opaque) and the middles
// where the modes split frequent, and a few outside 0..1.
std::vector<float> Row(std::mt19937& rng, std::uint32_t n, std::uint32_t nc, std::uint32_t levels) {
  const std::uint32_t top = levels == 0 ? 65535 : levels;
  const std::uint32_t special[] = {0, top, top / 2, top / 2 + 1, 1, top - 1};
  std::vector<float> v(static_cast<std::size_t>(n) * (nc + 1));
  for (float& f : v) {
    const std::uint32_t pick = rng() % 10;
    const std::uint32_t k = pick < 6 ? special[pick] : rng() % (top + 1);
    f = static_cast<float>(k) / static_cast<float>(top);
    if (levels == 0 && pick == 9) f = static_cast<float>(rng() % 1000003) / 1000003.0f;
    // Now and then a value past the ends, as no sample holds but sums may,
    // and rarely one no level holds (the modes' faster forms hand those to
    // the plain ones).
    if (pick == 8 && rng() % 4 == 0) f = rng() % 2 == 0 ? -0.25f : 1.25f;
    if (pick == 7 && rng() % 16 == 0) {
      const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), 300.0f, -1e30f, 1e-40f};
      f = odd[rng() % 6];
    }
  }
  return v;
}

TEST(CompositeSpanTest, EveryFormMatchesThePixelAtATimeComposite) {
#if __FLT_EVAL_METHOD__ != 0
  GTEST_SKIP() << "floats are evaluated wider here (x87) and rounded where the compiler "
                  "spills them, so two shapes of the same arithmetic need not agree bit for bit";
#endif
  std::mt19937 rng(20260101);
  const std::uint32_t n = 150;  // crosses the blend's chunks, with a short last one
  for (std::uint32_t levels : {255u, 65535u, 0u}) {
    for (std::uint32_t nc : {1u, 3u, 4u}) {  // the renderer's colour counts
      for (int m = 0; m < qf::kBlendModeCount; ++m) {
        for (Coverage coverage : {Coverage::kOver, Coverage::kAtop}) {
          const auto mode = static_cast<BlendMode>(m);
          const std::vector<float> src = Row(rng, n, nc, levels);
          std::vector<float> expected = Row(rng, n, nc, levels);
          std::vector<float> got = expected;
          Reference(expected.data(), src.data(), n, nc, mode, coverage, 7, 3, levels);
          qf::CompositeSpan(got.data(), src.data(), n, nc, mode, coverage, 7, 3, levels);
          ASSERT_EQ(0, std::memcmp(expected.data(), got.data(), sizeof(float) * got.size()))
              << "mode " << m << ", " << nc << " colours, levels " << levels << ", coverage "
              << static_cast<int>(coverage);
        }
      }
    }
  }
}

// Channels left out come back from the backdrop where it has coverage;
// over nothing the layer's colour stays (there is no backdrop colour).
TEST(KeepChannelsTest, PutsBackTheChannelsLeftOut) {
  const float before[] = {0.1f, 0.2f, 0.3f, 1.0f, 0.5f, 0.5f, 0.5f, 0.25f, 0.5f, 0.5f, 0.5f, 0.0f};
  float after[] = {0.9f, 0.8f, 0.7f, 1.0f, 0.9f, 0.8f, 0.7f, 0.5f, 0.9f, 0.8f, 0.7f, 0.5f};
  qf::KeepChannels(after, before, 3, 3, 0b101u);
  const float want[] = {0.1f, 0.8f, 0.3f, 1.0f, 0.5f, 0.8f, 0.5f, 0.5f, 0.9f, 0.8f, 0.7f, 0.5f};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(after[i], want[i]) << i;
}

}  // namespace

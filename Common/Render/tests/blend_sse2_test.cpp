// The four-value blends of blend_sse2.h against the renderer's scalar
// ones, bit for bit (NaN for NaN): every pair of 8-bit levels, values
// between levels (the halves where rounding and the modes split), the
// ends, values past them, NaN and infinities.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "Render/blend_sse2.h"

namespace {

#if defined(QF_RENDER_SSE2)

using qf::BlendMode;

bool Same(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

std::vector<float> Values() {
  std::vector<float> v;
  for (int k = 0; k < 256; ++k) v.push_back(static_cast<float>(k) / 255.0f);
  for (int k = 0; k < 256; k += 3) {
    v.push_back((static_cast<float>(k) + 0.5f) / 255.0f);
    v.push_back((static_cast<float>(k) + 0.25f) / 255.0f);
  }
  const float inf = std::numeric_limits<float>::infinity();
  for (float f : {0.25f, 0.5f, 0.75f, qf::kHalf8, -0.0f, 1e-40f, -0.25f, 1.25f, -1.0f, 2.0f, 300.0f,
                  -300.0f, 1e20f, inf, -inf, std::numeric_limits<float>::quiet_NaN()}) {
    v.push_back(f);
  }
  return v;
}

// A mode's scalar blend of one grey pixel (its 8-bit form with `eight`).
float Scalar(BlendMode mode, bool eight, float cb, float cs) {
  const qf::BlendEntry& e = qf::BlendEntryOf(mode);
  const float backdrop[2] = {cb, 1.0f}, source[2] = {cs, 1.0f};
  float out = 0.0f;
  (eight ? e.row8 : e.row)(backdrop, source, 1, 1, &out);
  return out;
}

TEST(BlendSse2Test, SeparableModesMatchTheScalarOnes) {
  const std::vector<float> v = Values();
  int modes = 0;
  for (int m = 0; m < qf::kBlendModeCount; ++m) {
    for (bool eight : {false, true}) {
      const auto mode = static_cast<BlendMode>(m);
      qf::sse2::WithQuadBlend(mode, eight, [&]<qf::sse2::QuadBlend F>() {
        ++modes;
        for (float cb : v) {
          for (std::size_t j = 0; j < v.size(); j += 4) {
            float cs[4], got[4];
            for (int i = 0; i < 4; ++i) cs[i] = v[(j + i) % v.size()];
            _mm_storeu_ps(got, F(_mm_set1_ps(cb), _mm_loadu_ps(cs)));
            for (int i = 0; i < 4; ++i) {
              const float want = Scalar(mode, eight, cb, cs[i]);
              ASSERT_TRUE(Same(want, got[i])) << "mode " << m << (eight ? " (8-bit)" : "") << ", b " << cb
                                              << ", s " << cs[i] << ": " << got[i] << " for " << want;
            }
          }
        }
      });
    }
  }
  EXPECT_EQ(2 * 19, modes);  // the separable modes but normal and dissolve, in both forms
}

TEST(BlendSse2Test, ColourAndLuminosityMatchTheScalarOnesOrDecline) {
  const std::vector<float> v = Values();
  std::mt19937 rng(20261225);
  // Mostly levels and near levels, where the rounding of the luminosity
  // and of a clipped colour decides.
  auto pick = [&] { return rng() % 4 == 0 ? v[rng() % v.size()] : v[rng() % 256]; };
  for (BlendMode mode : {BlendMode::kColor, BlendMode::kLuminosity}) {
    const qf::sse2::QuadBlend3 g = mode == BlendMode::kColor ? qf::sse2::Color8 : qf::sse2::Luminosity8;
    const qf::BlendRow row = qf::BlendEntryOf(mode).row8;
    int fast = 0;
    for (int round = 0; round < 40000; ++round) {
      float b[16], s[16];  // four RGBA pixels, opaque
      for (int i = 0; i < 16; ++i) {
        b[i] = i % 4 == 3 ? 1.0f : pick();
        s[i] = i % 4 == 3 ? 1.0f : pick();
      }
      float want[12];
      row(b, s, 4, 3, want);
      __m128 cb[3], cs[3], out[3];
      for (int c = 0; c < 3; ++c) {
        cb[c] = _mm_setr_ps(b[c], b[4 + c], b[8 + c], b[12 + c]);
        cs[c] = _mm_setr_ps(s[c], s[4 + c], s[8 + c], s[12 + c]);
      }
      if (!g(cb, cs, out)) continue;
      ++fast;
      for (int c = 0; c < 3; ++c) {
        float got[4];
        _mm_storeu_ps(got, out[c]);
        for (int i = 0; i < 4; ++i) {
          ASSERT_TRUE(Same(want[3 * i + c], got[i]))
              << "mode " << static_cast<int>(mode) << ", pixel " << i << ", colour " << c << ": b ("
              << b[4 * i] << ", " << b[4 * i + 1] << ", " << b[4 * i + 2] << "), s (" << s[4 * i] << ", "
              << s[4 * i + 1] << ", " << s[4 * i + 2] << "): " << got[i] << " for " << want[3 * i + c];
        }
      }
    }
    // The odd values send some quads to the scalar form, most stay.
    EXPECT_GT(fast, 20000);
    EXPECT_LT(fast, 40000);
  }
}

#else

TEST(BlendSse2Test, SeparableModesMatchTheScalarOnes) {
  GTEST_SKIP() << "no SSE2 float arithmetic in this build: the renderer blends with the scalar forms alone";
}

#endif

}  // namespace

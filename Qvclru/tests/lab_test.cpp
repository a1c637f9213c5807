// Lab conversion against a plain double-precision reference written from the
// colorimetric definitions (CIE's kappa/epsilon form of the Lab inverse and
// the published Bradford D50-to-D65 matrix), so that the library's tables,
// folded matrix and step search are checked against independent arithmetic.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "converter_helpers.h"

namespace {

using qvct::Converter;
using qvct::Rgb;

Rgb ReferenceLab(int lByte, int aByte, int bByte) {
  const double lightness = lByte * 100.0 / 255.0;
  const double a = aByte - 128.0;
  const double b = bByte - 128.0;
  constexpr double kEpsilon = 216.0 / 24389.0;
  constexpr double kKappa = 24389.0 / 27.0;
  const double fy = (lightness + 16.0) / 116.0;
  const double fx = fy + a / 500.0;
  const double fz = fy - b / 200.0;
  const double xr = fx * fx * fx > kEpsilon ? fx * fx * fx : (116.0 * fx - 16.0) / kKappa;
  const double yr = lightness > kKappa * kEpsilon ? fy * fy * fy : lightness / kKappa;
  const double zr = fz * fz * fz > kEpsilon ? fz * fz * fz : (116.0 * fz - 16.0) / kKappa;
  const double x50 = xr * 0.96422, y50 = yr * 1.0, z50 = zr * 0.82521;

  const double x = 0.9555766 * x50 - 0.0230393 * y50 + 0.0631636 * z50;
  const double y = -0.0282895 * x50 + 1.0099416 * y50 + 0.0210077 * z50;
  const double z = 0.0122982 * x50 - 0.0204830 * y50 + 1.3299098 * z50;

  const double linear[3] = {3.2406 * x - 1.5372 * y - 0.4986 * z,
                            -0.9689 * x + 1.8758 * y + 0.0415 * z,
                            0.0557 * x - 0.2040 * y + 1.0570 * z};
  int out[3];
  for (int i = 0; i < 3; ++i) {
    const double v = std::fmin(1.0, std::fmax(0.0, linear[i]));
    const double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
    out[i] = static_cast<int>(std::lround(e * 255.0));
  }
  return {out[0], out[1], out[2]};
}

// Every L, a and b byte: one row per (a, b) pair, all 256 L values in it.
TEST(LabConversion, MatchesDoubleReferenceOverEveryInput) {
  Converter lab(kColorSpaceSourceLab);
  ASSERT_EQ(lab.status(), 1);
  std::vector<std::uint8_t> row(256 * 3);
  std::uint64_t exact = 0, offByOne = 0, worse = 0;
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int l = 0; l < 256; ++l) {
        row[3 * l] = static_cast<std::uint8_t>(l);
        row[3 * l + 1] = static_cast<std::uint8_t>(a);
        row[3 * l + 2] = static_cast<std::uint8_t>(b);
      }
      const std::vector<std::uint8_t> out = lab.Run(row, 3);
      for (int l = 0; l < 256; ++l) {
        const Rgb want = ReferenceLab(l, a, b);
        const int got[3] = {out[3 * l], out[3 * l + 1], out[3 * l + 2]};
        const int expected[3] = {want.r, want.g, want.b};
        for (int c = 0; c < 3; ++c) {
          const int diff = std::abs(got[c] - expected[c]);
          if (diff == 0) {
            ++exact;
          } else if (diff == 1) {
            ++offByOne;
          } else if (++worse <= 5) {
            ADD_FAILURE() << "Lab " << l << "," << a << "," << b << " channel " << c
                          << ": got " << got[c] << ", reference " << expected[c];
          }
        }
      }
    }
  }
  std::printf("Lab vs reference: %llu exact, %llu off by one, %llu worse\n",
              static_cast<unsigned long long>(exact),
              static_cast<unsigned long long>(offByOne),
              static_cast<unsigned long long>(worse));
  EXPECT_EQ(worse, 0u);
  // Off-by-one only where the reference's own rounding in its last digits
  // decides: a handful in ten thousand at most.
  EXPECT_LE(offByOne * 10000, exact + offByOne);
}

TEST(LabConversion, KnownColours) {
  Converter lab(kColorSpaceSourceLab);
  ASSERT_EQ(lab.status(), 1);
  struct Case {
    const char* name;
    std::uint8_t l, a, b;
    Rgb want;
    int tolerance;
  } cases[] = {
      {"white", 255, 128, 128, {255, 255, 255}, 0},
      {"black", 0, 128, 128, {0, 0, 0}, 0},
      // The sRGB primaries in Lab relative to D50 (the figures quoted
      // relative to D65, e.g. red 53.24, 80.09, 67.20, are not what a D50
      // pipeline inverts): red 54.29, 80.80, 69.89; green 87.82, -79.29,
      // 80.99; blue 29.57, 68.30, -112.03, as the nearest bytes.  The curve
      // is steepest at 0, so a byte's rounding of a* moves green's red by
      // up to ten levels.
      {"red", 138, 209, 198, {255, 0, 0}, 2},
      {"green", 224, 49, 209, {0, 255, 0}, 10},
      {"blue", 75, 196, 16, {0, 0, 255}, 2},
      // Halfway grey: L* 50.2 is sRGB 119 (L* 50 is 118.9).
      {"grey", 128, 128, 128, {119, 119, 119}, 0},
  };
  for (const Case& c : cases) {
    const Rgb got = lab.One({c.l, c.a, c.b});
    EXPECT_NEAR(got.r, c.want.r, c.tolerance) << c.name;
    EXPECT_NEAR(got.g, c.want.g, c.tolerance) << c.name;
    EXPECT_NEAR(got.b, c.want.b, c.tolerance) << c.name;
  }
}

// a = b = 128 is the neutral axis: grey, rising with L.  Catches an
// off-by-one in the a/b offset and an unadapted D50 white (which tints it).
TEST(LabConversion, NeutralAxisIsGreyAndRises) {
  Converter lab(kColorSpaceSourceLab);
  ASSERT_EQ(lab.status(), 1);
  int previous = -1;
  for (int l = 0; l < 256; ++l) {
    const Rgb got = lab.One({static_cast<std::uint8_t>(l), 128, 128});
    EXPECT_LE(std::abs(got.r - got.g), 1) << "L " << l;
    EXPECT_LE(std::abs(got.b - got.g), 1) << "L " << l;
    EXPECT_GE(got.g, previous) << "L " << l;
    previous = got.g;
  }
  EXPECT_EQ(previous, 255);
}

}  // namespace

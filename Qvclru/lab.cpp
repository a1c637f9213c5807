// Lab to sRGB by the colorimetric formulas, in double precision:
//   PSD bytes -> CIE L*a*b* -> XYZ relative to the ICC D50 white
//   -> Bradford adaptation to D65 -> linear sRGB (IEC 61966-2-1 matrix)
//   -> clip to 0..1 -> sRGB transfer curve -> nearest of 0..255.
// Everything that depends on one byte alone is tabulated, the three matrix
// rows are folded into one, and the transfer curve is replaced by the 255
// linear values at which the rounded output steps up, so the per-pixel work
// is a few multiplications and table look-ups with no pow().
#include <cmath>
#include <limits>

#include "color_internal.h"

namespace qvc {
namespace {

using Matrix = double[3][3];

// ICC D50 and the D65 of sRGB, Y = 1.
constexpr double kD50[3] = {0.96422, 1.0, 0.82521};
constexpr double kD65[3] = {0.95047, 1.0, 1.08883};

// Bradford cone response.
constexpr Matrix kBradford = {{0.8951, 0.2664, -0.1614},
                              {-0.7502, 1.7135, 0.0367},
                              {0.0389, -0.0685, 1.0296}};

// XYZ (D65) to linear sRGB, as IEC 61966-2-1 states it.
constexpr Matrix kXyzToLinearSrgb = {{3.2406, -1.5372, -0.4986},
                                     {-0.9689, 1.8758, 0.0415},
                                     {0.0557, -0.2040, 1.0570}};

constexpr double kDelta = 6.0 / 29.0;
constexpr int kBuckets = 4096;

void Multiply(const Matrix& a, const Matrix& b, Matrix& out) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      out[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c];
    }
  }
}

void Invert(const Matrix& m, Matrix& out) {
  const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
  const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
  const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
  const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
  out[0][0] = c00 / det;
  out[1][0] = c01 / det;
  out[2][0] = c02 / det;
  out[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  out[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  out[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  out[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  out[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  out[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
}

// Inverse of the CIE companding f(t): t^3 above 6/29, linear below.
double InverseLabF(double t) {
  return t > kDelta ? t * t * t : 3.0 * kDelta * kDelta * (t - 4.0 / 29.0);
}

// The curve being replaced, on a clipped linear value, rounded to a byte.
int EncodeByte(double linear) {
  const double v = linear <= 0.0031308 ? 12.92 * linear
                                       : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
  return static_cast<int>(std::lround(v * 255.0));
}

struct LabTables {
  double fy[256];      // (L* + 16) / 116
  double y[256];       // Y / Yn, which depends on L alone
  double aTerm[256];   // a* / 500
  double bTerm[256];   // b* / 200
  Matrix toLinear;     // (X/Xn, Y/Yn, Z/Zn) to linear sRGB
  // step[k] is the least linear value whose output is above k; step[255] is
  // infinite so a scan always stops.
  double step[256];
  // Output for the linear value i / kBuckets: where the scan starts.
  std::uint8_t bucketStart[kBuckets + 1];
};

void FillMatrix(LabTables& t) {
  Matrix inverseBradford;
  Invert(kBradford, inverseBradford);
  double source[3];
  double target[3];
  for (int r = 0; r < 3; ++r) {
    source[r] = kBradford[r][0] * kD50[0] + kBradford[r][1] * kD50[1] +
                kBradford[r][2] * kD50[2];
    target[r] = kBradford[r][0] * kD65[0] + kBradford[r][1] * kD65[1] +
                kBradford[r][2] * kD65[2];
  }
  Matrix scaledCones{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) scaledCones[r][c] = kBradford[r][c] * target[r] / source[r];
  }
  Matrix adapt;
  Multiply(inverseBradford, scaledCones, adapt);
  Matrix combined;
  Multiply(kXyzToLinearSrgb, adapt, combined);
  // Fold the D50 white in, so the inputs are the relative X, Y, Z.
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) t.toLinear[r][c] = combined[r][c] * kD50[c];
  }
}

void FillSteps(LabTables& t) {
  for (int k = 0; k < 255; ++k) {
    // Invert the curve at the half-way point, then walk to the exact double
    // where EncodeByte turns from k to k + 1 (a few ulps at most).
    const double e = (k + 0.5) / 255.0;
    double v = e <= 12.92 * 0.0031308 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4);
    while (v > 0.0 && EncodeByte(v) > k) v = std::nextafter(v, 0.0);
    while (EncodeByte(v) <= k) v = std::nextafter(v, 2.0);
    t.step[k] = v;
  }
  t.step[255] = std::numeric_limits<double>::infinity();
  int k = 0;
  for (int i = 0; i <= kBuckets; ++i) {
    const double v = static_cast<double>(i) / kBuckets;
    while (v >= t.step[k]) ++k;
    t.bucketStart[i] = static_cast<std::uint8_t>(k);
  }
}

LabTables MakeTables() {
  LabTables t{};
  for (int i = 0; i < 256; ++i) {
    const double lightness = i * 100.0 / 255.0;
    t.fy[i] = (lightness + 16.0) / 116.0;
    t.y[i] = InverseLabF(t.fy[i]);
    t.aTerm[i] = (i - 128) / 500.0;
    t.bTerm[i] = (i - 128) / 200.0;
  }
  FillMatrix(t);
  FillSteps(t);
  return t;
}

// Built once, on first use (thread-safe), and never written again.
const LabTables& Tables() {
  static const LabTables tables = MakeTables();
  return tables;
}

std::uint8_t EncodeLinear(const LabTables& t, double linear) {
  if (!(linear > 0.0)) return 0;
  if (linear >= 1.0) return 255;
  int k = t.bucketStart[static_cast<int>(linear * kBuckets)];
  while (linear >= t.step[k]) ++k;
  return static_cast<std::uint8_t>(k);
}

}  // namespace

void ConvertLabRow(const std::uint8_t* source, std::uint8_t* destination,
                   std::size_t pixels) {
  const LabTables& t = Tables();
  const Matrix& m = t.toLinear;
  for (std::size_t i = 0; i < pixels; ++i) {
    // Read the whole pixel before writing: the rows may be the same.
    const std::uint8_t l = source[3 * i];
    const std::uint8_t a = source[3 * i + 1];
    const std::uint8_t b = source[3 * i + 2];
    const double fy = t.fy[l];
    const double x = InverseLabF(fy + t.aTerm[a]);
    const double y = t.y[l];
    const double z = InverseLabF(fy - t.bTerm[b]);
    destination[3 * i] = EncodeLinear(t, m[0][0] * x + m[0][1] * y + m[0][2] * z);
    destination[3 * i + 1] = EncodeLinear(t, m[1][0] * x + m[1][1] * y + m[1][2] * z);
    destination[3 * i + 2] = EncodeLinear(t, m[2][0] * x + m[2][1] * y + m[2][2] * z);
  }
}

}  // namespace qvc

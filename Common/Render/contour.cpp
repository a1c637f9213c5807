#include "Render/contour.h"

namespace qf {
namespace {

constexpr std::uint32_t kMostPoints = 16;

}  // namespace

void FillContour(const float* in, const float* out, std::uint32_t count, float* table) {
  if (count > kMostPoints) count = kMostPoints;
  // Second derivatives of the natural spline (zero at both ends), by the
  // tridiagonal sweep.
  double second[kMostPoints] = {}, u[kMostPoints] = {};
  for (std::uint32_t i = 1; i + 1 < count; ++i) {
    const double h0 = in[i] - in[i - 1], h1 = in[i + 1] - in[i], h = in[i + 1] - in[i - 1];
    if (!(h0 > 0) || !(h1 > 0)) continue;  // points that do not ascend add nothing
    const double sig = h0 / h;
    const double p = sig * second[i - 1] + 2.0;
    second[i] = (sig - 1.0) / p;
    const double slope = (out[i + 1] - out[i]) / h1 - (out[i] - out[i - 1]) / h0;
    u[i] = (6.0 * slope / h - sig * u[i - 1]) / p;
  }
  if (count >= 2) {
    second[count - 1] = 0;
    for (std::uint32_t k = count - 1; k-- > 0;) second[k] = second[k] * second[k + 1] + u[k];
  }
  for (std::uint32_t s = 0; s <= kContourSteps; ++s) {
    const double x = static_cast<double>(s) / kContourSteps;
    double y = x;
    if (count >= 2) {
      if (x <= in[0]) {
        y = out[0];
      } else if (x >= in[count - 1]) {
        y = out[count - 1];
      } else {
        std::uint32_t k = 0;
        while (k + 2 < count && x > in[k + 1]) ++k;
        const double h = in[k + 1] - in[k];
        if (h > 0) {
          const double a = (in[k + 1] - x) / h, b = (x - in[k]) / h;
          y = a * out[k] + b * out[k + 1] +
              ((a * a * a - a) * second[k] + (b * b * b - b) * second[k + 1]) * h * h / 6.0;
        } else {
          y = out[k + 1];
        }
      }
    }
    table[s] = static_cast<float>(y < 0 ? 0 : y > 1 ? 1 : y);
  }
}

float ContourAt(const float* table, float v) {
  const float x = (v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v) * kContourSteps;
  auto k = static_cast<std::uint32_t>(x);
  if (k >= kContourSteps) k = kContourSteps - 1;
  const float f = x - static_cast<float>(k);
  return table[k] + f * (table[k + 1] - table[k]);
}

}  // namespace qf

#include "Render/blur.h"

#include <cmath>

namespace qf {

std::uint32_t GaussianRadius(float sigma) {
  if (!(sigma > 0.0f)) return 0;
  const float r = std::ceil(3.0f * sigma);
  return r > 4096.0f ? 4096u : static_cast<std::uint32_t>(r);
}

void FillGaussian(float sigma, std::uint32_t radius, float* weights) {
  if (radius == 0 || !(sigma > 0.0f)) {
    weights[0] = 1.0f;
    return;
  }
  const double k = -0.5 / (static_cast<double>(sigma) * sigma);
  double sum = 0.0;
  for (std::uint32_t i = 0; i <= 2 * radius; ++i) {
    const double d = static_cast<double>(i) - radius;
    const double w = std::exp(k * d * d);
    weights[i] = static_cast<float>(w);
    sum += w;
  }
  for (std::uint32_t i = 0; i <= 2 * radius; ++i) {
    weights[i] = static_cast<float>(weights[i] / sum);
  }
}

void BlurColumns(const float* const* rows, std::uint32_t count, const float* weights,
                 std::uint32_t width, std::uint32_t stride, std::uint32_t offset, float* out) {
  for (std::uint32_t x = 0; x < width; ++x) out[x] = 0.0f;
  for (std::uint32_t k = 0; k < count; ++k) {
    const float w = weights[k];
    const float* row = rows[k] + offset;
    if (stride == 1) {
      for (std::uint32_t x = 0; x < width; ++x) out[x] += w * row[x];
    } else {
      for (std::uint32_t x = 0; x < width; ++x) out[x] += w * row[x * stride];
    }
  }
}

void BlurRow(const float* in, std::uint32_t width, const float* weights, std::uint32_t radius,
             std::int32_t shift, float* out) {
  if (width == 0) return;
  const std::int64_t last = static_cast<std::int64_t>(width) - 1;
  const std::int64_t reach = static_cast<std::int64_t>(radius);
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::int64_t from = static_cast<std::int64_t>(x) - shift - reach;
    double sum = 0.0;
    if (from >= 0 && from + 2 * reach <= last) {
      const float* p = in + from;
      for (std::int64_t k = 0; k <= 2 * reach; ++k) sum += weights[k] * p[k];
    } else {
      for (std::int64_t k = 0; k <= 2 * reach; ++k) {
        std::int64_t at = from + k;
        at = at < 0 ? 0 : at > last ? last : at;
        sum += weights[k] * in[at];
      }
    }
    out[x] = static_cast<float>(sum);
  }
}

// Below half an 8-bit level a sample counts as none: a vector shape's
// coverage leaves such traces beside its edge, which would otherwise pull
// the edge out by a pixel there.
namespace {
constexpr float kFaint = 0.5f / 255.0f;
}  // namespace

void ColumnDistances(const float* const* rows, std::uint32_t count, std::uint32_t width,
                     std::uint32_t stride, std::uint32_t offset, bool inside, float* squared,
                     float* nearest) {
  const std::uint32_t reach = count / 2;
  // Farther than any pixel of the row: the row pass then never prefers it.
  const float none = static_cast<float>(reach + 1) * static_cast<float>(reach + 1) +
                     static_cast<float>(width) * static_cast<float>(width);
  for (std::uint32_t x = 0; x < width; ++x) squared[x] = none;
  if (nearest != nullptr) {
    for (std::uint32_t x = 0; x < width; ++x) nearest[x] = inside ? 1.0f : 0.0f;
  }
  // From the centre outwards, so each column keeps its nearest row.
  for (std::uint32_t d = reach + 1; d-- > 0;) {
    const float d2 = static_cast<float>(d) * static_cast<float>(d);
    const float* up = rows[reach - d] + offset;
    const float* down = rows[reach + d] + offset;
    for (std::uint32_t x = 0; x < width; ++x) {
      const float u = up[x * stride], w = down[x * stride];
      const bool a = inside ? u > kFaint : u < 1.0f - kFaint;
      const bool b = inside ? w > kFaint : w < 1.0f - kFaint;
      if (!a && !b) continue;
      squared[x] = d2;
      if (nearest != nullptr) nearest[x] = a ? u : w;
    }
  }
}

void RowDistances(const float* columns, std::uint32_t width, float* squared, std::int32_t* hull,
                  float* bounds, std::int32_t* from) {
  if (width == 0) return;
  // Felzenszwalb and Huttenlocher's lower envelope of the parabolas
  // (x - q)² + columns[q].
  std::int32_t k = 0;
  hull[0] = 0;
  bounds[0] = -1e30f;
  bounds[1] = 1e30f;
  for (std::int32_t q = 1; q < static_cast<std::int32_t>(width); ++q) {
    const float fq = columns[q] + static_cast<float>(q) * static_cast<float>(q);
    float s;
    for (;;) {
      const std::int32_t v = hull[k];
      const float fv = columns[v] + static_cast<float>(v) * static_cast<float>(v);
      s = (fq - fv) / (2.0f * static_cast<float>(q - v));
      if (s > bounds[k] || k == 0) break;
      --k;
    }
    ++k;
    hull[k] = q;
    bounds[k] = s;
    bounds[k + 1] = 1e30f;
  }
  k = 0;
  for (std::int32_t x = 0; x < static_cast<std::int32_t>(width); ++x) {
    while (bounds[k + 1] < static_cast<float>(x)) ++k;
    const auto d = static_cast<float>(x - hull[k]);
    squared[x] = d * d + columns[hull[k]];
    if (from != nullptr) from[x] = hull[k];
  }
}

}  // namespace qf

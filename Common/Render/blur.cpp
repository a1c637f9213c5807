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

namespace {

constexpr float kRoot2 = 1.41421356f;
constexpr float kRoot5 = 2.23606798f;

// The distances of one row of the band into `cur`: from the row's own
// samples, from the two rows before it in the pass (`near` one row away,
// `far` two; null at the band's end), then along the row both ways.
void ChamferRow(const float* row, std::uint32_t width, std::uint32_t stride, bool inside,
                float beyond, const float* near, const float* far, float* cur) {
  for (std::uint32_t x = 0; x < width; ++x) {
    const float a = row[x * stride];
    const bool in = inside ? a > kFaint : a < 1.0f - kFaint;
    // The edge lies (a - 0.5) beyond the centre of a pixel of the set
    // (of an open pixel, 0.5 - a beyond it).
    cur[x] = in ? (inside ? 0.5f - a : a - 0.5f) : beyond;
  }
  const auto w = static_cast<std::int64_t>(width);
  if (near != nullptr) {
    for (std::int64_t x = 0; x < w; ++x) {
      float v = cur[x];
      auto step = [&v](float through) { v = through < v ? through : v; };
      step(near[x] + 1.0f);
      if (x >= 1) step(near[x - 1] + kRoot2);
      if (x + 1 < w) step(near[x + 1] + kRoot2);
      if (x >= 2) step(near[x - 2] + kRoot5);
      if (x + 2 < w) step(near[x + 2] + kRoot5);
      if (far != nullptr && x >= 1) step(far[x - 1] + kRoot5);
      if (far != nullptr && x + 1 < w) step(far[x + 1] + kRoot5);
      cur[x] = v;
    }
  }
  for (std::int64_t x = 1; x < w; ++x) {
    const float n = cur[x - 1] + 1.0f;
    if (n < cur[x]) cur[x] = n;
  }
  for (std::int64_t x = w - 2; x >= 0; --x) {
    const float n = cur[x + 1] + 1.0f;
    if (n < cur[x]) cur[x] = n;
  }
}

// One pass over the band, from its first row down (`down`) or from its
// last row up, to the centre row, whose distances it leaves in the scratch
// row it returns.  Every shortest path takes steps of two neighbouring
// directions only, all of them down the band or all up it (or along the
// row), so one of the two passes finds it.
float* ChamferPass(const float* const* rows, std::uint32_t count, std::uint32_t width,
                   std::uint32_t stride, std::uint32_t offset, bool inside, float beyond,
                   float* scratch, bool down) {
  const std::uint32_t reach = count / 2;
  float* slots[3] = {scratch, scratch + width, scratch + 2 * static_cast<std::uint64_t>(width)};
  float* cur = slots[0];
  const float* near = nullptr;
  const float* far = nullptr;
  for (std::uint32_t i = 0; i <= reach; ++i) {
    const std::uint32_t k = down ? i : count - 1 - i;
    cur = slots[i % 3];
    ChamferRow(rows[k] + offset, width, stride, inside, beyond, near, far, cur);
    far = near;
    near = cur;
  }
  return cur;
}

}  // namespace

void ChamferDistances(const float* const* rows, std::uint32_t count, std::uint32_t width,
                      std::uint32_t stride, std::uint32_t offset, bool inside, float* out,
                      float* scratch) {
  if (width == 0 || count == 0) return;
  const std::uint32_t reach = count / 2;
  // Farther than any path within the band.
  const float beyond = 3.0f * (static_cast<float>(reach) + static_cast<float>(width) + 2.0f);
  const float* down =
      ChamferPass(rows, count, width, stride, offset, inside, beyond, scratch, true);
  for (std::uint32_t x = 0; x < width; ++x) out[x] = down[x];
  const float* up =
      ChamferPass(rows, count, width, stride, offset, inside, beyond, scratch, false);
  const float* centre = rows[reach] + offset;
  for (std::uint32_t x = 0; x < width; ++x) {
    const float a = centre[x * stride];
    const bool in = inside ? a > kFaint : a < 1.0f - kFaint;
    out[x] = in ? 0.0f : up[x] < out[x] ? up[x] : out[x];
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

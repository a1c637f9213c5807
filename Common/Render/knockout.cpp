#include "Render/knockout.h"

#include "Render/composite.h"
#include "qf_kernel.h"

namespace qf {

void KnockoutSpan(float* dst, const float* base, float* src, std::uint32_t n, std::uint32_t nc,
                  BlendMode mode, float fill, std::int32_t x, std::int32_t y, std::uint32_t levels,
                  float* scratch, float* shape) {
  const std::uint32_t stride = nc + 1;
  const auto bytes = static_cast<std::uint32_t>(n * stride * sizeof(float));
  for (std::uint32_t i = 0; i < n; ++i) {
    float& a = src[i * stride + nc];
    shape[i] = a;
    a = a > 0.0f ? fill : 0.0f;
  }
  if (base != nullptr) MemCopy(scratch, base, bytes);
  else MemSet(scratch, 0, bytes);
  // The layer over what the knockout reveals, then mixed in by its shape:
  // where the shape is whole, the layers below it in dst are gone.
  CompositeSpan(scratch, src, n, nc, mode, Coverage::kOver, x, y, levels);
  MixSpan(scratch, dst, shape, n, nc, levels);
  MemCopy(dst, scratch, bytes);
}

}  // namespace qf

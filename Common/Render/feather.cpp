#include "Render/feather.h"

#include <cmath>

#include "Render/blur.h"

namespace qf {
namespace {

constexpr float kUserSigma = 1.05f;   // times the radius
constexpr float kUserCut = 2.5f;      // taps each side, times the radius
constexpr float kVectorSigma = 0.975f;  // times the radius, out to 3 radii
constexpr float kMostReach = 4096.0f;

}  // namespace

std::uint32_t FeatherReach(FeatherKind kind, float radius) {
  if (!(radius > 0.0f)) return 0;
  if (kind == FeatherKind::kVectorMask) return GaussianRadius(radius);
  const float reach = std::floor(kUserCut * radius);
  if (reach < 1.0f) return 1;
  return reach > kMostReach ? static_cast<std::uint32_t>(kMostReach) : static_cast<std::uint32_t>(reach);
}

void FillFeatherWeights(FeatherKind kind, float radius, std::uint32_t reach, float* weights) {
  FillGaussian((kind == FeatherKind::kVectorMask ? kVectorSigma : kUserSigma) * radius, reach, weights);
}

}  // namespace qf

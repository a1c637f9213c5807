// The kernels of feathered masks, both Gaussians, as they match
// Photoshop's own drawing of layer_mask_data.psd.  A user mask's feather of
// radius r (there 3 and 6) is a Gaussian cut after floor(2.5 r) taps whose
// spread is about r once cut: sigma 1.05 r (sigma r out to 3 sigma leaves
// the wide one's tails a few levels off).  A vector mask's (there 2) is
// sigma 0.975 r out to ceil(3 r) taps, drawn from the vector mask's sharp
// rendering; the user mask's kernel misses it by 2 levels along the edge.
// Separable: one row of weights, down the columns and along the rows.
#pragma once

#include <cstdint>

namespace qf {

enum class FeatherKind : std::uint8_t {
  kUserMask = 0,
  kVectorMask = 1,
};

// Taps on each side of the kernel's centre; 0 for a radius of 0 or less.
std::uint32_t FeatherReach(FeatherKind kind, float radius);

// The 2 × reach + 1 weights of the kernel, summing to 1.
void FillFeatherWeights(FeatherKind kind, float radius, std::uint32_t reach, float* weights);

}  // namespace qf

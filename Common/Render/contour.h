// An effect's contour ("TrnS"): a curve over 0..1 that remaps the
// strength of a shadow, glow or satin, drawn through its points as
// Photoshop draws a curves adjustment: a natural cubic spline, flat beyond
// the end points, sampled into a table once per layer.
#pragma once

#include <cstdint>

namespace qf {

inline constexpr std::uint32_t kContourSteps = 256;

// Fills table (kContourSteps + 1 values) from `count` points (inputs in
// ascending order, both 0..1); fewer than two points give the straight
// line.  Outputs are clamped to 0..1.
void FillContour(const float* in, const float* out, std::uint32_t count, float* table);

// The contour at v (clamped to 0..1), between the table's samples.
float ContourAt(const float* table, float v);

}  // namespace qf

// Blurs and distance fields over bands of rows: a separable Gaussian (down
// the columns of a band, then along one row), the Euclidean distance to a
// shape's edge and a stroke's distance along the neighbours, all for one
// output row at a time.  Pure functions over float rows; the caller holds
// the band (a RowWindow) and the scratch.
#pragma once

#include <cstdint>

namespace qf {

// Rows on each side a Gaussian of this sigma reaches (three sigmas); 0 for
// a sigma of 0 or less.
std::uint32_t GaussianRadius(float sigma);

// The 2 × radius + 1 weights of a Gaussian of `sigma`, summing to 1.  A
// radius of 0 is the single weight 1.
void FillGaussian(float sigma, std::uint32_t radius, float* weights);

// Down the columns: out[x] = sum of weights[k] × rows[k][x × stride + offset]
// for k in 0..count-1, over width columns.
void BlurColumns(const float* const* rows, std::uint32_t count, const float* weights,
                 std::uint32_t width, std::uint32_t stride, std::uint32_t offset, float* out);

// Along a row: out[x] = sum of weights[k] × in[x - shift + k - radius], the
// columns beyond either end taking the nearest end's value.
void BlurRow(const float* in, std::uint32_t width, const float* weights, std::uint32_t radius,
             std::int32_t shift, float* out);

// For each column, the smallest |k - reach| (k in 0..count-1, count =
// 2 × reach + 1) whose row holds a sample of the set, squared: for `inside`
// any sample above 0 (whatever the layer covers at all), otherwise any
// below 1 (whatever it leaves partly open), as Photoshop's strokes take a
// soft layer's edge; where no row of the band does, a value beyond
// any distance within the row ((reach + 1)² + width²).
// `nearest`, where given, receives the sample of each column's nearest row
// (the set's edge lies within that pixel as its sample says).
void ColumnDistances(const float* const* rows, std::uint32_t count, std::uint32_t width,
                     std::uint32_t stride, std::uint32_t offset, bool inside, float* squared,
                     float* nearest = nullptr);

// The squared Euclidean distance of each column to the nearest pixel of the
// set, from the column distances of ColumnDistances (the lower envelope of
// parabolas).  `hull` holds width integers, `bounds` width + 1 floats;
// `from`, where given, receives the column each distance is measured to.
void RowDistances(const float* columns, std::uint32_t width, float* squared,
                  std::int32_t* hull, float* bounds, std::int32_t* from = nullptr);

// The distance of each pixel of the centre row (count = 2 × reach + 1
// rows) to the soft edge of the set ColumnDistances takes, as Photoshop's
// strokes measure it: a path of steps to the 5 × 5 neighbours (1, √2 and
// √5 long), from the nearest pixel of the set, whose edge lies within it
// as its sample says (half a pixel beyond an opaque pixel's centre, at the
// centre of one of 0.5).  Along the axes and the diagonals that is the
// Euclidean distance; between them up to 2.8 % more.  Pixels of the set
// get 0; where no path within the band reaches, a value beyond any
// distance of it.  `scratch` holds 3 × width floats.
void ChamferDistances(const float* const* rows, std::uint32_t count, std::uint32_t width,
                      std::uint32_t stride, std::uint32_t offset, bool inside, float* out,
                      float* scratch);

}  // namespace qf

// Vector masks ("vmsk", "vsms") drawn as coverage: the path records become
// straight edges, and each row's coverage is found on 16 sub-rows with
// exact spans across, so that shape edges are smoothed.  Pure functions
// over the block's bytes; the caller provides the arrays.
#pragma once

#include <cstdint>

namespace qf {

struct VectorEdge {
  float x0, y0, x1, y1;  // document pixels
};

struct VectorSubpath {
  std::uint32_t firstEdge;
  std::uint32_t edgeCount;
  std::int16_t operation;  // 1 union, 2 subtract, 3 intersect, 0 or -1 exclude
};

struct VectorShape {
  VectorSubpath* subpaths;
  std::uint32_t subpathCount;
  VectorEdge* edges;
  std::uint32_t edgeCount;
  bool startFilled;  // the path starts from a full surface
  bool inverted;
};

// Sizes of the arrays the shape of block `data` needs.
void CountVectorShape(const std::uint8_t* data, std::uint32_t size, std::uint32_t* subpaths,
                      std::uint32_t* edges);

// Fills `shape` (arrays of the counted sizes) for a document of width ×
// height.  False when the block is not a version 3 vector mask, or is
// disabled.
bool BuildVectorShape(const std::uint8_t* data, std::uint32_t size, std::uint32_t width,
                      std::uint32_t height, VectorShape* shape);

// Coverage 0..1 of row y into out[0..width); `part` (width floats) and
// `crossings` (edgeCount floats) are scratch.
void VectorCoverageRow(const VectorShape& shape, std::int32_t y, std::uint32_t width, float* out,
                       float* part, float* crossings);

}  // namespace qf

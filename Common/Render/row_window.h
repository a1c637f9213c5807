// A ring of a layer's rows read ahead of the output row: an effect or a
// feather of reach r at row y needs rows y - r .. y + r, so the window
// holds 2 × r + 1 rows and asks its producer for each row once, top to
// bottom.  Memory is the width times the reach, never the height.
#pragma once

#include <cstdint>

namespace qf {

// Fills `row` (rowFloats floats) with document row y; rows come in
// increasing order, and rows the window never needs are never asked for.
using RowProducer = std::int32_t (*)(void* context, std::int32_t y, float* row);

struct RowWindow {
  float* rows;              // capacity × rowFloats, from the caller
  std::uint32_t rowFloats;
  std::uint32_t capacity;   // rows held: 2 × reach + 1, at most the height
  std::uint32_t reach;
  std::int32_t height;      // rows exist in 0 .. height - 1
  std::int32_t first;       // the oldest row held
  std::int32_t next;        // the next row to produce
};

// Rows the window holds for this reach and height.
std::uint32_t RowWindowCapacity(std::uint32_t reach, std::int32_t height);

// A window over `rows` (RowWindowCapacity × rowFloats floats).
RowWindow MakeRowWindow(float* rows, std::uint32_t rowFloats, std::uint32_t reach,
                        std::int32_t height);

// Produces rows up to y + reach (within the height), dropping rows above
// y - reach; a first call (or a jump) starts at y - reach without asking
// for the rows above.  1 or the producer's status.
std::int32_t AdvanceRowWindow(RowWindow* w, std::int32_t y, RowProducer produce, void* context);

// Row y after AdvanceRowWindow(y') with |y - y'| <= reach: rows above the
// document read as its first row and rows below as its last (the nearest
// row held, so nothing outside the ring is ever read).
const float* RowWindowAt(const RowWindow& w, std::int32_t y);

}  // namespace qf

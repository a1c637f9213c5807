// Renders a document from its layers, one row at a time from the top.
//
// Each visible layer keeps a small state (the forward readers of its
// channels); rows pass through a few float rows per group nesting level.
// Memory therefore grows with the width and the number of visible layers,
// never with the height.  Everything comes from the kernel with the
// renderer's tag and is released before the call returns.
#pragma once

#include <cstdint>

#include "Format/header.h"

namespace qf {

// Receives each rendered row: width pixels of nc colour values (1 grey,
// 3 RGB, also for CMYK and Lab documents) and an alpha, floats in 0..1,
// not premultiplied.  A result other than 1 stops the render and becomes
// its status.
struct RenderRowSink {
  void* context;
  std::int32_t (*row)(void* context, std::uint32_t y, float* pixels);
};

// Told of every layer that would show but is left out, or shown without
// a part of it (RenderSkip bits), bottom layer first.  Optional.
struct RenderSkipSink {
  void* context;
  void (*skipped)(void* context, std::uint32_t recordIndex, std::uint32_t reasons,
                  const char16_t* name);
};

// Grey, duotone (as its first channel, grey), RGB, CMYK and Lab documents
// of 8 or 16 bits render, and grey and RGB of 32 bits; CMYK and Lab rows
// arrive as RGB, converted as the composite load converts them, and float
// rows sRGB-encoded as the float composite load encodes them (blended in
// linear light before).  Other modes and depths are kUnsupportedMode.  A
// document without layers is kBadLayerRequest.
// Otherwise 1, or the status of a failed read, allocation or sink.
//
// With the document's `path`, a large render is drawn in bands of rows on
// worker threads from the process's pool (QFPSD_LOAD_THREADS sets how
// many; 1 keeps it on the calling thread).  Each worker opens the file
// itself and holds a renderer of its own, whose channel readers skip
// forward to the worker's bands (raw rows by their size, run-length rows
// by their counts, ZIP rows inflated by the worker's own stream); only
// the calling thread calls the sink, in row order, and memory is a band
// of rows per worker.  The sink sees the same rows and the same status,
// at the same row, as from one thread.  Threads, descriptors or memory
// that cannot be had leave the render to the calling thread.
//
// Bands and drawing that reads neighbouring rows (a blur of layer effects,
// a feathered mask): a worker draws a band's rows with the same per-row
// code as one thread, so such drawing keeps its rows around the one drawn
// in the renderer's own state, fed as rows go by.  For the rows above a
// band's first it says how many it needs in LeadInRows (render.cpp): a
// worker then first draws that many rows above the band and drops them,
// so that the band's first row is drawn with its context complete.  Rows
// below come from reading ahead in the channel readers, as on one thread.
std::int32_t RenderDocument(std::int32_t fd, const PsdHeader& header,
                            const RenderRowSink& sink, const RenderSkipSink* skips,
                            const char16_t* path = nullptr);

// Whether RenderDocument takes documents of this header's mode and depth.
bool IsRenderable(const PsdHeader& header);

// Colour values per pixel of the rows a renderable document delivers (1 or 3).
std::uint32_t RenderColourCount(const PsdHeader& header);

// Bytes per sample of the picture the rows hold: 1 for CMYK and Lab (their
// conversion is 8-bit, as the composite load's), 2 for 32-bit documents,
// else the document's.
std::uint32_t RenderSampleBytes(const PsdHeader& header);

}  // namespace qf

// The document's patterns (the "Patt", "Pat2" and "Pat3" blocks after the
// layers), found by the id an effect names and decoded into planes, for
// pattern overlays and pattern strokes.
#pragma once

#include <cstdint>

#include "Format/file_format.h"
#include "Render/effects_draw.h"

namespace qf {

struct PatternImage {
  std::uint32_t width, height;
  std::uint32_t planes;    // 1 grey or 3 RGB
  std::uint8_t* samples;   // planes × height × width, 8 bits
};

// Pattern pixels the renderer decodes at most.
inline constexpr std::uint64_t kMaxPatternSamples = 1u << 24;

// Finds the pattern whose id is `id` (idLength bytes) and decodes it
// through `take`; the layer and mask section and its blocks are walked with
// the widths of `format`, the document's.  *found is false where the
// document has none of that id, or one of a mode, depth or size the
// renderer does not draw.  1, or the status of a failed read or allocation
// (kNoMemory).
std::int32_t ReadPattern(std::int32_t fd, const FileFormat& format, const char* id,
                         std::uint32_t idLength, StyleAllocator take, void* context,
                         PatternImage* out, bool* found);

// Parses one pattern's bytes (from its version field) held in memory:
// *matched where its id is `id`, and then *drawable where its planes are
// of a kind the renderer draws, decoded through `take`.  1 or kNoMemory.
// Pure but for `take`.
std::int32_t DecodePattern(const std::uint8_t* data, std::uint32_t length, const char* id,
                           std::uint32_t idLength, StyleAllocator take, void* context,
                           PatternImage* out, bool* matched, bool* drawable);

}  // namespace qf

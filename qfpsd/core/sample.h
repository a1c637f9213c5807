// The sample document `qfpsd sample` writes: a small PSD the project makes
// itself, so that scripts and tests have a known file without the corpus.
//
// 64 × 48, 8-bit RGB, no alpha, 72 dpi (resource 1005), RLE composite of a
// red/green gradient over a blue checkerboard with the layers drawn in.
// Three layer records:
//   0 "Raw square"  16 × 16 at left 6, top 4; raw channels -1, 0, 1, 2
//   1 "Empty"       an all-zero rectangle, channels without data
//   2 "RLE disc"    30 × 30 at left 28, top 14; RLE channels -1, 0, 1, 2;
//                   a "luni" block with the name u"RLE disc \u2013 \u00e9t\u00e9"
// A host sees two layers: index 1 counts non-empty layers and maps to record 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qfpsd {

inline constexpr std::int32_t kSampleWidth = 64;
inline constexpr std::int32_t kSampleHeight = 48;

// PackBits: a repeat run of 2..128 bytes is (1 - n) and the byte, a literal
// run of 1..128 bytes is (n - 1) and the bytes.  0x80 is never written.
std::vector<std::uint8_t> PackBitsEncode(const std::uint8_t* data, std::size_t n);

std::vector<std::uint8_t> BuildSampleDocument();

}  // namespace qfpsd

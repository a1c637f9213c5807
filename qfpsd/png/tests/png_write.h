// Writes PNG files of any kind with libpng for the tests of `qfpsd save`:
// the colour types, bit depths, interlacing and chunks the tool's own
// writer never makes.  Test code.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qfpsd_test {

struct PngSpec {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bitDepth = 8;
  int colorType = 0;  // PNG_COLOR_TYPE_*
  bool interlaced = false;
  std::vector<std::array<std::uint8_t, 3>> palette;  // PLTE
  std::vector<std::uint8_t> paletteAlpha;             // tRNS of a palette image
  std::uint32_t pixelsPerMetre = 0;                   // pHYs in metres when not 0
  // Rows as PNG stores them: packed below 8 bits, 16-bit samples
  // big-endian; height × ceil(width × channels × bitDepth / 8) bytes.
  std::vector<std::uint8_t> rows;
};

// Bytes of one stored row.
std::size_t PngRowBytes(const PngSpec& recipe);

// Returns an error message, or an empty string.
std::string WriteTestPng(const std::string& path, const PngSpec& recipe);

}  // namespace qfpsd_test

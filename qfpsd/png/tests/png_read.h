// Reads a PNG file back with libpng exactly as stored: no expansion, no
// byte swapping, so that tests see the bytes the tool wrote.  Test code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qfpsd_test {

struct StoredPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bitDepth = 0;
  int colorType = 0;  // PNG_COLOR_TYPE_*
  std::vector<std::array<std::uint8_t, 3>> palette;  // red, green, blue
  std::size_t rowBytes = 0;
  std::vector<std::uint8_t> rows;  // height × rowBytes, 16-bit samples big-endian
  std::vector<std::uint8_t> iccProfile;  // the iCCP chunk's profile; empty: none
  bool srgb = false;                     // an sRGB chunk
  std::string error;  // set when the file could not be read

  // Sample `channel` of pixel (x, y) for 8- and 16-bit images; for 1-bit
  // images the bit (channel ignored).
  std::uint32_t Sample(std::uint32_t x, std::uint32_t y, int channel = 0) const;
  int Channels() const;
};

StoredPng ReadStoredPng(const std::string& path);

}  // namespace qfpsd_test

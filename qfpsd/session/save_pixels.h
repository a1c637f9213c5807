// The images of a save as the host holds them: the picture read from a
// file (8-bit RGBA), and the rows it hands to the module in the depth the
// document is saved at.  Plain records; no libraries here, so that every
// build and its tests reach them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "png_layout.h"

namespace qfpsd {

// Where a picture's colours came from, which decides how it is indexed.
enum class PictureKind {
  kColour,   // RGB samples
  kGrey,     // grey levels: red = green = blue
  kPalette,  // a palette image: `indices` into `palette`
};

// A picture in memory: 8-bit red, green, blue, alpha, top row first.  The
// alpha is saved with a layer, and in the composite of a 32-bit document.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width × height × 4
  PictureKind kind = PictureKind::kColour;
  std::vector<PngRgb> palette;       // kPalette: the file's entries (at most 256)
  std::vector<std::uint8_t> indices; // kPalette: width × height
  // The file has transparency: an alpha channel, or a palette with tRNS.
  // Without it every alpha is 255.
  bool hasAlpha = false;
  // Dots per inch the file states, 0 when it states none.
  std::uint32_t xDotsPerInch = 0;
  std::uint32_t yDotsPerInch = 0;
};

inline constexpr std::uint16_t kDefaultDotsPerInch = 72;

// The image in the depth it is saved at, as the host's row callback
// delivers it: rows of `stride` bytes, ceil(width × bitsPerPixel / 8),
// top row first.
//   32 bpp  red, green, blue, alpha per pixel (a document with layers);
//   24 bpp  red, green, blue per pixel;
//   8 bpp   an index into the 256 palette entries;
//   1 bpp   packed bits, most significant first, 1 = black (entry 0 white).
struct SavePixels {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t bitsPerPixel = 24;
  // Entries of blue, green, red, 0: 256 for 8 bpp, 2 for 1 bpp.
  std::vector<std::uint8_t> palette;
  std::size_t stride = 0;
  std::vector<std::uint8_t> rows;  // height × stride
  std::uint16_t xResolution = kDefaultDotsPerInch;
  std::uint16_t yResolution = kDefaultDotsPerInch;
  // How the pixels were made, for the tool's report: "24-bit RGB",
  // "8-bit indexed (grey ramp)" and the like.
  std::string description;
};

}  // namespace qfpsd

#include "Render/artboard.h"

#include <cmath>

#include "Format/header.h"

namespace qf {
namespace {

float ToLinear(float v) {
  return v <= 0.04045f ? v / 12.92f : static_cast<float>(std::pow((v + 0.055) / 1.055, 2.4));
}

}  // namespace

bool ArtboardColour(const RenderLayer& group, std::uint16_t mode, std::uint32_t nc, bool linear,
                    float* colour, bool* leftOut) {
  *leftOut = false;
  if (!group.artboard) return false;
  const std::uint8_t kind = group.artBackground;
  if (kind != kArtboardWhite && kind != kArtboardBlack && kind != kArtboardOther) return false;
  float rgb[3] = {1, 1, 1};
  if (kind == kArtboardBlack) rgb[0] = rgb[1] = rgb[2] = 0;
  if (kind == kArtboardOther) {
    for (int i = 0; i < 3; ++i) rgb[i] = group.artColour[i];
  }
  const bool white = rgb[0] == 1 && rgb[1] == 1 && rgb[2] == 1;
  const bool black = rgb[0] == 0 && rgb[1] == 0 && rgb[2] == 0;
  if (mode == kModeCmyk) {
    // Samples hold ink inverted: white is no ink; any other colour is a
    // conversion the renderer does not make.
    if (!white) {
      *leftOut = true;
      return false;
    }
    for (std::uint32_t c = 0; c < nc; ++c) colour[c] = 1.0f;
    return true;
  }
  if (mode == kModeLab) {
    if (!white && !black) {
      *leftOut = true;
      return false;
    }
    colour[0] = white ? 1.0f : 0.0f;
    for (std::uint32_t c = 1; c < nc; ++c) colour[c] = 128.0f / 255.0f;
    return true;
  }
  if (nc == 1) {
    colour[0] = 0.299f * rgb[0] + 0.587f * rgb[1] + 0.114f * rgb[2];
  } else {
    for (std::uint32_t c = 0; c < nc && c < 3; ++c) colour[c] = rgb[c];
  }
  if (linear) {
    for (std::uint32_t c = 0; c < nc; ++c) colour[c] = ToLinear(colour[c]);
  }
  return true;
}

void LayArtboardRow(const RenderLayer& group, std::int32_t y, std::uint32_t width, std::uint32_t nc,
                    const float* colour, float* row) {
  if (y < group.artTop || y >= group.artBottom) return;
  const auto w = static_cast<std::int64_t>(width);
  const std::int64_t x0 = group.artLeft < 0 ? 0 : group.artLeft > w ? w : group.artLeft;
  const std::int64_t x1 = group.artRight < x0 ? x0 : group.artRight > w ? w : group.artRight;
  const std::uint32_t stride = nc + 1;
  for (std::int64_t x = x0; x < x1; ++x) {
    float* p = row + static_cast<std::uint64_t>(x) * stride;
    for (std::uint32_t c = 0; c < nc; ++c) p[c] = colour[c];
    p[nc] = 1.0f;
  }
}

}  // namespace qf

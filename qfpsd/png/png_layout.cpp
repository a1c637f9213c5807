#include "png_layout.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qfpsd {
namespace {

constexpr std::size_t kPaletteEntryBytes = 4;

std::vector<PngRgb> PaletteColors(const std::vector<std::uint8_t>& palette) {
  std::vector<PngRgb> colors;
  for (std::size_t i = 0; i + kPaletteEntryBytes <= palette.size(); i += kPaletteEntryBytes) {
    colors.push_back({palette[i + 2], palette[i + 1], palette[i]});
  }
  return colors;
}

bool IsGreyRamp(const std::vector<PngRgb>& colors) {
  if (colors.size() != 256) return false;
  for (std::size_t i = 0; i < colors.size(); ++i) {
    const auto level = static_cast<std::uint8_t>(i);
    if (colors[i] != PngRgb{level, level, level}) return false;
  }
  return true;
}

void SwapSampleBytes(ImageBytes& rows) {
  for (std::size_t i = 0; i + 1 < rows.size(); i += 2) std::swap(rows[i], rows[i + 1]);
}

// The bits past the last pixel of each row are cleared, so that the file
// does not depend on what the module left there.
void ClearPaddingBits(PngImage* out) {
  const std::uint32_t used = out->width % 8;
  if (used == 0 || out->stride == 0) return;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - used));
  for (std::size_t end = out->stride; end <= out->rows.size(); end += out->stride) {
    out->rows[end - 1] &= mask;
  }
}

void ConvertOneBit(std::vector<PngRgb> colors, PngImage* out) {
  constexpr PngRgb kWhite{255, 255, 255};
  constexpr PngRgb kBlack{0, 0, 0};
  if (colors.empty()) colors = {kWhite, kBlack};
  if (colors.size() == 2 && colors[0] == kWhite && colors[1] == kBlack) {
    // PNG grey: 0 is black.
    for (std::uint8_t& byte : out->rows) byte = static_cast<std::uint8_t>(~byte);
    return;
  }
  if (colors.size() == 2 && colors[0] == kBlack && colors[1] == kWhite) return;
  colors.resize(2, kBlack);
  out->color = PngColor::kPalette;
  out->palette = std::move(colors);
}

void ConvertEightBit(std::vector<PngRgb> colors, PngImage* out) {
  if (colors.empty() || IsGreyRamp(colors)) return;
  const std::uint8_t highest = out->rows.empty()
                                   ? 0
                                   : *std::max_element(out->rows.begin(), out->rows.end());
  if (colors.size() > 256) colors.resize(256);
  // A PNG pixel must not index past its palette.
  if (colors.size() <= highest) colors.resize(std::size_t{highest} + 1, PngRgb{});
  out->color = PngColor::kPalette;
  out->palette = std::move(colors);
}

}  // namespace

std::string ToPngImage(DeliveredImage&& delivered, PngImage* out) {
  *out = PngImage{};
  if (delivered.width <= 0 || delivered.height <= 0) return "the image is empty";
  out->width = static_cast<std::uint32_t>(delivered.width);
  out->height = static_cast<std::uint32_t>(delivered.height);
  out->stride = delivered.stride;
  out->rows = std::move(delivered.rows);
  delivered.rows.clear();
  out->colour = std::move(delivered.colour);
  if (delivered.greyAlpha) {
    if (delivered.bitsPerPixel != 16 && delivered.bitsPerPixel != 32) {
      return "grey and alpha cannot be " + std::to_string(delivered.bitsPerPixel) +
             " bits per pixel";
    }
    out->color = PngColor::kGreyAlpha;
    out->bitDepth = delivered.bitsPerPixel / 2;
    return {};
  }
  switch (delivered.bitsPerPixel) {
    case 1:
      out->bitDepth = 1;
      ConvertOneBit(PaletteColors(delivered.palette), out);
      ClearPaddingBits(out);
      break;
    case 8:
      ConvertEightBit(PaletteColors(delivered.palette), out);
      break;
    case 16:
      out->bitDepth = 16;
      if (delivered.channelLoad) SwapSampleBytes(out->rows);
      break;
    case 24: out->color = PngColor::kRgb; break;
    case 32: out->color = PngColor::kRgba; break;
    case 48:
    case 64:
      out->bitDepth = 16;
      out->color = delivered.bitsPerPixel == 48 ? PngColor::kRgb : PngColor::kRgba;
      SwapSampleBytes(out->rows);
      break;
    default:
      return "a PNG cannot show " + std::to_string(delivered.bitsPerPixel) + " bits per pixel";
  }
  return {};
}

bool ProfileFitsPng(const std::vector<std::uint8_t>& profile, PngColor color) {
  constexpr std::size_t kIccHeaderBytes = 128;
  constexpr std::size_t kColourSpaceAt = 16;
  if (profile.size() < kIccHeaderBytes) return false;
  const std::uint32_t stated = (std::uint32_t{profile[0]} << 24) | (std::uint32_t{profile[1]} << 16) |
                               (std::uint32_t{profile[2]} << 8) | profile[3];
  if (stated != profile.size()) return false;
  const bool grey = color == PngColor::kGrey || color == PngColor::kGreyAlpha;
  return std::memcmp(profile.data() + kColourSpaceAt, grey ? "GRAY" : "RGB ", 4) == 0;
}

std::string DescribePng(const PngImage& image) {
  std::string text = std::to_string(image.bitDepth) + "-bit ";
  switch (image.color) {
    case PngColor::kGrey: text += "grey"; break;
    case PngColor::kRgb: text += "RGB"; break;
    case PngColor::kRgba: text += "RGBA"; break;
    case PngColor::kGreyAlpha: text += "grey+alpha"; break;
    case PngColor::kPalette:
      text += "palette (" + std::to_string(image.palette.size()) + " entries)";
      break;
  }
  return text;
}

}  // namespace qfpsd

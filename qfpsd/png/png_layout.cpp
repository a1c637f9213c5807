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

bool PngRowConverter::Start(const DeliveredImage& delivered, PngImage* layout,
                            std::string* error) {
  const std::vector<PngRgb> colors = PaletteColors(delivered.palette);
  if (delivered.bitsPerPixel == 8 && !delivered.greyAlpha && !colors.empty() &&
      colors.size() < 256 && !IsGreyRamp(colors)) {
    return false;
  }
  // The layout ToPngImage gives one row of zeros; whether it inverts them
  // tells the 1-bit rows it inverts.
  DeliveredImage probe;
  probe.width = delivered.width;
  probe.height = 1;
  probe.bitsPerPixel = delivered.bitsPerPixel;
  probe.channelLoad = delivered.channelLoad;
  probe.greyAlpha = delivered.greyAlpha;
  probe.palette = delivered.palette;
  probe.stride = delivered.stride;
  probe.rows.assign(delivered.stride, 0);
  *error = ToPngImage(std::move(probe), layout);
  if (!error->empty()) return false;
  stride_ = delivered.stride;
  oneBit_ = !delivered.greyAlpha && delivered.bitsPerPixel == 1;
  invert_ = oneBit_ && !layout->rows.empty() && layout->rows[0] != 0;
  swap_ = !delivered.greyAlpha &&
          ((delivered.bitsPerPixel == 16 && delivered.channelLoad) ||
           delivered.bitsPerPixel == 48 || delivered.bitsPerPixel == 64);
  width_ = layout->width;
  layout->height = static_cast<std::uint32_t>(delivered.height);
  layout->rows.clear();
  layout->colour = delivered.colour;
  row_.resize(stride_);
  return true;
}

// What ToPngImage does to each row of a whole image.
const std::uint8_t* PngRowConverter::Convert(const std::uint8_t* row) {
  std::copy(row, row + stride_, row_.data());
  if (invert_) {
    for (std::uint8_t& byte : row_) byte = static_cast<std::uint8_t>(~byte);
  }
  if (oneBit_ && width_ % 8 != 0 && stride_ > 0) {
    row_[stride_ - 1] &= static_cast<std::uint8_t>(0xff << (8 - width_ % 8));
  }
  if (swap_) {
    for (std::size_t i = 0; i + 1 < stride_; i += 2) std::swap(row_[i], row_[i + 1]);
  }
  return row_.data();
}

std::string SendPngImage(const PngImage& image, PngRowSink& sink) {
  if (std::string error = sink.Begin(image); !error.empty()) return error;
  if (image.stride == 0 || image.rows.size() / image.stride < image.height) {
    return "the image has fewer rows than its height";
  }
  for (std::uint32_t y = 0; y < image.height; ++y) {
    if (std::string error = sink.Row(image.rows.data() + std::size_t{y} * image.stride);
        !error.empty()) {
      return error;
    }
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

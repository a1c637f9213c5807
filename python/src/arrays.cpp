#include "arrays.h"

#include <bit>
#include <utility>

namespace qfpsd_python {
namespace {

std::size_t ChannelsOf(qfpsd::PngColor color) {
  switch (color) {
    case qfpsd::PngColor::kGrey: return 1;
    case qfpsd::PngColor::kGreyAlpha: return 2;
    case qfpsd::PngColor::kRgb: return 3;
    case qfpsd::PngColor::kRgba: return 4;
    case qfpsd::PngColor::kPalette: return 3;  // expanded
  }
  return 1;
}

// One byte per pixel: 1-bit grey becomes 0 or 255, a palette index its
// entry's colour.
void ExpandSmall(const qfpsd::PngImage& png, ArrayImage* out) {
  const bool palette = png.color == qfpsd::PngColor::kPalette;
  const std::size_t w = out->width;
  out->samples.resize(out->height * w * out->channels);
  std::uint8_t* to = out->samples.data();
  for (std::size_t y = 0; y < out->height; ++y) {
    const std::uint8_t* row = png.rows.data() + y * png.stride;
    for (std::size_t x = 0; x < w; ++x) {
      // A 1-bit row holds ceil(width / 8) bytes: only row[x / 8] is there.
      const std::size_t value =
          png.bitDepth == 1 ? (row[x / 8] >> (7 - x % 8)) & 1u : std::size_t{row[x]};
      if (!palette) {
        *to++ = png.bitDepth == 1 ? static_cast<std::uint8_t>(value * 255)
                                  : static_cast<std::uint8_t>(value);
        continue;
      }
      // ToPngImage extends the palette past the highest index it holds.
      const qfpsd::PngRgb c = value < png.palette.size() ? png.palette[value] : qfpsd::PngRgb{};
      *to++ = c.red;
      *to++ = c.green;
      *to++ = c.blue;
    }
  }
}

}  // namespace

std::string ToArrayImage(qfpsd::DeliveredImage&& delivered, ArrayImage* out) {
  *out = ArrayImage{};
  // 16-bit RGB and RGBA rows, and 16-bit channel loads, come least
  // significant byte first: on a little-endian machine that is the array's
  // order, so the rows are taken over as they are rather than turned into
  // PNG's order and back.
  const std::int32_t bits = delivered.bitsPerPixel;
  const bool nativeSixteen = bits == 48 || bits == 64 || (bits == 16 && delivered.channelLoad);
  if (std::endian::native == std::endian::little && nativeSixteen && delivered.width > 0 &&
      delivered.height > 0) {
    out->height = static_cast<std::size_t>(delivered.height);
    out->width = static_cast<std::size_t>(delivered.width);
    out->channels = static_cast<std::size_t>(bits / 16);
    out->sixteenBit = true;
    const std::size_t packed = out->width * out->channels * 2;
    if (delivered.stride != packed || delivered.rows.size() != packed * out->height) {
      return "the delivered rows do not match the image's size";
    }
    out->samples = std::move(delivered.rows);
    return {};
  }
  qfpsd::PngImage png;
  if (std::string error = qfpsd::ToPngImage(std::move(delivered), &png); !error.empty()) {
    return error;
  }
  return FromPngImage(std::move(png), out);
}

std::string FromPngImage(qfpsd::PngImage&& png, ArrayImage* out) {
  *out = ArrayImage{};
  out->height = png.height;
  out->width = png.width;
  out->channels = ChannelsOf(png.color);
  out->sixteenBit = png.bitDepth == 16;
  const std::size_t packed = out->width * out->channels * (out->sixteenBit ? 2 : 1);
  if (png.bitDepth == 1 || png.color == qfpsd::PngColor::kPalette) {
    const std::size_t rowBytes = png.bitDepth == 1 ? (out->width + 7) / 8 : out->width;
    if (png.stride < rowBytes || png.rows.size() < png.stride * out->height) {
      return "the delivered rows do not match the image's size";
    }
    ExpandSmall(png, out);
    return {};
  }
  if (png.stride != packed || png.rows.size() != packed * out->height) {
    return "the delivered rows do not match the image's size";
  }
  out->samples = std::move(png.rows);
  // PNG keeps 16-bit samples most significant byte first.
  if (out->sixteenBit && std::endian::native == std::endian::little) {
    for (std::size_t i = 0; i + 1 < out->samples.size(); i += 2) {
      std::swap(out->samples[i], out->samples[i + 1]);
    }
  }
  return {};
}

}  // namespace qfpsd_python

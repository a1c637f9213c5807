/*
 * Turns a decoded RGBA picture into the packed rows, palette and resolution of a save at 1, 8, 24
 * or 32 bits. ToSavePixels checks the size and the pixel count first, because the converters index
 * the pixels without checking again. It then picks one converter by depth, and each sets the
 * stride, rows and description. The 8-bit path branches once more on the kind of picture and tries
 * an exact palette before it quantises. Errors come back as text, so `out` is usable only when the
 * returned string is empty.
 */
#include "save_convert.h"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <vector>

#include "quantize.h"

namespace qfpsd {
namespace {

constexpr std::size_t kPaletteEntries = 256;
constexpr std::size_t kEntryBytes = 4;

// Zero means that no resolution is stated. The upper limit keeps the cast from wrapping: 70000
// becomes 65535, not 4464.
std::uint16_t ClampResolution(std::uint32_t dotsPerInch) {
  if (dotsPerInch == 0) return kDefaultDotsPerInch;
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(dotsPerInch, 65535));
}

// 256 entries of blue, green, red, 0; missing entries are black.
std::vector<std::uint8_t> PaletteEntries(const std::vector<PngRgb>& colours) {
  // The size is fixed at 1024 bytes whatever the number of colours; colours past the 256th are
  // dropped.
  std::vector<std::uint8_t> entries(kPaletteEntries * kEntryBytes, 0);
  const std::size_t n = std::min(colours.size(), kPaletteEntries);
  for (std::size_t i = 0; i < n; ++i) {
    entries[kEntryBytes * i] = colours[i].blue;
    entries[kEntryBytes * i + 1] = colours[i].green;
    entries[kEntryBytes * i + 2] = colours[i].red;
  }
  return entries;
}

void ToRgb(const RgbaImage& image, SavePixels* out) {
  // Widened before multiplying, so that the product is not cut to 32 bits. Rows are packed without
  // padding.
  out->stride = std::size_t{image.width} * 3;
  out->rows.resize(out->stride * image.height);
  const std::uint8_t* from = image.pixels.data();
  std::uint8_t* to = out->rows.data();
  const std::size_t count = std::size_t{image.width} * image.height;
  for (std::size_t i = 0; i < count; ++i, from += 4, to += 3) {
    to[0] = from[0];
    to[1] = from[1];
    to[2] = from[2];
  }
  out->description = "24-bit RGB";
}

void ToRgba(const RgbaImage& image, SavePixels* out) {
  out->stride = std::size_t{image.width} * 4;
  out->rows = image.pixels;
  out->description = "32-bit RGBA";
}

void ToBitmap(const RgbaImage& image, SavePixels* out) {
  // Rounded up to whole bytes: a width of 10 takes 2 bytes, and the 6 spare bits stay 0.
  out->stride = (std::size_t{image.width} + 7) / 8;
  out->rows.assign(out->stride * image.height, 0);
  const std::uint8_t* p = image.pixels.data();
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::uint8_t* row = out->rows.data() + out->stride * y;
    for (std::uint32_t x = 0; x < image.width; ++x, p += 4) {
      // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
      if (IsDark(p[0], p[1], p[2])) row[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
    }
  }
  // Two entries of four bytes; a set bit selects the second, black one.
  out->palette = {255, 255, 255, 0, 0, 0, 0, 0};
  out->description = "1-bit bitmap (luminance threshold)";
}

// The colours of a picture that has 256 or fewer, in the order they first
// appear, and each pixel's index; false when it has more.
bool IndexExactly(const RgbaImage& image, std::vector<PngRgb>* colours,
                  std::vector<std::uint8_t>* indices) {
  const std::size_t count = std::size_t{image.width} * image.height;
  std::unordered_map<std::uint32_t, std::uint8_t> seen;
  indices->resize(count);
  colours->clear();
  const std::uint8_t* p = image.pixels.data();
  std::uint32_t last = 0xffffffffu;  // no colour: the alpha byte stays clear
  std::uint8_t lastIndex = 0;
  for (std::size_t i = 0; i < count; ++i, p += 4) {
    const std::uint32_t key = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    // A run of one colour skips the map lookup. Keys never exceed 0xffffff, so the first pixel
    // always takes this branch.
    if (key != last) {
      const auto found = seen.find(key);
      if (found != seen.end()) {
        lastIndex = found->second;
      } else {
        // Tested before the cast, so that an index stays within 0 to 255. The 257th colour gives
        // up and leaves both vectors partly filled.
        if (colours->size() == kPaletteEntries) return false;
        lastIndex = static_cast<std::uint8_t>(colours->size());
        seen.emplace(key, lastIndex);
        colours->push_back({p[0], p[1], p[2]});
      }
      last = key;
    }
    (*indices)[i] = lastIndex;
  }
  return true;
}

std::string ToIndexed(const RgbaImage& image, SavePixels* out) {
  const std::size_t count = std::size_t{image.width} * image.height;
  out->stride = image.width;
  std::vector<PngRgb> colours;
  switch (image.kind) {
    case PictureKind::kPalette:
      // The indices are copied as they stand, so there must be exactly one for each pixel.
      if (image.indices.size() != count) return "the palette picture has fewer indices than pixels";
      out->rows = image.indices;
      colours = image.palette;
      out->description = "8-bit indexed (the PNG's palette, " +
                         std::to_string(std::min(colours.size(), kPaletteEntries)) + " entries)";
      break;
    case PictureKind::kGrey:
      out->rows.resize(count);
      // The red byte stands for the grey level; in the ramp below, index 100 is the colour 100,
      // 100, 100.
      for (std::size_t i = 0; i < count; ++i) out->rows[i] = image.pixels[4 * i];
      for (std::size_t i = 0; i < kPaletteEntries; ++i) {
        const auto level = static_cast<std::uint8_t>(i);
        colours.push_back({level, level, level});
      }
      out->description = "8-bit indexed (grey ramp)";
      break;
    case PictureKind::kColour:
      if (IndexExactly(image, &colours, &out->rows)) {
        out->description = "8-bit indexed (exact, " + std::to_string(colours.size()) +
                           (colours.size() == 1 ? " colour)" : " colours)");
      } else {
        // Reached with what IndexExactly left in the same two vectors.
        if (std::string error = QuantizeColours(image, &colours, &out->rows); !error.empty()) {
          return error;
        }
        out->description = std::string("8-bit indexed (") + QuantizerName() + ", " +
                           std::to_string(colours.size()) + " colours)";
      }
      break;
  }
  out->palette = PaletteEntries(colours);
  return {};
}

}  // namespace

std::string ToSavePixels(const RgbaImage& image, const ConvertOptions& options,
                         SavePixels* out) {
  *out = SavePixels{};
  if (image.width == 0 || image.height == 0) return "the picture is empty";
  // Width and height are stored below as signed 32-bit numbers.
  if (image.width > 0x7fffffffu || image.height > 0x7fffffffu) return "the picture is too large";
  if (image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return "the picture has fewer pixels than its size";
  }
  out->width = static_cast<std::int32_t>(image.width);
  out->height = static_cast<std::int32_t>(image.height);
  // A resolution in the options overrides both directions: 300 replaces a picture's 96 x 72 with
  // 300 x 300.
  const std::uint32_t x = options.dotsPerInch != 0 ? options.dotsPerInch : image.xDotsPerInch;
  const std::uint32_t y = options.dotsPerInch != 0 ? options.dotsPerInch : image.yDotsPerInch;
  out->xResolution = ClampResolution(x);
  out->yResolution = ClampResolution(y);
  try {
    switch (options.bitsPerPixel) {
      case 1:
        out->bitsPerPixel = 1;
        ToBitmap(image, out);
        return {};
      case 8:
        out->bitsPerPixel = 8;
        return ToIndexed(image, out);
      case 32:
        out->bitsPerPixel = 32;
        ToRgba(image, out);
        return {};
      // A depth of 16, say, gets 24-bit rows, and `out` records 24 rather than the depth asked
      // for.
      default:
        out->bitsPerPixel = 24;
        ToRgb(image, out);
        return {};
    }
  } catch (const std::bad_alloc&) {
    *out = SavePixels{};
    // The reset above drops half-built rows along with the size already filled in.
    return "not enough memory for the rows";
  }
}

}  // namespace qfpsd

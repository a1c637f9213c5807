/*
 * Turns a colour picture into palette entries and one index byte per pixel. QuantizeColours checks
 * the size of the pixel buffer, then passes the picture to one of two mappers, chosen when the
 * code is built: libimagequant, which derives a palette from the picture, or a fixed colour grid.
 * The grid's functions are compiled either way, and UniformPaletteIndex and UniformPalette must
 * agree on one entry order. Failures come back as text, an empty string meaning success.
 */
#include "quantize.h"

#include <cstddef>
#include <new>

#if defined(QFPSD_HAVE_IMAGEQUANT)
#include <libimagequant.h>
#endif

namespace qfpsd {
namespace {

// Levels of red, green and blue: 6 × 7 × 6 = 252 entries.  Green gets the
// extra level because the eye tells its steps apart best.
constexpr unsigned kRedLevels = 6;
constexpr unsigned kGreenLevels = 7;
// The product of the three counts must stay at or below 256, because an index is one byte; the
// highest here is (5 · 7 + 6) · 6 + 5 = 251.
constexpr unsigned kBlueLevels = 6;

// The nearest of `levels` evenly spaced values from 0 to 255.  The grid is
// separable, so the nearest entry is the nearest level of each sample.
unsigned NearestLevel(std::uint8_t value, unsigned levels) {
  // Adding 127 before the division rounds to the nearest level instead of down: with 6 levels, 76
  // gives 507 / 255 = 1 and 77 gives 512 / 255 = 2. 255 gives 1402 / 255 = 5, so the result stays
  // below `levels`.
  return (static_cast<unsigned>(value) * (levels - 1) + 127) / 255;
}

// The sample a level stands for, rounded to nearest: level 1 of 7 is (255 + 3) / 6 = 43. Level 0
// is 0 and the last level is 255. `levels` must be at least 2, or the divisor is 0.
std::uint8_t LevelValue(unsigned level, unsigned levels) {
  return static_cast<std::uint8_t>((level * 255 + (levels - 1) / 2) / (levels - 1));
}

#if !defined(QFPSD_HAVE_IMAGEQUANT)
std::string QuantizeUniform(const RgbaImage& image, std::vector<PngRgb>* palette,
                            std::vector<std::uint8_t>* indices) {
  *palette = UniformPalette();
  const std::size_t count = std::size_t{image.width} * image.height;
  indices->resize(count);
  const std::uint8_t* p = image.pixels.data();
  // Four bytes a pixel; the fourth, the alpha, is stepped over.
  for (std::size_t i = 0; i < count; ++i, p += 4) {
    (*indices)[i] = UniformPaletteIndex(p[0], p[1], p[2]);
  }
  return {};
}
#endif

#if defined(QFPSD_HAVE_IMAGEQUANT)
// Owners of the library's three objects.
struct LiqAttr {
  // May be null, which QuantizeWithLibrary tests before use. None of these three owners may be
  // copied, or two destructors would destroy the same object.
  liq_attr* p = liq_attr_create();
  ~LiqAttr() { if (p != nullptr) liq_attr_destroy(p); }
};
struct LiqImage {
  liq_image* p = nullptr;
  ~LiqImage() { if (p != nullptr) liq_image_destroy(p); }
};
struct LiqResult {
  liq_result* p = nullptr;
  ~LiqResult() { if (p != nullptr) liq_result_destroy(p); }
};

std::string LiqFailure(const char* step, liq_error error) {
  return std::string("libimagequant: ") + step + " failed (error " +
         std::to_string(static_cast<int>(error)) + ")";
}

// Declaration order matters: `opaque` comes before `input`, so it is destroyed after it, as the
// library's image refers to these pixels instead of copying them.
std::string QuantizeWithLibrary(const RgbaImage& image, std::vector<PngRgb>* palette,
                                std::vector<std::uint8_t>* indices) {
  const std::size_t count = std::size_t{image.width} * image.height;
  // An opaque copy: the alpha is not saved, so it must not steer the
  // palette either.
  std::vector<std::uint8_t> opaque(image.pixels.begin(), image.pixels.end());
  for (std::size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
  indices->resize(count);

  LiqAttr attr;
  if (attr.p == nullptr) return "libimagequant: no memory";
  if (const liq_error e = liq_set_max_colors(attr.p, 256); e != LIQ_OK) {
    return LiqFailure("liq_set_max_colors", e);
  }
  LiqImage input;
  input.p = liq_image_create_rgba(attr.p, opaque.data(), static_cast<int>(image.width),
                                  static_cast<int>(image.height), 0);
  if (input.p == nullptr) return "libimagequant: liq_image_create_rgba failed";
  LiqResult result;
  if (const liq_error e = liq_image_quantize(input.p, attr.p, &result.p); e != LIQ_OK) {
    return LiqFailure("liq_image_quantize", e);
  }
  // Has to precede the remapping, which is where dithering would be applied.
  if (const liq_error e = liq_set_dithering_level(result.p, 0.0f); e != LIQ_OK) {
    return LiqFailure("liq_set_dithering_level", e);
  }
  if (const liq_error e = liq_write_remapped_image(result.p, input.p, indices->data(), count);
      e != LIQ_OK) {
    return LiqFailure("liq_write_remapped_image", e);
  }
  // Fetched after the remapping, which can still adjust the colours. The entries belong to
  // `result`, so they are copied out before it is destroyed.
  const liq_palette* entries = liq_get_palette(result.p);
  if (entries == nullptr || entries->count == 0 || entries->count > 256) {
    return "libimagequant: no palette";
  }
  palette->clear();
  for (unsigned i = 0; i < entries->count; ++i) {
    palette->push_back({entries->entries[i].r, entries->entries[i].g, entries->entries[i].b});
  }
  // Holds the promise that each index is below palette->size(), on which an indexed picture
  // depends.
  for (const std::uint8_t index : *indices) {
    if (index >= palette->size()) return "libimagequant: an index past its palette";
  }
  return {};
}
#endif

}  // namespace

// The three levels form one number with red as the highest digit and blue the lowest. Grey 100
// falls on level 2 in each channel, so its index is (2 · 7 + 2) · 6 + 2 = 98, whose entry is (102,
// 85, 102).
std::uint8_t UniformPaletteIndex(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  const unsigned r = NearestLevel(red, kRedLevels);
  const unsigned g = NearestLevel(green, kGreenLevels);
  const unsigned b = NearestLevel(blue, kBlueLevels);
  return static_cast<std::uint8_t>((r * kGreenLevels + g) * kBlueLevels + b);
}

// Red outermost and blue innermost: this nesting puts each entry at the index UniformPaletteIndex
// computes, so neither can change alone.
std::vector<PngRgb> UniformPalette() {
  std::vector<PngRgb> palette;
  for (unsigned r = 0; r < kRedLevels; ++r) {
    for (unsigned g = 0; g < kGreenLevels; ++g) {
      for (unsigned b = 0; b < kBlueLevels; ++b) {
        palette.push_back({LevelValue(r, kRedLevels), LevelValue(g, kGreenLevels),
                           LevelValue(b, kBlueLevels)});
      }
    }
  }
  return palette;
}

const char* QuantizerName() {
#if defined(QFPSD_HAVE_IMAGEQUANT)
  return "libimagequant";
#else
  return "6x7x6 uniform palette";
#endif
}

std::string QuantizeColours(const RgbaImage& image, std::vector<PngRgb>* palette,
                            std::vector<std::uint8_t>* indices) {
  // Both mappers read four bytes for each pixel by count alone, so the buffer must match the size
  // exactly.
  if (image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return "the picture has fewer pixels than its size";
  }
  try {
#if defined(QFPSD_HAVE_IMAGEQUANT)
    return QuantizeWithLibrary(image, palette, indices);
#else
    return QuantizeUniform(image, palette, indices);
#endif
  } catch (const std::bad_alloc&) {
    return "not enough memory to index the colours";
  }
}

}  // namespace qfpsd

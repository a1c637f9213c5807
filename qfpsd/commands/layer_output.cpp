#include "layer_output.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "colour_profile.h"

#if defined(QFPSD_HAVE_PNG)
#include "png_writer.h"
#endif

namespace qfpsd {

std::string TakePictureOptions(const ParsedArgs& parsed, PictureOptions* out) {
  out->keepMatte = parsed.Has("keep-matte");
  out->toSrgb = parsed.Has("to-srgb");
  if (out->toSrgb && !kConvertsToSrgb) return "--to-srgb needs lcms2, which this build lacks";
  return {};
}

std::string TakePngLevel(const ParsedArgs& parsed, PngWriteOptions* out) {
  const std::string* text = parsed.Value("png-level");
  if (text == nullptr) return {};
  const std::optional<std::int32_t> level = ParseInt32(*text);
  if (!level || *level < 0 || *level > 9) {
    return "option '--png-level' needs a level from 0 to 9, not '" + *text + "'";
  }
  out->level = *level;
  return {};
}

WrittenFile WriteDeliveredPng(const std::string& path, DeliveredImage&& image,
                              const PngWriteOptions& options) {
  WrittenFile result;
#if defined(QFPSD_HAVE_PNG)
  PngImage png;
  result.error = ToPngImage(std::move(image), &png);
  if (!result.error.empty()) return result;
  const PngWriteResult written = WritePng(path, png, options);
  if (!written.error.empty()) {
    result.error = path + ": " + written.error;
    return result;
  }
  result.description = std::to_string(png.width) + " x " + std::to_string(png.height) + ", " +
                       DescribePng(png) + ", " + std::to_string(written.fileSize) + " bytes";
#else
  (void)image;
  (void)options;
  result.error = path + ": this qfpsd was built without libpng and writes no PNG files";
#endif
  return result;
}

std::string PrintableBlendKey(const std::string& key) {
  std::string text = key;
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) c = '?';
  }
  return text;
}

std::string DescribeLayer(std::int32_t layer, const DeliveredLayer& attributes,
                          const DeliveredImage& image) {
  std::string text;
  auto line = [&text](const char* field, const std::string& value) {
    text += field;
    text += ": ";
    text += value;
    text += '\n';
  };
  line("layer", std::to_string(layer));
  line("recordIndex", std::to_string(attributes.recordIndex));
  line("name", attributes.name);
  line("left", std::to_string(attributes.left));
  line("top", std::to_string(attributes.top));
  line("width", std::to_string(image.width));
  line("height", std::to_string(image.height));
  line("bitsPerPixel", std::to_string(image.bitsPerPixel));
  line("opacity", std::to_string(attributes.opacity));
  line("clipping", std::to_string(attributes.clipping));
  line("blendMode", PrintableBlendKey(attributes.blendKey));
  return text;
}

}  // namespace qfpsd

#include "layer_output.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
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

#if defined(QFPSD_HAVE_PNG)
namespace {

// The folder `target` goes in, for its temporary name beside it.
std::string FolderOf(const std::string& target) {
  const std::filesystem::path parent = std::filesystem::path(target).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// A part of a temporary name no other writer takes at the same time.
std::string UniqueTag() {
  std::random_device device;
  const std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return std::string("png-") + text;
}

}  // namespace

PngFileOutput::PngFileOutput(const std::string& target, const PngWriteOptions& options)
    : target_(target), options_(options), temp_(FolderOf(target), UniqueTag()) {
  writer_.ShowAs(target);
}

std::string PngFileOutput::Begin(const PngImage& layout) {
  error_ = writer_.Begin(temp_.path(), layout, options_);
  return error_;
}

std::string PngFileOutput::Row(const std::uint8_t* row) {
  error_ = writer_.Row(row);
  return error_;
}

PngWriteResult PngFileOutput::Commit() {
  PngWriteResult result = writer_.Finish();
  if (result.error.empty()) result.error = temp_.CommitFile(target_);
  error_ = result.error;
  return result;
}
#endif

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

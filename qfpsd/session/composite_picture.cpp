#include "composite_picture.h"

#include <utility>

#include "Format/header.h"
#include "colour_profile.h"
#include "matte.h"
#include "matte_before_conversion.h"

namespace qfpsd {
namespace {

// Grey rows (16-bit ones most significant byte first) and the transparency
// channel's rows (16-bit ones least significant byte first) into grey and
// alpha, most significant byte first.  False when the two do not match.
bool JoinGreyAndAlpha(DeliveredImage* grey, const DeliveredImage& alpha) {
  const int bytes = grey->bitsPerPixel / 8;
  if ((bytes != 1 && bytes != 2) || alpha.bitsPerPixel != grey->bitsPerPixel ||
      alpha.width != grey->width || alpha.height != grey->height || grey->width <= 0 ||
      grey->height <= 0) {
    return false;
  }
  const auto width = static_cast<std::size_t>(grey->width);
  const auto height = static_cast<std::size_t>(grey->height);
  const std::size_t rowBytes = width * static_cast<std::size_t>(bytes);
  if (grey->stride != rowBytes || alpha.stride != rowBytes ||
      grey->rows.size() != rowBytes * height || alpha.rows.size() != rowBytes * height) {
    return false;
  }
  ImageBytes joined(2 * rowBytes * height);
  for (std::size_t i = 0; i < width * height; ++i) {
    std::uint8_t* out = joined.data() + 2 * bytes * i;
    const std::uint8_t* g = grey->rows.data() + bytes * i;
    const std::uint8_t* a = alpha.rows.data() + bytes * i;
    if (bytes == 1) {
      out[0] = g[0];
      out[1] = a[0];
    } else {
      out[0] = g[0];
      out[1] = g[1];
      out[2] = a[1];
      out[3] = a[0];
    }
  }
  // The grey ramp palette of an 8-bit composite says nothing more.
  grey->palette.clear();
  grey->rows = std::move(joined);
  grey->stride = 2 * rowBytes;
  grey->bitsPerPixel *= 2;
  grey->greyAlpha = true;
  return true;
}

// The transparency of a grey composite, loaded as its channel.  A document
// whose channel cannot be loaded keeps its grey composite as it is: that is
// the picture over white.
void AddGreyTransparency(const std::u16string& path, DeliveredImage* image) {
  LoadOptions options;
  options.channel = 1;
  DeliveredImage alpha;
  if (!LoadDocument(path, options, &alpha).ok()) return;
  JoinGreyAndAlpha(image, alpha);
}

bool IsRgba(const DeliveredImage& image) {
  return !image.greyAlpha && (image.bitsPerPixel == 32 || image.bitsPerPixel == 64);
}

}  // namespace

ColourTag ColourTagFor(const DocumentFacts& facts) {
  ColourTag tag;
  switch (facts.mode) {
    case qf::kModeGrey:
    case qf::kModeRgb:
    case qf::kModeIndexed:
    case qf::kModeBitmap: tag.iccProfile = facts.iccProfile; break;
    case qf::kModeCmyk:
    case qf::kModeLab: tag.srgb = true; break;
    default: break;
  }
  return tag;
}

std::string MakePicture(const std::u16string& path, const DocumentFacts& facts,
                        const PictureOptions& options, DeliveredImage* image) {
  image->colour = ColourTagFor(facts);
  const bool blended = facts.compositeTransparency && !facts.drawnFromLayers && facts.depth != 32;
  if (blended && facts.mode == qf::kModeGrey && !image->greyAlpha &&
      (image->bitsPerPixel == 8 || image->bitsPerPixel == 16)) {
    AddGreyTransparency(path, image);
  }
  const bool converted = facts.mode == qf::kModeCmyk || facts.mode == qf::kModeLab;
  bool freed = false;
  if (blended && !options.keepMatte && converted && IsRgba(*image)) {
    freed = RemoveMatteBeforeConversion(path, facts, image).empty();
  }
  if (blended && !options.keepMatte && converted && IsRgba(*image) && !freed) {
    // Channels that do not load as the composite did (a damaged file): the
    // composite again, freed of the matte after its conversion, which is
    // near, not exact.
    ColourTag colour = std::move(image->colour);
    LoadOutcome again = LoadDocument(path, LoadOptions{}, image);
    if (!again.ok()) {
      return again.fault.empty() ? "the composite does not load again (status " +
                                       std::to_string(again.status) + ")"
                                 : again.fault;
    }
    image->colour = std::move(colour);
    if (!IsRgba(*image)) return "the composite loads differently the second time";
  }
  if (blended && !options.keepMatte && !freed && (image->greyAlpha || IsRgba(*image))) {
    const int colours = image->greyAlpha ? 1 : 3;
    const int sampleBytes = (image->greyAlpha ? image->bitsPerPixel / 2 : image->bitsPerPixel / 4) / 8;
    // Delivered 16-bit RGBA comes least significant byte first; the grey
    // and alpha put together here, most significant first.
    const bool bigEndian = image->greyAlpha;
    const auto width = static_cast<std::size_t>(image->width);
    for (std::size_t at = 0; at + image->stride <= image->rows.size(); at += image->stride) {
      RemoveWhiteMatte(image->rows.data() + at, width, colours, sampleBytes, bigEndian);
    }
  }
  if (options.toSrgb && !image->colour.iccProfile.empty() &&
      (facts.mode == qf::kModeGrey || facts.mode == qf::kModeRgb)) {
    return ConvertToSrgb(image->colour.iccProfile, SamplesBigEndian(*image), image);
  }
  if (options.toSrgb && !kConvertsToSrgb) return ConvertToSrgb({}, false, image);
  return {};
}

LoadOutcome LoadCompositePicture(const std::u16string& path, const PictureOptions& options,
                                 DeliveredImage* image) {
  LoadOutcome outcome = LoadDocument(path, LoadOptions{}, image);
  if (!outcome.ok()) return outcome;
  const DocumentFacts facts = ReadDocumentFacts(path);
  // The file was just loaded; facts it does not give leave the picture as
  // delivered.
  if (facts.status != 1) return outcome;
  outcome.fault = MakePicture(path, facts, options, image);
  return outcome;
}

}  // namespace qfpsd

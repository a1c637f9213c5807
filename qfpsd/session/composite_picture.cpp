#include "composite_picture.h"

#include <algorithm>
#include <utility>
#include <vector>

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

namespace {

// What stops a streamed load whose picture turns out, at its first row, to
// need the whole image: it is loaded whole instead.
constexpr char kNeedsWholeImage[] = "the picture needs the whole image";

// The picture made a row at a time as the rows arrive: the white matte of
// RGB with alpha, the conversion to sRGB, the PNG layout.
struct PictureStream {
  const DocumentFacts* facts = nullptr;
  const PictureOptions* options = nullptr;
  PngRowSink* sink = nullptr;
  const DeliveredImage* delivered = nullptr;  // size, depth and palette by row 0
  bool channelLoad = false;
  bool removeMatte = false;
  bool convert = false;
  SrgbRowConverter srgb;
  PngRowConverter png;
  std::vector<std::uint8_t> row;
  bool wholeImage = false;  // the picture cannot be streamed after all
  std::string layoutError;
  std::string pictureError;  // the conversion to sRGB cannot be made

  std::string Begin() {
    DeliveredImage shape;
    shape.width = delivered->width;
    shape.height = delivered->height;
    shape.bitsPerPixel = delivered->bitsPerPixel;
    shape.stride = delivered->stride;
    shape.palette = delivered->palette;
    shape.channelLoad = channelLoad;
    shape.colour = ColourTagFor(*facts);
    const bool blended = facts->compositeTransparency && !facts->drawnFromLayers && facts->depth != 32;
    removeMatte = blended && !options->keepMatte && IsRgba(shape);
    convert = options->toSrgb && !shape.colour.iccProfile.empty() &&
              (facts->mode == qf::kModeGrey || facts->mode == qf::kModeRgb);
    if (convert) {
      pictureError = srgb.Start(shape.colour.iccProfile, SamplesBigEndian(shape), shape);
      if (!pictureError.empty()) return pictureError;
      shape.colour = ColourTag{};
      shape.colour.srgb = true;
    }
    PngImage layout;
    if (!png.Start(shape, &layout, &layoutError)) {
      if (!layoutError.empty()) return layoutError;
      wholeImage = true;
      return kNeedsWholeImage;
    }
    row.resize(shape.stride);
    return sink->Begin(layout);
  }

  std::string Take(std::int32_t index, const std::uint8_t* bytes, std::size_t stride) {
    if (index == 0) {
      if (std::string error = Begin(); !error.empty()) return error;
    }
    std::copy(bytes, bytes + stride, row.data());
    if (removeMatte) {
      // Delivered 16-bit RGBA comes least significant byte first.
      RemoveWhiteMatte(row.data(), static_cast<std::size_t>(delivered->width), 3,
                       delivered->bitsPerPixel / 32, false);
    }
    if (convert) srgb.Convert(row.data());
    return sink->Row(png.Convert(row.data()));
  }
};

// Whether every row of the picture can be made from that row alone: not
// where a grey document's transparency comes from a second load, nor where
// the matte of a CMYK or Lab composite is taken out before its conversion
// (channel by channel), nor where the conversion to sRGB would fail for a
// build without lcms2.
bool RowsStandAlone(const DocumentFacts& facts, const PictureOptions& options) {
  if (facts.status != 1) return true;
  const bool blended = facts.compositeTransparency && !facts.drawnFromLayers && facts.depth != 32;
  if (blended && facts.mode == qf::kModeGrey) return false;
  if (blended && !options.keepMatte && (facts.mode == qf::kModeCmyk || facts.mode == qf::kModeLab)) {
    return false;
  }
  return !options.toSrgb || kConvertsToSrgb;
}

LoadOutcome SendHeldPicture(const std::u16string& path, const PictureOptions& options,
                            PngRowSink& sink, std::string* layoutError) {
  DeliveredImage delivered;
  LoadOutcome outcome = LoadCompositePicture(path, options, &delivered);
  if (!outcome.ok()) return outcome;
  PngImage png;
  *layoutError = ToPngImage(std::move(delivered), &png);
  if (!layoutError->empty()) return outcome;
  outcome.fault = SendPngImage(png, sink);
  return outcome;
}

// Streams the rows of the load `load` through `stream`; false when the
// picture turns out to need the whole image.
bool StreamRows(const std::u16string& path, LoadOptions load, PictureStream& stream,
                std::string* layoutError, LoadOutcome* outcome) {
  DeliveredImage delivered;
  stream.delivered = &delivered;
  load.keepRows = false;
  load.visitRow = [&stream](std::int32_t row, const std::uint8_t* bytes, std::size_t stride) {
    return stream.Take(row, bytes, stride);
  };
  *outcome = LoadDocument(path, load, &delivered);
  if (stream.wholeImage) return false;
  if (!stream.layoutError.empty()) {
    // As the whole image reports it: after a load that went well.
    *layoutError = std::move(stream.layoutError);
    outcome->fault.clear();
    outcome->status = 1;
  } else if (!stream.pictureError.empty()) {
    // As the whole image reports it: a fault after a load that went well.
    outcome->status = 1;
  }
  return true;
}

}  // namespace

LoadOutcome SendCompositePicture(const std::u16string& path, const PictureOptions& options,
                                 PngRowSink& sink, std::string* layoutError) {
  layoutError->clear();
  const DocumentFacts facts = ReadDocumentFacts(path);
  if (!RowsStandAlone(facts, options)) return SendHeldPicture(path, options, sink, layoutError);
  // Facts the file does not give leave the picture as delivered.
  const DocumentFacts none{};
  PictureStream stream;
  stream.facts = facts.status == 1 ? &facts : &none;
  stream.options = &options;
  stream.sink = &sink;
  LoadOutcome outcome;
  if (!StreamRows(path, LoadOptions{}, stream, layoutError, &outcome)) {
    return SendHeldPicture(path, options, sink, layoutError);
  }
  return outcome;
}

LoadOutcome SendDelivered(const std::u16string& path, const LoadOptions& load, PngRowSink& sink,
                          std::string* layoutError) {
  layoutError->clear();
  const DocumentFacts none{};
  const PictureOptions asStored{true, false};
  PictureStream stream;
  stream.facts = &none;
  stream.options = &asStored;
  stream.sink = &sink;
  stream.channelLoad = load.channel.has_value();
  LoadOutcome outcome;
  if (StreamRows(path, load, stream, layoutError, &outcome)) return outcome;
  DeliveredImage delivered;
  LoadOptions whole = load;
  whole.keepRows = true;
  outcome = LoadDocument(path, whole, &delivered);
  if (!outcome.ok()) return outcome;
  PngImage png;
  *layoutError = ToPngImage(std::move(delivered), &png);
  if (layoutError->empty()) outcome.fault = SendPngImage(png, sink);
  return outcome;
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

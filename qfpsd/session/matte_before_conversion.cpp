#include "matte_before_conversion.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Format/header.h"
#include "Format/load_color.h"
#include "load_session.h"
#include "matte.h"

namespace qfpsd {
namespace {

constexpr std::size_t kPixelBytes = 4;  // three colour bytes, then alpha
constexpr std::uint8_t kAlpha = 3;

// Sample x of a delivered channel row, at 8 bits: a 16-bit one (least
// significant byte first) is brought down as the composite load brings it,
// v · 255 / 65535.
std::uint32_t ChannelSample(const std::uint8_t* row, std::size_t x, int sampleBytes) {
  if (sampleBytes == 1) return row[x];
  const std::uint32_t v = row[2 * x] | (std::uint32_t{row[2 * x + 1]} << 8);
  return v * 255 / 65535;
}

struct Rewrite {
  DeliveredImage* image = nullptr;
  std::size_t width = 0;
  int inks = 0;         // colour channels: 4 CMYK, 3 Lab
  int sampleBytes = 1;  // of the channel rows
  bool cmyk = false;
  qf::LoadConverter* converter = nullptr;
  std::vector<std::uint8_t> row;  // one document row, `inks` bytes a pixel
};

// Channel `channel`'s row y freed of the matte: parked in byte `channel`
// of each pixel, or, for the last channel, the pixel completed, converted
// and its colour bytes replaced.
std::string TakeChannelRow(Rewrite& w, int channel, std::int32_t y, const std::uint8_t* bytes,
                           std::size_t stride) {
  if (stride != w.width * static_cast<std::size_t>(w.sampleBytes) || y < 0 ||
      y >= w.image->height) {
    return "channel " + std::to_string(channel) + " row " + std::to_string(y) +
           " does not match the composite";
  }
  // White: no ink, stored as 255; L at 255, a and b at their middle (at 16
  // bits 32768, brought down as the samples are).
  const std::uint32_t middle = w.sampleBytes == 2 ? 32768u * 255 / 65535 : 128u;
  const std::uint32_t matte = w.cmyk || channel == 0 ? 255 : middle;
  std::uint8_t* pixels = w.image->rows.data() + static_cast<std::size_t>(y) * w.image->stride;
  const bool last = channel == w.inks - 1;
  for (std::size_t x = 0; x < w.width; ++x) {
    std::uint8_t* pixel = pixels + kPixelBytes * x;
    const auto freed = static_cast<std::uint8_t>(
        RemoveMatteSample(ChannelSample(bytes, x, w.sampleBytes), pixel[kAlpha], 255, matte));
    if (!last) {
      pixel[channel] = freed;
      continue;
    }
    std::uint8_t* gathered = w.row.data() + static_cast<std::size_t>(w.inks) * x;
    for (int c = 0; c < channel; ++c) gathered[c] = pixel[c];
    gathered[channel] = freed;
  }
  if (!last) return {};
  const auto n = static_cast<std::uint32_t>(w.row.size());
  const auto count = static_cast<std::uint32_t>(w.width);
  const std::int32_t status =
      w.cmyk ? qf::InvertAndConvertRow(w.row.data(), n, count, w.converter->handle)
             : qf::ConvertRow(w.row.data(), n, count, w.converter->handle);
  if (status != 1) return "the colour conversion failed (status " + std::to_string(status) + ")";
  for (std::size_t x = 0; x < w.width; ++x) {
    std::uint8_t* pixel = pixels + kPixelBytes * x;
    const bool clear = pixel[kAlpha] == 0;
    for (std::size_t c = 0; c < 3; ++c) pixel[c] = clear ? 0 : w.row[3 * x + c];
  }
  return {};
}

}  // namespace

std::string RemoveMatteBeforeConversion(const std::u16string& path, const DocumentFacts& facts,
                                        DeliveredImage* image) {
  const bool cmyk = facts.mode == qf::kModeCmyk;
  if ((!cmyk && facts.mode != qf::kModeLab) || (facts.depth != 8 && facts.depth != 16)) {
    return "not a CMYK or Lab document of 8 or 16 bits";
  }
  if (image->bitsPerPixel != 32 || image->width <= 0 || image->height <= 0 ||
      image->stride != kPixelBytes * static_cast<std::size_t>(image->width) ||
      image->rows.size() != image->stride * static_cast<std::size_t>(image->height)) {
    return "the composite is not 8-bit colour and alpha";
  }
  qf::LoadConverter converter;
  const std::int32_t created = qf::CreateLoadConverter(facts.mode, &converter);
  if (created != 1) return "no colour converter (status " + std::to_string(created) + ")";

  Rewrite w;
  w.image = image;
  w.width = static_cast<std::size_t>(image->width);
  w.inks = cmyk ? 4 : 3;
  w.sampleBytes = facts.depth / 8;
  w.cmyk = cmyk;
  w.converter = &converter;
  w.row.resize(static_cast<std::size_t>(w.inks) * w.width);
  for (int channel = 0; channel < w.inks; ++channel) {
    LoadOptions options;
    options.channel = channel;
    options.keepRows = false;
    options.visitRow = [&w, channel](std::int32_t y, const std::uint8_t* bytes,
                                     std::size_t stride) {
      return TakeChannelRow(w, channel, y, bytes, stride);
    };
    DeliveredImage shape;  // only its size: the rows went to the picture
    const LoadOutcome outcome = LoadDocument(path, options, &shape);
    if (!outcome.ok()) {
      return outcome.fault.empty()
                 ? "channel " + std::to_string(channel) + " does not load (status " +
                       std::to_string(outcome.status) + ")"
                 : outcome.fault;
    }
    if (shape.width != image->width || shape.height != image->height) {
      return "channel " + std::to_string(channel) + " is not the composite's size";
    }
  }
  return {};
}

}  // namespace qfpsd

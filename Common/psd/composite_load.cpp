// The composite image: decoded row by row, placed, converted and handed to
// the host.
#include <algorithm>

#include "Format/data_budget.h"
#include "Format/float_samples.h"
#include "Format/guards.h"
#include "Format/image_data.h"
#include "Format/psd_io.h"
#include "Format/psd_tags.h"
#include "Format/zip_rows.h"
#include "psd/composite_rows.h"
#include "psd/composite_threads.h"
#include "psd/info.h"
#include "psd/load.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qf {
namespace {

constexpr std::uint32_t kMaxLocatedChannels = kMaxGatheredChannels;
// Rows longer than this cannot come from a document of the format's size
// limits; refusing them keeps every buffer size well inside 32 bits.
constexpr std::uint64_t kMaxRowBytes = 1u << 26;

// `depth` is the depth of the rows placed: 16 for float documents, whose
// rows are brought to 16 bits first.
Placement ChoosePlacement(std::uint16_t mode, std::uint16_t depth, std::int32_t hostBits) {
  const bool colour = mode == kModeCmyk || mode == kModeLab;
  if (depth == 16 && colour) return Placement::kReduce16;
  if (hostBits == 16) return Placement::kCopy16;
  if (depth == 16) return Placement::kSwap16;
  if (depth == 8) return Placement::kInterleave8;
  return Placement::kCopyBits;
}

// Bytes of the row buffer the placement of `loaded` channels reaches.
std::uint64_t PlacedBytes(Placement p, std::uint32_t loaded, std::uint32_t width,
                          std::uint32_t pixelBytes, std::uint32_t rowBytes) {
  if (width == 0 || loaded == 0) return 0;
  const std::uint64_t lastPixel = static_cast<std::uint64_t>(width - 1) * pixelBytes;
  switch (p) {
    case Placement::kReduce16:
    case Placement::kInterleave8: return lastPixel + loaded;
    case Placement::kSwap16: return lastPixel + 2 * loaded;
    case Placement::kCopy16:
    case Placement::kCopyBits: return rowBytes;
  }
  return 0;
}

// The composite's ZIP data is one stream of every channel's plane: each
// located channel gets a reader of its own, brought to its first row, so
// that a row of every channel is at hand at once.
std::int32_t OpenZipChannels(const LoadDocument& doc, std::uint32_t located,
                             std::uint32_t rowBytes, ZipRowReader* readers,
                             std::uint8_t* scratch) {
  const std::uint32_t sampleBytes = doc.header.depth >= 8 ? doc.header.depth / 8u : 1;
  const std::uint32_t prediction =
      doc.compression == kCompressionZipPredicted ? sampleBytes : 0;
  for (std::uint32_t c = 0; c < located; ++c) {
    std::int32_t status = readers[c].Open(doc.fd, doc.dataStart, doc.fileSize - doc.dataStart,
                                          rowBytes, prediction);
    if (status == kOk) {
      status = readers[c].SkipRows(static_cast<std::uint64_t>(c) * doc.header.height, scratch);
    }
    if (status != kOk) return status;
  }
  return kOk;
}

}  // namespace

std::int32_t ChannelReader::Read(std::uint32_t channel, std::uint32_t y,
                                 std::uint8_t* row) const {
  std::int32_t status = kOk;
  if (compression == kCompressionRaw) {
    status = ReadRawChannelRow(fd, dataStart, channel, height, y, rowBytes, row);
  } else if (compression == kCompressionRunLength && counts != nullptr) {
    const std::uint32_t count = LoadRowCountNoBoundsCheck(
        countBytes, counts + countBytes * (static_cast<std::size_t>(channel) * height + y));
    std::int64_t& at = cursors[channel].dataPos;
    if (held != nullptr && channel < kMaxGatheredChannels && held->data[channel] != nullptr &&
        count <= packedCapacity && at >= held->from[channel] && at <= held->end[channel] &&
        count <= held->end[channel] - at) {
      DecodePackedRowInMemory(held->data[channel] + (at - held->from[channel]), count, row,
                              rowBytes, 1);
      at += count;
    } else {
      status = DecodePackedRowOfCount(fd, count, &at, packed, packedCapacity, row, rowBytes, 1);
    }
  } else if (compression == kCompressionRunLength) {
    status = DecodePackedRow(fd, &cursors[channel], packed, packedCapacity, row, rowBytes, 1);
  } else {
    status = zip[channel].ReadRow(row);
  }
  if (status == kOk && floats) {
    FloatRowTo16(row, rowBytes / 4, IsColourChannel(mode, static_cast<std::int32_t>(channel)), row);
  }
  return status;
}

bool WritesWholeRows(const RowLayout& layout) {
  if (layout.interleave) return true;
  const std::uint64_t placed = static_cast<std::uint64_t>(layout.width) * layout.pixelBytes;
  switch (layout.placement) {
    case Placement::kInterleave8:  // one 8-bit channel: grey, indexed, duotone
      return layout.placedChannels == 1 && layout.pixelBytes == 1 && layout.rowBytes >= placed;
    case Placement::kCopy16:  // 16-bit grey
      return layout.placedChannels == 1 && layout.rowBytes >= placed;
    case Placement::kSwap16:  // 16-bit RGB and RGBA: two bytes a channel
      return layout.pixelBytes == 2 * layout.placedChannels && layout.rowBytes >= 2 * layout.width;
    default: return false;
  }
}

bool GathersInPlace(const RowLayout& layout) {
  return !layout.interleave && layout.placedChannels == 1 &&
         static_cast<std::uint64_t>(layout.width) * layout.pixelBytes == layout.rowBytes &&
         layout.rowBytes <= layout.rowBufferSize &&
         ((layout.placement == Placement::kInterleave8 && layout.pixelBytes == 1) ||
          layout.placement == Placement::kCopy16);
}

LentRows FindLentRows(const BitmapHandle& host, const RowLayout& layout) {
  LentRows lent;
  constexpr std::uint32_t kLent = kBitmapHasStorage | kBitmapBorrowedStorage;
  if ((host.flags & kLent) != kLent || host.kernelPixels == nullptr ||
      !WritesWholeRows(layout) || host.bytesPerRow <= 0) {
    return lent;
  }
  const std::uint64_t placed = static_cast<std::uint64_t>(layout.width) * layout.pixelBytes;
  if (static_cast<std::uint64_t>(host.bytesPerRow) < placed) return lent;
  lent.rows = host.kernelPixels;
  lent.stride = static_cast<std::uint32_t>(host.bytesPerRow);
  return lent;
}

std::int32_t GatherRow(const ChannelReader& reader, const RowLayout& layout, std::uint32_t y,
                       std::uint8_t* channelRow, std::uint8_t* rowBuffer) {
  if (layout.interleave) {
    const std::uint8_t* rows[4] = {};
    for (std::uint32_t c = 0; c < layout.placedChannels; ++c) {
      std::uint8_t* row = channelRow + c * layout.rowBytes;
      rows[c] = row;
      const std::int32_t status = reader.Read(c, y, row);
      if (status != kOk) return status;
    }
    InterleaveChannelRows(rows, layout.placedChannels, layout.width, rowBuffer, layout.streaming);
    return kOk;
  }
  // One channel whose stored row is the pixel row: read where it goes.
  // (Float rows are read whole before they are brought to 16 bits.)
  if (GathersInPlace(layout) && !reader.floats && reader.rowBytes == layout.rowBytes) {
    return reader.Read(0, y, rowBuffer);
  }
  for (std::uint32_t c = 0; c < layout.placedChannels; ++c) {
    const std::int32_t status = reader.Read(c, y, channelRow);
    if (status != kOk) return status;
    PlaceChannelRow(layout.placement, c, channelRow, layout.rowBytes, layout.width,
                    layout.pixelBytes, rowBuffer, layout.rowBufferSize);
  }
  return kOk;
}

std::uint32_t ConvertedRowBytes(const RowConversion& c) {
  if ((c.cmyk && c.extra) || c.labAlpha) return 4 * c.width;
  return c.rowBufferSize;
}

std::int32_t ConvertGatheredRow(const RowConversion& c, ColorConverter* converter,
                                const ChannelReader& reader, std::uint32_t y,
                                std::uint8_t* rowBuffer, const ConversionRows& rows,
                                std::uint8_t** delivered, const std::uint8_t* extraRow) {
  const std::uint32_t width = c.width;
  *delivered = rowBuffer;
  std::uint8_t* converted = rowBuffer;
  if (c.cmyk) {
    const std::int32_t status = InvertAndConvertRow(rowBuffer, c.rowBufferSize, width, converter);
    if (status != kOk) return status;
    if (c.extra && extraRow != nullptr) {
      MemCopy(rows.transparency, extraRow, width);
    } else if (c.extra) {
      const std::int32_t read = reader.Read(4, y, rows.transparency);
      if (read != kOk) return read;
    }
  } else if (c.labAlpha) {
    for (std::uint32_t x = 0; x < width; ++x) {
      rows.lab[3 * x] = rowBuffer[4 * x];
      rows.lab[3 * x + 1] = rowBuffer[4 * x + 1];
      rows.lab[3 * x + 2] = rowBuffer[4 * x + 2];
      rows.transparency[x] = rowBuffer[4 * x + 3];
    }
    const std::int32_t status = ConvertRow(rows.lab, 3 * width, width, converter);
    if (status != kOk) return status;
    converted = rows.lab;
  } else if (c.lab) {
    const std::int32_t status = ConvertRow(rowBuffer, c.rowBufferSize, width, converter);
    if (status != kOk) return status;
  }
  if ((c.cmyk && c.extra) || c.labAlpha) {
    // The converted colour of each pixel, then its transparency sample.
    for (std::uint32_t x = 0; x < width; ++x) {
      rows.merge[4 * x] = converted[3 * x];
      rows.merge[4 * x + 1] = converted[3 * x + 1];
      rows.merge[4 * x + 2] = converted[3 * x + 2];
      rows.merge[4 * x + 3] = rows.transparency[x];
    }
    *delivered = rows.merge;
  }
  return kOk;
}

void PlaceChannelRows(const RowLayout& layout, const std::uint8_t* const* rows,
                      std::uint8_t* rowBuffer) {
  if (layout.interleave) {
    InterleaveChannelRows(rows, layout.placedChannels, layout.width, rowBuffer, layout.streaming);
    return;
  }
  for (std::uint32_t c = 0; c < layout.placedChannels; ++c) {
    PlaceChannelRow(layout.placement, c, rows[c], layout.rowBytes, layout.width,
                    layout.pixelBytes, rowBuffer, layout.rowBufferSize);
  }
}

std::int32_t LoadComposite(LoadRequest* request, const LoadDocument& doc,
                           LoadConverter* converter, bool* converterFailed) {
  *converterFailed = false;
  BitmapHandle* host = request->bitmap;
  const PsdHeader& h = doc.header;
  const std::int16_t infoChannels = NormaliseChannelsForInfo(h.channels, h.mode);
  if (infoChannels < 1) return kUnsupportedMode;
  const std::int32_t expected = DeliveredBitsPerPixel(h, infoChannels);
  if (expected < 0) return expected;
  if (doc.compression > kCompressionZipPredicted) return kBadCompression;
  // The rows are read at the document's size: a bitmap of another size would
  // take rows of other channels or other rows.
  if (host->width != static_cast<std::int32_t>(h.width) ||
      host->height != static_cast<std::int32_t>(h.height)) {
    return kBadDepth;
  }
  const bool cmyk = h.mode == kModeCmyk;
  const bool lab = h.mode == kModeLab;
  if ((cmyk || lab) && host->bitsPerPixel != expected) return kBadDepth;

  const std::uint32_t width = h.width;
  const std::uint32_t height = h.height;
  const std::uint64_t rowBytes64 = (static_cast<std::uint64_t>(h.depth) * width + 7) / 8;
  if (rowBytes64 > kMaxRowBytes) return kBadDepth;
  // Rows as the file stores them, and as they are placed: float rows are
  // placed as 16-bit ones.
  const auto storedRowBytes = static_cast<std::uint32_t>(rowBytes64);
  const bool floats = h.depth == 32;
  const std::uint16_t placedDepth = floats ? 16 : h.depth;
  const std::uint32_t rowBytes = floats ? storedRowBytes / 2 : storedRowBytes;

  std::uint32_t channels = static_cast<std::uint32_t>(doc.channels);
  bool extra = doc.extraChannel;
  // More than five CMYK channels: the fifth is delivered as transparency,
  // as for a five-channel document, rather than gathered as a fifth ink.
  if (cmyk && channels == 5 && !extra) {
    channels = 4;
    extra = true;
  }
  const std::uint32_t pixelBytes =
      static_cast<std::uint32_t>(host->bitsPerPixel + 7) / 8 + (cmyk && !extra ? 1 : 0);
  const std::uint32_t loaded = channels < pixelBytes ? channels : pixelBytes;

  std::uint64_t bufferSize = static_cast<std::uint32_t>(host->bytesPerRow);
  // The host takes whole rows of its bitmap from the row handed over: a
  // gathered 16-bit Lab row of three bytes a pixel can be shorter.
  if ((cmyk || lab) && placedDepth == 16) {
    bufferSize = std::max<std::uint64_t>(bufferSize, static_cast<std::uint64_t>(channels) * width);
  }
  else if (cmyk) bufferSize = (static_cast<std::uint64_t>(h.depth) * width * channels + 7) / 8;
  if (bufferSize > kMaxRowBytes) return kBadDepth;
  const Placement placement = ChoosePlacement(h.mode, placedDepth, host->bitsPerPixel);
  const std::uint32_t placedChannels =
      placement == Placement::kCopy16 || placement == Placement::kCopyBits ? 1 : loaded;
  if (PlacedBytes(placement, placedChannels, width, pixelBytes, rowBytes) > bufferSize) {
    return kBadDepth;  // the gathered channels would not fit the host's rows
  }
  const auto rowBufferSize = static_cast<std::uint32_t>(bufferSize);

  // Lab with a fourth channel is converted like CMYK with transparency: the
  // three Lab bytes of each pixel are converted and the fourth kept.
  const bool labAlpha = lab && pixelBytes == 4 && loaded == 4;
  const bool merge = (cmyk && extra) || labAlpha;

  const std::uint32_t located = loaded + (cmyk && extra ? 1 : 0);
  // A header may announce far more rows than the file holds.
  std::int32_t fits = CheckImageDataFits(doc, storedRowBytes, located);
  if (fits != kOk) return fits;

  KernelArray<std::uint8_t> packed(kTagPsd);
  // One decoded row per placed channel, so that 8-bit RGB and RGBA rows are
  // interleaved in one pass.
  KernelArray<std::uint8_t> channelRow(kTagPsd);
  KernelArray<std::uint8_t> rowBuffer(kTagPsd);
  KernelArray<std::uint8_t> transparency(kTagPsd);
  KernelArray<std::uint8_t> mergeRow(kTagPsd);
  KernelArray<std::uint8_t> labRow(kTagPsd);
  RleChannelCursor cursors[kMaxLocatedChannels] = {};
  // Twice a row, but never less than a row of literal packets needs: a
  // one-byte row (a 1-bit row narrower than 8 pixels) packs to two bytes.
  const std::uint32_t packedCapacity = static_cast<std::uint32_t>(
      std::max<std::uint64_t>((2 * static_cast<std::uint64_t>(h.depth) * width + 7) / 8,
                              storedRowBytes + (storedRowBytes + 127) / 128));
  const bool rle = doc.compression == kCompressionRunLength;
  if (rle && !packed.Allocate(packedCapacity, __LINE__)) return kNoMemory;
  const bool interleave = placement == Placement::kInterleave8 &&
                          placedChannels == pixelBytes && (pixelBytes == 3 || pixelBytes == 4);
  const std::uint32_t channelRows = interleave ? placedChannels : 1;
  if (!channelRow.Allocate(channelRows * storedRowBytes, __LINE__) ||
      !rowBuffer.Allocate(rowBufferSize, __LINE__)) {
    return kNoMemory;
  }
  if (merge && (!transparency.Allocate(width, __LINE__) ||
                !mergeRow.Allocate(4 * width, __LINE__))) {
    return kNoMemory;
  }
  if (labAlpha && !labRow.Allocate(3 * width, __LINE__)) return kNoMemory;
  MemSet(rowBuffer.get(), 0, rowBufferSize);

  ZipRowReader zip[kMaxLocatedChannels] = {ZipRowReader(kTagPsd), ZipRowReader(kTagPsd),
                                            ZipRowReader(kTagPsd), ZipRowReader(kTagPsd),
                                            ZipRowReader(kTagPsd)};
  if (rle) {
    const auto headerChannels = static_cast<std::uint32_t>(h.channels < 0 ? 0 : h.channels);
    if (located > headerChannels) return kShortRead;
    const std::int32_t status = LocateRleChannels(doc.fd, doc.dataStart, height, headerChannels,
                                                  located, cursors, FormatOf(h).rowCountBytes);
    if (status != kOk) return status;
  }
  const ChannelReader reader{doc.fd,       doc.dataStart,  doc.compression, height,
                             storedRowBytes, cursors,     packed.get(),    packedCapacity,
                             zip,          h.mode,        floats,          FormatOf(h).rowCountBytes};

  const RowLayout layout{placement, placedChannels, interleave,   width,
                         rowBytes,  pixelBytes,     rowBufferSize, false};
  const RowConversion conversion{cmyk, lab, cmyk && extra, labAlpha, width, rowBufferSize};
  const bool converts = cmyk || lab;
  // One converter for the whole load, whichever threads convert its rows:
  // building one takes as long as converting a few hundred thousand pixels.
  if (converts && converter->handle == nullptr) {
    const std::int32_t made = CreateLoadConverter(h.mode, converter);
    if (made != kOk) {
      *converterFailed = true;
      return made;
    }
  }
  if (rle || doc.compression == kCompressionRaw) {
    // Large composites are gathered, and converted, on several threads.
    bool delivered = false;
    const std::int32_t status =
        LoadCompositeThreaded(request, doc, reader, layout, converts ? &conversion : nullptr,
                              converter->handle, &delivered);
    if (delivered) return status;
  } else if (located > 1) {
    // Each channel's reader inflates on a worker of its own.
    bool delivered = false;
    const std::int32_t status =
        LoadZipCompositeThreaded(request, doc, reader, layout, converts ? &conversion : nullptr,
                                 converter->handle, &delivered);
    if (delivered) return status;
  }
  if (doc.compression >= kCompressionZip) {
    const std::int32_t status =
        OpenZipChannels(doc, located, storedRowBytes, zip, channelRow.get());
    if (status != kOk) return status;
  }

  const ConversionRows conversionRows{transparency.get(), mergeRow.get(), labRow.get()};
  const LentRows lent = converts ? LentRows{} : FindLentRows(*host, layout);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* delivered = lent.rows != nullptr ? lent.Row(y) : rowBuffer.get();
    const std::int32_t gathered = GatherRow(reader, layout, y, channelRow.get(), delivered);
    if (gathered != kOk) return gathered;
    if (converts) {
      const std::int32_t status = ConvertGatheredRow(conversion, converter->handle, reader, y,
                                                     rowBuffer.get(), conversionRows, &delivered);
      if (status != kOk) return status;
    }
    const std::int32_t result =
        request->rowCallback(request->fileInfo, host, delivered,
                             RowFlags(static_cast<std::int32_t>(y), static_cast<std::int32_t>(height)),
                             static_cast<std::int32_t>(y), 1, request->callbackData);
    if (result != kOk) return result;
  }
  return kOk;
}

}  // namespace qf

// One channel of the composite image data delivered as a grey image.  The
// channel goes through an intermediate bitmap of the host's size first.
#include "Format/data_budget.h"
#include "Format/float_samples.h"
#include "Format/guards.h"
#include "Format/image_data.h"
#include "Format/psd_io.h"
#include "Format/psd_tags.h"
#include "Format/zip_rows.h"
#include "psd/load.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qf {
namespace {

constexpr std::uint32_t kWhite = 0xffffff;

// The intermediate bitmap, released and freed with its record.
class ChannelBitmap {
 public:
  ChannelBitmap() = default;
  ChannelBitmap(const ChannelBitmap&) = delete;
  ChannelBitmap& operator=(const ChannelBitmap&) = delete;
  ~ChannelBitmap() {
    if (record_.get() != nullptr) {
      BitmapRelease(record_.get());
      BitmapFree(record_.get());
    }
  }

  std::int32_t Create(std::int32_t width, std::int32_t height, std::int32_t bits) {
    if (!record_.Allocate(1, __LINE__)) return kNoMemory;
    MemSet(record_.get(), 0, kBitmapHandleSize);
    return BitmapCreate(record_.get(), kBitmapHandleSize, 1, width, height, bits, 2, nullptr,
                        1, 0, 0);
  }
  BitmapHandle* get() const { return record_.get(); }

 private:
  KernelArray<BitmapHandle> record_{kTagPsd};
};

// How rows of the channel go from the file into the channel bitmap.
struct ChannelRows {
  BitmapHandle* host;
  BitmapHandle* channel;
  std::uint32_t storedRowSize;  // a row in the file
  std::uint32_t rowSize;        // a row of the bitmap
  bool floats;                  // 32-bit samples, delivered at 16 bits
  bool colour;                  // a colour channel rather than coverage
  KernelArray<std::uint8_t> swapped{kTagPsd};

  // The palette or byte order the depth needs, on both bitmaps.
  std::int32_t Prepare() {
    const std::int32_t bits = host->bitsPerPixel;
    if (bits == 16) {
      host->colorOrder = 2;
      if (!swapped.Allocate(rowSize, __LINE__)) return kNoMemory;
    } else if (bits == 8) {
      host->colorCount = 256;
      BitmapGreyPalette(channel);
      BitmapGreyPalette(host);
    }
    return kOk;
  }

  // Row y as stored (storedRowSize bytes at `row`) into the bitmap.
  std::int32_t Put(std::uint8_t* row, std::uint32_t y) {
    if (floats) FloatRowTo16(row, storedRowSize / 4, colour, row);
    const std::uint8_t* stored = row;
    if (host->bitsPerPixel == 16) {
      // Most significant byte first in the file, least significant first
      // in the host's 16-bit samples.
      for (std::uint32_t i = 0; i + 1 < rowSize; i += 2) {
        swapped[i] = row[i + 1];
        swapped[i + 1] = row[i];
      }
      stored = swapped.get();
    }
    const std::int32_t put = BitmapPutRowPart(channel, stored, static_cast<std::int32_t>(y), 0,
                                              static_cast<std::int32_t>(rowSize));
    return put == static_cast<std::int32_t>(rowSize) ? kOk : put;
  }
};

// Raw rows of the channel, from its first row on.
std::int32_t ReadRawChannel(const LoadDocument& doc, ChannelRows& rows, std::int32_t index,
                            std::uint8_t* row) {
  const auto height = static_cast<std::uint32_t>(rows.host->height);
  const std::uint32_t rowSize = rows.storedRowSize;
  const std::int64_t first =
      doc.dataStart + static_cast<std::int64_t>(rowSize) * height * index;
  std::int32_t status = SeekTo(doc.fd, first);
  if (status == kOk) status = rows.Prepare();
  for (std::uint32_t y = 0; status == kOk && y < height; ++y) {
    MemSet(row, 0, rowSize);
    status = ReadExact(doc.fd, row, rowSize);
    if (status == kOk) status = rows.Put(row, y);
  }
  return status;
}

// ZIP rows: the one stream of every plane, inflated up to the channel's.
std::int32_t ReadZipChannel(const LoadDocument& doc, ChannelRows& rows, std::int32_t index,
                            std::uint8_t* row) {
  const auto height = static_cast<std::uint32_t>(rows.host->height);
  std::int32_t status = rows.Prepare();
  if (status != kOk) return status;
  const std::uint32_t sampleBytes = doc.header.depth >= 8 ? doc.header.depth / 8u : 1;
  ZipRowReader reader(kTagPsd);
  status = reader.Open(doc.fd, doc.dataStart, doc.fileSize - doc.dataStart, rows.storedRowSize,
                       doc.compression == kCompressionZipPredicted ? sampleBytes : 0);
  if (status == kOk) status = reader.SkipRows(static_cast<std::uint64_t>(index) * height, row);
  for (std::uint32_t y = 0; status == kOk && y < height; ++y) {
    status = reader.ReadRow(row);
    if (status == kOk) status = rows.Put(row, y);
  }
  return status;
}

// Run-length rows of the channel: the data of the channels before it is
// stepped over by the sums of their row byte counts.
std::int32_t ReadPackedChannel(const LoadDocument& doc, ChannelRows& rows, std::int32_t index,
                               std::uint8_t* row) {
  BitmapHandle* host = rows.host;
  BitmapHandle* channel = rows.channel;
  const std::uint32_t rowSize = rows.storedRowSize;
  const auto height = static_cast<std::uint32_t>(host->height);
  const auto headerChannels = static_cast<std::uint32_t>(doc.header.channels);
  const bool deep = host->bitsPerPixel == 16;
  if (host->bitsPerPixel == 8) {
    MemFreeKernelBlock(channel->palette, __LINE__, kTagPsd);
    channel->palette = nullptr;
    BitmapGreyPalette(channel);
    BitmapGreyPalette(host);
    host->colorCount = 256;
  } else if (deep) {
    const std::int32_t prepared = rows.Prepare();
    if (prepared != kOk) return prepared;
  }
  std::int32_t status = SeekTo(doc.fd, doc.dataStart);
  if (status != kOk) return status;
  const std::uint32_t width = FormatOf(doc.header).rowCountBytes;
  KernelArray<std::uint8_t> counts(kTagPsd);
  if (!counts.Allocate(width * height, __LINE__)) return kNoMemory;
  std::int64_t dataPos =
      doc.dataStart + width * static_cast<std::int64_t>(height) * headerChannels;
  for (std::int32_t k = 0; k <= index; ++k) {
    if (height != 0 && ReadExact(doc.fd, counts.get(), width * height) != kOk) return kNotPsd;
    if (k == index) break;
    for (std::uint32_t y = 0; y < height; ++y) {
      dataPos += LoadRowCountNoBoundsCheck(width, &counts[width * y]);
    }
  }
  const std::uint32_t capacity = 3 * rowSize;
  KernelArray<std::uint8_t> packed(kTagPsd);
  if (!packed.Allocate(capacity, __LINE__)) return kNoMemory;
  status = SeekTo(doc.fd, dataPos);
  if (status != kOk) return status;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t count = LoadRowCountNoBoundsCheck(width, &counts[width * y]);
    if (count > capacity) return kShortRead;  // no row of this image is that long
    if (ReadExact(doc.fd, packed.get(), count) != kOk) return kNoMemory;
    const std::uint32_t produced = PackBitsDecodeRow(packed.get(), count, row, rowSize, 1);
    if (produced < rowSize) MemSet(row + produced, 0, rowSize - produced);
    if (deep) {
      status = rows.Put(row, y);
      if (status != kOk) return status;
    } else {
      BitmapPutRow(channel, row, static_cast<std::int32_t>(y), static_cast<std::int32_t>(rowSize));
    }
  }
  BitmapRelease(channel);
  return kOk;
}

}  // namespace

std::int32_t LoadSingleChannel(LoadRequest* request, const LoadDocument& doc) {
  BitmapHandle* host = request->bitmap;
  const std::int32_t index = request->channelIndex;
  if (index < 0 || index >= doc.header.channels) return kBadChannelIndex;
  // The channel is read at the document's size and depth, as the file
  // information describes it (floats at 16 bits); another bitmap would take
  // other rows.
  const bool floats = doc.header.depth == 32;
  if (host->width != static_cast<std::int32_t>(doc.header.width) ||
      host->height != static_cast<std::int32_t>(doc.header.height) ||
      host->bitsPerPixel != (floats ? 16 : doc.header.depth)) {
    return kBadDepth;
  }
  const std::int32_t bits = host->bitsPerPixel;
  const auto rowSize = static_cast<std::uint32_t>(
      (static_cast<std::uint64_t>(bits) * static_cast<std::uint32_t>(host->width) + 7) / 8);
  const std::uint32_t storedRowSize = floats ? 2 * rowSize : rowSize;

  // The channel and those before it must be in the file before a bitmap
  // of the document's size is made.
  std::int32_t status =
      CheckImageDataFits(doc, storedRowSize, static_cast<std::uint32_t>(index) + 1);
  if (status != kOk) return status;
  ChannelBitmap channel;
  status = channel.Create(host->width, host->height, bits);
  if (status != kOk) return status;
  KernelArray<std::uint8_t> row(kTagPsd);
  if (storedRowSize != 0 && !row.Allocate(storedRowSize, __LINE__)) return kNoMemory;
  BitmapAccess(channel.get());
  BitmapFill(channel.get(), kWhite);

  ChannelRows rows{host, channel.get(), storedRowSize, rowSize, floats,
                   IsColourChannel(doc.header.mode, index)};
  if (doc.compression == 0) {
    status = ReadRawChannel(doc, rows, index, row.get());
  } else if (doc.compression == 1) {
    status = ReadPackedChannel(doc, rows, index, row.get());
  } else if (doc.compression == kCompressionZip || doc.compression == kCompressionZipPredicted) {
    status = ReadZipChannel(doc, rows, index, row.get());
  }
  if (status != kOk) return status;

  BitmapAccess(channel.get());
  const auto height = host->height;
  for (std::int32_t y = 0; y < height; ++y) {
    if (rowSize != 0) MemSet(row.get(), 0, rowSize);
    const std::int32_t got =
        BitmapGetRow(channel.get(), row.get(), y, static_cast<std::int32_t>(rowSize));
    if (got != static_cast<std::int32_t>(rowSize)) return got;
    const std::int32_t result = request->rowCallback(request->fileInfo, host, row.get(),
                                                     RowFlags(y, height), y, 1,
                                                     request->callbackData);
    if (result != kOk) return result;
  }
  return kOk;
}

}  // namespace qf

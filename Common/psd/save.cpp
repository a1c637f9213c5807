#include "psd/save.h"

#include "Format/guards.h"
#include "Format/psd_io.h"
#include "Format/psd_tags.h"
#include "Layer/rle_encoder.h"
#include "psd/save_header.h"
#include "qf_kernel.h"
#include "qf_platform.h"
#include "qf_status.h"

namespace qf {
namespace {

constexpr std::uint32_t kPaletteRedOfEntry0 = 8 + 2;
constexpr std::int32_t kBottomFirst = 4;

bool AcceptedSaveDepth(std::int32_t bits, bool withLayers) {
  switch (bits) {
    case 1: case 8: case 24: return true;
    case 32: return withLayers;  // the transparency travels with the layers
    default: return false;
  }
}

// What prepareRows hands out, given back to releaseRows exactly once when
// the save ends, whatever its outcome.
struct PreparedRows {
  SaveRequest* request;
  BitmapHandle* source;
  BitmapHandle* prepared = nullptr;
  std::uint32_t flagsCopy = 0;
  std::uint8_t* rowBuffer = nullptr;
  std::uint8_t* paletteRecord = nullptr;
  bool asked = false;

  PreparedRows(SaveRequest* r, BitmapHandle* s) : request(r), source(s) {}
  PreparedRows(const PreparedRows&) = delete;
  PreparedRows& operator=(const PreparedRows&) = delete;
  ~PreparedRows() {
    if (asked) request->releaseRows(source, &prepared, &flagsCopy, &rowBuffer, &paletteRecord);
  }

  std::int32_t Prepare(std::int32_t bits) {
    flagsCopy = request->flags;
    asked = true;
    return request->prepareRows(source, &prepared, bits, &flagsCopy, &rowBuffer, 1,
                                request->callbackArg1, request->callbackArg2,
                                &paletteRecord);
  }
};

// The new document: written beside the target and moved over it only once
// it is complete and closed.  Until then the target is never opened, so a
// failure at any point leaves an earlier file whole; the destructor removes
// what a failed save wrote.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    if (fd_ != -1) FileClose(fd_);
    if (created_) PlatformDeleteFile(tempPath_);
  }

  std::int32_t Create(const char16_t* target) {
    if (PlatformSiblingTempName(target, tempPath_) != 1) return kCannotCreate;
    created_ = true;
    fd_ = FileOpen(tempPath_, kFileOpenCreateTruncate, kFilePermWrite);
    return fd_ == -1 ? kCannotCreate : kOk;
  }

  // Closes the file (the kernel reports a deferred write failure there) and
  // puts it in the target's place.
  std::int32_t Commit(const char16_t* target) {
    const std::int32_t closed = FileClose(fd_);
    fd_ = -1;
    if (closed != kOk) return kShortWrite;  // the data may not have reached the disk
    if (PlatformReplaceFile(tempPath_, target) != 1) return kCannotCreate;
    created_ = false;
    return kOk;
  }

  std::int32_t fd() const { return fd_; }

 private:
  char16_t tempPath_[kPlatformPathUnits] = {};
  bool created_ = false;
  std::int32_t fd_ = -1;
};

// Layer attributes made up for a host that gives layer bitmaps without
// them; lent to the request for the save and taken back at its end.
class DefaultLayerTable {
 public:
  explicit DefaultLayerTable(SaveRequest* request) : request_(request) {}
  DefaultLayerTable(const DefaultLayerTable&) = delete;
  DefaultLayerTable& operator=(const DefaultLayerTable&) = delete;
  ~DefaultLayerTable() {
    if (installed_) request_->layerInfo = nullptr;
  }

  std::int32_t Install() {
    std::int32_t count = 0;
    const std::int32_t status = BitmapListCount(request_->layerBitmapList, &count);
    if (status != kOk) return status;
    if (count < 0) count = 0;
    request_->layerCount = count;
    if (count == 0) return kOk;
    if (!records_.Allocate(static_cast<std::uint32_t>(count), __LINE__)) return kNoMemory;
    MemSet(records_.get(), 0, static_cast<std::uint32_t>(count) * kLayerInfoRecordSize);
    static constexpr char16_t kName[] = u"Layer";
    for (std::uint32_t i = 0; i < records_.count(); ++i) {
      LayerInfoRecord& r = records_[i];
      r.structSize = kLayerInfoRecordSize;
      r.opacity = 255;
      r.blendKey[0] = 'n';
      r.blendKey[1] = 'o';
      r.blendKey[2] = 'r';
      r.blendKey[3] = 'm';
      for (std::uint32_t u = 0; u < sizeof kName / sizeof kName[0]; ++u) r.name[u] = kName[u];
    }
    request_->layerInfo = records_.get();
    installed_ = true;
    return kOk;
  }

 private:
  SaveRequest* request_;
  KernelArray<LayerInfoRecord> records_{kTagPsd};
  bool installed_ = false;
};

// The geometry of the image data, settled before anything is written.
struct RowPlan {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;
  std::uint32_t rowLength = 0;  // bytes of one channel of one row
  bool invert = false;
  bool bottomFirst = false;
};

std::int32_t PlanRows(std::int32_t bits, const BitmapHandle* source,
                      const PreparedRows& rows, const FileFormat& format, RowPlan* plan) {
  const BitmapHandle* prepared = rows.prepared;
  if (prepared == nullptr || prepared->width < 0 || prepared->height < 0) return kBadDepth;
  // Indexed images need the palette for their colour mode data, bitmaps
  // for the sense of their bits.
  if ((bits == 1 || bits == 8) && rows.paletteRecord == nullptr) return kBadDepth;
  plan->width = static_cast<std::uint32_t>(prepared->width);
  plan->height = static_cast<std::uint32_t>(prepared->height);
  plan->channels = static_cast<std::uint32_t>(bits + 7) / 8;
  // The document's bitmap mode has 1 for black; a palette with black first
  // needs its bits flipped.
  plan->invert = bits == 1 && rows.paletteRecord[kPaletteRedOfEntry0] != 255;
  plan->rowLength = bits == 1 ? (plan->width + 7) / 8 : plan->width;
  plan->bottomFirst = source->orientation == kBottomFirst;
  // A PSD's row counts are 16 bits; a large document's 32 hold any row.
  if (format.rowCountBytes == 2 && plan->rowLength > kMaxSavedRowBytes) return kBadDepth;
  if (plan->height > 0) {
    // The row buffer must hold every byte that is gathered or flipped.
    const std::uint64_t needed =
        bits == 1 ? plan->rowLength : static_cast<std::uint64_t>(plan->width) * plan->channels;
    if (rows.rowBuffer == nullptr || prepared->bytesPerRow < 0 ||
        static_cast<std::uint64_t>(prepared->bytesPerRow) < needed) {
      return kBadDepth;
    }
  }
  return kOk;
}

// Brings row bytes of channel c to the front: byte i becomes the sample of
// pixel i.  In place, since c + i × channels is never below i.
void GatherChannel(std::uint8_t* row, std::uint32_t width, std::uint32_t channels,
                   std::uint32_t c) {
  const std::uint8_t* from = row + c;
  for (std::uint32_t i = 0; i < width; ++i, from += channels) row[i] = *from;
}

void Complement(std::uint8_t* row, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) row[i] = static_cast<std::uint8_t>(~row[i]);
}

// Every channel's rows, encoded, after the table of their byte counts that
// starts at the current position.  The counts of a channel are collected in
// `counts` (a count's width × height bytes) and written once the channel is done: the data
// then goes out in one sequential stream, which the kernel's write window
// takes in large pieces, instead of a seek back to the table for every row.
std::int32_t WriteImageData(SaveRequest* request, std::int32_t fd, const PreparedRows& rows,
                            const RowPlan& plan, std::uint32_t countBytes, std::uint8_t* encoded,
                            std::uint8_t* counts) {
  // The image data starts after the layers: past 2 GiB in a large
  // document with large layers.
  std::int64_t start = 0;
  if (Tell64(fd, &start) != kOk) return kSeekFailed;
  const std::int64_t tableBytes = static_cast<std::int64_t>(plan.height) * countBytes;
  std::int64_t table = start;
  std::int64_t data = table + tableBytes * plan.channels;  // far below 2^63
  const std::uint32_t bytesPerRow = static_cast<std::uint32_t>(rows.prepared->bytesPerRow);
  for (std::uint32_t c = 0; c < plan.channels; ++c) {
    const std::int32_t reached = SeekToWrite(fd, data);  // kShortWrite where it writes zeros
    if (reached != kOk) return reached;
    for (std::uint32_t i = 0; i < plan.height; ++i) {
      const std::uint32_t r = plan.bottomFirst ? plan.height - 1 - i : i;
      // The row is fetched again for every channel: the gather overwrote it.
      const std::int32_t fetched = request->fetchRow(
          rows.source, rows.prepared, rows.rowBuffer, static_cast<std::int32_t>(r), 1,
          request->flags, request->callbackArg1, request->callbackArg2, rows.paletteRecord);
      if (fetched != kOk) return fetched;
      if (plan.invert) {
        Complement(rows.rowBuffer, bytesPerRow);
      } else if (plan.channels > 1) {
        GatherChannel(rows.rowBuffer, plan.width, plan.channels, c);
      }
      const std::uint32_t n = PackBitsEncodeRow(rows.rowBuffer, plan.rowLength, encoded);
      if (FileWrite(fd, encoded, n) != static_cast<std::int32_t>(n)) return kShortWrite;
      data += n;
      if (countBytes == 4) {
        StoreBe32NoBoundsCheck(counts + 4 * static_cast<std::size_t>(i), n);
      } else {
        StoreBe16NoBoundsCheck(counts + 2 * static_cast<std::size_t>(i), static_cast<std::uint16_t>(n));
      }
    }
    if (plan.height == 0) continue;
    if (SeekTo(fd, table) != kOk) return kSeekFailed;
    const auto n = static_cast<std::uint32_t>(tableBytes);
    if (FileWrite(fd, counts, n) != static_cast<std::int32_t>(n)) return kShortWrite;
    table += tableBytes;
  }
  return kOk;
}

}  // namespace

std::int32_t SaveFile(SaveRequest* request, const FileFormat& format) {
  if (request == nullptr || request->fileName == nullptr) return kNoFileName;
  const std::int32_t bits = request->bitsPerPixel;
  if (!AcceptedSaveDepth(bits, request->layerCount > 0)) return kBadDepth;
  BitmapHandle* source = request->bitmap;
  if (source == nullptr || request->prepareRows == nullptr || request->fetchRow == nullptr ||
      request->releaseRows == nullptr) {
    return kBadDepth;
  }

  // Declared in the reverse of the clean-up order: the file is closed (and
  // removed after a failure) first, then the rows go back to the host, then
  // the module's own blocks are freed.
  DefaultLayerTable defaultLayers(request);
  KernelArray<std::uint8_t> encoded(kTagPsd);
  KernelArray<std::uint8_t> counts(kTagPsd);
  PreparedRows rows(request, source);
  std::int32_t status = rows.Prepare(bits);
  if (status < kOk) return status;

  RowPlan plan;
  status = PlanRows(bits, source, rows, format, &plan);
  if (status != kOk) return status;
  // Larger images are the large document format's.
  if (plan.width > format.maxDimension || plan.height > format.maxDimension) {
    return kBadDimensions;
  }
  // A 24-bit source saved as it is: the host delivers red first.
  if (source->bitsPerPixel == 24 && bits == 24) request->flags |= kSaveFlagRgbOrder;
  if (!encoded.Allocate(2 * plan.rowLength, __LINE__)) return kNoMemory;
  if (!counts.Allocate(format.rowCountBytes * plan.height, __LINE__)) return kNoMemory;

  OutputFile output;
  status = output.Create(request->fileName);
  if (status != kOk) return status;
  if (request->layerInfo == nullptr && request->layerBitmapList != nullptr) {
    status = defaultLayers.Install();
    if (status != kOk) return status;
  }
  status = WriteHeaderAndSections(request, bits, output.fd(), rows.prepared,
                                  request->layerCount, rows.paletteRecord, format);
  if (status != kOk) return status;
  status = WriteImageData(request, output.fd(), rows, plan, format.rowCountBytes, encoded.get(),
                          counts.get());
  if (status != kOk) return status;
  return output.Commit(request->fileName);
}

}  // namespace qf

#include "load_session.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "filter_module.h"
#include "kernel_file.h"
#include "qf_kernel.h"
#include "qf_records.h"
#include "qf_status.h"
#include "row_memory.h"
#include "utf.h"

namespace qfpsd {
namespace {

constexpr std::int32_t kMaxPaletteEntries = 256;
constexpr std::size_t kPaletteEntryBytes = 4;
// What the callback returns to stop a load whose rows it cannot accept.
constexpr std::int32_t kStopLoad = 0;

// What the row callback keeps and checks.  It reaches the callback through
// callbackData.
struct RowSink {
  const FileInfoRecord* fileInfo = nullptr;
  const BitmapHandle* bitmap = nullptr;
  std::int32_t height = 0;
  std::size_t stride = 0;
  DeliveredImage* image = nullptr;  // null: drop the rows
  DeliveredImage* described = nullptr;  // receives the palette either way
  const LoadOptions* options = nullptr;  // its visitRow sees every row
  // The rows' bytes, allocated at the first row: only then has the module
  // read enough of the document to vouch for the size it described.
  std::uint64_t imageBytes = 0;
  std::uint64_t fillable = 0;  // the most bytes a file of this size can fill
  std::unique_ptr<RowPrefault> prefault;  // faults the rows in ahead of them
  // The rows' memory is lent to the module (allocated before the load; see
  // LendRows), and whether the module gathers the rows straight into it,
  // as row 0 shows: then there is nothing to copy.
  bool lent = false;
  bool inPlace = false;
  std::int32_t nextRow = 0;
  std::string fault;
  bool outOfMemory = false;
};

// The records of one load, wired to each other as a host does.  The
// records are packed; each starts 8-aligned.
struct LoadRecords {
  alignas(8) FileInfoRecord fileInfo{};
  alignas(8) LoadRequest load{};
  alignas(8) InfoRequest info{};
  alignas(8) ChannelInfoRecord channelInfo{};
  alignas(8) LayerInfoRecord layerInfo{};
  alignas(8) BitmapHandle bitmap{};
  alignas(8) BitmapHandle mask{};  // receives a layer's user mask
  RowSink sink;
  // The file's size as fltInfo saw it; -1 when unknown.
  std::int64_t fileBytes = -1;
};

std::int32_t ExpectedFlags(std::int32_t row, std::int32_t height) {
  std::int32_t flags = kRowFlagsEvery;
  if (row == 0) flags |= kRowFlagFirst;
  if (row == height - 1) flags |= kRowFlagLast;
  return flags;
}

void CopyPalette(const BitmapHandle& bitmap, std::vector<std::uint8_t>* palette) {
  const std::int32_t count = bitmap.colorCount;
  const std::uint8_t* entries = bitmap.palette;
  palette->clear();
  if (entries == nullptr || count <= 0) return;
  const std::size_t n = static_cast<std::size_t>(count < kMaxPaletteEntries ? count
                                                                            : kMaxPaletteEntries);
  palette->assign(entries, entries + n * kPaletteEntryBytes);
}

// Returns 1 to continue, anything else to stop.
std::int32_t TakeRow(RowSink& sink, const FileInfoRecord* fileInfo, const BitmapHandle* bitmap,
                     const std::uint8_t* row, std::int32_t flags, std::int32_t index,
                     std::int32_t count) {
  // What is wrong, if anything; the words are only made for a fault.
  std::string fault;
  if (fileInfo != sink.fileInfo || bitmap != sink.bitmap) {
    fault = "the callback was not given the request's records";
  } else if (index >= sink.height) {
    fault = "is past the image's " + std::to_string(sink.height) + " rows";
  } else if (index != sink.nextRow) {
    fault = "came where row " + std::to_string(sink.nextRow) + " was expected";
  } else if (count != 1) {
    fault = "a row count of " + std::to_string(count);
  } else if (flags != ExpectedFlags(index, sink.height)) {
    fault = "row flags " + std::to_string(flags) + " instead of " +
            std::to_string(ExpectedFlags(index, sink.height));
  } else if (row == nullptr) {
    fault = "no pixels";
  }
  if (!fault.empty()) sink.fault = "row " + std::to_string(index) + ": " + fault;
  if (!sink.fault.empty()) return kStopLoad;
  ++sink.nextRow;
  // The palette is installed before the first row and may be gone after
  // the load; a visitor of the rows may want it from the first.
  if (index == 0) CopyPalette(*bitmap, &sink.described->palette);
  if (sink.options->visitRow) {
    sink.fault = sink.options->visitRow(index, row, sink.stride);
    if (!sink.fault.empty()) return kStopLoad;
  }
  if (sink.image == nullptr) return qf::kOk;
  const std::size_t at = static_cast<std::size_t>(index) * sink.stride;
  if (index == 0) {
    if (!sink.lent) {
      if (sink.imageBytes > sink.image->rows.max_size()) throw std::bad_alloc();
      sink.image->rows.resize(static_cast<std::size_t>(sink.imageBytes));
    }
    sink.inPlace = sink.lent && row == sink.image->rows.data();
    if (sink.inPlace) return qf::kOk;
    // Faulted in on other threads ahead of the rows, but no more than a
    // file of this size can fill.  Not where the module writes the rows
    // itself: a thread touching a page would overwrite them.
    const std::size_t ahead =
        static_cast<std::size_t>(std::min<std::uint64_t>(sink.imageBytes, sink.fillable));
    sink.prefault = std::make_unique<RowPrefault>(sink.image->rows.data(), ahead);
    sink.prefault->Start();
  }
  if (sink.inPlace && row == sink.image->rows.data() + at) return qf::kOk;
  if (sink.prefault != nullptr) sink.prefault->WaitFor(at, sink.stride);
  CopyRowIntoImage(sink.image->rows.data() + at, row, sink.stride);
  return qf::kOk;
}

std::int32_t QF_CALL OnRow(FileInfoRecord* fileInfo, BitmapHandle* bitmap, std::uint8_t* row,
                           std::int32_t flags, std::int32_t index, std::int32_t count,
                           QfPassThrough callbackData) {
  RowSink& sink = *reinterpret_cast<RowSink*>(callbackData);
  // Nothing may unwind into the module.
  try {
    return TakeRow(sink, fileInfo, bitmap, row, flags, index, count);
  } catch (const std::bad_alloc&) {
    sink.outOfMemory = true;
    return qf::kNoMemory;
  } catch (...) {
    sink.outOfMemory = true;  // copying rows can fail only for want of memory
    return qf::kNoMemory;
  }
}

void PrepareRecords(const std::u16string& path, const LoadOptions& options, std::int32_t fd,
                    LoadRecords& r) {
  r.fileInfo.structSize = kFileInfoExtendedSize;
  r.info.file = fd;
  r.info.fileInfo = &r.fileInfo;
  r.info.loadRequest = &r.load;
  r.load.fileName = path.c_str();
  r.load.bitmap = &r.bitmap;
  r.load.rowCallback = OnRow;
  r.load.callbackData = reinterpret_cast<QfPassThrough>(&r.sink);
  r.load.fileInfo = &r.fileInfo;
  r.load.layerInfo = nullptr;  // the composite
  r.load.channelInfo = nullptr;
  if (options.render) r.load.channelIndex = kLoadRenderFromLayers;
  if (options.channel) {
    r.load.channelIndex = *options.channel;
    r.load.channelInfo = &r.channelInfo;
  }
  if (options.layer) {
    r.layerInfo.structSize = kLayerInfoRecordSize;
    r.layerInfo.maskBitmap = options.wantMask ? &r.mask : nullptr;
    r.load.layerIndex = *options.layer;
    r.load.layerInfo = &r.layerInfo;
  }
}

// Opens the file, runs fltInfo and closes the file again: fltLoad opens
// it by name.
std::int32_t RunInfo(const std::u16string& path, const LoadOptions& options, LoadRecords& r) {
  KernelFile file(path.c_str(), kFileOpenRead, kFilePermRead);
  if (!file.IsOpen()) return qf::kCannotOpen;
  PrepareRecords(path, options, file.fd(), r);
  const std::int32_t status = FilterInfo(path, &r.info);
  r.fileBytes = FileSeek64(file.fd(), 0, kSeekEnd);
  return status;
}

// A composite's rows straight into the image: its memory is allocated
// before the load and lent to the module through the bitmap record
// (host/qf_records.h), so that the module gathers the rows where they
// stay.  Only when the file is large enough to fill it (run-length data
// packs at most 64 bytes in one), so that a header cannot make the host
// allocate what the document does not hold; otherwise the rows are
// allocated at the first row, once the module has checked the data.
void LendRows(LoadRecords& r, DeliveredImage* image) {
  RowSink& sink = r.sink;
  if (sink.imageBytes == 0 || sink.imageBytes > sink.fillable ||
      sink.imageBytes > image->rows.max_size() ||
      image->stride > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return;
  }
  try {
    image->rows.resize(static_cast<std::size_t>(sink.imageBytes));
  } catch (const std::bad_alloc&) {
    image->rows.clear();
    return;  // allocated at the first row after all, or out of memory there
  }
  AdviseRowMemory(image->rows.data(), image->rows.size());
  r.bitmap.kernelPixels = image->rows.data();
  r.bitmap.bytesPerRow = static_cast<std::int32_t>(image->stride);
  r.bitmap.flags |= kBitmapHasStorage | kBitmapBorrowedStorage;
  sink.lent = true;
}

// The bitmap record for what fltInfo described, then fltLoad with its rows
// checked (and kept with keepRows).
LoadOutcome RunLoad(const LoadOptions& options, LoadRecords& r, DeliveredImage* image) {
  LoadOutcome outcome;
  const std::int32_t width = r.fileInfo.width;
  const std::int32_t height = r.fileInfo.height;
  const std::int32_t bits = r.fileInfo.bitsPerPixel;
  image->width = width;
  image->height = height;
  image->bitsPerPixel = bits;
  if (width <= 0 || height <= 0 || bits <= 0) {
    outcome.fault = "fltInfo described an image of " + std::to_string(width) + " x " +
                    std::to_string(height) + " at " + std::to_string(bits) + " bits per pixel";
    return outcome;
  }
  const std::uint64_t stride = (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(bits) + 7) / 8;
  const std::uint64_t total = stride * static_cast<std::uint64_t>(height);
  if (stride > std::numeric_limits<std::size_t>::max()) {
    outcome.status = qf::kNoMemory;
    return outcome;
  }
  image->stride = static_cast<std::size_t>(stride);

  outcome.status = BitmapInit(&r.bitmap, kBitmapHandleSize, width, height, bits);
  if (outcome.status != qf::kOk) return outcome;

  r.sink.fileInfo = &r.fileInfo;
  r.sink.bitmap = &r.bitmap;
  r.sink.height = height;
  r.sink.stride = image->stride;
  r.sink.image = options.keepRows ? image : nullptr;
  r.sink.described = image;
  r.sink.options = &options;
  r.sink.imageBytes = total;
  // Run-length data holds at most 64 bytes in one.
  constexpr std::uint64_t kMostExpansion = 64;
  r.sink.fillable = r.fileBytes > 0 ? static_cast<std::uint64_t>(r.fileBytes) * kMostExpansion : 0;
  if (options.keepRows && !options.channel && !options.layer && !options.render) {
    LendRows(r, image);
  }
  outcome.status = FilterLoad(r.load.fileName, &r.load);
  if (r.sink.prefault != nullptr) r.sink.prefault->Wait();
  outcome.rowsDelivered = r.sink.nextRow;
  // Only the rows delivered hold pixels.
  if (options.keepRows) image->rows.resize(image->stride * static_cast<std::size_t>(r.sink.nextRow));

  if (r.sink.outOfMemory) {
    outcome.status = qf::kNoMemory;
  } else if (!r.sink.fault.empty()) {
    outcome.fault = std::move(r.sink.fault);
  } else if (outcome.status == qf::kOk && r.sink.nextRow != height) {
    outcome.fault = "fltLoad succeeded after " + std::to_string(r.sink.nextRow) + " of " +
                    std::to_string(height) + " rows";
  }
  return outcome;
}

// The user mask the module made in the host's mask record, as delivered
// rows (top first).  Returns a fault, or an empty string.
std::string TakeMask(const BitmapHandle& mask, bool keepRows, DeliveredImage* out) {
  const std::int32_t width = mask.width;
  const std::int32_t height = mask.height;
  if (mask.bitsPerPixel != 8 || width <= 0 || height <= 0) {
    return "the mask bitmap is " + std::to_string(width) + " x " + std::to_string(height) +
           " at " + std::to_string(mask.bitsPerPixel) + " bits per pixel, not 8";
  }
  const std::int32_t orientation = mask.orientation;
  if (orientation != 1 && orientation != 4) {
    return "the mask bitmap has orientation " + std::to_string(orientation);
  }
  out->width = width;
  out->height = height;
  out->bitsPerPixel = 8;
  out->stride = static_cast<std::size_t>(width);
  CopyPalette(mask, &out->palette);
  if (!keepRows) return {};
  out->rows.resize(out->stride * static_cast<std::size_t>(height));
  for (std::int32_t y = 0; y < height; ++y) {
    const std::int32_t stored = orientation == 1 ? y : height - 1 - y;
    std::uint8_t* row = out->rows.data() + static_cast<std::size_t>(y) * out->stride;
    if (BitmapGetRow(&mask, row, stored, width) != width) {
      return "mask row " + std::to_string(y) + " cannot be read";
    }
  }
  return {};
}

// A UTF-16 field of a packed record, copied out before it is read as
// char16_t (its address need not be aligned).
std::string LayerName(const LayerInfoRecord& layerInfo) {
  char16_t name[kLayerNameUnits];
  std::memcpy(name, reinterpret_cast<const std::uint8_t*>(&layerInfo) +
                        offsetof(LayerInfoRecord, name),
              sizeof name);
  name[kLayerNameUnits - 1] = 0;
  return Utf16ToUtf8(name, kLayerNameUnits);
}

}  // namespace

LoadOutcome LoadDocument(const std::u16string& path, const LoadOptions& options,
                         DeliveredImage* image) {
  *image = DeliveredImage{};
  image->channelLoad = options.channel.has_value();

  // The records are large; they live on the heap, not the stack.
  auto records = std::make_unique<LoadRecords>();
  LoadRecords& r = *records;
  BitmapGuard bitmapGuard(&r.bitmap);
  LoadOutcome outcome;
  outcome.status = RunInfo(path, options, r);
  if (outcome.status != qf::kOk) return outcome;
  return RunLoad(options, r, image);
}

LoadOutcome LoadLayer(const std::u16string& path, std::int32_t layer, bool wantMask,
                      bool keepRows, DeliveredImage* image, DeliveredLayer* out) {
  *image = DeliveredImage{};
  *out = DeliveredLayer{};
  // Layer rows are the kernel's stored rows: a 16-bit grey sample comes
  // least significant byte first, as in a channel load.
  image->channelLoad = true;
  LoadOptions options;
  options.layer = layer;
  options.wantMask = wantMask;
  options.keepRows = keepRows;

  auto records = std::make_unique<LoadRecords>();
  LoadRecords& r = *records;
  BitmapGuard bitmapGuard(&r.bitmap);
  BitmapGuard maskGuard(&r.mask);
  LoadOutcome outcome;
  outcome.status = RunInfo(path, options, r);
  if (outcome.status != qf::kOk) return outcome;
  out->recordIndex = r.load.layerIndex;
  out->left = r.layerInfo.left;
  out->top = r.layerInfo.top;
  // Only a layer that exists is described: past the last one fltInfo
  // describes the composite and fltLoad refuses the index.
  if (layer >= 0 && layer < r.fileInfo.layerCount &&
      (r.fileInfo.width <= 0 || r.fileInfo.height <= 0)) {
    image->width = r.fileInfo.width;
    image->height = r.fileInfo.height;
    image->bitsPerPixel = r.fileInfo.bitsPerPixel;
    return outcome;
  }
  outcome = RunLoad(options, r, image);
  if (!outcome.ok()) return outcome;

  const LayerInfoRecord& info = r.layerInfo;
  out->loaded = true;
  out->left = info.left;
  out->top = info.top;
  out->opacity = info.opacity;
  out->clipping = info.clipping;
  out->blendKey.assign(info.blendKey, sizeof info.blendKey);
  out->name = LayerName(info);
  if (wantMask && (r.mask.flags & kBitmapHasStorage) != 0) {
    out->hasMask = true;
    outcome.fault = TakeMask(r.mask, keepRows, &out->mask);
  }
  return outcome;
}

std::int32_t CountLayers(const std::u16string& path, std::int32_t* count) {
  *count = 0;
  auto fileInfo = std::make_unique<FileInfoRecord>();
  auto request = std::make_unique<InfoRequest>();
  *fileInfo = FileInfoRecord{};
  *request = InfoRequest{};
  fileInfo->structSize = kFileInfoExtendedSize;
  KernelFile file(path.c_str(), kFileOpenRead, kFilePermRead);
  if (!file.IsOpen()) return qf::kCannotOpen;
  request->file = file.fd();
  request->fileInfo = fileInfo.get();
  request->loadRequest = nullptr;
  const std::int32_t status = FilterInfo(path, request.get());
  if (status == qf::kOk) *count = fileInfo->layerCount;
  return status;
}

}  // namespace qfpsd

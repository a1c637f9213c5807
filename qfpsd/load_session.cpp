/*
 * Loads one document through the module's two entry points and checks how the module behaves on
 * the way. LoadDocument wires the records together, asks fltInfo for the dimensions, prepares the
 * bitmap and the row sink from them, and then calls fltLoad. During that call OnRow receives the
 * rows, and TakeRow compares each with what the sink expects before copying it. Status codes
 * report failed calls, while a fault text reports a reply or a row that breaks the expected
 * protocol.
 */
#include "load_session.h"

#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "kernel_file.h"
#include "qf_kernel.h"
#include "qf_records.h"
#include "qf_status.h"

namespace qfpsd {
namespace {

constexpr std::int32_t kMaxPaletteEntries = 256;
constexpr std::size_t kPaletteEntryBytes = 4;
// What the callback returns to stop a load whose rows it cannot accept.
constexpr std::int32_t kStopLoad = 0;

// What the row callback keeps and checks.  It reaches the callback through
// callbackData.
struct RowSink {
  // This record and the bitmap are compared by address, to see that the callback gets the very
  // records of the request.
  const FileInfoRecord* fileInfo = nullptr;
  const BitmapHandle* bitmap = nullptr;
  std::int32_t height = 0;
  std::size_t stride = 0;
  DeliveredImage* image = nullptr;  // null: drop the rows
  // Both the index expected next and the number of rows accepted so far.
  std::int32_t nextRow = 0;
  std::string fault;
  bool outOfMemory = false;
};

// The records of one load, wired to each other as a host does.  The
// records are packed; each starts 8-aligned.
struct LoadRecords {
  // PrepareRecords stores addresses of these members in one another, so the struct must not be
  // moved or copied once it has run.
  alignas(8) FileInfoRecord fileInfo{};
  alignas(8) LoadRequest load{};
  alignas(8) InfoRequest info{};
  alignas(8) ChannelInfoRecord channelInfo{};
  alignas(8) BitmapHandle bitmap{};
  RowSink sink;
};

// BitmapFree on every exit; it accepts a record that was never initialised
// (all zero) and one the module freed already.
class BitmapGuard {
 public:
  explicit BitmapGuard(BitmapHandle* bitmap) : bitmap_(bitmap) {}
  BitmapGuard(const BitmapGuard&) = delete;
  BitmapGuard& operator=(const BitmapGuard&) = delete;
  ~BitmapGuard() { BitmapFree(bitmap_); }

 private:
  BitmapHandle* bitmap_;
};

// In an image of one row, row 0 is both first and last and carries both flags on top of the common
// ones.
std::int32_t ExpectedFlags(std::int32_t row, std::int32_t height) {
  std::int32_t flags = kRowFlagsEvery;
  if (row == 0) flags |= kRowFlagFirst;
  if (row == height - 1) flags |= kRowFlagLast;
  return flags;
}

// Leaves the palette empty when there are no entries. A count above the limit is cut, so 300
// entries copy as 256 × 4 = 1024 bytes.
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
  const std::string at = "row " + std::to_string(index) + ": ";
  if (fileInfo != sink.fileInfo || bitmap != sink.bitmap) {
    sink.fault = at + "the callback was not given the request's records";
  } else if (index != sink.nextRow) {
    sink.fault = at + "came where row " + std::to_string(sink.nextRow) + " was expected";
  } else if (count != 1) {
    sink.fault = at + "a row count of " + std::to_string(count);
  } else if (flags != ExpectedFlags(index, sink.height)) {
    sink.fault = at + "row flags " + std::to_string(flags) + " instead of " +
                 std::to_string(ExpectedFlags(index, sink.height));
  } else if (row == nullptr) {
    sink.fault = at + "no pixels";
  }
  // The fault stays in the sink, so if the module calls again after being told to stop, that row
  // is refused too.
  if (!sink.fault.empty()) return kStopLoad;
  // Counted before the test for a null image, so that a load which drops its rows is still checked
  // for completeness.
  ++sink.nextRow;
  if (sink.image == nullptr) return qf::kOk;
  // The palette is installed before the first row and may be gone after
  // the load.
  if (index == 0) CopyPalette(*bitmap, &sink.image->palette);
  // Rows are accepted only in order, so row i begins at i * stride in the buffer.
  sink.image->rows.insert(sink.image->rows.end(), row, row + sink.stride);
  return qf::kOk;
}

std::int32_t QF_CALL OnRow(FileInfoRecord* fileInfo, BitmapHandle* bitmap, std::uint8_t* row,
                           std::int32_t flags, std::int32_t index, std::int32_t count,
                           QfPassThrough callbackData) {
  // The address that PrepareRecords put into the load request; the sink lives in LoadRecords and
  // so outlasts the load.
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

// The request keeps pointers into path and r, not copies, so both must stay alive and unchanged
// until fltLoad returns.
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
  // Channel 0 is a valid choice, because the test is whether the optional holds a value, not what
  // the value is.
  if (options.channel) {
    r.load.channelIndex = *options.channel;
    r.load.channelInfo = &r.channelInfo;
  }
}

}  // namespace

// The caller must look at both status and fault, since a fault can come with a status of kOk.
// After a failure the image may still hold the dimensions and the rows taken so far.
LoadOutcome LoadDocument(const std::u16string& path, const LoadOptions& options,
                         DeliveredImage* image) {
  LoadOutcome outcome;
  *image = DeliveredImage{};
  image->channelLoad = options.channel.has_value();

  // The records are large; they live on the heap, not the stack.
  auto records = std::make_unique<LoadRecords>();
  LoadRecords& r = *records;
  // Declared after the records, so it is destroyed before them and BitmapFree still sees a live
  // handle.
  BitmapGuard bitmapGuard(&r.bitmap);
  {
    // The descriptor is needed for fltInfo only; fltLoad is given the path, so the file object's
    // scope ends before that call.
    KernelFile file(path.c_str(), kFileOpenRead, kFilePermRead);
    if (!file.IsOpen()) {
      outcome.status = qf::kCannotOpen;
      return outcome;
    }
    PrepareRecords(path, options, file.fd(), r);
    outcome.status = fltInfo(&r.info);
  }
  if (outcome.status != qf::kOk) return outcome;

  const std::int32_t width = r.fileInfo.width;
  const std::int32_t height = r.fileInfo.height;
  const std::int32_t bits = r.fileInfo.bitsPerPixel;
  image->width = width;
  image->height = height;
  image->bitsPerPixel = bits;
  // Must come before the casts below, where a negative dimension would turn into a huge unsigned
  // one.
  if (width <= 0 || height <= 0 || bits <= 0) {
    outcome.fault = "fltInfo described an image of " + std::to_string(width) + " x " +
                    std::to_string(height) + " at " + std::to_string(bits) + " bits per pixel";
    return outcome;
  }
  // Rounds up to whole bytes: 10 pixels at 1 bit give (10 + 7) / 8 = 2. The product is taken in 64
  // bits because two int32 factors can overflow 32.
  const std::uint64_t stride = (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(bits) + 7) / 8;
  const std::uint64_t total = stride * static_cast<std::uint64_t>(height);
  if (total > std::numeric_limits<std::size_t>::max() || total > image->rows.max_size()) {
    outcome.status = qf::kNoMemory;
    return outcome;
  }
  image->stride = static_cast<std::size_t>(stride);
  if (options.keepRows) {
    try {
      // Asks for all the memory before the load starts, so that a shortage shows here and
      // appending the expected rows does not reallocate.
      image->rows.reserve(static_cast<std::size_t>(total));
    } catch (const std::exception&) {
      outcome.status = qf::kNoMemory;
      return outcome;
    }
  }

  outcome.status = BitmapInit(&r.bitmap, kBitmapHandleSize, width, height, bits);
  if (outcome.status != qf::kOk) return outcome;

  // The request already points at the sink; these fields must be set before fltLoad, because OnRow
  // reads them from the first row on.
  r.sink.fileInfo = &r.fileInfo;
  r.sink.bitmap = &r.bitmap;
  r.sink.height = height;
  r.sink.stride = image->stride;
  r.sink.image = options.keepRows ? image : nullptr;
  outcome.status = fltLoad(&r.load);
  outcome.rowsDelivered = r.sink.nextRow;

  // Tested first, because the status the module returns after a stopped callback need not name the
  // cause.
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

}  // namespace qfpsd

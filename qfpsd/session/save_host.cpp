/*
 * Saves a picture through the filter module, which pulls the rows from the host by callbacks.
 * SaveDocument builds a source record without storage, wires the request to a SaveHost and calls
 * FilterSave. The module is then expected to call prepareRows once, fetchRow for each row and
 * releaseRows once. SaveHost checks the arguments of these calls against what it handed out, keeps
 * the first breach as the fault and stops the save from the next prepare or fetch. Afterwards the
 * call counts and the fetched rows are checked, so that a success status alone is not enough.
 */
#include "save_host.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "filter_module.h"
#include "kernel_file.h"
#include "qf_kernel.h"
#include "qf_records.h"
#include "qf_status.h"
#include "save_layers.h"

namespace qfpsd {
namespace {

// The palette record starts with 8 bytes the module skips.
constexpr std::size_t kPaletteRecordHeader = 8;
// What a callback returns to stop a save whose calls break the contract.
constexpr std::int32_t kStopSave = 0;
constexpr std::int32_t kTopFirst = 1;
constexpr std::int32_t kBottomFirst = 4;

// What the callbacks hand out and check.  The request's callbackArg1
// points here; callbackArg2 points at the pixels.
struct SaveHost {
  // Borrowed from the caller of SaveDocument, and read by the callbacks for as long as FilterSave
  // runs.
  const SavePixels* pixels = nullptr;
  bool bottomFirst = false;
  BitmapHandle* source = nullptr;

  // What prepareRows made; releaseRows frees it.
  alignas(8) BitmapHandle prepared{};
  // The module gets only the bare pointers of these two buffers; ownership stays here until
  // Release or the end of the save.
  std::unique_ptr<std::uint8_t[]> rowBuffer;
  std::unique_ptr<std::uint8_t[]> paletteRecord;
  bool handedOut = false;

  std::int32_t prepareCalls = 0;
  std::int32_t releaseCalls = 0;
  std::vector<bool> fetched;  // per stored row
  std::int32_t rowsFetched = 0;
  std::string fault;
  bool outOfMemory = false;

  // Keeps the first breach: later ones often follow from it.
  void Fault(std::string text) {
    if (fault.empty()) fault = std::move(text);
  }
  // Used both to fill the request and to check what comes back, so the two always agree. The cast
  // drops const, and the callbacks only compare the value.
  QfPassThrough Arg2() const { return reinterpret_cast<QfPassThrough>(pixels); }

  std::int32_t Prepare(BitmapHandle* from, BitmapHandle** preparedOut, std::int32_t bits,
                       std::uint32_t* flagsCopy, std::uint8_t** rowBufferOut,
                       std::int32_t rowCount, QfPassThrough arg2,
                       std::uint8_t** paletteOut);
  std::int32_t Fetch(BitmapHandle* from, BitmapHandle* preparedIn, std::uint8_t* buffer,
                     std::int32_t row, std::int32_t rowCount, std::uint32_t flags,
                     QfPassThrough arg2, std::uint8_t* palette);
  void Release(BitmapHandle* from, BitmapHandle** preparedIn, std::uint32_t* flagsCopy,
               std::uint8_t** buffer, std::uint8_t** palette);
};

// Checks the call, then builds the record, row buffer and palette. The output addresses are
// written only at the end, so a failed call leaves them as they were. `flagsCopy` must be present
// but is not written.
std::int32_t SaveHost::Prepare(BitmapHandle* from, BitmapHandle** preparedOut,
                               std::int32_t bits, std::uint32_t* flagsCopy,
                               std::uint8_t** rowBufferOut, std::int32_t rowCount,
                               QfPassThrough arg2, std::uint8_t** paletteOut) {
  if (++prepareCalls > 1) {
    Fault("prepareRows was called a second time");
  } else if (from != source || preparedOut == nullptr || flagsCopy == nullptr ||
             rowBufferOut == nullptr || paletteOut == nullptr) {
    Fault("prepareRows was not given the source and the addresses to fill");
  } else if (rowCount != 1) {
    Fault("prepareRows was asked for " + std::to_string(rowCount) + " rows at a time");
  } else if (arg2 != Arg2()) {
    Fault("prepareRows was not given the request's callbackArg2");
  }
  // Tests the stored fault, not just this call, so an earlier breach stops the save here as well.
  if (!fault.empty()) return kStopSave;
  // The host has the image in one depth only.
  if (bits != pixels->bitsPerPixel) return qf::kBadDepth;

  const std::int32_t status =
      BitmapInit(&prepared, kBitmapHandleSize, pixels->width, pixels->height, bits);
  if (status != qf::kOk) return status;
  // The prepared record must describe the same row order as the source, since Fetch delivers rows
  // in that order.
  prepared.orientation = source->orientation;
  prepared.xResolution = pixels->xResolution;
  prepared.yResolution = pixels->yResolution;
  const auto bytesPerRow = static_cast<std::size_t>(prepared.bytesPerRow);
  // Fetch copies `stride` bytes into a buffer of this length, so a shorter row would be overrun. A
  // longer one is fine: with a stride of 30 and 32 bytes per row, the last 2 stay 0.
  if (bytesPerRow < pixels->stride) return qf::kBadDepth;
  // Cleared, so that the padding past the pixels is always zero.
  rowBuffer = std::make_unique<std::uint8_t[]>(bytesPerRow);
  // At higher depths the palette record stays null, and a null is then what the module must hand
  // back.
  if (bits <= 8) {
    paletteRecord = std::make_unique<std::uint8_t[]>(kPaletteRecordHeader + pixels->palette.size());
    // The colours follow the header: 8 palette bytes make a record of 16, and 1024 make one of
    // 1032.
    std::memcpy(paletteRecord.get() + kPaletteRecordHeader, pixels->palette.data(),
                pixels->palette.size());
  }
  fetched.assign(static_cast<std::size_t>(pixels->height), false);
  *preparedOut = &prepared;
  *rowBufferOut = rowBuffer.get();
  *paletteOut = paletteRecord.get();
  // Set after every allocation has succeeded. If one throws, the flag stays false and a later
  // fetch is refused.
  handedOut = true;
  return qf::kOk;
}

std::int32_t SaveHost::Fetch(BitmapHandle* from, BitmapHandle* preparedIn,
                             std::uint8_t* buffer, std::int32_t row, std::int32_t rowCount,
                             std::uint32_t flags, QfPassThrough arg2, std::uint8_t* palette) {
  // Built on every call, even a correct one, so this string can run out of memory; OnFetchRow
  // catches that.
  const std::string at = "fetchRow of row " + std::to_string(row) + ": ";
  if (!handedOut) {
    Fault(at + "called when no rows were prepared");
  } else if (from != source || preparedIn != &prepared || buffer != rowBuffer.get() ||
             palette != paletteRecord.get()) {
    Fault(at + "not given what prepareRows handed out");
  } else if (row < 0 || row >= pixels->height) {
    Fault(at + "outside the image of " + std::to_string(pixels->height) + " rows");
  } else if (rowCount != 1) {
    Fault(at + "a row count of " + std::to_string(rowCount));
  } else if (arg2 != Arg2()) {
    Fault(at + "not given the request's callbackArg2");
  } else if (pixels->bitsPerPixel == 24 && source->bitsPerPixel == 24 &&
             (flags & kSaveFlagRgbOrder) == 0) {
    // The module writes byte 0 as red; it must say so for a 24-bit source.
    Fault(at + "flags " + std::to_string(flags) + " without the red-first bit");
  }
  if (!fault.empty()) return kStopSave;

  // Row 0 is the first stored row. In a bottom-first image of 100 rows it is image row 99, and
  // stored row 99 is image row 0.
  const std::int32_t imageRow = bottomFirst ? pixels->height - 1 - row : row;
  const std::size_t stride = pixels->stride;
  std::memcpy(buffer, pixels->rows.data() + stride * static_cast<std::size_t>(imageRow), stride);
  // Fetching a row twice is allowed: rowsFetched counts both calls, while this mark only shows
  // that the row was delivered at all.
  fetched[static_cast<std::size_t>(row)] = true;
  ++rowsFetched;
  return qf::kOk;
}

// Frees what Prepare made even when the arguments are wrong, so a breach does not keep the buffers
// alive. Only a second call returns before the freeing.
void SaveHost::Release(BitmapHandle* from, BitmapHandle** preparedIn, std::uint32_t* flagsCopy,
                       std::uint8_t** buffer, std::uint8_t** palette) {
  if (++releaseCalls > 1) {
    Fault("releaseRows was called a second time");
    return;
  }
  if (from != source || preparedIn == nullptr || flagsCopy == nullptr || buffer == nullptr ||
      palette == nullptr) {
    Fault("releaseRows was not given the source and the addresses prepareRows filled");
  } else if (handedOut && (*preparedIn != &prepared || *buffer != rowBuffer.get() ||
                           *palette != paletteRecord.get())) {
    Fault("releaseRows was not given what prepareRows handed out");
  }
  BitmapFree(&prepared);
  rowBuffer.reset();
  paletteRecord.reset();
  // From here on a fetch is reported as coming when no rows were prepared.
  handedOut = false;
  if (preparedIn != nullptr) *preparedIn = nullptr;
  if (buffer != nullptr) *buffer = nullptr;
  if (palette != nullptr) *palette = nullptr;
}

// Valid only for the callbackArg1 that SaveDocument puts into the request.
SaveHost& HostOf(QfPassThrough arg1) { return *reinterpret_cast<SaveHost*>(arg1); }

// Nothing may unwind into the module; the only exception the host can meet
// is the want of memory for the row buffer or the palette.
std::int32_t QF_CALL OnPrepareRows(BitmapHandle* source, BitmapHandle** prepared,
                                   std::int32_t bits, std::uint32_t* flagsCopy,
                                   std::uint8_t** rowBuffer, std::int32_t rowCount,
                                   QfPassThrough arg1, QfPassThrough arg2,
                                   std::uint8_t** paletteRecord) {
  SaveHost& host = HostOf(arg1);
  try {
    return host.Prepare(source, prepared, bits, flagsCopy, rowBuffer, rowCount, arg2,
                        paletteRecord);
  } catch (...) {
    host.outOfMemory = true;
    return qf::kNoMemory;
  }
}

std::int32_t QF_CALL OnFetchRow(BitmapHandle* source, BitmapHandle* prepared,
                                std::uint8_t* rowBuffer, std::int32_t row,
                                std::int32_t rowCount, std::uint32_t flags, QfPassThrough arg1,
                                QfPassThrough arg2, std::uint8_t* paletteRecord) {
  SaveHost& host = HostOf(arg1);
  try {
    return host.Fetch(source, prepared, rowBuffer, row, rowCount, flags, arg2, paletteRecord);
  } catch (...) {
    host.outOfMemory = true;  // only a message can fail here, for want of memory
    return qf::kNoMemory;
  }
}

std::int32_t QF_CALL OnReleaseRows(BitmapHandle* source, BitmapHandle** prepared,
                                   std::uint32_t* flagsCopy, std::uint8_t** rowBuffer,
                                   std::uint8_t** paletteRecord) {
  // releaseRows is not given the callback arguments: the host finds itself
  // through the source record, whose reserved bytes the module leaves alone.
  if (source == nullptr) return qf::kOk;  // nothing to find the host by
  SaveHost* host = nullptr;
  // Copied as bytes, since the reserved field is not declared as a pointer. SaveDocument stores
  // the address there before the save starts.
  std::memcpy(&host, source->reserved38, sizeof host);
  if (host == nullptr) return qf::kOk;
  try {
    host->Release(source, prepared, flagsCopy, rowBuffer, paletteRecord);
  } catch (...) {
    host->outOfMemory = true;
  }
  // Release has no status to pass on; a breach reaches the caller through the host's fault.
  return qf::kOk;
}

// The request, the source record and the host, wired to each other.
struct SaveRecords {
  // The three members hold each other's addresses, so the struct must not be moved or copied once
  // SaveDocument has wired it.
  alignas(8) SaveRequest request{};
  alignas(8) BitmapHandle source{};
  SaveHost host;
};

// Release must match Prepare even in a failed save, and even when Prepare itself returned an
// error. The checks after the status test apply to a success only.
std::string CheckCallCounts(const SaveHost& host, std::int32_t status) {
  if (host.prepareCalls > 0 && host.releaseCalls != 1) {
    return "releaseRows was called " + std::to_string(host.releaseCalls) +
           " times after prepareRows";
  }
  if (host.prepareCalls == 0 && host.releaseCalls != 0) {
    return "releaseRows was called without prepareRows";
  }
  if (status != qf::kOk) return {};
  if (host.prepareCalls != 1) return "fltSave succeeded without calling prepareRows";
  // Reports the lowest row that was not delivered: with rows 0, 1 and 3 fetched, it names row 2.
  for (std::size_t r = 0; r < host.fetched.size(); ++r) {
    if (!host.fetched[r]) return "fltSave succeeded without fetching row " + std::to_string(r);
  }
  return {};
}

}  // namespace

SaveOutcome SaveDocument(const std::u16string& path, const SavePixels& pixels,
                         const SaveOptions& options) {
  SaveOutcome outcome;
  // A negative height makes this product meaningless, but the test below rejects such a height
  // before it compares the sizes.
  const std::size_t rowsNeeded = pixels.stride * static_cast<std::size_t>(pixels.height);
  if (pixels.width <= 0 || pixels.height <= 0 || pixels.rows.size() < rowsNeeded) {
    outcome.fault = "the host has no pixels for an image of " + std::to_string(pixels.width) +
                    " x " + std::to_string(pixels.height);
    return outcome;
  }

  // The records are large; they live on the heap, not the stack.
  auto records = std::make_unique<SaveRecords>();
  SaveRecords& r = *records;
  // Declared after `records`, so both guards are destroyed first, while the bitmap records they
  // point to still exist.
  BitmapGuard sourceGuard(&r.source);
  BitmapGuard preparedGuard(&r.host.prepared);  // should releaseRows never come

  // The source: a record describing the picture as 24-bit colour (32 with
  // its alpha), without storage; the rows come from the host's memory.
  const std::int32_t sourceBits = pixels.bitsPerPixel == 32 ? 32 : 24;
  outcome.status =
      BitmapInit(&r.source, kBitmapHandleSize, pixels.width, pixels.height, sourceBits);
  if (outcome.status != qf::kOk) return outcome;
  r.source.orientation = options.bottomFirst ? kBottomFirst : kTopFirst;
  r.source.xResolution = pixels.xResolution;
  r.source.yResolution = pixels.yResolution;
  SaveHost* hostAddress = &r.host;
  // Must be in place before FilterSave, because OnReleaseRows has no other way to reach the host
  // and does nothing when it finds null.
  std::memcpy(r.source.reserved38, &hostAddress, sizeof hostAddress);

  r.host.pixels = &pixels;
  r.host.bottomFirst = options.bottomFirst;
  r.host.source = &r.source;

  SaveRequest& q = r.request;
  q.fileName = path.c_str();
  q.bitmap = &r.source;
  // Taken from the options, while Prepare compares with the depth of the pixels. If the module
  // asks for a depth the rows do not have, the save ends with kBadDepth.
  q.bitsPerPixel = options.bitsPerPixel;
  q.flags = 0;
  q.callbackArg1 = reinterpret_cast<QfPassThrough>(&r.host);
  q.callbackArg2 = r.host.Arg2();
  SaveLayerSet* layers = options.layers;
  // An empty layer set is treated like none, so list, info and count are either all given or all
  // zero.
  const bool withLayers = layers != nullptr && layers->count() > 0;
  q.layerBitmapList = withLayers ? layers->list() : nullptr;
  q.layerInfo = withLayers ? layers->info() : nullptr;
  q.layerCount = withLayers ? layers->count() : 0;
  q.prepareRows = OnPrepareRows;
  q.fetchRow = OnFetchRow;
  q.releaseRows = OnReleaseRows;

  outcome.status = FilterSave(path, &q);
  outcome.rowsFetched = r.host.rowsFetched;
  // Lack of memory comes first and replaces the module's status. A recorded fault comes next, and
  // the counts are checked only without one, since a save stopped halfway would fail them anyway.
  if (r.host.outOfMemory) {
    outcome.status = qf::kNoMemory;
  } else if (!r.host.fault.empty()) {
    outcome.fault = std::move(r.host.fault);
  } else {
    outcome.fault = CheckCallCounts(r.host, outcome.status);
  }
  return outcome;
}

}  // namespace qfpsd

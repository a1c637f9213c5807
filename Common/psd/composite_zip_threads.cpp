// A ZIP composite on one worker a channel.  The composite's ZIP data is one
// stream of every channel's plane after the other, so a row of channel c
// lies c planes into it: on one thread the load opens a reader a channel,
// each inflating the stream from its start to its own plane, one after the
// other.  Here each channel's reader inflates on a worker of its own, all
// at once, in groups of rows the calling thread collects and delivers in
// order.  The work is the same; the time is that of the last channel's
// reader alone.  CMYK and Lab groups are placed and converted on further
// workers, all with the load's one converter, a few groups ahead of the
// delivery.  Memory is a group of rows a channel, a few times.
#include <atomic>
#include <new>

#include "Format/band_crew.h"
#include "Format/data_budget.h"
#include "Format/guards.h"
#include "Format/psd_io.h"
#include "Format/psd_tags.h"
#include "Format/zip_rows.h"
#include "psd/composite_threads.h"
#include "Format/load_color.h"
#include "qf_kernel.h"
#include "qf_platform.h"
#include "qf_status.h"

namespace qf {
namespace {

constexpr std::uint32_t kMaxChannels = 5;
// Below this many bytes of rows, starting threads costs more than it saves.
constexpr std::uint64_t kWorthThreads = std::uint64_t{8} << 20;
// Rows handed over at once: about this many bytes of one channel's rows.
constexpr std::uint64_t kGroupBytes = 256 * 1024;
constexpr std::uint32_t kMaxGroupRows = 64;
// Workers converting CMYK and Lab groups, beside the channels' ones.
constexpr std::uint32_t kMaxConverters = 8;

struct ZipLane {
  ZipLane()
      : zip{ZipRowReader(kTagPsd), ZipRowReader(kTagPsd), ZipRowReader(kTagPsd),
            ZipRowReader(kTagPsd), ZipRowReader(kTagPsd)},
        rows(kTagPsd) {}
  ScopedFile file;
  // Only the lane's own channel's reader is opened: ChannelReader::Read
  // takes the readers by channel.
  ZipRowReader zip[kMaxChannels];
  KernelArray<std::uint8_t> rows;  // groupRows stored rows of the channel
  bool skipped = false;            // brought to the channel's first row
  bool skipFailed = false;
};

struct ZipShared {
  ZipLane* lanes;
  ChannelReader reader;  // the load's, for its fields
  std::uint32_t channels;
  std::uint32_t groupRows;
  std::uint32_t height;
};

BandResult FillZipGroup(void* context, std::uint32_t worker, std::uint32_t band) {
  const ZipShared& s = *static_cast<const ZipShared*>(context);
  ZipLane& lane = s.lanes[worker];
  const std::uint32_t c = worker;
  const std::uint32_t group = band / s.channels;
  if (!lane.skipped) {
    lane.skipped = true;
    const std::int32_t status =
        lane.zip[c].SkipRows(static_cast<std::uint64_t>(c) * s.height, lane.rows.get(),
                             lane.rows.count());
    if (status != kOk) {
      lane.skipFailed = true;
      return BandResult{0, status};
    }
  }
  ChannelReader reader = s.reader;
  reader.fd = lane.file.get();
  reader.zip = lane.zip;
  const std::uint32_t first = group * s.groupRows;
  const std::uint32_t count = s.height - first < s.groupRows ? s.height - first : s.groupRows;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::int32_t status =
        reader.Read(c, first + i, lane.rows.get() + static_cast<std::size_t>(i) * reader.rowBytes);
    if (status != kOk) return BandResult{i, status};
  }
  return BandResult{count, kOk};
}

class ZipLanes {
 public:
  explicit ZipLanes(std::uint32_t n) : lanes_(new (std::nothrow) ZipLane[n]) {}
  ZipLanes(const ZipLanes&) = delete;
  ZipLanes& operator=(const ZipLanes&) = delete;
  ~ZipLanes() { delete[] lanes_; }
  ZipLane* get() const { return lanes_; }

 private:
  ZipLane* lanes_;
};


// --- Conversion on workers ----------------------------------------------
// The calling thread copies each group's channel rows into a slot of a
// ring and says so in `fed`; conversion worker g % workers places and
// converts group g from its slot into rows of its own.  A slot is filled
// again only once its group has been delivered, so `slots` groups are in
// flight at most.

struct Slot {
  Slot() : channelRows(kTagPsd) {}
  KernelArray<std::uint8_t> channelRows;  // groupRows rows of each channel
  std::uint32_t rows = 0;                 // whole rows the group holds
};

struct ConvertLane {
  ConvertLane() : rowBuffer(kTagPsd), out(kTagPsd), transparency(kTagPsd), merge(kTagPsd),
                  lab(kTagPsd) {}
  KernelArray<std::uint8_t> rowBuffer;
  KernelArray<std::uint8_t> out;  // groupRows converted rows
  KernelArray<std::uint8_t> transparency;
  KernelArray<std::uint8_t> merge;
  KernelArray<std::uint8_t> lab;
};

struct ConvertShared {
  ConvertLane* lanes;
  Slot* slots;
  std::uint32_t slotCount;
  const ChannelReader* reader;
  const RowLayout* layout;
  const RowConversion* conversion;
  ColorConverter* converter;  // the load's, used by every worker
  std::uint32_t channels;
  std::uint64_t groupBytes;
  std::uint32_t groupRows;
  std::uint32_t convertedBytes;
  // Groups whose slot the calling thread has filled, and whether it gave
  // up (no more will come); workers wait for them on `signal`.
  std::atomic<std::uint32_t> fed{0};
  std::atomic<bool> quit{false};
  void* signal = nullptr;
};

BandResult ConvertGroup(void* context, std::uint32_t worker, std::uint32_t group) {
  ConvertShared& s = *static_cast<ConvertShared*>(context);
  if (s.fed.load() <= group && !s.quit.load()) {
    PlatformSignalLock(s.signal);
    while (s.fed.load() <= group && !s.quit.load()) PlatformSignalWait(s.signal);
    PlatformSignalUnlock(s.signal);
  }
  if (s.fed.load() <= group) return BandResult{0, kOk};  // given up: never taken
  ConvertLane& lane = s.lanes[worker];
  const Slot& slot = s.slots[group % s.slotCount];
  const ConversionRows rows{lane.transparency.get(), lane.merge.get(), lane.lab.get()};
  const std::uint8_t* channelRows[kMaxChannels] = {};
  const std::uint32_t rowBytes = s.reader->rowBytes;
  for (std::uint32_t i = 0; i < slot.rows; ++i) {
    for (std::uint32_t c = 0; c < s.channels; ++c) {
      channelRows[c] = slot.channelRows.get() + c * s.groupBytes + static_cast<std::size_t>(i) * rowBytes;
    }
    PlaceChannelRows(*s.layout, channelRows, lane.rowBuffer.get());
    std::uint8_t* row = lane.rowBuffer.get();
    const std::int32_t status =
        ConvertGatheredRow(*s.conversion, s.converter, *s.reader,
                           group * s.groupRows + i, lane.rowBuffer.get(), rows, &row,
                           s.conversion->extra ? channelRows[4] : nullptr);
    if (status != kOk) return BandResult{i, status};
    MemCopy(lane.out.get() + static_cast<std::size_t>(i) * s.convertedBytes, row, s.convertedBytes);
  }
  return BandResult{slot.rows, kOk};
}

void Publish(ConvertShared& s, std::uint32_t fed, bool quit) {
  PlatformSignalLock(s.signal);
  s.fed.store(fed);
  if (quit) s.quit.store(true);
  PlatformSignalWakeAll(s.signal);
  PlatformSignalUnlock(s.signal);
}

// Declared after the conversion crew, so destroyed before it: tells the
// workers waiting for a group that none comes, so that the crew can join
// them.
class QuitOnExit {
 public:
  explicit QuitOnExit(ConvertShared* s) : s_(s) {}
  QuitOnExit(const QuitOnExit&) = delete;
  QuitOnExit& operator=(const QuitOnExit&) = delete;
  ~QuitOnExit() {
    if (s_->signal != nullptr) Publish(*s_, s_->fed.load(), true);
  }

 private:
  ConvertShared* s_;
};

template <typename T>
class OwnedArray {
 public:
  explicit OwnedArray(std::uint32_t n) : items_(n != 0 ? new (std::nothrow) T[n] : nullptr) {}
  OwnedArray(const OwnedArray&) = delete;
  OwnedArray& operator=(const OwnedArray&) = delete;
  ~OwnedArray() { delete[] items_; }
  T* get() const { return items_; }

 private:
  T* items_;
};

class SignalGuard {
 public:
  SignalGuard() : signal_(PlatformSignalCreate()) {}
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;
  ~SignalGuard() {
    if (signal_ != nullptr) PlatformSignalFree(signal_);
  }
  void* get() const { return signal_; }

 private:
  void* signal_;
};

}  // namespace

std::int32_t LoadZipCompositeThreaded(LoadRequest* request, const LoadDocument& doc,
                                      const ChannelReader& reader, const RowLayout& layout,
                                      const RowConversion* conversion,
                                      ColorConverter* converter, bool* delivered) {
  *delivered = false;
  const std::uint32_t height = reader.height;
  const std::uint32_t channels =
      layout.placedChannels + (conversion != nullptr && conversion->extra ? 1 : 0);
  if (doc.path == nullptr || channels < 2 || channels > kMaxChannels || height < 2 ||
      layout.rowBufferSize == 0 || (conversion != nullptr && converter == nullptr)) {
    return kOk;
  }
  bool pooled = false;
  // One worker a channel, whatever the count asked for, once there is to
  // be more than one thread.
  const std::uint32_t asked =
      BandThreadCount(static_cast<std::uint64_t>(layout.rowBufferSize) * height, kWorthThreads,
                      kMaxConverters + kMaxChannels, &pooled);
  if (asked < 2) return kOk;
  std::uint64_t groupRows = kGroupBytes / reader.rowBytes;
  if (groupRows < 1) groupRows = 1;
  if (groupRows > kMaxGroupRows) groupRows = kMaxGroupRows;
  if (groupRows > height) groupRows = height;
  const auto groups = static_cast<std::uint32_t>((height + groupRows - 1) / groupRows);
  const std::uint64_t groupBytes = groupRows * reader.rowBytes;
  const std::uint64_t bands = static_cast<std::uint64_t>(groups) * channels;
  if (groupBytes * channels > 0xffffffffu || bands > 0xffffffffu) return kOk;

  ZipLanes lanes(channels);
  // What the workers read, declared before the crew so that it outlives
  // them: the crew's destructor stops them on every early return.
  ZipShared shared{};
  BandCrew crew;
  if (lanes.get() == nullptr || !crew.Reserve(channels, pooled) || crew.workers() != channels) {
    return kOk;
  }
  // The caller's copies of each channel's group, its row buffer and the
  // rows a conversion works in.
  KernelArray<std::uint8_t> taken(kTagPsd);
  KernelArray<std::uint8_t> rowBuffer(kTagPsd);
  KernelArray<std::uint8_t> transparency(kTagPsd);
  KernelArray<std::uint8_t> merge(kTagPsd);
  KernelArray<std::uint8_t> lab(kTagPsd);
  const std::uint32_t sampleBytes = doc.header.depth >= 8 ? doc.header.depth / 8u : 1;
  const std::uint32_t prediction = doc.compression == kCompressionZipPredicted ? sampleBytes : 0;
  for (std::uint32_t c = 0; c < channels; ++c) {
    ZipLane& lane = lanes.get()[c];
    lane.file.Reset(FileOpen(doc.path, kFileOpenRead, kFilePermRead));
    if (!lane.file.valid() ||
        !lane.rows.Allocate(static_cast<std::uint32_t>(groupBytes), __LINE__) ||
        lane.zip[c].Open(lane.file.get(), doc.dataStart, doc.fileSize - doc.dataStart,
                         reader.rowBytes, prediction) != kOk) {
      return kOk;
    }
  }

  // CMYK and Lab: conversion workers beside the channels' ones, when they
  // can be had; otherwise the calling thread converts.
  std::uint32_t converters = 0;
  // A converted row leaves bytes the next row's placing rewrites only when
  // every byte of each pixel is placed; else only rows in turn through
  // one row buffer give what one thread gives.
  if (conversion != nullptr && layout.placedChannels == layout.pixelBytes) {
    converters = pooled ? asked - (asked < channels ? asked : channels) : asked;
    if (converters > kMaxConverters) converters = kMaxConverters;
    if (converters > groups) converters = groups;
  }
  const std::uint32_t convertedBytes = conversion != nullptr ? ConvertedRowBytes(*conversion) : 0;
  const std::uint32_t slotCount = converters + 1;
  OwnedArray<ConvertLane> convertLanes(converters);
  OwnedArray<Slot> slots(converters >= 2 ? slotCount : 0);
  SignalGuard signal;
  ConvertShared convert;
  BandCrew convertCrew;
  QuitOnExit quitOnExit(&convert);
  bool onWorkers = converters >= 2 && convertLanes.get() != nullptr && slots.get() != nullptr &&
                   signal.get() != nullptr && convertCrew.Reserve(converters, pooled);
  if (onWorkers) {
    converters = convertCrew.workers();
    const std::uint32_t width = conversion->width;
    const bool merges = conversion->extra || conversion->labAlpha;
    for (std::uint32_t i = 0; onWorkers && i < converters; ++i) {
      ConvertLane& lane = convertLanes.get()[i];
      onWorkers = lane.rowBuffer.Allocate(layout.rowBufferSize, __LINE__) &&
                  lane.out.Allocate(static_cast<std::uint32_t>(groupRows * convertedBytes), __LINE__) &&
                  (!merges || (lane.transparency.Allocate(width, __LINE__) &&
                               lane.merge.Allocate(4 * width, __LINE__))) &&
                  (!conversion->labAlpha || lane.lab.Allocate(3 * width, __LINE__));
      if (onWorkers) MemSet(lane.rowBuffer.get(), 0, layout.rowBufferSize);
    }
    for (std::uint32_t i = 0; onWorkers && i < slotCount; ++i) {
      onWorkers = slots.get()[i].channelRows.Allocate(static_cast<std::uint32_t>(groupBytes * channels),
                                                      __LINE__);
    }
    if (!onWorkers) return kOk;
    convert.lanes = convertLanes.get();
    convert.slots = slots.get();
    convert.slotCount = slotCount;
    convert.reader = &reader;
    convert.layout = &layout;
    convert.conversion = conversion;
    convert.converter = converter;
    convert.channels = channels;
    convert.groupBytes = groupBytes;
    convert.groupRows = static_cast<std::uint32_t>(groupRows);
    convert.convertedBytes = convertedBytes;
    convert.signal = signal.get();
  } else {
    if (!taken.Allocate(static_cast<std::uint32_t>(groupBytes * channels), __LINE__) ||
        !rowBuffer.Allocate(layout.rowBufferSize, __LINE__)) {
      return kOk;
    }
    MemSet(rowBuffer.get(), 0, layout.rowBufferSize);
    if (conversion != nullptr) {
      const std::uint32_t width = conversion->width;
      if (((conversion->extra || conversion->labAlpha) &&
           (!transparency.Allocate(width, __LINE__) || !merge.Allocate(4 * width, __LINE__))) ||
          (conversion->labAlpha && !lab.Allocate(3 * width, __LINE__))) {
        return kOk;
      }
    }
  }
  shared = ZipShared{lanes.get(), reader, channels, static_cast<std::uint32_t>(groupRows), height};
  if (!crew.Start(BandWork{&shared, FillZipGroup}, static_cast<std::uint32_t>(bands))) return kOk;
  if (onWorkers && !convertCrew.Start(BandWork{&convert, ConvertGroup}, groups)) return kOk;

  *delivered = true;
  // Collects group g from the channels' workers into `into`: how many of
  // its rows every channel gave and the failure that stopped the rest, the
  // first in row order and, within a row, in channel order (where one
  // thread would meet it).  A reader that failed before its first row ends
  // the load before any row of the group, as on one thread.
  auto collect = [&](std::uint32_t g, std::uint8_t* into, std::uint32_t* whole,
                     std::int32_t* failure) -> std::int32_t {
    std::uint32_t good = ~0u;
    *failure = kOk;
    std::int32_t skipFailure = kOk;
    for (std::uint32_t c = 0; c < channels; ++c) {
      const std::uint32_t band = g * channels + c;
      const BandResult result = crew.Take(band);
      MemCopy(into + c * groupBytes, lanes.get()[c].rows.get(),
              static_cast<std::uint32_t>(static_cast<std::uint64_t>(result.good) * reader.rowBytes));
      if (result.status != kOk) {
        if (lanes.get()[c].skipFailed && skipFailure == kOk) skipFailure = result.status;
        if (result.good < good) {
          good = result.good;
          *failure = result.status;
        }
      }
      if (result.status == kOk) crew.Release(band);
    }
    const std::uint32_t first = g * shared.groupRows;
    const std::uint32_t count = height - first < shared.groupRows ? height - first : shared.groupRows;
    *whole = good < count ? good : count;
    return skipFailure;
  };
  auto deliver = [&](std::uint32_t y, const std::uint8_t* row) -> std::int32_t {
    return request->rowCallback(
        request->fileInfo, request->bitmap, const_cast<std::uint8_t*>(row),
        RowFlags(static_cast<std::int32_t>(y), static_cast<std::int32_t>(height)),
        static_cast<std::int32_t>(y), 1, request->callbackData);
  };

  if (onWorkers) {
    // The failures of each group in the ring, met after its rows.
    std::int32_t failures[kMaxConverters + 1] = {};
    std::uint32_t fed = 0;
    bool stopped = false;  // a group failed: none is fed after it
    for (std::uint32_t g = 0; g < groups; ++g) {
      while (!stopped && fed < groups && fed < g + slotCount) {
        Slot& slot = slots.get()[fed % slotCount];
        std::int32_t failure = kOk;
        const std::int32_t skipFailure = collect(fed, slot.channelRows.get(), &slot.rows, &failure);
        if (skipFailure != kOk) return skipFailure;
        failures[fed % slotCount] = failure;
        stopped = failure != kOk;
        Publish(convert, ++fed, false);
      }
      const BandResult result = convertCrew.Take(g);
      const ConvertLane& lane = convertLanes.get()[g % converters];
      for (std::uint32_t i = 0; i < result.good; ++i) {
        const std::int32_t status =
            deliver(g * shared.groupRows + i, lane.out.get() + static_cast<std::size_t>(i) * convertedBytes);
        if (status != kOk) return status;
      }
      if (result.status != kOk) return result.status;
      if (failures[g % slotCount] != kOk) return failures[g % slotCount];
      convertCrew.Release(g);
    }
    return kOk;
  }

  const ConversionRows rows{transparency.get(), merge.get(), lab.get()};
  const std::uint8_t* channelRows[kMaxChannels] = {};
  for (std::uint32_t g = 0; g < groups; ++g) {
    std::uint32_t whole = 0;
    std::int32_t failure = kOk;
    const std::int32_t skipFailure = collect(g, taken.get(), &whole, &failure);
    if (skipFailure != kOk) return skipFailure;
    const std::uint32_t first = g * shared.groupRows;
    for (std::uint32_t i = 0; i < whole; ++i) {
      const std::uint32_t y = first + i;
      for (std::uint32_t c = 0; c < channels; ++c) {
        channelRows[c] = taken.get() + c * groupBytes + static_cast<std::size_t>(i) * reader.rowBytes;
      }
      PlaceChannelRows(layout, channelRows, rowBuffer.get());
      std::uint8_t* row = rowBuffer.get();
      if (conversion != nullptr) {
        const std::int32_t status =
            ConvertGatheredRow(*conversion, converter, reader, y, rowBuffer.get(),
                               rows, &row, conversion->extra ? channelRows[4] : nullptr);
        if (status != kOk) return status;
      }
      const std::int32_t result = deliver(y, row);
      if (result != kOk) return result;
    }
    if (failure != kOk) return failure;
  }
  return kOk;
}

}  // namespace qf

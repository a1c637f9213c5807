#include "psd/composite_threads.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "Format/data_budget.h"
#include "Format/guards.h"
#include "Format/header.h"
#include "Format/load_color.h"
#include "Format/psd_io.h"
#include "Format/psd_tags.h"
#include "qf_kernel.h"
#include "Format/lane_wait.h"
#include "qf_platform.h"
#include "qf_status.h"

namespace qf {
namespace {

constexpr std::uint32_t kMaxThreads = 8;
constexpr std::uint32_t kMaxPlaced = 4;  // RGBA is the most a row places
// And a CMYK document's transparency, read beside the row.
constexpr std::uint32_t kMaxChannels = kMaxGatheredChannels;
// Below this many bytes of rows, starting threads costs more than it saves.
constexpr std::uint64_t kWorthThreads = std::uint64_t{8} << 20;
// Rows handed over at once: about this many bytes of them.  Each handover
// costs the same however few rows it carries, and far more where the
// processors are busy and a waiting side must sleep: rows of a megabyte's
// worth keep that small against the decoding even for the widest rows of
// long runs (100,000 grey samples decode in microseconds).
constexpr std::uint64_t kGroupBytes = 1024 * 1024;
constexpr std::uint32_t kMaxGroupRows = 64;
// The most a lane's buffer for a group's packed rows takes (HoldGroup).
constexpr std::uint64_t kMaxHeldBytes = 4 * kGroupBytes;
// Groups a lane holds at once in rows of its own: one being gathered while
// the calling thread delivers another, so that a lane held up for a moment
// does not hold up every other in turn.
constexpr std::uint32_t kLaneSlots = 2;

struct Shared;

// What gathering group g gave, set by its lane, then `done` (read and
// written through std::atomic_ref) for the calling thread.
struct GroupOutcome {
  std::uint32_t done;
  std::uint32_t good;
  std::int32_t status;
};

// One worker: its descriptor, buffers and the groups of rows it holds.
struct Lane {
  Lane()
      : packed(kTagPsd), channelRow(kTagPsd), rows(kTagPsd), transparency(kTagPsd),
        merge(kTagPsd), lab(kTagPsd), held(kTagPsd) {}

  Shared* shared = nullptr;
  ScopedFile file;
  KernelArray<std::uint8_t> packed;
  KernelArray<std::uint8_t> channelRow;
  KernelArray<std::uint8_t> rows;
  // In `rows`, on a cache line's start: kLaneSlots groups of rows, group g
  // of the image in lane g % threads's slot g / threads % kLaneSlots,
  // whichever lane gathers it.
  std::uint8_t* firstRow = nullptr;
  // CMYK and Lab: the rows the lane converts in.
  KernelArray<std::uint8_t> transparency;
  KernelArray<std::uint8_t> merge;
  KernelArray<std::uint8_t> lab;
  RleChannelCursor cursors[kMaxChannels] = {};
  // Run-length data: the packed rows of the group in hand, read with one
  // read a channel (HoldGroup), in a buffer of heldWanted bytes the lane
  // allocates itself; heldCapacity 0: rows are read one by one.
  KernelArray<std::uint8_t> held;
  std::uint32_t heldWanted = 0;
  std::uint32_t heldCapacity = 0;
  HeldRows heldRows;
  void* thread = nullptr;
  // The hand-over: the lane says each group is gathered in its outcome
  // (Shared::outcomes) and wakes the calling thread on Shared::signal; it
  // waits on its own signal for a group's slot to be delivered
  // (Shared::delivered).  Each side spins a little before it sleeps,
  // saying so in its `sleeping` flag, so that the other side makes a
  // system call only to wake a thread that really sleeps.
  void* signal = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<bool> laneSleeping{false};
};

struct Shared {
  const ChannelReader* reader = nullptr;
  // The load's layout, with the lanes' streaming stores.
  RowLayout layout{};
  // Bytes from one gathered row to the next in a lane: whole cache lines,
  // so that every row starts aligned for streaming stores.
  std::uint32_t laneStride = 0;
  std::uint32_t height = 0;
  std::uint32_t groupRows = 0;
  std::uint32_t groups = 0;
  std::uint32_t threads = 0;
  // Run-length data: where group g of channel c starts, at [c * groups + g],
  // and the channels' row counts (ChannelReader::counts).
  const std::int64_t* groupStarts = nullptr;
  const std::uint8_t* counts = nullptr;
  // The channels located: those placed and a CMYK transparency.
  std::uint32_t located = 0;
  // CMYK and Lab rows are converted on the lanes, all with the load's one
  // converter; null: none.
  const RowConversion* conversion = nullptr;
  ColorConverter* converter = nullptr;
  std::uint32_t convertedBytes = 0;
  // The host's memory, when it lends it: the lanes gather into it and the
  // rows are handed over from there.  Each group has rows of its own
  // there, so a lane goes on to its next groups without waiting for the
  // calling thread to deliver the last.
  LentRows lent;
  // Each group's outcome, one a group.
  GroupOutcome* outcomes = nullptr;
  Lane* lanes = nullptr;
  // Groups are taken in turn by whichever thread is free (the lanes and,
  // with lent rows, the calling thread), the next one not yet taken being
  // `nextGroup`; none is taken once one has failed.  So a lane the system
  // holds up (its processor shared with other work) delays the group in
  // its hands, not every threads-th group of the image.  The calling
  // thread sleeps on `signal` for a group another thread holds.
  std::atomic<std::uint32_t> nextGroup{0};
  // Rows kept in the lanes' slots: the groups delivered, whose slots may
  // be filled again.
  std::atomic<std::uint32_t> delivered{0};
  std::atomic<bool> failed{false};
  void* signal = nullptr;
  std::atomic<bool> callerSleeping{false};

  // Where row `i` of group `g` is kept.
  std::uint8_t* RowOf(std::uint32_t g, std::uint32_t i) const;
  // The next group no thread has taken, or `groups` when there is none.
  std::uint32_t TakeGroup();
  bool Done(std::uint32_t g) const {
    return std::atomic_ref<std::uint32_t>(outcomes[g].done).load() != 0;
  }
};

std::uint8_t* Shared::RowOf(std::uint32_t g, std::uint32_t i) const {
  if (lent.rows != nullptr) return lent.Row(g * groupRows + i);
  const std::uint32_t slot = g / threads % kLaneSlots;
  return lanes[g % threads].firstRow + (static_cast<std::size_t>(slot) * groupRows + i) * laneStride;
}

std::uint32_t Shared::TakeGroup() {
  if (failed.load()) return groups;
  const std::uint32_t g = nextGroup.fetch_add(1);
  return g < groups ? g : groups;
}

// `lane`'s reader: the load's, with descriptor `fd`, the lane's cursors
// and held rows, and `packed` (null: the load's own buffer).
ChannelReader LaneReader(Lane& lane, std::int32_t fd, std::uint8_t* packed) {
  const Shared& s = *lane.shared;
  ChannelReader reader = *s.reader;
  reader.counts = s.counts;
  reader.fd = fd;
  reader.cursors = lane.cursors;
  if (packed != nullptr) reader.packed = packed;
  reader.held = &lane.heldRows;
  return reader;
}

// The buffer HoldGroup reads into, allocated on the thread that fills it,
// so that lanes fault theirs in side by side.  Without it the lane reads
// its rows one by one.
void AllocateHeld(Lane& lane) {
  if (lane.heldWanted == 0) return;
  if (lane.held.Allocate(lane.heldWanted, __LINE__)) lane.heldCapacity = lane.heldWanted;
  lane.heldWanted = 0;  // asked for once
}

// Reads the packed rows of group g, channel by channel, into the lane's
// buffer with one read each: the kernel then reads large ones straight from
// the file into it, and the rows are decoded from memory rather than asked
// of the kernel one at a time.  A channel whose rows do not fit, or cannot
// be read whole (a file cut short), is left to the row-by-row reads, which
// meet what is wrong at the row where the load's own loop meets it.
void HoldGroup(Lane& lane, std::int32_t fd, std::uint32_t g, std::uint32_t first,
               std::uint32_t count) {
  const Shared& s = *lane.shared;
  const std::uint32_t width = s.reader->countBytes;
  std::uint64_t used = 0;
  for (std::uint32_t c = 0; c < s.located; ++c) {
    lane.heldRows.data[c] = nullptr;
    const std::uint8_t* counts =
        s.counts + width * (static_cast<std::size_t>(c) * s.height + first);
    std::uint64_t bytes = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      bytes += LoadRowCountNoBoundsCheck(width, counts + static_cast<std::size_t>(width) * i);
    }
    if (bytes == 0 || bytes > lane.heldCapacity - used) continue;
    const std::int64_t from = s.groupStarts[static_cast<std::size_t>(c) * s.groups + g];
    std::uint8_t* to = lane.held.get() + used;
    if (SeekTo(fd, from) != kOk || ReadExact(fd, to, static_cast<std::uint32_t>(bytes)) != kOk) {
      continue;
    }
    lane.heldRows.data[c] = to;
    lane.heldRows.from[c] = from;
    lane.heldRows.end[c] = from + static_cast<std::int64_t>(bytes);
    used += bytes;
  }
}

// Gathers (and converts) group g, then says so in its outcome and wakes
// the calling thread should it sleep.  False when a row failed: the rows
// after it are never delivered.
bool GatherGroup(Lane& lane, const ChannelReader& reader, std::uint32_t g) {
  Shared& s = *lane.shared;
  const std::uint32_t first = g * s.groupRows;
  const std::uint32_t count = s.height - first < s.groupRows ? s.height - first : s.groupRows;
  if (reader.compression == kCompressionRunLength) {
    // The counts are in memory (reader.counts): only the data moves.
    for (std::uint32_t c = 0; c < s.located; ++c) {
      lane.cursors[c].dataPos = s.groupStarts[static_cast<std::size_t>(c) * s.groups + g];
    }
    if (lane.heldCapacity != 0) HoldGroup(lane, reader.fd, g, first, count);
  }
  std::uint32_t good = 0;
  std::int32_t status = kOk;
  const ConversionRows rows{lane.transparency.get(), lane.merge.get(), lane.lab.get()};
  for (; good < count; ++good) {
    std::uint8_t* row = s.RowOf(g, good);
    status = GatherRow(reader, s.layout, first + good, lane.channelRow.get(), row);
    if (status == kOk && s.conversion != nullptr) {
      std::uint8_t* converted = row;
      status = ConvertGatheredRow(*s.conversion, s.converter, reader, first + good,
                                  row, rows, &converted);
      if (status == kOk && converted != row) MemCopy(row, converted, s.convertedBytes);
    }
    if (status != kOk) break;
  }
  if (s.layout.streaming) StreamedStoresDone();

  GroupOutcome& outcome = s.outcomes[g];
  outcome.good = good;
  outcome.status = status;
  if (status != kOk) s.failed.store(true);
  std::atomic_ref<std::uint32_t>(outcome.done).store(1);
  Wake(s, s.callerSleeping);
  return status == kOk;
}

void QF_CALL RunLane(void* argument) {
  Lane& lane = *static_cast<Lane*>(argument);
  Shared& s = *lane.shared;
  const ChannelReader reader = LaneReader(lane, lane.file.get(), lane.packed.get());
  AllocateHeld(lane);
  // Rows straight into the host's memory need no slot; the others wait
  // for the group that held theirs to be delivered.
  const std::uint32_t slots = s.lent.rows != nullptr ? s.groups : kLaneSlots * s.threads;
  while (!lane.stop.load()) {
    const std::uint32_t g = s.TakeGroup();
    if (g == s.groups) return;
    Await(lane, lane.laneSleeping, kLaneSpins, [&s, &lane, g, slots] {
      return g < s.delivered.load() + slots || lane.stop.load();
    });
    if (lane.stop.load() || !GatherGroup(lane, reader, g)) return;
  }
}

// The workers and what they share; stops and joins every thread started,
// then closes the descriptors and frees the buffers, on every exit.
class Crew {
 public:
  // `pooled`: the threads were granted from the process's pool and go back
  // to it.
  Crew(std::uint32_t threads, bool pooled) : count_(threads), pooled_(pooled) {}
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew() {
    Stop();
    if (lanes_ != nullptr) {
      for (std::uint32_t i = 0; i < count_; ++i) PlatformSignalFree(lanes_[i].signal);
    }
    PlatformSignalFree(shared.signal);
    delete[] lanes_;
    if (pooled_) PlatformThreadsGive(static_cast<std::int32_t>(count_));
  }

  bool Create() {
    shared.signal = PlatformSignalCreate();
    if (shared.signal == nullptr) return false;
    lanes_ = new (std::nothrow) Lane[count_];
    if (lanes_ == nullptr) return false;
    for (std::uint32_t i = 0; i < count_; ++i) {
      lanes_[i].signal = PlatformSignalCreate();
      if (lanes_[i].signal == nullptr) return false;
    }
    return true;
  }
  Lane& operator[](std::uint32_t i) { return lanes_[i]; }
  Lane* lanes() { return lanes_; }

  bool Start(std::uint32_t i) {
    lanes_[i].thread = PlatformThreadStart(RunLane, &lanes_[i]);
    return lanes_[i].thread != nullptr;
  }

  void Stop() {
    if (lanes_ == nullptr) return;
    for (std::uint32_t i = 0; i < count_; ++i) {
      Lane& lane = lanes_[i];
      if (lane.thread == nullptr) continue;
      lane.stop.store(true);
      // Woken whether or not it says it sleeps: it may be on its way to.
      PlatformSignalLock(lane.signal);
      PlatformSignalWakeAll(lane.signal);
      PlatformSignalUnlock(lane.signal);
      PlatformThreadJoin(lane.thread);
      lane.thread = nullptr;
    }
  }

  Shared shared;

 private:
  Lane* lanes_ = nullptr;
  std::uint32_t count_;
  bool pooled_;
};

// Reads the row counts of the first `channels` run-length channels into
// `counts` (countBytes * height bytes each, as stored) and finds where each group of
// rows of each channel starts: from the channel's own start on, the sum of
// its earlier counts.  *largest receives the sum over the channels of the
// most packed bytes a group of each holds.
bool LocateGroups(const ChannelReader& reader, std::uint32_t channels, std::uint32_t groupRows,
                  std::uint32_t groups, std::uint8_t* counts, std::int64_t* starts,
                  std::uint64_t* largest) {
  const std::uint32_t height = reader.height;
  *largest = 0;
  for (std::uint32_t c = 0; c < channels; ++c) {
    const std::uint32_t width = reader.countBytes;
    std::uint8_t* table = counts + width * static_cast<std::size_t>(c) * height;
    if (SeekTo(reader.fd, reader.dataStart + width * static_cast<std::int64_t>(c) * height) != kOk ||
        ReadExact(reader.fd, table, width * height) != kOk) {
      return false;
    }
    std::int64_t position = reader.cursors[c].dataPos;
    // At most 2^32 rows of 2^32 bytes: no sum wraps.
    std::uint64_t group = 0;
    std::uint64_t most = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
      if (y % groupRows == 0) {
        starts[static_cast<std::size_t>(c) * groups + y / groupRows] = position;
        group = 0;
      }
      const std::uint32_t count =
          LoadRowCountNoBoundsCheck(width, table + width * static_cast<std::size_t>(y));
      position += count;
      group += count;
      if (group > most) most = group;
    }
    *largest += most;
  }
  return true;
}

// How many threads would gather `height` rows of `rowBufferSize` bytes:
// `setting` (QFPSD_LOAD_THREADS) when given, else none below 8 MiB of rows
// and up to 8 (the processors there are, less the caller's) above.
std::uint32_t ThreadCount(std::int32_t setting, std::uint64_t rowBufferSize,
                          std::uint32_t height) {
  if (setting > 0) return static_cast<std::uint32_t>(setting);
  if (rowBufferSize * height < kWorthThreads) return 0;
  const std::int32_t processors = PlatformProcessorCount();
  // The calling thread delivers while the others gather.
  const std::uint32_t spare = processors > 1 ? static_cast<std::uint32_t>(processors - 1) : 0;
  return spare < kMaxThreads ? spare : kMaxThreads;
}

}  // namespace

std::int32_t LoadCompositeThreaded(LoadRequest* request, const LoadDocument& doc,
                                   const ChannelReader& reader, const RowLayout& layout,
                                   const RowConversion* conversion, ColorConverter* converter,
                                   bool* delivered) {
  *delivered = false;
  const std::uint32_t height = reader.height;
  if (doc.path == nullptr || layout.placedChannels > kMaxPlaced || height < 2 ||
      layout.rowBufferSize == 0) {
    return kOk;
  }
  // A converted row leaves bytes of the row buffer that the next row's
  // gathering rewrites only when every byte of each pixel is placed; rows
  // with a sample left unplaced keep their predecessor's there, which only
  // the load's own loop reproduces.
  if (conversion != nullptr && layout.placedChannels != layout.pixelBytes) return kOk;
  if (conversion != nullptr && converter == nullptr) return kOk;
  const std::uint32_t located =
      layout.placedChannels + (conversion != nullptr && conversion->extra ? 1 : 0);
  const std::int32_t setting = PlatformThreadSetting();
  std::uint32_t threads = ThreadCount(setting, layout.rowBufferSize, height);
  if (threads < 2) return kOk;
  std::uint64_t groupRows = kGroupBytes / layout.rowBufferSize;
  if (groupRows < 1) groupRows = 1;
  if (groupRows > kMaxGroupRows) groupRows = kMaxGroupRows;
  // At least two groups per thread, or there is nothing to overlap.
  while (groupRows > 1 && (height + groupRows - 1) / groupRows < 2u * threads) groupRows /= 2;
  const auto groups = static_cast<std::uint32_t>((height + groupRows - 1) / groupRows);
  if (threads > groups) threads = groups;
  if (threads < 2) return kOk;

  const bool rle = reader.compression == kCompressionRunLength;
  // The count table of the channels read (the file holds it: the load
  // checked that before) and where each group starts.
  KernelArray<std::uint8_t> counts(kTagPsd);
  KernelArray<std::int64_t> starts(kTagPsd);
  std::uint64_t largestGroup = 0;
  if (rle) {
    const std::uint64_t countBytes = std::uint64_t{reader.countBytes} * height * located;
    const std::uint64_t entries = static_cast<std::uint64_t>(groups) * located;
    if (countBytes > 0xffffffffu || entries > 0xffffffffu ||
        !counts.Allocate(static_cast<std::uint32_t>(countBytes), __LINE__) ||
        !starts.Allocate(static_cast<std::uint32_t>(entries), __LINE__) ||
        !LocateGroups(reader, located, static_cast<std::uint32_t>(groupRows),
                      groups, counts.get(), starts.get(), &largestGroup)) {
      return kOk;
    }
  }

  // Unless told how many, take them from the process's pool, so that loads
  // running side by side share the processors.
  const bool pooled = setting == 0;
  if (pooled) {
    const std::int32_t granted = PlatformThreadsTake(static_cast<std::int32_t>(threads));
    if (granted < 2) {
      PlatformThreadsGive(granted);
      return kOk;
    }
    threads = static_cast<std::uint32_t>(granted);
  }
  // Written by the lanes: declared before the crew, so that it outlives
  // them (the crew's destructor stops them on every early return).
  KernelArray<GroupOutcome> outcomes(kTagPsd);
  Crew crew(threads, pooled);
  if (!crew.Create()) return kOk;
  Shared& shared = crew.shared;
  shared.reader = &reader;
  shared.lanes = crew.lanes();
  shared.layout = layout;
  // Rows converted on the lane are read back at once: stored around the
  // cache they would have to come from memory.
  shared.layout.streaming = conversion == nullptr;
  shared.located = located;
  shared.conversion = conversion;
  shared.converter = converter;
  shared.convertedBytes = conversion != nullptr ? ConvertedRowBytes(*conversion) : 0;
  shared.height = height;
  shared.groupRows = static_cast<std::uint32_t>(groupRows);
  shared.groups = groups;
  shared.threads = threads;
  shared.groupStarts = starts.get();
  shared.counts = counts.get();
  // Converted rows are not the gathered ones: they keep the lanes' rows.
  if (conversion == nullptr) shared.lent = FindLentRows(*request->bitmap, layout);
  const bool lent = shared.lent.rows != nullptr;
  // At most one a row: the file was shown to hold the rows' counts or data.
  if (!outcomes.Allocate(groups, __LINE__)) return kOk;
  MemSet(outcomes.get(), 0, static_cast<std::uint32_t>(sizeof(GroupOutcome) * groups));
  shared.outcomes = outcomes.get();
  constexpr std::uint64_t kLine = 64;
  const std::uint64_t slotBytes = shared.convertedBytes > layout.rowBufferSize ? shared.convertedBytes
                                                                               : layout.rowBufferSize;
  const std::uint64_t laneStride = (slotBytes + kLine - 1) / kLine * kLine;
  // One line more, for aligning the block's start.
  const std::uint64_t slotRows = kLaneSlots * groupRows;
  const std::uint64_t laneRows = slotRows * laneStride + kLine;
  const std::uint64_t channelRows =
      static_cast<std::uint64_t>(layout.interleave ? layout.placedChannels : 1) * reader.rowBytes;
  if (laneRows > 0xffffffffu || channelRows > 0xffffffffu) return kOk;
  // A group's packed rows, as many as the largest group holds, or as its
  // rows hold where each is no longer than literal packets make it (a row
  // of noise), whichever is less: groups of longer rows are read row by
  // row, and so are groups of rows too wide for a buffer of a few groups'
  // size.
  const std::uint64_t literalRows =
      std::uint64_t{located} * groupRows * (reader.rowBytes + (reader.rowBytes + 127) / 128);
  // Nor more than the file holds past the image data's start: the counts
  // are the file's word, not yet shown true.
  const std::uint64_t inFile =
      doc.fileSize > doc.dataStart ? static_cast<std::uint64_t>(doc.fileSize - doc.dataStart) : 0;
  const std::uint64_t heldBytes = rle ? std::min({literalRows, largestGroup, inFile}) : 0;
  const auto heldWanted = static_cast<std::uint32_t>(heldBytes <= kMaxHeldBytes ? heldBytes : 0);
  shared.laneStride = static_cast<std::uint32_t>(laneStride);
  const std::uint64_t placedBytes =
      static_cast<std::uint64_t>(layout.width) * layout.placedChannels;
  for (std::uint32_t i = 0; i < threads; ++i) {
    Lane& lane = crew[i];
    lane.shared = &shared;
    lane.file.Reset(FileOpen(doc.path, kFileOpenRead, kFilePermRead));
    if (!lane.file.valid() ||
        (rle && !lane.packed.Allocate(reader.packedCapacity, __LINE__)) ||
        !lane.channelRow.Allocate(static_cast<std::uint32_t>(channelRows), __LINE__) ||
        (!lent && !lane.rows.Allocate(static_cast<std::uint32_t>(laneRows), __LINE__))) {
      return kOk;
    }
    lane.heldWanted = heldWanted;
    if (conversion != nullptr) {
      const std::uint32_t width = conversion->width;
      const bool merges = conversion->extra || conversion->labAlpha;
      if ((merges && (!lane.transparency.Allocate(width, __LINE__) ||
                      !lane.merge.Allocate(4 * width, __LINE__))) ||
          (conversion->labAlpha && !lane.lab.Allocate(3 * width, __LINE__))) {
        return kOk;
      }
    }
    // Lent rows are written whole, and their padding is the host's.
    if (!lent) {
      const auto address = reinterpret_cast<std::uintptr_t>(lane.rows.get());
      lane.firstRow = lane.rows.get() + ((kLine - address % kLine) % kLine);
      // Bytes no channel writes stay 0, as in the load's own row buffer.  An
      // interleaved row is written whole up to its padding.
      if (!layout.interleave) {
        MemSet(lane.rows.get(), 0, static_cast<std::uint32_t>(laneRows));
      } else if (placedBytes < layout.rowBufferSize) {
        for (std::uint64_t r = 0; r < slotRows; ++r) {
          MemSet(lane.firstRow + r * laneStride + placedBytes, 0,
                 layout.rowBufferSize - placedBytes);
        }
      }
    }
  }
  // Once every lane's slots are there: a lane may gather a group into
  // another's.  Should a thread not start, nothing has reached the host
  // yet: the crew is stopped and the caller loads the rows itself.
  for (std::uint32_t i = 0; i < threads; ++i) {
    if (!crew.Start(i)) return kOk;
  }

  // Lent rows: the calling thread gathers groups no lane has taken yet
  // while the next one to deliver is not in, with the load's own
  // descriptor and buffer and a channel row of its own.
  Lane helper;
  helper.shared = &shared;
  if (lent && !helper.channelRow.Allocate(static_cast<std::uint32_t>(channelRows), __LINE__)) {
    return kOk;
  }
  helper.heldWanted = heldWanted;
  const ChannelReader helperReader = LaneReader(helper, reader.fd, nullptr);

  *delivered = true;
  for (std::uint32_t g = 0; g < groups; ++g) {
    while (lent && !shared.Done(g)) {
      const std::uint32_t taken = shared.TakeGroup();
      if (taken == groups) break;
      AllocateHeld(helper);
      GatherGroup(helper, helperReader, taken);
    }
    Await(shared, shared.callerSleeping, kCallerSpins, [&shared, g] { return shared.Done(g); });
    const std::uint32_t good = outcomes[g].good;
    const std::int32_t status = outcomes[g].status;

    const std::uint32_t first = g * shared.groupRows;
    for (std::uint32_t i = 0; i < good; ++i) {
      const auto y = static_cast<std::int32_t>(first + i);
      const std::int32_t result = request->rowCallback(
          request->fileInfo, request->bitmap, shared.RowOf(g, i),
          RowFlags(y, static_cast<std::int32_t>(height)), y, 1, request->callbackData);
      if (result != kOk) return result;
    }
    if (status != kOk) return status;
    if (lent) continue;

    // Whichever lane waits for this group's slot.
    shared.delivered.store(g + 1);
    for (std::uint32_t i = 0; i < threads; ++i) Wake(crew[i], crew[i].laneSleeping);
  }
  return kOk;
}

}  // namespace qf

// A ZIP composite on one worker a channel.  The composite's ZIP data is one
// stream of every channel's plane after the other, so a row of channel c
// lies c planes into it: on one thread the load opens a reader a channel,
// each inflating the stream from its start to its own plane, one after the
// other.  Here each channel's reader inflates on a worker of its own, all
// at once, in groups of rows the calling thread gathers, converts and
// delivers in order.  The work is the same; the time is that of the last
// channel's reader alone.  Memory is a group of rows a channel, twice.
#include <new>

#include "Format/band_crew.h"
#include "Format/data_budget.h"
#include "Format/guards.h"
#include "Format/psd_io.h"
#include "Format/psd_tags.h"
#include "Format/zip_rows.h"
#include "psd/composite_threads.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qf {
namespace {

constexpr std::uint32_t kMaxChannels = 5;
// Below this many bytes of rows, starting threads costs more than it saves.
constexpr std::uint64_t kWorthThreads = std::uint64_t{8} << 20;
// Rows handed over at once: about this many bytes of one channel's rows.
constexpr std::uint64_t kGroupBytes = 256 * 1024;
constexpr std::uint32_t kMaxGroupRows = 64;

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
        lane.zip[c].SkipRows(static_cast<std::uint64_t>(c) * s.height, lane.rows.get());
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
      layout.rowBufferSize == 0) {
    return kOk;
  }
  bool pooled = false;
  // One worker a channel, whatever the count asked for, once there is to
  // be more than one thread.
  if (BandThreadCount(static_cast<std::uint64_t>(layout.rowBufferSize) * height, kWorthThreads,
                      kMaxChannels, &pooled) < 2) {
    return kOk;
  }
  std::uint64_t groupRows = kGroupBytes / reader.rowBytes;
  if (groupRows < 1) groupRows = 1;
  if (groupRows > kMaxGroupRows) groupRows = kMaxGroupRows;
  if (groupRows > height) groupRows = height;
  const auto groups = static_cast<std::uint32_t>((height + groupRows - 1) / groupRows);
  const std::uint64_t groupBytes = groupRows * reader.rowBytes;
  const std::uint64_t bands = static_cast<std::uint64_t>(groups) * channels;
  if (groupBytes * channels > 0xffffffffu || bands > 0xffffffffu) return kOk;

  ZipLanes lanes(channels);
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
  ZipShared shared{lanes.get(), reader, channels, static_cast<std::uint32_t>(groupRows), height};
  if (!crew.Start(BandWork{&shared, FillZipGroup}, static_cast<std::uint32_t>(bands))) return kOk;

  *delivered = true;
  const ConversionRows rows{transparency.get(), merge.get(), lab.get()};
  const std::uint8_t* channelRows[kMaxChannels] = {};
  for (std::uint32_t g = 0; g < groups; ++g) {
    // The rows every channel gave, and the first failure in row order and,
    // within a row, in channel order: where one thread would meet it.
    std::uint32_t good = ~0u;
    std::int32_t failure = kOk;
    std::int32_t skipFailure = kOk;
    for (std::uint32_t c = 0; c < channels; ++c) {
      const std::uint32_t band = g * channels + c;
      const BandResult result = crew.Take(band);
      MemCopy(taken.get() + c * groupBytes, lanes.get()[c].rows.get(),
              static_cast<std::uint32_t>(static_cast<std::uint64_t>(result.good) * reader.rowBytes));
      if (result.status != kOk) {
        // One thread brings every reader to its plane before the first row.
        if (lanes.get()[c].skipFailed && skipFailure == kOk) skipFailure = result.status;
        if (result.good < good) {
          good = result.good;
          failure = result.status;
        }
      }
      if (result.status == kOk) crew.Release(band);
    }
    if (skipFailure != kOk) return skipFailure;
    const std::uint32_t first = g * shared.groupRows;
    const std::uint32_t count = height - first < shared.groupRows ? height - first : shared.groupRows;
    const std::uint32_t whole = good < count ? good : count;
    for (std::uint32_t i = 0; i < whole; ++i) {
      const std::uint32_t y = first + i;
      for (std::uint32_t c = 0; c < channels; ++c) {
        channelRows[c] = taken.get() + c * groupBytes + static_cast<std::size_t>(i) * reader.rowBytes;
      }
      PlaceChannelRows(layout, channelRows, rowBuffer.get());
      std::uint8_t* row = rowBuffer.get();
      if (conversion != nullptr) {
        const std::int32_t status =
            ConvertGatheredRow(*conversion, converter, reader, y, rowBuffer.get(), rows, &row,
                               conversion->extra ? channelRows[4] : nullptr);
        if (status != kOk) return status;
      }
      const std::int32_t result = request->rowCallback(
          request->fileInfo, request->bitmap, row,
          RowFlags(static_cast<std::int32_t>(y), static_cast<std::int32_t>(height)),
          static_cast<std::int32_t>(y), 1, request->callbackData);
      if (result != kOk) return result;
    }
    if (failure != kOk) return failure;
  }
  return kOk;
}

}  // namespace qf

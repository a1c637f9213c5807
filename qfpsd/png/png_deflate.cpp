#include "png_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <vector>

#include "qf_platform.h"

namespace qfpsd {
namespace {

// Deflate looks this far back: a chunk primed with this much of the data
// before it compresses as well as if it followed on in one stream.
constexpr std::size_t kWindowBytes = 32768;
// More helpers than this gain nothing measurable on one file's writes.
constexpr int kMaxHelpers = 16;
constexpr int kFilterCount = 5;  // none, sub, up, average, Paeth

int ChannelsOf(PngColor color) {
  switch (color) {
    case PngColor::kGrey:
    case PngColor::kPalette: return 1;
    case PngColor::kGreyAlpha: return 2;
    case PngColor::kRgb: return 3;
    case PngColor::kRgba: return 4;
  }
  return 1;
}

std::uint32_t Weight(std::uint8_t v) { return v < 128 ? v : 256u - v; }

std::size_t WeightOf(const std::uint8_t* p, std::size_t n) {
  std::size_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += Weight(p[i]);
  return sum;
}

int Magnitude(int v) { return v < 0 ? -v : v; }

// Selects rather than branches, so that the row's loop vectorises.
std::uint8_t PaethPredictor(int a, int b, int c) {
  const int pa = Magnitude(b - c);          // |p - a|, p = a + b - c
  const int pb = Magnitude(a - c);          // |p - b|
  const int pc = Magnitude(a + b - 2 * c);  // |p - c|
  const int bc = pb <= pc ? b : c;
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : bc);
}

// One row's five filterings, and the one the heuristic keeps.  `unit` is
// the bytes of a whole pixel (at least 1), the distance filters look left.
class RowFilter {
 public:
  RowFilter(std::size_t rowBytes, std::size_t unit, bool adaptive)
      : rowBytes_(rowBytes), unit_(unit), adaptive_(adaptive),
        candidates_((adaptive ? kFilterCount : 1) * (rowBytes + 1)), zeros_(rowBytes, 0) {}

  // The filtered row, its filter type first: rowBytes + 1 bytes, valid
  // until the next call.  `prior` is the row above, null for the first.
  const std::uint8_t* Apply(const std::uint8_t* row, const std::uint8_t* prior) {
    const std::size_t n = rowBytes_;
    const std::size_t u = std::min(unit_, n);
    std::uint8_t* none = candidates_.data();
    none[0] = 0;
    std::copy(row, row + n, none + 1);
    if (!adaptive_) return none;
    if (prior == nullptr) prior = zeros_.data();
    std::uint8_t* out[kFilterCount];
    for (int f = 0; f < kFilterCount; ++f) {
      out[f] = candidates_.data() + static_cast<std::size_t>(f) * (n + 1);
      out[f][0] = static_cast<std::uint8_t>(f);
    }
    std::uint8_t* sub = out[1] + 1;
    std::uint8_t* up = out[2] + 1;
    std::uint8_t* avg = out[3] + 1;
    std::uint8_t* paeth = out[4] + 1;
    // The first pixel has nothing to its left: 0 stands in.
    for (std::size_t i = 0; i < u; ++i) {
      sub[i] = row[i];
      up[i] = static_cast<std::uint8_t>(row[i] - prior[i]);
      avg[i] = static_cast<std::uint8_t>(row[i] - (prior[i] >> 1));
      paeth[i] = static_cast<std::uint8_t>(row[i] - PaethPredictor(0, prior[i], 0));
    }
    for (std::size_t i = u; i < n; ++i) {
      sub[i] = static_cast<std::uint8_t>(row[i] - row[i - u]);
      up[i] = static_cast<std::uint8_t>(row[i] - prior[i]);
      avg[i] = static_cast<std::uint8_t>(row[i] - ((row[i - u] + prior[i]) >> 1));
    }
    for (std::size_t i = u; i < n; ++i) {
      paeth[i] = static_cast<std::uint8_t>(row[i] - PaethPredictor(row[i - u], prior[i], prior[i - u]));
    }
    // The smallest sum wins; on a tie the earlier filter, as libpng does.
    int best = 0;
    std::size_t least = WeightOf(none + 1, n);
    for (int f = 1; f < kFilterCount; ++f) {
      const std::size_t sum = WeightOf(out[f] + 1, n);
      if (sum < least) {
        least = sum;
        best = f;
      }
    }
    return out[best];
  }

 private:
  std::size_t rowBytes_;
  std::size_t unit_;
  bool adaptive_;
  std::vector<std::uint8_t> candidates_;
  std::vector<std::uint8_t> zeros_;
};

struct Layout {
  std::uint32_t height = 0;
  std::size_t rowBytes = 0;
  std::size_t unit = 1;
  bool adaptive = false;
  int level = kDefaultPngLevel;
  std::uint32_t chunkRows = 1;
  std::uint32_t chunks = 0;
};

// Where a chunk's rows are read: rows `first` on, `stride` bytes apart.
// A whole image is one window from row 0; a stream keeps each chunk's rows
// with the rows before it that its priming and first filter look at.
struct RowWindow {
  const std::uint8_t* data = nullptr;
  std::size_t stride = 0;
  std::uint32_t first = 0;

  const std::uint8_t* Row(std::uint32_t y) const {
    return data + static_cast<std::size_t>(y - first) * stride;
  }
};

// The rows before row `first` a chunk starting there reads: enough filtered
// rows to fill the window, and the row above the first of them.
std::uint32_t RowsBefore(const Layout& l, std::uint32_t first) {
  const std::size_t stored = l.rowBytes + 1;
  const std::size_t primed = std::min<std::size_t>(first, (kWindowBytes + stored - 1) / stored);
  return static_cast<std::uint32_t>(primed < first ? primed + 1 : primed);
}

// Fills the layout of `image` for `options`; returns an error message,
// else empty.
std::string MakeLayout(const PngImage& image, const PngWriteOptions& options, Layout* layout);

// The zlib header for `level`: deflate with a 32 KiB window, FLEVEL as
// zlib writes it, FCHECK making the pair a multiple of 31.
void ZlibHeader(int level, std::uint8_t out[2]) {
  const unsigned cmf = 0x78;
  const unsigned flevel = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
  unsigned flg = flevel << 6;
  flg += 31 - (cmf * 256 + flg) % 31;
  out[0] = static_cast<std::uint8_t>(cmf);
  out[1] = static_cast<std::uint8_t>(flg);
}

// One raw deflate stream, reused from chunk to chunk, and the bytes one
// chunk made.
class Compressor {
 public:
  explicit Compressor(const Layout& layout)
      : layout_(layout), filter_(layout.rowBytes, layout.unit, layout.adaptive) {}
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  ~Compressor() {
    if (ready_) deflateEnd(&z_);
  }

  bool Start() {
    // libpng's choices: filtered data suits Z_FILTERED, unfiltered the
    // default strategy.
    const int strategy = layout_.adaptive ? Z_FILTERED : Z_DEFAULT_STRATEGY;
    ready_ = deflateInit2(&z_, layout_.level, Z_DEFLATED, -15, 8, strategy) == Z_OK;
    return ready_;
  }

  // Deflates chunk `k`; the zlib header goes before the first, the last
  // ends the stream.  False for want of memory.
  bool Compress(std::uint32_t k, const RowWindow& rows) {
    try {
      return CompressChunk(k, rows);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // Not cleared when sized: only the pages deflate writes are touched.
  ImageBytes out;
  std::size_t outSize = 0;
  std::uint32_t adler = 1;
  std::uint64_t inBytes = 0;

 private:
  bool CompressChunk(std::uint32_t k, const RowWindow& w) {
    const Layout& l = layout_;
    const std::uint32_t first = k * l.chunkRows;
    const std::uint32_t count = std::min(l.chunkRows, l.height - first);
    const bool last = k + 1 == l.chunks;
    if (deflateReset(&z_) != Z_OK) return false;
    const std::size_t filtered = static_cast<std::size_t>(count) * (l.rowBytes + 1);
    const std::size_t bound = deflateBound(&z_, static_cast<uLong>(filtered)) + 64;
    if (out.size() < bound) out.resize(bound);
    outSize = 0;
    if (k == 0) {
      ZlibHeader(l.level, out.data());
      outSize = 2;
    }
    if (first > 0 && !Prime(first, w)) return false;
    adler = static_cast<std::uint32_t>(adler32(0, nullptr, 0));
    for (std::uint32_t y = first; y < first + count; ++y) {
      const std::uint8_t* row = filter_.Apply(w.Row(y), y > 0 ? w.Row(y - 1) : nullptr);
      adler = static_cast<std::uint32_t>(adler32(adler, row, static_cast<uInt>(l.rowBytes + 1)));
      if (!Feed(row, l.rowBytes + 1, Z_NO_FLUSH)) return false;
    }
    // A sync flush ends the chunk on a byte boundary with no final block:
    // the next chunk's blocks follow on.
    if (!Feed(nullptr, 0, last ? Z_FINISH : Z_SYNC_FLUSH)) return false;
    inBytes = filtered;
    return true;
  }

  // The dictionary: the filtered rows just before `first`, as the stream
  // so far ended with them.
  bool Prime(std::uint32_t first, const RowWindow& w) {
    const Layout& l = layout_;
    const std::size_t stored = l.rowBytes + 1;
    const auto rows = static_cast<std::uint32_t>(
        std::min<std::size_t>(first, (kWindowBytes + stored - 1) / stored));
    dictionary_.resize(static_cast<std::size_t>(rows) * stored);
    for (std::uint32_t i = 0; i < rows; ++i) {
      const std::uint32_t y = first - rows + i;
      const std::uint8_t* row = filter_.Apply(w.Row(y), y > 0 ? w.Row(y - 1) : nullptr);
      std::copy(row, row + stored, dictionary_.data() + static_cast<std::size_t>(i) * stored);
    }
    const std::size_t keep = std::min(kWindowBytes, dictionary_.size());
    return deflateSetDictionary(&z_, dictionary_.data() + dictionary_.size() - keep,
                                static_cast<uInt>(keep)) == Z_OK;
  }

  bool Feed(const std::uint8_t* data, std::size_t size, int flush) {
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(size);
    for (;;) {
      if (out.size() - outSize < 4096) out.resize(out.size() + out.size() / 2 + 65536);
      const std::size_t room = std::min<std::size_t>(out.size() - outSize, UINT_MAX);
      z_.next_out = out.data() + outSize;
      z_.avail_out = static_cast<uInt>(room);
      const int result = deflate(&z_, flush);
      outSize += room - z_.avail_out;
      if (result == Z_STREAM_ERROR) return false;
      if (flush == Z_FINISH) {
        if (result == Z_STREAM_END) return true;
      } else if (z_.avail_in == 0 && z_.avail_out != 0) {
        return true;
      }
    }
  }

  const Layout& layout_;
  RowFilter filter_;
  z_stream z_{};
  bool ready_ = false;
  std::vector<std::uint8_t> dictionary_;
};

void AppendTrailer(Compressor& c, std::uint32_t adler) {
  if (c.out.size() < c.outSize + 4) c.out.resize(c.outSize + 4);
  for (int i = 0; i < 4; ++i) c.out[c.outSize++] = static_cast<std::uint8_t>(adler >> (24 - 8 * i));
}

std::uint32_t Combine(std::uint32_t adler, const Compressor& c) {
  return static_cast<std::uint32_t>(
      adler32_combine(adler, c.adler, static_cast<z_off_t>(c.inBytes)));
}

// The calling thread alone, chunk after chunk.
std::string DeflateAlone(const Layout& layout, const RowWindow& rows, PngDataSink& sink) {
  Compressor c(layout);
  if (!c.Start()) return "out of memory while compressing the PNG rows";
  std::uint32_t adler = 1;
  for (std::uint32_t k = 0; k < layout.chunks; ++k) {
    if (!c.Compress(k, rows)) return "out of memory while compressing the PNG rows";
    adler = Combine(adler, c);
    if (k + 1 == layout.chunks) AppendTrailer(c, adler);
    if (!sink.Write(c.out.data(), c.outSize)) return "the PNG data could not be written";
  }
  return {};
}

struct Crew;

// One helper: its compressor and the chunk it holds for the writer.
struct Helper {
  explicit Helper(const Layout& layout) : compressor(layout) {}
  Crew* crew = nullptr;
  int index = 0;
  Compressor compressor;
  void* thread = nullptr;
  // Under the crew's signal: the compressor holds a chunk not yet written,
  // and whether that chunk was made.
  bool filled = false;
  bool ok = true;
};

struct Crew {
  const Layout* layout = nullptr;
  RowWindow rows;
  void* signal = nullptr;
  std::vector<std::unique_ptr<Helper>> helpers;
  bool stop = false;  // under the signal
};

void QF_CALL RunHelper(void* argument) {
  Helper& h = *static_cast<Helper*>(argument);
  Crew& crew = *h.crew;
  const auto count = static_cast<std::uint32_t>(crew.helpers.size());
  for (std::uint32_t k = static_cast<std::uint32_t>(h.index); k < crew.layout->chunks; k += count) {
    PlatformSignalLock(crew.signal);
    while (h.filled && !crew.stop) PlatformSignalWait(crew.signal);
    const bool stop = crew.stop;
    PlatformSignalUnlock(crew.signal);
    if (stop) return;
    const bool ok = h.compressor.Compress(k, crew.rows);
    PlatformSignalLock(crew.signal);
    h.ok = ok;
    h.filled = true;
    PlatformSignalWakeAll(crew.signal);
    PlatformSignalUnlock(crew.signal);
    if (!ok) return;
  }
}

// Stops and joins every helper started and frees the signal, on every exit.
class CrewGuard {
 public:
  explicit CrewGuard(Crew& crew) : crew_(crew) {}
  CrewGuard(const CrewGuard&) = delete;
  CrewGuard& operator=(const CrewGuard&) = delete;
  ~CrewGuard() {
    if (crew_.signal == nullptr) return;
    PlatformSignalLock(crew_.signal);
    crew_.stop = true;
    PlatformSignalWakeAll(crew_.signal);
    PlatformSignalUnlock(crew_.signal);
    for (auto& h : crew_.helpers) PlatformThreadJoin(h->thread);
    PlatformSignalFree(crew_.signal);
  }

 private:
  Crew& crew_;
};

// Helpers compress chunk k on helper k mod count; the calling thread
// writes the chunks in order.  Returns false, having written nothing, when
// the helpers cannot be had; *error is then empty.
bool DeflateWithHelpers(const Layout& layout, const RowWindow& rows, int helpers,
                        PngDataSink& sink, std::string* error) {
  Crew crew;
  crew.layout = &layout;
  crew.rows = rows;
  CrewGuard guard(crew);
  try {
    for (int i = 0; i < helpers; ++i) {
      crew.helpers.push_back(std::make_unique<Helper>(layout));
      crew.helpers.back()->crew = &crew;
      crew.helpers.back()->index = i;
      if (!crew.helpers.back()->compressor.Start()) return false;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  crew.signal = PlatformSignalCreate();
  if (crew.signal == nullptr) return false;
  for (auto& h : crew.helpers) {
    h->thread = PlatformThreadStart(RunHelper, h.get());
    // Nothing is written yet: the guard stops those started.
    if (h->thread == nullptr) return false;
  }
  std::uint32_t adler = 1;
  for (std::uint32_t k = 0; k < layout.chunks; ++k) {
    Helper& h = *crew.helpers[k % crew.helpers.size()];
    PlatformSignalLock(crew.signal);
    while (!h.filled) PlatformSignalWait(crew.signal);
    const bool ok = h.ok;
    PlatformSignalUnlock(crew.signal);
    if (!ok) {
      *error = "out of memory while compressing the PNG rows";
      return true;
    }
    adler = Combine(adler, h.compressor);
    if (k + 1 == layout.chunks) AppendTrailer(h.compressor, adler);
    if (!sink.Write(h.compressor.out.data(), h.compressor.outSize)) {
      *error = "the PNG data could not be written";
      return true;
    }
    PlatformSignalLock(crew.signal);
    h.filled = false;
    PlatformSignalWakeAll(crew.signal);
    PlatformSignalUnlock(crew.signal);
  }
  return true;
}

// Returns the pool's threads granted for one write.
class PoolGrant {
 public:
  PoolGrant() = default;
  PoolGrant(const PoolGrant&) = delete;
  PoolGrant& operator=(const PoolGrant&) = delete;
  ~PoolGrant() { Release(); }
  int Take(int wanted) {
    granted_ = PlatformThreadsTake(wanted);
    return granted_;
  }
  void Release() {
    PlatformThreadsGive(granted_);
    granted_ = 0;
  }

 private:
  std::int32_t granted_ = 0;
};

}  // namespace

PngHelperReservation::~PngHelperReservation() { PlatformThreadsGive(granted_); }

void PngHelperReservation::Reserve(int share, PngWriteOptions* options) {
  if (granted_ != 0 || share < 1 || options->threads != 0 || PlatformThreadSetting() != 0) return;
  const int processors = PlatformProcessorCount();
  int wanted = (processors + share - 1) / share;
  if (wanted < 2) wanted = 2;
  if (wanted > kMaxHelpers) wanted = kMaxHelpers;
  granted_ = PlatformThreadsTake(wanted);
  if (granted_ < 2) {
    PlatformThreadsGive(granted_);
    granted_ = 0;
    return;
  }
  options->threads = granted_;
}

std::size_t PngRowBytes(const PngImage& image) {
  const std::uint64_t bits = std::uint64_t{image.width} * static_cast<std::uint64_t>(ChannelsOf(image.color)) *
                             static_cast<std::uint64_t>(image.bitDepth);
  return static_cast<std::size_t>((bits + 7) / 8);
}

std::uint32_t PngChunkRows(const PngImage& image, const PngWriteOptions& options) {
  if (options.chunkRows > 0) return options.chunkRows;
  const std::size_t stored = PngRowBytes(image) + 1;
  std::size_t rows = kPngChunkBytes / stored;
  const std::size_t few = (std::size_t{image.height} + kPngMostChunks - 1) / kPngMostChunks;
  const std::size_t largest = kPngLargestChunkBytes / stored;
  if (rows < few) rows = few < largest ? few : largest;
  return rows < 1 ? 1 : rows > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(rows);
}

namespace {

std::string MakeLayout(const PngImage& image, const PngWriteOptions& options, Layout* layout) {
  if (image.height == 0 || image.width == 0) return "the image is empty";
  if (options.level < 0 || options.level > 9) return "a PNG level is 0 to 9";
  layout->height = image.height;
  layout->rowBytes = PngRowBytes(image);
  layout->unit = std::max<std::size_t>(1, static_cast<std::size_t>(ChannelsOf(image.color)) *
                                              static_cast<std::size_t>(image.bitDepth) / 8);
  // libpng filters no palette and no depth below 8; stored data gains
  // nothing from filters.
  layout->adaptive = image.color != PngColor::kPalette && image.bitDepth >= 8 && options.level > 0;
  layout->level = options.level;
  layout->chunkRows = PngChunkRows(image, options);
  layout->chunks = static_cast<std::uint32_t>((std::uint64_t{image.height} + layout->chunkRows - 1) /
                                              layout->chunkRows);
  return {};
}

// The helpers `options` ask for a write of `chunks` chunks, taken from the
// pool through `grant` where they come from there; fewer than 2 means the
// calling thread alone.
int HelpersFor(const PngWriteOptions& options, std::uint32_t chunks, PoolGrant& grant) {
  int helpers = 0;
  if (options.threads >= 2) {
    helpers = options.threads;
  } else if (options.threads == 0) {
    const std::int32_t setting = PlatformThreadSetting();
    if (setting > 1) {
      helpers = setting;
    } else if (setting == 0 && chunks >= 2) {
      helpers = grant.Take(static_cast<int>(std::min<std::uint32_t>(chunks, kMaxHelpers)));
    }
  }
  if (static_cast<std::uint32_t>(helpers) > chunks) helpers = static_cast<int>(chunks);
  // One helper would only take turns with the writer.
  if (helpers < 2) {
    grant.Release();
    helpers = 0;
  }
  return helpers;
}

std::string Deflate(const PngImage& image, const PngWriteOptions& options, PngDataSink& sink) {
  Layout layout;
  if (std::string error = MakeLayout(image, options, &layout); !error.empty()) return error;
  if (image.stride < layout.rowBytes || image.rows.size() / image.stride < image.height) {
    return "the image has fewer rows than its height";
  }
  const RowWindow rows{image.rows.data(), image.stride, 0};
  PoolGrant grant;
  const int helpers = HelpersFor(options, layout.chunks, grant);
  if (helpers >= 2) {
    std::string error;
    if (DeflateWithHelpers(layout, rows, helpers, sink, &error)) return error;
  }
  return DeflateAlone(layout, rows, sink);
}

}  // namespace

namespace {

struct StreamHelper;

}  // namespace

// The rows of the chunk being filled, and the helpers each compressing a
// chunk whose rows are all in.  Chunk k goes to helper k mod count, as in
// a whole-image write, and the chunks reach the sink in order.
struct PngRowDeflater::State {
  Layout layout;
  PngDataSink* sink = nullptr;
  std::string error;  // the first failure; every later call returns it
  std::uint32_t pushed = 0;
  std::uint32_t written = 0;  // chunks handed to the sink
  std::uint32_t adler = 1;
  // Rows from row `fillFirst` on: the chunk being filled and the rows
  // before it that it reads.
  std::vector<std::uint8_t> filling;
  std::uint32_t fillFirst = 0;
  // The calling thread alone.
  std::unique_ptr<Compressor> alone;
  // Or helpers.
  PoolGrant grant;
  void* signal = nullptr;
  std::vector<std::unique_ptr<StreamHelper>> helpers;
  bool stop = false;  // under the signal

  ~State();
};

namespace {

struct StreamHelper {
  explicit StreamHelper(const Layout& layout) : compressor(layout) {}
  PngRowDeflater::State* state = nullptr;
  Compressor compressor;
  void* thread = nullptr;
  // The rows of the chunk it holds; free while idle.
  std::vector<std::uint8_t> rows;
  RowWindow window;
  // Under the signal: a chunk is given and not yet made, made and not yet
  // written, and whether it was made.
  bool queued = false;
  bool filled = false;
  bool ok = true;
  std::uint32_t chunk = 0;
};

void QF_CALL RunStreamHelper(void* argument) {
  StreamHelper& h = *static_cast<StreamHelper*>(argument);
  PngRowDeflater::State& s = *h.state;
  for (;;) {
    PlatformSignalLock(s.signal);
    while (!h.queued && !s.stop) PlatformSignalWait(s.signal);
    const bool stop = s.stop;
    PlatformSignalUnlock(s.signal);
    if (stop) return;
    const bool ok = h.compressor.Compress(h.chunk, h.window);
    PlatformSignalLock(s.signal);
    h.ok = ok;
    h.queued = false;
    h.filled = true;
    PlatformSignalWakeAll(s.signal);
    PlatformSignalUnlock(s.signal);
  }
}

constexpr char kNoMemory[] = "out of memory while compressing the PNG rows";
constexpr char kSinkRefused[] = "the PNG data could not be written";

// Hands a made chunk to the sink, the trailer after the last.
bool WriteMade(PngRowDeflater::State& s, Compressor& c) {
  s.adler = Combine(s.adler, c);
  if (s.written + 1 == s.layout.chunks) AppendTrailer(c, s.adler);
  ++s.written;
  if (!s.sink->Write(c.out.data(), c.outSize)) {
    s.error = kSinkRefused;
    return false;
  }
  return true;
}

// Waits for the chunks before `until` and writes them, in order.
bool WriteUntil(PngRowDeflater::State& s, std::uint32_t until) {
  while (s.written < until) {
    StreamHelper& h = *s.helpers[s.written % s.helpers.size()];
    PlatformSignalLock(s.signal);
    while (!h.filled) PlatformSignalWait(s.signal);
    const bool ok = h.ok;
    PlatformSignalUnlock(s.signal);
    if (!ok) {
      s.error = kNoMemory;
      return false;
    }
    if (!WriteMade(s, h.compressor)) return false;
    PlatformSignalLock(s.signal);
    h.filled = false;
    PlatformSignalUnlock(s.signal);
  }
  return true;
}

// Starts the helpers; false, with nothing started that is not stopped
// later, when they cannot be had.
bool StartHelpers(PngRowDeflater::State& s, int count) {
  for (int i = 0; i < count; ++i) {
    s.helpers.push_back(std::make_unique<StreamHelper>(s.layout));
    s.helpers.back()->state = &s;
    if (!s.helpers.back()->compressor.Start()) return false;
  }
  s.signal = PlatformSignalCreate();
  if (s.signal == nullptr) return false;
  for (auto& h : s.helpers) {
    h->thread = PlatformThreadStart(RunStreamHelper, h.get());
    if (h->thread == nullptr) return false;
  }
  return true;
}

void StopHelpers(PngRowDeflater::State& s) {
  if (s.signal != nullptr) {
    PlatformSignalLock(s.signal);
    s.stop = true;
    PlatformSignalWakeAll(s.signal);
    PlatformSignalUnlock(s.signal);
    for (auto& h : s.helpers) {
      if (h->thread != nullptr) PlatformThreadJoin(h->thread);
    }
    PlatformSignalFree(s.signal);
    s.signal = nullptr;
  }
  s.helpers.clear();
}

// The chunk whose last row has just come: compressed here, or given to its
// helper once that helper's previous chunk is written.  The rows the next
// chunk reads from before its first stay in `filling`.
bool CompleteChunk(PngRowDeflater::State& s) {
  const Layout& l = s.layout;
  const std::size_t stride = l.rowBytes;
  const std::uint32_t k = (s.pushed - 1) / l.chunkRows;
  const std::uint32_t next = s.pushed;
  std::uint32_t keepFirst = next;
  if (next < l.height) keepFirst = next - RowsBefore(l, next);
  const std::size_t keepAt = static_cast<std::size_t>(keepFirst - s.fillFirst) * stride;
  const RowWindow window{nullptr, stride, s.fillFirst};
  if (s.alone != nullptr) {
    RowWindow w = window;
    w.data = s.filling.data();
    if (!s.alone->Compress(k, w)) {
      s.error = kNoMemory;
      return false;
    }
    if (!WriteMade(s, *s.alone)) return false;
    s.filling.erase(s.filling.begin(), s.filling.begin() + static_cast<std::ptrdiff_t>(keepAt));
  } else {
    const auto count = static_cast<std::uint32_t>(s.helpers.size());
    if (k >= count && !WriteUntil(s, k - count + 1)) return false;
    StreamHelper& h = *s.helpers[k % count];
    // Idle now: its rows are free for the next chunk.
    std::vector<std::uint8_t> spare = std::move(h.rows);
    spare.reserve(s.filling.capacity());
    spare.assign(s.filling.begin() + static_cast<std::ptrdiff_t>(keepAt), s.filling.end());
    h.rows = std::move(s.filling);
    h.window = window;
    h.window.data = h.rows.data();
    h.chunk = k;
    PlatformSignalLock(s.signal);
    h.queued = true;
    PlatformSignalWakeAll(s.signal);
    PlatformSignalUnlock(s.signal);
    s.filling = std::move(spare);
  }
  s.fillFirst = keepFirst;
  return true;
}

}  // namespace

PngRowDeflater::State::~State() { StopHelpers(*this); }

PngRowDeflater::PngRowDeflater() = default;
PngRowDeflater::~PngRowDeflater() = default;

std::string PngRowDeflater::Start(const PngImage& layout, const PngWriteOptions& options,
                                  PngDataSink& sink) {
  try {
    state_ = std::make_unique<State>();
    State& s = *state_;
    s.sink = &sink;
    s.error = MakeLayout(layout, options, &s.layout);
    if (!s.error.empty()) return s.error;
    // A chunk's rows and those before it that it reads, so that filling
    // one never moves what it holds.
    const std::size_t stored = s.layout.rowBytes + 1;
    const std::size_t before = (kWindowBytes + stored - 1) / stored + 1;
    s.filling.reserve((std::size_t{s.layout.chunkRows} + before) * s.layout.rowBytes);
    const int helpers = HelpersFor(options, s.layout.chunks, s.grant);
    if (helpers >= 2 && !StartHelpers(s, helpers)) StopHelpers(s);
    if (s.helpers.empty()) {
      s.grant.Release();
      s.alone = std::make_unique<Compressor>(s.layout);
      if (!s.alone->Start()) s.error = kNoMemory;
    }
    return s.error;
  } catch (const std::bad_alloc&) {
    if (state_ != nullptr) state_->error = kNoMemory;
    return kNoMemory;
  }
}

std::string PngRowDeflater::Push(const std::uint8_t* row) {
  if (state_ == nullptr) return "the PNG rows were not started";
  State& s = *state_;
  if (!s.error.empty()) return s.error;
  if (s.pushed >= s.layout.height) return s.error = "more rows than the image's height";
  try {
    s.filling.insert(s.filling.end(), row, row + s.layout.rowBytes);
    ++s.pushed;
    if (s.pushed % s.layout.chunkRows == 0 || s.pushed == s.layout.height) CompleteChunk(s);
  } catch (const std::bad_alloc&) {
    s.error = kNoMemory;
  }
  return s.error;
}

std::string PngRowDeflater::Finish() {
  if (state_ == nullptr) return "the PNG rows were not started";
  State& s = *state_;
  if (!s.error.empty()) return s.error;
  if (s.pushed < s.layout.height) return s.error = "the image has fewer rows than its height";
  if (!s.helpers.empty()) WriteUntil(s, s.layout.chunks);
  StopHelpers(s);
  return s.error;
}

std::string DeflatePngRows(const PngImage& image, const PngWriteOptions& options,
                           PngDataSink& sink) {
  try {
    return Deflate(image, options, sink);
  } catch (const std::bad_alloc&) {
    return "out of memory while compressing the PNG rows";
  }
}

}  // namespace qfpsd

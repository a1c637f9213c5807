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
  const PngImage* image = nullptr;
  std::size_t rowBytes = 0;
  std::size_t unit = 1;
  bool adaptive = false;
  int level = kDefaultPngLevel;
  std::uint32_t chunkRows = 1;
  std::uint32_t chunks = 0;

  const std::uint8_t* Row(std::uint32_t y) const {
    return image->rows.data() + static_cast<std::size_t>(y) * image->stride;
  }
};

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
  bool Compress(std::uint32_t k) {
    try {
      return CompressChunk(k);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  std::vector<std::uint8_t> out;
  std::size_t outSize = 0;
  std::uint32_t adler = 1;
  std::uint64_t inBytes = 0;

 private:
  bool CompressChunk(std::uint32_t k) {
    const Layout& l = layout_;
    const std::uint32_t first = k * l.chunkRows;
    const std::uint32_t count = std::min(l.chunkRows, l.image->height - first);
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
    if (first > 0 && !Prime(first)) return false;
    adler = static_cast<std::uint32_t>(adler32(0, nullptr, 0));
    for (std::uint32_t y = first; y < first + count; ++y) {
      const std::uint8_t* row = filter_.Apply(l.Row(y), y > 0 ? l.Row(y - 1) : nullptr);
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
  bool Prime(std::uint32_t first) {
    const Layout& l = layout_;
    const std::size_t stored = l.rowBytes + 1;
    const auto rows = static_cast<std::uint32_t>(
        std::min<std::size_t>(first, (kWindowBytes + stored - 1) / stored));
    dictionary_.resize(static_cast<std::size_t>(rows) * stored);
    for (std::uint32_t i = 0; i < rows; ++i) {
      const std::uint32_t y = first - rows + i;
      const std::uint8_t* row = filter_.Apply(l.Row(y), y > 0 ? l.Row(y - 1) : nullptr);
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
std::string DeflateAlone(const Layout& layout, PngDataSink& sink) {
  Compressor c(layout);
  if (!c.Start()) return "out of memory while compressing the PNG rows";
  std::uint32_t adler = 1;
  for (std::uint32_t k = 0; k < layout.chunks; ++k) {
    if (!c.Compress(k)) return "out of memory while compressing the PNG rows";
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
    const bool ok = h.compressor.Compress(k);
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
bool DeflateWithHelpers(const Layout& layout, int helpers, PngDataSink& sink,
                        std::string* error) {
  Crew crew;
  crew.layout = &layout;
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

std::string Deflate(const PngImage& image, const PngWriteOptions& options, PngDataSink& sink) {
  if (image.height == 0 || image.width == 0) return "the image is empty";
  if (options.level < 0 || options.level > 9) return "a PNG level is 0 to 9";
  Layout layout;
  layout.image = &image;
  layout.rowBytes = PngRowBytes(image);
  if (image.stride < layout.rowBytes ||
      image.rows.size() / image.stride < image.height) {
    return "the image has fewer rows than its height";
  }
  layout.unit = std::max<std::size_t>(1, static_cast<std::size_t>(ChannelsOf(image.color)) *
                                             static_cast<std::size_t>(image.bitDepth) / 8);
  // libpng filters no palette and no depth below 8; stored data gains
  // nothing from filters.
  layout.adaptive = image.color != PngColor::kPalette && image.bitDepth >= 8 && options.level > 0;
  layout.level = options.level;
  layout.chunkRows = PngChunkRows(image, options);
  layout.chunks = static_cast<std::uint32_t>((std::uint64_t{image.height} + layout.chunkRows - 1) /
                                             layout.chunkRows);

  int helpers = 0;
  PoolGrant grant;
  if (options.threads >= 2) {
    helpers = options.threads;
  } else if (options.threads == 0) {
    const std::int32_t setting = PlatformThreadSetting();
    if (setting > 1) {
      helpers = setting;
    } else if (setting == 0 && layout.chunks >= 2) {
      helpers = grant.Take(static_cast<int>(std::min<std::uint32_t>(layout.chunks, kMaxHelpers)));
    }
  }
  if (static_cast<std::uint32_t>(helpers) > layout.chunks) helpers = static_cast<int>(layout.chunks);
  // One helper would only take turns with the writer.
  if (helpers < 2) grant.Release();
  if (helpers >= 2) {
    std::string error;
    if (DeflateWithHelpers(layout, helpers, sink, &error)) return error;
  }
  return DeflateAlone(layout, sink);
}

}  // namespace

std::string DeflatePngRows(const PngImage& image, const PngWriteOptions& options,
                           PngDataSink& sink) {
  try {
    return Deflate(image, options, sink);
  } catch (const std::bad_alloc&) {
    return "out of memory while compressing the PNG rows";
  }
}

}  // namespace qfpsd

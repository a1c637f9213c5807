// The PNG writer's image data deflated in chunks on helper threads: the
// same file on every thread count, read back by libpng to the rows given,
// at heights around the chunk boundaries; files as small as libpng's own;
// a sink that fails stops every helper.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <iterator>
#include <cstdio>
#include <string>
#include <vector>

#include "png_deflate.h"
#include "png_layout.h"
#include "png_read.h"
#include "png_writer.h"
#include "qf_platform.h"
#include "test_env.h"
#include "test_files.h"

namespace {

using qfpsd::PngColor;
using qfpsd::PngImage;
using Bytes = std::vector<std::uint8_t>;

std::uint32_t Next(std::uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// Smooth gradients with some noise, so that every filter wins somewhere
// and the deflate window matters.
PngImage Picture(std::uint32_t width, std::uint32_t height, PngColor color, int bitDepth,
                 std::uint32_t seed = 7) {
  PngImage p;
  p.width = width;
  p.height = height;
  p.color = color;
  p.bitDepth = bitDepth;
  p.stride = qfpsd::PngRowBytes(p);
  p.rows.resize(p.stride * height);
  std::uint32_t state = seed;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::size_t i = 0; i < p.stride; ++i) {
      const std::uint32_t noise = Next(state) >> 29;
      p.rows[y * p.stride + i] = static_cast<std::uint8_t>(i * 3 + y * 2 + noise);
    }
  }
  if (color == PngColor::kPalette) {
    for (int i = 0; i < 256; ++i) {
      const auto v = static_cast<std::uint8_t>(i);
      p.palette.push_back({v, static_cast<std::uint8_t>(255 - v), static_cast<std::uint8_t>(v / 2)});
    }
  }
  if (bitDepth == 1) {
    // No bits past the last pixel, as ToPngImage leaves them.
    const std::uint32_t used = width % 8;
    if (used != 0) {
      for (std::uint32_t y = 0; y < height; ++y) {
        p.rows[(y + 1) * p.stride - 1] &= static_cast<std::uint8_t>(0xff << (8 - used));
      }
    }
  }
  return p;
}

struct Written {
  std::string error;
  Bytes file;
};

Written Write(const PngImage& image, const qfpsd::PngWriteOptions& options) {
  const qft::TempFile out = qft::TempFile::Reserve(".png");
  Written w;
  w.error = qfpsd::WritePng(out.path(), image, options).error;
  if (w.error.empty()) w.file = out.Read();
  return w;
}

void ExpectReadsBack(const Bytes& file, const PngImage& image) {
  const qft::TempFile copy(file, ".png");
  const qfpsd_test::StoredPng stored = qfpsd_test::ReadStoredPng(copy.path());
  ASSERT_EQ(stored.error, "");
  EXPECT_EQ(stored.width, image.width);
  EXPECT_EQ(stored.height, image.height);
  EXPECT_EQ(stored.bitDepth, image.bitDepth);
  ASSERT_EQ(stored.rowBytes, image.stride);
  EXPECT_TRUE(stored.rows == Bytes(image.rows.begin(), image.rows.end()));
}

struct Layout {
  const char* name;
  std::uint32_t width;
  PngColor color;
  int bitDepth;
};

constexpr Layout kLayouts[] = {
    {"8-bit RGB", 37, PngColor::kRgb, 8},
    {"16-bit RGBA", 19, PngColor::kRgba, 16},
    {"8-bit grey", 53, PngColor::kGrey, 8},
    {"8-bit grey+alpha", 1, PngColor::kGreyAlpha, 8},
    {"1-bit grey", 29, PngColor::kGrey, 1},
    {"8-bit palette", 41, PngColor::kPalette, 8},
};

// Chunks of 4 rows: heights of 1, one row short of a chunk, a chunk, one
// row over, and over two; 1, 2, 3 and 8 threads, at the extreme levels and
// the default.
TEST(QfpsdPngThreads, SameFileOnEveryThreadCountAroundChunkBoundaries) {
  constexpr std::uint32_t kChunk = 4;
  for (const Layout& layout : kLayouts) {
    for (const std::uint32_t height : {1u, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk + 1}) {
      for (const int level : {0, 6, 9}) {
        SCOPED_TRACE(std::string(layout.name) + ", " + std::to_string(height) + " rows, level " +
                     std::to_string(level));
        const PngImage image = Picture(layout.width, height, layout.color, layout.bitDepth);
        qfpsd::PngWriteOptions options;
        options.level = level;
        options.chunkRows = kChunk;
        options.threads = 1;
        const Written alone = Write(image, options);
        ASSERT_EQ(alone.error, "");
        ExpectReadsBack(alone.file, image);
        for (const int threads : {2, 3, 8}) {
          options.threads = threads;
          const Written shared = Write(image, options);
          ASSERT_EQ(shared.error, "") << threads << " threads";
          EXPECT_TRUE(shared.file == alone.file) << threads << " threads";
        }
      }
    }
  }
}

// What the process's pool has left, leaving it as it was.
int PoolLeft() {
  const int left = PlatformThreadsTake(1000);
  PlatformThreadsGive(left);
  return left;
}

// Helpers reserved ahead of the rows come out of the pool, name the
// writer's helpers and go back when the reservation ends; a count given,
// or QFPSD_LOAD_THREADS, leaves the options alone.  The file is the one
// written on one thread.
TEST(QfpsdPngThreads, AReservationHoldsItsHelpersUntilItEnds) {
  qft::UnsetEnv("QFPSD_LOAD_THREADS");
  const int pool = PoolLeft();
  const PngImage image = Picture(37, 23, PngColor::kRgb, 8);
  qfpsd::PngWriteOptions alone;
  alone.chunkRows = 4;
  alone.threads = 1;
  const Written expected = Write(image, alone);
  ASSERT_EQ(expected.error, "");
  {
    qfpsd::PngWriteOptions options;
    options.chunkRows = 4;
    qfpsd::PngHelperReservation reservation;
    reservation.Reserve(4, &options);
    if (pool < 2) {
      EXPECT_EQ(options.threads, 0);
    } else {
      EXPECT_GE(options.threads, 2);
      EXPECT_EQ(options.threads, reservation.granted());
      EXPECT_EQ(PoolLeft(), pool - reservation.granted());
      reservation.Reserve(4, &options);  // once only
      EXPECT_EQ(PoolLeft(), pool - reservation.granted());
    }
    const Written reserved = Write(image, options);
    ASSERT_EQ(reserved.error, "");
    EXPECT_TRUE(reserved.file == expected.file);
  }
  EXPECT_EQ(PoolLeft(), pool);

  qfpsd::PngWriteOptions given;
  given.threads = 3;
  qfpsd::PngHelperReservation ignored;
  ignored.Reserve(4, &given);
  EXPECT_EQ(given.threads, 3);
  EXPECT_EQ(ignored.granted(), 0);
  qft::SetEnv("QFPSD_LOAD_THREADS", "2");
  qfpsd::PngWriteOptions set;
  qfpsd::PngHelperReservation refused;
  refused.Reserve(4, &set);
  qft::UnsetEnv("QFPSD_LOAD_THREADS");
  EXPECT_EQ(set.threads, 0);
  EXPECT_EQ(PoolLeft(), pool);
}

// The chunks the writer chooses by itself, and the threads the process's
// pool grants.
TEST(QfpsdPngThreads, DefaultChunksAroundTheirBoundary) {
  PngImage probe = Picture(1000, 1, PngColor::kRgb, 8);
  const std::uint32_t chunk = qfpsd::PngChunkRows(probe, {});
  ASSERT_GT(chunk, 2u);
  EXPECT_LE(std::size_t{chunk} * (probe.stride + 1), qfpsd::kPngChunkBytes);
  // A tall image is cut into no more than kPngMostChunks.
  probe.height = 100 * chunk;
  const std::uint32_t tall = qfpsd::PngChunkRows(probe, {});
  EXPECT_GT(tall, chunk);
  EXPECT_LE((probe.height + tall - 1) / tall, qfpsd::kPngMostChunks);
  for (const std::uint32_t height : {chunk - 1, chunk, chunk + 1}) {
    SCOPED_TRACE(std::to_string(height) + " rows");
    const PngImage image = Picture(1000, height, PngColor::kRgb, 8, height);
    qfpsd::PngWriteOptions options;
    options.threads = 1;
    const Written alone = Write(image, options);
    ASSERT_EQ(alone.error, "");
    ExpectReadsBack(alone.file, image);
    for (const int threads : {0, 8}) {
      options.threads = threads;
      const Written shared = Write(image, options);
      ASSERT_EQ(shared.error, "");
      EXPECT_TRUE(shared.file == alone.file) << threads << " threads";
    }
  }
}

// The rows of `image` given to the streaming writer one at a time.
Written Stream(const PngImage& image, const qfpsd::PngWriteOptions& options) {
  const qft::TempFile out = qft::TempFile::Reserve(".png");
  Written w;
  qfpsd::PngStreamWriter writer;
  w.error = writer.Begin(out.path(), image, options);
  for (std::uint32_t y = 0; y < image.height && w.error.empty(); ++y) {
    w.error = writer.Row(image.rows.data() + std::size_t{y} * image.stride);
  }
  if (w.error.empty()) w.error = writer.Finish().error;
  if (w.error.empty()) w.file = out.Read();
  return w;
}

// Rows given one at a time make the file the whole image makes, at heights
// around chunk boundaries, on 1 and 3 threads and the pool's; wide rows
// make a chunk's priming reach back less than a chunk, narrow ones over
// several chunks.
TEST(QfpsdPngThreads, StreamedRowsMakeTheWholeImagesFile) {
  constexpr std::uint32_t kChunk = 4;
  std::vector<Layout> layouts(std::begin(kLayouts), std::end(kLayouts));
  layouts.push_back({"8-bit RGB, wide", 6000, PngColor::kRgb, 8});
  layouts.push_back({"16-bit grey, wide", 9000, PngColor::kGrey, 16});
  for (const Layout& layout : layouts) {
    for (const std::uint32_t height :
         {1u, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk, 3 * kChunk + 1}) {
      for (const int threads : {1, 3, 0}) {
        SCOPED_TRACE(std::string(layout.name) + ", " + std::to_string(height) + " rows, " +
                     std::to_string(threads) + " threads");
        const PngImage image = Picture(layout.width, height, layout.color, layout.bitDepth);
        qfpsd::PngWriteOptions options;
        options.chunkRows = kChunk;
        options.threads = threads;
        const Written whole = Write(image, options);
        ASSERT_EQ(whole.error, "");
        const Written streamed = Stream(image, options);
        ASSERT_EQ(streamed.error, "");
        EXPECT_TRUE(streamed.file == whole.file);
      }
    }
  }
  // The chunks the writer chooses by itself.
  const PngImage probe = Picture(3000, 1, PngColor::kRgba, 8);
  const std::uint32_t chunk = qfpsd::PngChunkRows(probe, {});
  for (const std::uint32_t height : {chunk - 1, chunk + 1, 5 * chunk}) {
    for (const int threads : {1, 3}) {
      SCOPED_TRACE("default chunks, " + std::to_string(height) + " rows, " +
                   std::to_string(threads) + " threads");
      const PngImage image = Picture(3000, height, PngColor::kRgba, 8, height);
      qfpsd::PngWriteOptions options;
      options.threads = threads;
      const Written whole = Write(image, options);
      ASSERT_EQ(whole.error, "");
      const Written streamed = Stream(image, options);
      ASSERT_EQ(streamed.error, "");
      EXPECT_TRUE(streamed.file == whole.file);
    }
  }
}

// A write stopped before its last row, or given too few, leaves no file;
// a row past the height is refused.
TEST(QfpsdPngThreads, StreamNotFinishedLeavesNoFile) {
  const PngImage image = Picture(500, 20, PngColor::kRgb, 8);
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    qfpsd::PngWriteOptions options;
    options.chunkRows = 4;
    options.threads = threads;
    {
      const qft::TempFile out = qft::TempFile::Reserve(".png");
      {
        qfpsd::PngStreamWriter stopped;
        ASSERT_EQ(stopped.Begin(out.path(), image, options), "");
        for (std::uint32_t y = 0; y < 11; ++y) {
          ASSERT_EQ(stopped.Row(image.rows.data() + std::size_t{y} * image.stride), "");
        }
        EXPECT_TRUE(qft::ReadFileBytes(out.path()).has_value()) << "written as the rows come";
      }
      EXPECT_FALSE(qft::ReadFileBytes(out.path()).has_value());
    }
    const qft::TempFile out = qft::TempFile::Reserve(".png");
    qfpsd::PngStreamWriter writer;
    ASSERT_EQ(writer.Begin(out.path(), image, options), "");
    for (std::uint32_t y = 0; y < 19; ++y) {
      ASSERT_EQ(writer.Row(image.rows.data() + std::size_t{y} * image.stride), "");
    }
    EXPECT_NE(writer.Finish().error, "");
    EXPECT_FALSE(qft::ReadFileBytes(out.path()).has_value());
    EXPECT_NE(writer.Row(image.rows.data()), "") << "nothing after a failure";
  }
  qfpsd::PngStreamWriter writer;
  const qft::TempFile out = qft::TempFile::Reserve(".png");
  PngImage one = Picture(5, 1, PngColor::kGrey, 8);
  ASSERT_EQ(writer.Begin(out.path(), one), "");
  ASSERT_EQ(writer.Row(one.rows.data()), "");
  EXPECT_NE(writer.Row(one.rows.data()), "");
  EXPECT_FALSE(qft::ReadFileBytes(out.path()).has_value());
  const std::string noDir = qft::UniqueTempPath("") + "/no/such/out.png";
  qfpsd::PngStreamWriter nowhere;
  EXPECT_NE(nowhere.Begin(noDir, one).find("cannot create"), std::string::npos);
}

TEST(QfpsdPngThreads, RefusesWhatNoPngHolds) {
  const std::string path = qft::UniqueTempPath(".png");
  PngImage empty = Picture(8, 1, PngColor::kRgb, 8);
  empty.height = 0;
  empty.rows.clear();
  EXPECT_NE(qfpsd::WritePng(path, empty).error, "");
  EXPECT_FALSE(qft::ReadFileBytes(path).has_value());

  qfpsd::PngWriteOptions badLevel;
  badLevel.level = 10;
  EXPECT_NE(qfpsd::WritePng(path, Picture(8, 2, PngColor::kRgb, 8), badLevel).error, "");
  EXPECT_FALSE(qft::ReadFileBytes(path).has_value());
}

// libpng writing the same rows itself, at the same level.
Bytes WriteWithLibpng(const PngImage& image, int level) {
  const qft::TempFile out = qft::TempFile::Reserve(".png");
  std::FILE* file = std::fopen(out.path().c_str(), "wb");
  if (file == nullptr) return {};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return {};
  }
  png_init_io(png, file);
  png_set_compression_level(png, level);
  png_set_IHDR(png, info, image.width, image.height, image.bitDepth,
               image.color == PngColor::kRgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    png_write_row(png, image.rows.data() + std::size_t{y} * image.stride);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
  return out.Read();
}

// Priming each chunk with the data before it keeps the chunks from costing
// size: at most 5% over libpng's file at every level.
TEST(QfpsdPngThreads, FilesAsSmallAsLibpngs) {
  const PngImage image = Picture(700, 600, PngColor::kRgb, 8);
  for (const int level : {1, 6, 9}) {
    SCOPED_TRACE("level " + std::to_string(level));
    qfpsd::PngWriteOptions options;
    options.level = level;
    options.threads = 4;
    const Written ours = Write(image, options);
    ASSERT_EQ(ours.error, "");
    const Bytes theirs = WriteWithLibpng(image, level);
    ASSERT_FALSE(theirs.empty());
    EXPECT_LE(ours.file.size() * 100, theirs.size() * 105)
        << ours.file.size() << " bytes against libpng's " << theirs.size();
  }
}

// Takes `allowed` pieces, then refuses.
class RefusingSink final : public qfpsd::PngDataSink {
 public:
  explicit RefusingSink(int allowed) : allowed_(allowed) {}
  bool Write(const std::uint8_t*, std::size_t) override { return taken_++ < allowed_; }
  int taken() const { return taken_; }

 private:
  int allowed_;
  int taken_ = 0;
};

// A write that fails part way stops there, with every helper stopped and
// joined, on any thread count.
TEST(QfpsdPngThreads, AFailedWriteStopsEveryHelper) {
  const PngImage image = Picture(64, 97, PngColor::kRgb, 8);
  for (const int threads : {1, 2, 3, 8}) {
    for (const int allowed : {0, 1, 5}) {
      qfpsd::PngWriteOptions options;
      options.threads = threads;
      options.chunkRows = 4;
      RefusingSink sink(allowed);
      EXPECT_NE(qfpsd::DeflatePngRows(image, options, sink), "") << threads << " threads";
      EXPECT_EQ(sink.taken(), allowed + 1);
    }
  }
}

}  // namespace

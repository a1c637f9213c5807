// How fast the host writes a large PNG file, against libpng writing the
// same rows itself (png_write_row, its own deflate on one thread) at the
// same level.
//
// The picture is 6000 × 4000 8-bit RGB of noise (the same on every run).
// Each benchmark writes it to a temporary file; the counters give the
// file's size and the pixel bytes per second.  The writer's runs on 1
// thread and on the process's pool show what the helpers bring.
//
//   bench_png [benchmark flags]           runs the benchmarks
//   bench_png --write-picture=FILE        writes the same pixels as raw RGB
//                                         for the peers run_png_bench.sh
//                                         times, and exits
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "png_layout.h"
#include "png_writer.h"
#include "test_files.h"

namespace {

constexpr std::uint32_t kWidth = 6000;
constexpr std::uint32_t kHeight = 4000;

std::uint32_t NextNoise(std::uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

const qfpsd::PngImage& Noise() {
  static const qfpsd::PngImage image = [] {
    qfpsd::PngImage p;
    p.width = kWidth;
    p.height = kHeight;
    p.bitDepth = 8;
    p.color = qfpsd::PngColor::kRgb;
    p.stride = std::size_t{kWidth} * 3;
    p.rows.resize(p.stride * kHeight);
    std::uint32_t state = 0x9e3779b9u;
    for (std::uint8_t& v : p.rows) v = static_cast<std::uint8_t>(NextNoise(state) >> 24);
    return p;
  }();
  return image;
}

std::uint64_t FileSize(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fclose(f);
  return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

// Arguments: level, threads (0: the pool).
void BM_WritePng(benchmark::State& state) {
  const qfpsd::PngImage& image = Noise();
  const qft::TempFile out = qft::TempFile::Reserve(".png");
  qfpsd::PngWriteOptions options;
  options.level = static_cast<int>(state.range(0));
  options.threads = static_cast<int>(state.range(1));
  std::uint64_t size = 0;
  for (auto _ : state) {
    const qfpsd::PngWriteResult written = qfpsd::WritePng(out.path(), image, options);
    if (!written.error.empty()) {
      state.SkipWithError(written.error.c_str());
      return;
    }
    size = written.fileSize;
  }
  state.counters["fileBytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(image.rows.size()));
}
BENCHMARK(BM_WritePng)->Args({6, 1})->Args({6, 0})->Args({1, 1})->Args({1, 0})->Args({9, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// libpng alone: its default filters (the same heuristic) and its deflate.
bool WriteWithLibpng(const std::string& path, const qfpsd::PngImage& image, int level) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_compression_level(png, level);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    png_write_row(png, image.rows.data() + std::size_t{y} * image.stride);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0;
}

void BM_Libpng(benchmark::State& state) {
  const qfpsd::PngImage& image = Noise();
  const qft::TempFile out = qft::TempFile::Reserve(".png");
  for (auto _ : state) {
    if (!WriteWithLibpng(out.path(), image, static_cast<int>(state.range(0)))) {
      state.SkipWithError("libpng failed");
      return;
    }
  }
  state.counters["fileBytes"] = static_cast<double>(FileSize(out.path()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(image.rows.size()));
}
BENCHMARK(BM_Libpng)->Arg(6)->Arg(1)->Arg(9)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kWrite = "--write-picture=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, kWrite.size()) != kWrite) continue;
    const std::string path(arg.substr(kWrite.size()));
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const qfpsd::PngImage& image = Noise();
    const bool ok = f != nullptr && std::fwrite(image.rows.data(), 1, image.rows.size(), f) ==
                                        image.rows.size();
    if (f != nullptr && std::fclose(f) != 0) return 1;
    return ok ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// How fast a host saves a large image through the module.
//
// The images are 6000 × 4000 24-bit RGB held in memory: one of noise
// (every run-length row a string of literals) and one flat (every row a
// handful of repeat runs).  The fltSave benchmark runs the host's whole
// save (the source record, fltSave and its three callbacks copying rows
// out of memory, as `qfpsd save` does after reading its PNG) into a
// temporary file; it reports the pixel bytes per second and rows per
// second.
//
//   bench_save [benchmark flags]           runs the benchmark
//   bench_save --write-pictures=DIR        writes the same pixels as raw
//                                          RGB (DIR/noisy-6000x4000.rgb,
//                                          DIR/flat-6000x4000.rgb) for the
//                                          peers the save script times,
//                                          and exits
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "save_host.h"
#include "save_pixels.h"
#include "test_files.h"

namespace {

constexpr std::int32_t kWidth = 6000;
constexpr std::int32_t kHeight = 4000;

// xorshift32: the same noise on every run.
std::uint32_t NextNoise(std::uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

qfpsd::SavePixels MakePixels(bool noisy) {
  qfpsd::SavePixels p;
  p.width = kWidth;
  p.height = kHeight;
  p.bitsPerPixel = 24;
  p.stride = static_cast<std::size_t>(kWidth) * 3;
  p.rows.resize(p.stride * kHeight);
  if (noisy) {
    std::uint32_t state = 0x9e3779b9u;
    for (std::uint8_t& v : p.rows) v = static_cast<std::uint8_t>(NextNoise(state) >> 24);
  } else {
    for (std::size_t i = 0; i < p.rows.size(); i += 3) {
      p.rows[i] = 80;
      p.rows[i + 1] = 140;
      p.rows[i + 2] = 200;
    }
  }
  p.description = "24-bit RGB";
  return p;
}

struct Picture {
  std::string name;
  qfpsd::SavePixels pixels;
};

const std::vector<Picture>& Pictures() {
  static const std::vector<Picture> pictures = [] {
    std::vector<Picture> list;
    list.push_back({"noisy", MakePixels(true)});
    list.push_back({"flat", MakePixels(false)});
    return list;
  }();
  return pictures;
}

void BM_FltSave(benchmark::State& state, const Picture* picture) {
  const std::string path = qft::UniqueTempPath("-" + picture->name + ".psd");
  const std::u16string path16 = qft::ToU16(path);
  qfpsd::SaveOptions options;
  options.bitsPerPixel = 24;
  for (auto _ : state) {
    const qfpsd::SaveOutcome outcome = qfpsd::SaveDocument(path16, picture->pixels, options);
    if (!outcome.ok()) {
      state.SkipWithError(("the save failed: " + outcome.fault + " status " +
                           std::to_string(outcome.status)).c_str());
      break;
    }
    benchmark::DoNotOptimize(outcome.rowsFetched);
  }
  const auto bytes = qft::ReadFileBytes(path);
  if (bytes) state.counters["file MiB"] = static_cast<double>(bytes->size()) / (1024.0 * 1024.0);
  std::remove(path.c_str());
  const std::int64_t pixelBytes = std::int64_t{kWidth} * kHeight * 3;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * pixelBytes);
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kHeight),
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void RegisterBenchmarks() {
  for (const Picture& p : Pictures()) {
    benchmark::RegisterBenchmark(("fltSave/" + p.name).c_str(), BM_FltSave, &p)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

int WritePictures(const std::string& dir) {
  for (const Picture& p : Pictures()) {
    const std::string path = dir + "/" + p.name + "-" + std::to_string(kWidth) + "x" +
                             std::to_string(kHeight) + ".rgb";
    if (!qft::WriteFileBytes(path, p.pixels.rows)) {
      std::fprintf(stderr, "bench_save: cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s\n", path.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kWrite = "--write-pictures=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, kWrite.size()) == kWrite) {
      return WritePictures(std::string(arg.substr(kWrite.size())));
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  RegisterBenchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// How fast a host loads a large document through the module, beside
// stb_image decoding the same file.
//
// The documents are 6000 × 4000 8-bit RGB, run-length compressed: one of
// noise (every run a literal, so the data is a little larger than raw) and
// one flat (every row a handful of repeat runs).  They are built once per
// process with the test builder and written to a temporary folder.
//
//   bench_load [benchmark flags]             runs the benchmarks
//   bench_load --write-documents=DIR         writes the documents the load
//                                            script measures, and exits
//   bench_load --write-colour-documents=DIR  writes CMYK, Lab and ZIP
//                                            documents, and exits
//
// The fltLoad benchmark runs the host's whole load (fltInfo, the bitmap
// record, fltLoad) with a row callback that drops the rows, as
// `qfpsd load --null` does; both report the decoded pixel bytes per second
// and rows per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "load_session.h"
#include "psd_builder.h"
#include "test_files.h"

#if defined(QF_HAVE_STB)
#include <stb_image.h>
#endif

namespace {

constexpr std::uint32_t kWidth = 6000;
constexpr std::uint32_t kHeight = 4000;

struct Document {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string path;
};

// xorshift32: the same noise on every run.
std::uint32_t NextNoise(std::uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

qft::Bytes BuildDocument(bool noisy, std::uint32_t width, std::uint32_t height) {
  qft::PsdSpec recipe;
  recipe.mode = 3;
  recipe.depth = 8;
  recipe.channels = 3;
  recipe.width = width;
  recipe.height = height;
  recipe.compression = 1;
  std::uint32_t state = 0x9e3779b9u;
  for (int c = 0; c < 3; ++c) {
    qft::Bytes plane(std::size_t{width} * height);
    if (noisy) {
      for (std::uint8_t& v : plane) v = static_cast<std::uint8_t>(NextNoise(state) >> 24);
    } else {
      std::memset(plane.data(), 80 + 60 * c, plane.size());
    }
    recipe.planes.push_back(std::move(plane));
  }
  return qft::BuildPsd(recipe);
}

bool WriteDocument(const std::string& path, bool noisy, std::uint32_t width,
                   std::uint32_t height) {
  const bool written = qft::WriteFileBytes(path, BuildDocument(noisy, width, height));
  if (!written) std::fprintf(stderr, "bench_load: cannot write %s\n", path.c_str());
  return written;
}

// Written on first use; removed when the process ends.
const std::vector<Document>& Documents() {
  static const std::vector<Document> documents = [] {
    std::vector<Document> list;
    for (const bool noisy : {true, false}) {
      Document d;
      d.name = noisy ? "noisy" : "flat";
      d.width = kWidth;
      d.height = kHeight;
      d.path = qft::UniqueTempPath("-" + d.name + ".psd");
      if (!WriteDocument(d.path, noisy, d.width, d.height)) std::exit(1);
      list.push_back(d);
    }
    return list;
  }();
  static const struct Cleanup {
    ~Cleanup() {
      for (const Document& d : documents) std::remove(d.path.c_str());
    }
  } cleanup;
  return documents;
}

void SetRates(benchmark::State& state, const Document& d) {
  const std::int64_t pixelBytes = std::int64_t{d.width} * d.height * 3;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * pixelBytes);
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(d.height),
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FltLoad(benchmark::State& state, const Document* d) {
  const std::u16string path = qft::ToU16(d->path);
  qfpsd::LoadOptions options;
  options.keepRows = false;
  for (auto _ : state) {
    qfpsd::DeliveredImage image;
    const qfpsd::LoadOutcome outcome = qfpsd::LoadDocument(path, options, &image);
    if (!outcome.ok() || outcome.rowsDelivered != static_cast<std::int32_t>(d->height)) {
      state.SkipWithError(("the load failed: " + outcome.fault + " status " +
                           std::to_string(outcome.status)).c_str());
      break;
    }
    benchmark::DoNotOptimize(outcome.rowsDelivered);
  }
  SetRates(state, *d);
}

#if defined(QF_HAVE_STB)
void BM_StbiLoad(benchmark::State& state, const Document* d) {
  for (auto _ : state) {
    int width = 0, height = 0, channels = 0;
    stbi_uc* pixels = stbi_load(d->path.c_str(), &width, &height, &channels, 0);
    if (pixels == nullptr || static_cast<std::uint32_t>(height) != d->height) {
      state.SkipWithError(stbi_failure_reason() != nullptr ? stbi_failure_reason() : "failed");
      stbi_image_free(pixels);
      break;
    }
    benchmark::DoNotOptimize(pixels[0]);
    stbi_image_free(pixels);
  }
  SetRates(state, *d);
}
#endif

void RegisterBenchmarks() {
  for (const Document& d : Documents()) {
    benchmark::RegisterBenchmark(("fltLoad/" + d.name).c_str(), BM_FltLoad, &d)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
#if defined(QF_HAVE_STB)
    benchmark::RegisterBenchmark(("stbi_load/" + d.name).c_str(), BM_StbiLoad, &d)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
#endif
  }
}

// --write-colour-documents=DIR: 6000 × 4000 documents of the paths that
// convert or inflate (CMYK, Lab, ZIP), of noise for run-length data and,
// for ZIP, of gradients with noise in their low bits (deflate's usual work:
// noise alone would be stored, not compressed).
bool WriteColourDocument(const std::string& path, std::uint16_t mode, std::int16_t channels,
                         std::uint16_t compression) {
  qft::PsdSpec recipe;
  recipe.mode = mode;
  recipe.depth = 8;
  recipe.channels = channels;
  recipe.width = kWidth;
  recipe.height = kHeight;
  recipe.compression = compression;
  std::uint32_t state = 0x9e3779b9u;
  for (int c = 0; c < channels; ++c) {
    qft::Bytes plane(std::size_t{kWidth} * kHeight);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const auto noise = static_cast<std::uint8_t>(NextNoise(state) >> 24);
        plane[std::size_t{y} * kWidth + x] =
            compression >= 2 ? static_cast<std::uint8_t>((((x / 8 + y / 4 + 50u * c) & 0xf8u)) | (noise >> 5))
                             : noise;
      }
    }
    recipe.planes.push_back(std::move(plane));
  }
  const bool written = qft::WriteFileBytes(path, qft::BuildPsd(recipe));
  if (!written) std::fprintf(stderr, "bench_load: cannot write %s\n", path.c_str());
  return written;
}

int WriteColourDocuments(const std::string& dir) {
  const struct {
    const char* name;
    std::uint16_t mode;
    std::int16_t channels;
    std::uint16_t compression;
  } kDocuments[] = {
      {"cmyk-rle", 4, 4, 1},     {"cmyka-rle", 4, 5, 1}, {"lab-rle", 9, 3, 1},
      {"rgb-zip", 3, 3, 2},      {"rgba-zip-predicted", 3, 4, 3},
      {"cmyk-zip", 4, 4, 2},
  };
  for (const auto& d : kDocuments) {
    const std::string path = dir + "/" + d.name + "-6000x4000.psd";
    if (!WriteColourDocument(path, d.mode, d.channels, d.compression)) return 1;
    std::printf("%s\n", path.c_str());
  }
  return 0;
}

// --write-documents=DIR: the documents of the whole-process measurement,
// at the full height and at a tenth of it.
int WriteDocuments(const std::string& dir) {
  for (const bool noisy : {true, false}) {
    for (const std::uint32_t height : {kHeight, kHeight / 10}) {
      const std::string path = dir + "/" + (noisy ? "noisy" : "flat") + "-" +
                               std::to_string(kWidth) + "x" + std::to_string(height) + ".psd";
      if (!WriteDocument(path, noisy, kWidth, height)) return 1;
      std::printf("%s\n", path.c_str());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kWrite = "--write-documents=";
  constexpr std::string_view kWriteColour = "--write-colour-documents=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, kWriteColour.size()) == kWriteColour) {
      return WriteColourDocuments(std::string(arg.substr(kWriteColour.size())));
    }
    if (arg.substr(0, kWrite.size()) == kWrite) {
      return WriteDocuments(std::string(arg.substr(kWrite.size())));
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  RegisterBenchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

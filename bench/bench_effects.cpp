// Memory and time of drawing a layer with a 100-pixel drop shadow, at 512
// and at 8192 rows of the same width: the shadow's band of rows is bounded
// by its reach, so the peak of live kernel bytes stays flat with height.
//
//   bench_effects [benchmark flags]
//
// The counter `peak_bytes` is the most the kernel held at any row.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Format/header.h"
#include "Render/render.h"
#include "effects_doc.h"
#include "psd_builder.h"
#include "qvkrnu_testing.h"
#include "render_doc.h"
#include "test_env.h"
#include "test_files.h"

namespace {

constexpr std::int32_t kWidth = 512;

// An opaque grey rectangle inset by 150 pixels with a drop shadow of size
// 100 at a distance of 20.
qft::Bytes ShadowDocument(std::int32_t height) {
  const std::int32_t top = 150, left = 150, bottom = height - 150, right = kWidth - 150;
  const auto count = static_cast<std::size_t>(bottom - top) * static_cast<std::size_t>(right - left);
  qft::LayerSpec layer = qft::PlaneLayer(top, left, bottom, right, 8,
                                         {{0, std::vector<std::uint32_t>(count, 90)},
                                          {-1, std::vector<std::uint32_t>(count, 255)}});
  layer.extraInfo = qft::BlockOf("lfx2", qft::Effects({qft::Shadow(120, 20, 100, 75)}));
  return qft::BuildPsd(qft::Document(1, 8, kWidth, static_cast<std::uint32_t>(height), {layer}));
}

void BM_DropShadow(benchmark::State& state) {
  const auto height = static_cast<std::int32_t>(state.range(0));
  qft::TempFile file(ShadowDocument(height));
  std::uint64_t peak = 0;
  for (auto _ : state) {
    qft::KernelFile fd(file.u16path());
    qf::PsdHeader header{};
    if (qf::ReadPsdHeader(fd.fd(), &header) != 1) {
      state.SkipWithError("header");
      return;
    }
    const qf::RenderRowSink sink{&peak, [](void* c, std::uint32_t, float*) -> std::int32_t {
      KernelMemoryStats s{};
      KernelGetMemoryStats(&s);
      auto* most = static_cast<std::uint64_t*>(c);
      *most = std::max<std::uint64_t>(*most, s.liveBytes);
      return 1;
    }};
    if (qf::RenderDocument(fd.fd(), header, sink, nullptr) != 1) {
      state.SkipWithError("render");
      return;
    }
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(height) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DropShadow)->Arg(512)->Arg(8192)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// How fast the module draws a document from its layers, as a host asks
// for it (fltLoad with the forced render, rows dropped).
//
// The generated document is 6000 × 4000 8-bit RGB with 20 full-size layers
// of varied blend modes, opacities and user masks, run-length compressed.
// It is written row by row (the builder would hold the whole file in
// memory), with flat bands and soft shapes so that the file stays a few
// hundred MiB.
//
//   bench_render [benchmark flags] --document=FILE ...   benchmarks FILE(s)
//   bench_render --write-document=FILE                   writes the document
//   bench_render --write-noise-document=FILE             writes 3000 × 2000 with
//                                                        12 layers of noise, each
//                                                        in another blend mode
//   bench_render --render=FILE                           one forced render,
//                                                        for whole-process figures,
//                                                        with the bytes the process
//                                                        read (Linux: /proc/self/io)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "load_session.h"
#include "packbits.h"
#include "psd_builder.h"
#include "test_files.h"

namespace {

constexpr std::uint32_t kWidth = 6000;
constexpr std::uint32_t kHeight = 4000;
constexpr int kLayers = 20;
const char* const kModes[] = {"norm", "mul ", "scrn", "over", "sLit", "diff", "lum ",
                              "colr", "dark", "lite", "hLit", "norm", "lddg", "idiv",
                              "div ", "vLit", "norm", "smud", "hue ", "sat "};

// Sample of channel c (0..2 colour, 3 alpha, 4 mask) of layer k at (x, y):
// bands 16 pixels wide in colour, an ellipse with a soft edge in alpha, a
// diagonal ramp in the mask.
std::uint8_t Sample(int k, int c, std::uint32_t x, std::uint32_t y) {
  if (c < 3) return static_cast<std::uint8_t>((x / 16) * (7 + 13 * c + k) + (y / 64) * (3 + k));
  if (c == 3) {
    const double cx = kWidth * (0.2 + 0.03 * k), cy = kHeight * (0.3 + 0.02 * k);
    const double dx = (x - cx) / (kWidth * 0.4), dy = (y - cy) / (kHeight * 0.4);
    const double d = dx * dx + dy * dy;
    return d < 0.8 ? 255 : d > 1.0 ? 0 : static_cast<std::uint8_t>((1.0 - d) * 1275);
  }
  return static_cast<std::uint8_t>(((x + y) / 32) & 255);
}

bool HasMask(int k) { return k % 3 == 1; }

// The other document: 3000 × 2000 with 12 full-size layers of noise in
// colour and transparency, each in another blend mode, no masks.
struct Shape {
  std::uint32_t width, height;
  int layers;
  bool noise;
};
constexpr Shape kBands{kWidth, kHeight, kLayers, false};
constexpr Shape kNoise{3000, 2000, 12, true};
const char* const kNoiseModes[] = {"norm", "mul ", "scrn", "over", "sLit", "hLit",
                                   "diff", "smud", "colr", "lum ", "idiv", "lddg"};

std::uint8_t NoiseSample(int k, int c, std::uint32_t x, std::uint32_t y) {
  std::uint32_t h = x * 0x9e3779b1u ^ (y * 0x85ebca77u) ^ (static_cast<std::uint32_t>(k * 8 + c) * 0xc2b2ae3du);
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  return static_cast<std::uint8_t>(h >> 24);
}

std::uint8_t SampleOf(const Shape& s, int k, int c, std::uint32_t x, std::uint32_t y) {
  return s.noise ? NoiseSample(k, c, x, y) : Sample(k, c, x, y);
}

struct Writer {
  std::FILE* f;
  bool ok = true;
  void Bytes(const void* p, std::size_t n) { ok = ok && std::fwrite(p, 1, n, f) == n; }
  void U8(std::uint8_t v) { Bytes(&v, 1); }
  void U16(std::uint16_t v) { std::uint8_t b[2]; qft::StoreBe16(b, v); Bytes(b, 2); }
  void U32(std::uint32_t v) { std::uint8_t b[4]; qft::StoreBe32(b, v); Bytes(b, 4); }
  long Tell() { return std::ftell(f); }
  void PatchU32(long at, std::uint32_t v) {
    const long here = Tell();
    ok = ok && std::fseek(f, at, SEEK_SET) == 0;
    U32(v);
    ok = ok && std::fseek(f, here, SEEK_SET) == 0;
  }
};

// One run-length channel: the count table, then the rows; returns the
// bytes written after the compression word.
std::uint32_t WriteChannel(Writer& w, const Shape& s, int k, int c) {
  w.U16(1);
  const long table = w.Tell();
  std::vector<std::uint8_t> counts(2 * s.height), row(s.width);
  w.Bytes(counts.data(), counts.size());
  std::uint32_t total = 2 * s.height;
  for (std::uint32_t y = 0; y < s.height; ++y) {
    for (std::uint32_t x = 0; x < s.width; ++x) row[x] = SampleOf(s, k, c, x, y);
    const std::vector<std::uint8_t> packed = qft::PackBitsEncode(row);
    qft::StoreBe16(counts.data() + 2 * y, static_cast<std::uint16_t>(packed.size()));
    w.Bytes(packed.data(), packed.size());
    total += static_cast<std::uint32_t>(packed.size());
  }
  const long end = w.Tell();
  w.ok = w.ok && std::fseek(w.f, table, SEEK_SET) == 0;
  w.Bytes(counts.data(), counts.size());
  w.ok = w.ok && std::fseek(w.f, end, SEEK_SET) == 0;
  return total;
}

bool WriteDocument(const std::string& path, const Shape& s) {
  Writer w{std::fopen(path.c_str(), "wb")};
  if (w.f == nullptr) return false;
  w.Bytes("8BPS", 4);
  w.U16(1);
  w.Bytes("\0\0\0\0\0\0", 6);
  w.U16(3);
  w.U32(s.height);
  w.U32(s.width);
  w.U16(8);
  w.U16(3);
  w.U32(0);  // colour mode data
  w.U32(0);  // resources
  const long section = w.Tell();
  w.U32(0);
  w.U32(0);
  w.U16(static_cast<std::uint16_t>(s.layers));
  std::vector<long> lengthFields;  // per layer and channel
  for (int k = 0; k < s.layers; ++k) {
    w.U32(0), w.U32(0), w.U32(s.height), w.U32(s.width);
    const bool masked = !s.noise && HasMask(k);
    const int channels = masked ? 5 : 4;
    w.U16(static_cast<std::uint16_t>(channels));
    const std::int16_t ids[] = {0, 1, 2, -1, -2};
    for (int c = 0; c < channels; ++c) {
      w.U16(static_cast<std::uint16_t>(ids[c]));
      lengthFields.push_back(w.Tell());
      w.U32(0);
    }
    w.Bytes("8BIM", 4);
    w.Bytes(s.noise ? kNoiseModes[k % 12] : kModes[k], 4);
    w.U8(static_cast<std::uint8_t>(!s.noise && k % 4 == 3 ? 160 : 255)), w.U8(0), w.U8(0), w.U8(0);
    const std::string name = "layer " + std::to_string(k);
    const std::uint32_t nameBytes = (1 + static_cast<std::uint32_t>(name.size()) + 3) & ~3u;
    const std::uint32_t mask = masked ? 20 : 0;
    w.U32(4 + mask + 4 + nameBytes);
    w.U32(mask);
    if (mask != 0) {
      w.U32(0), w.U32(0), w.U32(s.height), w.U32(s.width);
      w.U8(255), w.U8(0), w.U16(0);
    }
    w.U32(0);  // blending ranges
    w.U8(static_cast<std::uint8_t>(name.size()));
    w.Bytes(name.data(), name.size());
    for (std::uint32_t i = 1 + static_cast<std::uint32_t>(name.size()); i < nameBytes; ++i) w.U8(0);
  }
  std::size_t field = 0;
  for (int k = 0; k < s.layers; ++k) {
    for (int c = 0; c < (!s.noise && HasMask(k) ? 5 : 4); ++c) {
      w.PatchU32(lengthFields[field++], 2 + WriteChannel(w, s, k, c));
    }
  }
  const long infoEnd = w.Tell();
  if ((infoEnd - section - 8) % 2 != 0) w.U8(0);
  const long layersEnd = w.Tell();
  w.U32(0);  // global mask info
  const long sectionEnd = w.Tell();
  w.PatchU32(section, static_cast<std::uint32_t>(sectionEnd - section - 4));
  w.PatchU32(section + 4, static_cast<std::uint32_t>(layersEnd - section - 8));
  // A white composite: one repeat run per 128 bytes of each row.
  w.U16(1);
  std::vector<std::uint8_t> white(s.width, 255);
  const std::vector<std::uint8_t> packed = qft::PackBitsEncode(white);
  for (std::uint32_t i = 0; i < 3 * s.height; ++i) w.U16(static_cast<std::uint16_t>(packed.size()));
  for (std::uint32_t i = 0; i < 3 * s.height; ++i) w.Bytes(packed.data(), packed.size());
  return std::fclose(w.f) == 0 && w.ok;
}

// Bytes this process has read through system calls so far, or -1 where the
// system does not say (rchar of /proc/self/io).
long long BytesRead() {
  std::FILE* f = std::fopen("/proc/self/io", "r");
  if (f == nullptr) return -1;
  long long bytes = -1;
  char line[128];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "rchar: %lld", &bytes) == 1) break;
  }
  std::fclose(f);
  return bytes;
}

std::int32_t RenderOnce(const std::string& path, std::int32_t* rows) {
  qfpsd::LoadOptions options;
  options.keepRows = false;
  options.render = true;
  qfpsd::DeliveredImage image;
  const qfpsd::LoadOutcome outcome = qfpsd::LoadDocument(qft::ToU16(path), options, &image);
  *rows = outcome.rowsDelivered;
  return outcome.ok() ? 1 : outcome.status;
}

void BM_ForcedRender(benchmark::State& state, std::string path) {
  std::int32_t rows = 0;
  for (auto _ : state) {
    if (RenderOnce(path, &rows) != 1) {
      state.SkipWithError("the render failed");
      return;
    }
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  std::vector<std::string> documents;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.rfind("--write-noise-document=", 0) == 0) {
      const bool ok = WriteDocument(std::string(arg.substr(23)), kNoise);
      std::fprintf(ok ? stdout : stderr, "%s %s\n", ok ? "wrote" : "cannot write", argv[i] + 23);
      return ok ? 0 : 1;
    }
    if (arg.rfind("--write-document=", 0) == 0) {
      const bool ok = WriteDocument(std::string(arg.substr(17)), kBands);
      std::fprintf(ok ? stdout : stderr, "%s %s\n", ok ? "wrote" : "cannot write", argv[i] + 17);
      return ok ? 0 : 1;
    }
    if (arg.rfind("--render=", 0) == 0) {
      std::int32_t rows = 0;
      const long long before = BytesRead();
      const std::int32_t status = RenderOnce(std::string(arg.substr(9)), &rows);
      const long long after = BytesRead();
      std::printf("status %d, %d rows, %lld bytes read\n", static_cast<int>(status),
                  static_cast<int>(rows), before < 0 || after < 0 ? -1 : after - before);
      return status == 1 ? 0 : 1;
    }
    if (arg.rfind("--document=", 0) == 0) {
      documents.emplace_back(arg.substr(11));
      continue;
    }
    rest.push_back(argv[i]);
  }
  for (const std::string& d : documents) {
    benchmark::RegisterBenchmark(("ForcedRender/" + d.substr(d.rfind('/') + 1)).c_str(),
                                 BM_ForcedRender, d)
        ->Unit(benchmark::kMillisecond);
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

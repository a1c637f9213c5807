// The render drawn in bands on worker threads: the sink sees the same rows,
// in the same order, and the same status at the same row as from one
// thread, and every kernel fault on the way fails cleanly.
// QFPSD_LOAD_THREADS forces the bands on documents far below the size where
// the renderer would start threads by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Render/render.h"
#include "effects_doc.h"
#include "qf_status.h"
#include "qvkrnu_testing.h"
#include "packbits.h"
#include "render_doc.h"
#include "test_env.h"

namespace {

using qft::Bytes;
using qft::Document;
using qft::LayerSpec;
using qft::PlaneLayer;
using qft::PsdSpec;

using Samples = std::vector<std::uint32_t>;

constexpr const char* kThreads = "QFPSD_LOAD_THREADS";

class RenderBandsTest : public qft::KernelTest {
 protected:
  void TearDown() override {
    qft::UnsetEnv(kThreads);
    qft::KernelTest::TearDown();
  }
};

struct Drawn {
  std::int32_t status = 0;
  std::vector<std::uint32_t> ys;
  std::vector<std::vector<float>> rows;
  std::int32_t stopAt = -1;
  std::uint32_t floats = 0;
  std::uint32_t performed = 0;
};

// Renders `file` from its path on `threads` threads, optionally with the
// nth kernel operation of `kind` failing and the sink stopping at row
// `stopAt`.
Drawn Render(const qft::TempFile& file, int threads, KernelFault kind = kFaultAlloc,
           std::uint32_t nth = 0, std::int32_t stopAt = -1) {
  qft::SetEnv(kThreads, std::to_string(threads));
  qft::KernelFile fd(file.u16path());
  qf::PsdHeader header{};
  Drawn out;
  out.status = qf::ReadPsdHeader(fd.fd(), &header);
  if (out.status != 1) return out;
  out.floats = header.width * (qf::RenderColourCount(header) + 1);
  out.stopAt = stopAt;
  const qf::RenderRowSink sink{&out, [](void* c, std::uint32_t y, float* row) -> std::int32_t {
    auto* r = static_cast<Drawn*>(c);
    r->ys.push_back(y);
    r->rows.emplace_back(row, row + r->floats);
    return static_cast<std::int32_t>(y) == r->stopAt ? -77 : 1;
  }};
  KernelResetFaults();
  if (nth != 0) KernelFailNth(kind, nth);
  out.status = qf::RenderDocument(fd.fd(), header, sink, nullptr, file.u16path().c_str());
  out.performed = KernelOperationCount(kind);
  KernelResetFaults();
  return out;
}

void ExpectSameRun(const Drawn& threaded, const Drawn& plain, const std::string& what) {
  EXPECT_EQ(threaded.status, plain.status) << what;
  ASSERT_EQ(threaded.rows.size(), plain.rows.size()) << what;
  for (std::size_t i = 0; i < plain.rows.size(); ++i) {
    ASSERT_EQ(threaded.ys[i], plain.ys[i]) << what << ", row " << i;
    // Bit for bit: the same arithmetic on the same samples.
    ASSERT_EQ(threaded.rows[i], plain.rows[i]) << what << ", row " << i;
  }
}

Samples Noise(std::size_t n, std::uint32_t seed, std::uint32_t most = 255) {
  Samples v(n);
  for (auto& s : v) {
    seed = seed * 1103515245u + 12345u;
    s = (seed >> 8) % (most + 1);
  }
  return v;
}

// A layer of noise over the rectangle: colour channels 0..nc-1 and
// transparency.
LayerSpec NoiseLayer(std::int32_t top, std::int32_t left, std::int32_t bottom, std::int32_t right,
                     std::uint32_t nc, std::uint16_t depth, std::uint16_t compression,
                     const char* key, std::uint32_t seed) {
  const auto n = static_cast<std::size_t>(bottom - top) * static_cast<std::size_t>(right - left);
  const std::uint32_t most = depth == 16 ? 65535 : 255;
  std::vector<std::pair<std::int16_t, Samples>> planes;
  for (std::uint32_t c = 0; c < nc; ++c) planes.emplace_back(static_cast<std::int16_t>(c), Noise(n, seed + c, most));
  planes.emplace_back(-1, Noise(n, seed + 7, most));
  LayerSpec l = PlaneLayer(top, left, bottom, right, depth, planes, compression);
  std::copy(key, key + 4, l.blendKey);
  return l;
}

// Every channel reader, layers reaching out of the canvas on every side, a
// user mask, a group's mask, clipping and both kinds of group.
PsdSpec Mixed(std::uint16_t mode, std::uint16_t depth, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t nc = mode == 1 ? 1 : 3;
  const auto w = static_cast<std::int32_t>(width);
  const auto h = static_cast<std::int32_t>(height);
  LayerSpec masked = NoiseLayer(10, 3, h, w - 2, nc, depth, 2, "scrn", 300);
  masked.maskLength = 20, masked.maskTop = 5, masked.maskLeft = 0;
  masked.maskBottom = h - 4, masked.maskRight = w / 2, masked.maskDefault = 255;
  qft::LayerChannelSpec m;
  m.id = -2;
  m.compression = 1;
  m.samples = qft::Plane(Noise(static_cast<std::size_t>(h - 9) * static_cast<std::size_t>(w / 2), 9,
                               depth == 16 ? 65535 : 255), depth);
  masked.channels.push_back(m);
  LayerSpec clipped = NoiseLayer(0, 0, h, w, nc, depth, 1, "over", 500);
  clipped.clipping = 1;
  LayerSpec groupHeader = qft::GroupHeader("mul ");
  groupHeader.maskLength = 20, groupHeader.maskTop = 2, groupHeader.maskLeft = 4;
  groupHeader.maskBottom = h - 3, groupHeader.maskRight = w - 1, groupHeader.maskDefault = 0;
  qft::LayerChannelSpec gm;
  gm.id = -2;
  gm.compression = 0;
  gm.samples = qft::Plane(
      Noise(static_cast<std::size_t>(h - 5) * static_cast<std::size_t>(w - 5), 11, depth == 16 ? 65535 : 255),
      depth);
  groupHeader.channels.push_back(gm);
  return Document(mode, depth, width, height,
                  {NoiseLayer(0, 0, h, w, nc, depth, 0, "norm", 100),
                   NoiseLayer(-7, -5, h / 2, w / 2, nc, depth, 1, "mul ", 200),
                   qft::GroupDivider(), masked,
                   NoiseLayer(h / 3, w / 3, h + 20, w + 9, nc, depth, 3, "diff", 400), clipped,
                   qft::GroupHeader("pass"),
                   qft::GroupDivider(), NoiseLayer(1, 1, h - 1, w - 1, nc, depth, 1, "lite", 600),
                   groupHeader});
}

// Seventeen layers of four channels: more than the renderer reads in
// whole kernel windows, so its readers take the smaller pieces.
PsdSpec ManyLayers() {
  static const char* const kKeys[] = {"norm", "mul ", "scrn", "over", "diff", "lite"};
  std::vector<LayerSpec> layers;
  for (std::uint32_t k = 0; k < 17; ++k) {
    const auto top = static_cast<std::int32_t>(k % 5);
    layers.push_back(NoiseLayer(top - 2, static_cast<std::int32_t>(k % 3), 40 - top, 23, 3, 8,
                                static_cast<std::uint16_t>(k % 2), kKeys[k % 6], 1000 + 10 * k));
  }
  return Document(3, 8, 23, 40, layers);
}

// The mixed document with layer effects and feathered masks, whose rows
// are drawn from rows above and below them: a band starting partway down
// reads the same rows a single thread held.  A shadow and a stroke on a
// layer, a shadow, glow and stroke on a clipping base, a feathered user
// mask and a feathered group mask; a pattern overlay from the document's
// patterns.
PsdSpec Styled() {
  PsdSpec doc = Mixed(3, 8, 37, 61);
  auto effects = [](const std::vector<Bytes>& items) { return qft::BlockOf("lfx2", qft::Effects(items)); };
  auto feather = [](LayerSpec& l, double radius) {
    l.maskFlags = 0x10;
    Bytes parameters{0x02};
    qft::AppendBytes(parameters, qft::Double(radius));
    l.maskParameters = parameters;
  };
  const Bytes glow = qft::Object("OrGl", "OrGl",
                                 {qft::Flag("enab", true), qft::Enum("Md  ", "BlnM", "Scrn"),
                                  qft::Rgb(255, 240, 10), qft::Unit("Opct", "#Prc", 80),
                                  qft::Unit("blur", "#Pxl", 7), qft::Unit("Inpr", "#Prc", 60)});
  // Layers: 0 normal, 1 multiply, 2 divider, 3 masked, 4 the clipping base
  // of 5, 6 the pass-through header, 7 divider, 8 lighten, 9 the header.
  qft::AppendBytes(doc.layers[1].extraInfo,
                   effects({qft::Shadow(120, 4, 6, 75), qft::Stroke("OutF", 2), qft::PatternOverlay("p", 50)}));
  qft::AppendBytes(doc.layers[4].extraInfo, effects({qft::Shadow(90, 3, 5, 100), glow, qft::Stroke("CtrF", 3)}));
  qft::AppendBytes(doc.layers[8].extraInfo, effects({glow}));
  feather(doc.layers[3], 2.5);
  feather(doc.layers[9], 1.5);
  doc.sectionBlocks = qft::PatternsBlock("p", 2, 3, {Bytes{1, 200, 3, 90, 5, 6}, Bytes{30, 4, 250, 7, 8, 9},
                                                     Bytes{5, 6, 100, 120, 0, 255}});
  return doc;
}

// The mixed document with knockout: shallow in the pass-through group and
// in the multiply group, deep at the root and on the multiply group.
PsdSpec KnockedOut() {
  PsdSpec doc = Mixed(3, 8, 37, 61);
  for (const auto& [layer, kind] : {std::pair<int, std::uint8_t>{3, 1}, {8, 1}, {1, 2}, {9, 2}}) {
    qft::AppendBytes(doc.layers[layer].extraInfo, qft::BlockOf("knko", Bytes{kind, 0, 0, 0}));
  }
  return doc;
}

TEST_F(RenderBandsTest, EveryDocumentGivesTheRowsOfOneThread) {
  struct Case {
    const char* what;
    PsdSpec recipe;
  } cases[] = {
      {"RGB 8", Mixed(3, 8, 37, 61)},
      {"RGB 16", Mixed(3, 16, 19, 45)},
      {"grey 8", Mixed(1, 8, 41, 50)},
      {"grey 16", Mixed(1, 16, 23, 33)},
      {"RGB 8 with effects and feathers", Styled()},
      {"RGB 8 with knockout", KnockedOut()},
      {"two rows", Document(3, 8, 17, 2, {NoiseLayer(0, 0, 2, 17, 3, 8, 1, "norm", 1),
                                          NoiseLayer(-1, 2, 5, 10, 3, 8, 2, "mul ", 2)})},
      {"seventeen layers", ManyLayers()},
  };
  for (const Case& c : cases) {
    const qft::TempFile file(qft::BuildPsd(c.recipe));
    const Drawn plain = Render(file, 1);
    ASSERT_EQ(plain.status, 1) << c.what;
    ASSERT_EQ(plain.rows.size(), c.recipe.height) << c.what;
    for (int threads : {2, 3, 8}) {
      ExpectSameRun(Render(file, threads), plain,
                    std::string(c.what) + " on " + std::to_string(threads) + " threads");
      ExpectNoKernelLeaks();
    }
  }
}

// The styled document's effects and feathers are all drawn (none is
// reported left out), so the comparison above covers them.
TEST_F(RenderBandsTest, TheStyledDocumentDrawsItsEffects) {
  const qft::TempFile file(qft::BuildPsd(Styled()));
  qft::KernelFile fd(file.u16path());
  qf::PsdHeader header{};
  ASSERT_EQ(qf::ReadPsdHeader(fd.fd(), &header), 1);
  std::uint32_t reasons = 0;
  const qf::RenderSkipSink skips{&reasons, [](void* c, std::uint32_t, std::uint32_t bits, const char16_t*) {
    *static_cast<std::uint32_t*>(c) |= bits;
  }};
  const qf::RenderRowSink sink{nullptr, [](void*, std::uint32_t, float*) -> std::int32_t { return 1; }};
  EXPECT_EQ(qf::RenderDocument(fd.fd(), header, sink, &skips, nullptr), 1);
  EXPECT_EQ(reasons, 0u);
}

// Damage partway down a layer: the rows before it arrive, then its status,
// whichever worker meets it and wherever the workers started reading.
TEST_F(RenderBandsTest, FailuresStopAtTheSameRowWithTheSameStatus) {
  constexpr std::int32_t kWidth = 37, kHeight = 61;
  const PsdSpec whole = Mixed(3, 8, kWidth, kHeight);
  const std::size_t rowBytes = kWidth;
  const Samples noise = Noise(static_cast<std::size_t>(kWidth) * kHeight, 77);
  const Bytes plane = qft::Plane(noise, 8);

  // Raw rows that stop in row 30.
  qft::LayerChannelSpec cut;
  cut.id = 0;
  cut.compression = 0;
  cut.rawData = Bytes(plane.begin(), plane.begin() + static_cast<std::ptrdiff_t>(30 * rowBytes + 5));
  // Drawn-length rows whose row 30 claims far more bytes than the data holds.
  qft::LayerChannelSpec counted;
  counted.id = 1;
  counted.compression = 1;
  {
    Bytes counts, rows;
    for (std::int32_t y = 0; y < kHeight; ++y) {
      const Bytes row(plane.begin() + static_cast<std::ptrdiff_t>(y * rowBytes),
                      plane.begin() + static_cast<std::ptrdiff_t>((y + 1) * rowBytes));
      const Bytes packed = qft::PackBitsEncode(row);
      qft::AppendBe16(counts, y == 30 ? 0xffff : static_cast<std::uint16_t>(packed.size()));
      qft::AppendBytes(rows, packed);
    }
    qft::AppendBytes(counts, rows);
    counted.rawData = counts;
  }
  // A deflate stream cut off halfway, and one damaged halfway.
  const Bytes zip = qft::ZipEncodeRows(plane, rowBytes, 8, false);
  qft::LayerChannelSpec shortZip;
  shortZip.id = 2;
  shortZip.compression = 2;
  shortZip.rawData = Bytes(zip.begin(), zip.begin() + static_cast<std::ptrdiff_t>(zip.size() / 2));
  qft::LayerChannelSpec badZip = shortZip;
  badZip.rawData = zip;
  for (std::size_t i = zip.size() / 2; i < zip.size() / 2 + 16; ++i) (*badZip.rawData)[i] ^= 0x5a;

  struct Case {
    const char* what;
    qft::LayerChannelSpec damaged;
    std::int32_t stopAt;
  } cases[] = {
      {"raw rows cut short", cut, -1},
      {"a count past the data", counted, -1},
      {"a deflate stream cut short", shortZip, -1},
      {"a damaged deflate stream", badZip, -1},
      {"the sink stopping", cut, 40},
  };
  for (const Case& c : cases) {
    PsdSpec recipe = whole;
    LayerSpec top = NoiseLayer(0, 0, kHeight, kWidth, 3, 8, 1, "hLit", 900);
    // The damaged channel replaces its own; with the sink stopping the
    // document is whole.
    for (auto& ch : top.channels) {
      if (c.stopAt < 0 && ch.id == c.damaged.id) ch = c.damaged;
    }
    recipe.layers.push_back(top);
    const qft::TempFile file(qft::BuildPsd(recipe));
    const Drawn plain = Render(file, 1, kFaultAlloc, 0, c.stopAt);
    ASSERT_NE(plain.status, 1) << c.what;
    ASSERT_GT(plain.rows.size(), 0u) << c.what;
    ASSERT_LT(plain.rows.size(), static_cast<std::size_t>(kHeight)) << c.what;
    for (int threads : {2, 3, 8}) {
      ExpectSameRun(Render(file, threads, kFaultAlloc, 0, c.stopAt), plain,
                    std::string(c.what) + " on " + std::to_string(threads) + " threads");
      ExpectNoKernelLeaks();
    }
  }
}

// Every allocation, read or seek failing in turn, on the calling thread or
// a worker: nothing is left allocated or open, and what arrived is the
// start of the drawing.  A failure either reaches the sink as one or, when
// it hit a worker's preparations, leaves the render to the calling thread,
// which then delivers every row.
TEST_F(RenderBandsTest, EveryFaultFailsCleanly) {
  const qft::TempFile file(qft::BuildPsd(Mixed(3, 8, 13, 24)));
  const Drawn clean = Render(file, 1);
  ASSERT_EQ(clean.status, 1);
  for (KernelFault kind : {kFaultAlloc, kFaultRead, kFaultSeek}) {
    std::uint32_t surfaced = 0;
    for (std::uint32_t nth = 1;; ++nth) {
      ASSERT_LT(nth, 20000u);
      const Drawn run = Render(file, 3, kind, nth);
      ExpectNoKernelLeaks();
      ASSERT_LE(run.rows.size(), clean.rows.size());
      for (std::size_t i = 0; i < run.rows.size(); ++i) {
        ASSERT_EQ(run.rows[i], clean.rows[i]) << "kind " << kind << " at " << nth << ", row " << i;
      }
      if (run.status == 1) {
        ASSERT_EQ(run.rows.size(), clean.rows.size()) << "kind " << kind << " at " << nth;
      } else {
        ++surfaced;
      }
      if (nth > run.performed) {
        ASSERT_EQ(run.status, 1);
        break;
      }
    }
    EXPECT_GT(surfaced, 0u) << "kind " << kind;
  }
}

// QFPSD_LOAD_THREADS=1 keeps the render on the calling thread: no worker
// opens the file.  With three, each worker has a descriptor of its own.
TEST_F(RenderBandsTest, TheSettingChoosesTheWorkers) {
  const qft::TempFile file(qft::BuildPsd(Mixed(3, 8, 37, 61)));
  for (const auto& [threads, workers] : {std::pair{1, 0u}, std::pair{3, 3u}}) {
    qft::SetEnv(kThreads, std::to_string(threads));
    qft::KernelFile fd(file.u16path());
    qf::PsdHeader header{};
    ASSERT_EQ(qf::ReadPsdHeader(fd.fd(), &header), 1);
    KernelMemoryStats before{};
    KernelGetMemoryStats(&before);
    std::uint32_t most = 0;
    const qf::RenderRowSink sink{&most, [](void* c, std::uint32_t, float*) -> std::int32_t {
      KernelMemoryStats s{};
      KernelGetMemoryStats(&s);
      auto* m = static_cast<std::uint32_t*>(c);
      *m = std::max(*m, s.openFiles);
      return 1;
    }};
    EXPECT_EQ(qf::RenderDocument(fd.fd(), header, sink, nullptr, file.u16path().c_str()), 1);
    EXPECT_EQ(most - before.openFiles, workers) << threads << " threads";
  }
}

// Workers hold a band of rows each, never the drawing: eight times the
// rows cost no more.
TEST_F(RenderBandsTest, MemoryDoesNotGrowWithHeight) {
  auto peak = [](std::uint32_t height) {
    const auto h = static_cast<std::int32_t>(height);
    const qft::TempFile file(qft::BuildPsd(Document(
        3, 8, 64, height, {NoiseLayer(0, 0, h, 64, 3, 8, 1, "norm", 1),
                           NoiseLayer(0, 0, h, 64, 3, 8, 2, "mul ", 2)})));
    qft::SetEnv(kThreads, "4");
    qft::KernelFile fd(file.u16path());
    qf::PsdHeader header{};
    EXPECT_EQ(qf::ReadPsdHeader(fd.fd(), &header), 1);
    std::uint64_t most = 0;
    const qf::RenderRowSink sink{&most, [](void* c, std::uint32_t, float*) -> std::int32_t {
      KernelMemoryStats s{};
      KernelGetMemoryStats(&s);
      auto* m = static_cast<std::uint64_t*>(c);
      *m = std::max<std::uint64_t>(*m, s.liveBytes);
      return 1;
    }};
    EXPECT_EQ(qf::RenderDocument(fd.fd(), header, sink, nullptr, file.u16path().c_str()), 1);
    return most;
  };
  const std::uint64_t small = peak(1024);
  EXPECT_GT(small, 0u);
  // Lazily taken inflate windows make the two differ by a little at most;
  // the drawing itself would be 8192 rows of 1 KiB.
  EXPECT_LT(peak(8192), small + small / 8);
}

}  // namespace

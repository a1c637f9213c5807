// Large documents (PSB, version 2) through Qfpsbu's exports: this program
// links the code with Qfpsbu's fltInfo and fltLoad, and reaches Qfpsdu's
// by the drivers with the PSD format description.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kernel_test.h"
#include "psd/info.h"
#include "psd/load.h"
#include "psd_builder.h"
#include "qf_kernel.h"
#include "qf_records.h"
#include "qf_status.h"
#include "qvkrnu_testing.h"
#include "test_files.h"
#include "test_host.h"

namespace {

using qft::Bytes;
using qft::LayerChannelSpec;
using qft::LayerSpec;
using qft::PsdSpec;
using qft::TempFile;
using qft::TestHost;

std::int32_t QF_CALL PsdInfo(InfoRequest* r) { return qf::QueryFileInfo(r, qf::kPsdFormat); }
std::int32_t QF_CALL PsdLoad(LoadRequest* r) { return qf::LoadFile(r, qf::kPsdFormat); }

class PsbTest : public qft::KernelTest {};

struct Filter {
  qft::InfoFunction info;
  qft::LoadFunction load;
};
constexpr Filter kPsb{fltInfo, fltLoad};
constexpr Filter kPsd{PsdInfo, PsdLoad};

// A document, its file and a host that loads the composite (layer < 0) or
// one layer, through `filter`.
struct DocumentRun {
  explicit DocumentRun(const PsdSpec& recipe) : file(qft::BuildPsd(recipe)), host(file.u16path()) {}
  explicit DocumentRun(TempFile made) : file(std::move(made)), host(file.u16path()) {}

  // `layer` kRendered draws the composite from the layers.
  static constexpr std::int32_t kRendered = -2;
  std::int32_t Load(const Filter& filter, std::int32_t layer = -1,
                    KernelFault fault = kFaultAlloc, std::uint32_t nth = 0) {
    host.rows.clear();
    if (layer >= 0) host.UseLayer(layer); else host.UseComposite();
    host.load.channelIndex = layer == kRendered ? kLoadRenderFromLayers : 0;
    const std::int32_t info = host.RunInfo(filter.info);
    if (info != 1) return 1000 + info;
    const FileInfoRecord& f = host.fileInfo;
    BitmapCreate(&host.bitmap, kBitmapHandleSize, 1, f.width, f.height, f.bitsPerPixel, 0,
                 nullptr, 1, 0, 0);
    host.rowBytes =
        static_cast<std::int32_t>((static_cast<std::int64_t>(f.width) * f.bitsPerPixel + 7) / 8);
    if (nth != 0) KernelFailNth(fault, nth);
    const std::int32_t status = host.RunLoad(filter.load);
    KernelResetFaults();
    host.FreeBitmaps();
    return status;
  }
  Bytes Pixels() const {
    Bytes all;
    for (const auto& row : host.rows) all.insert(all.end(), row.bytes.begin(), row.bytes.end());
    return all;
  }

  TempFile file;
  TestHost host;
};

Bytes Ramp(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 % 13);
  return b;
}

// An RGB document of 6 x 4 with two run-length layers (the second with a
// user mask) and a composite of `compression`.
PsdSpec Document(std::uint16_t version, std::uint16_t compression) {
  PsdSpec r;
  r.version = version;
  r.width = 6;
  r.height = 4;
  r.compression = compression;
  r.planes = {Ramp(24, 1), Ramp(24, 50), Ramp(24, 100)};
  r.hasLayerSection = true;
  for (int i = 0; i < 2; ++i) {
    LayerSpec l;
    l.top = i, l.left = 1, l.bottom = 4, l.right = 5;
    const std::size_t n = static_cast<std::size_t>((l.bottom - l.top) * (l.right - l.left));
    for (std::int16_t id = -1; id < 3; ++id) {
      LayerChannelSpec c;
      c.id = id;
      c.compression = 1;
      c.samples = Ramp(n, static_cast<std::uint8_t>(30 * i + id + 1));
      l.channels.push_back(c);
    }
    if (i == 1) {
      l.maskLength = 20;
      l.maskTop = 1, l.maskLeft = 2, l.maskBottom = 3, l.maskRight = 4;
      LayerChannelSpec m;
      m.id = -2;
      m.compression = 1;
      m.samples = Ramp(4, 200);
      l.channels.push_back(m);
    }
    l.name = "layer " + std::to_string(i);
    r.layers.push_back(l);
  }
  return r;
}

// The same picture as PSD and as PSB: Qfpsbu delivers from the large
// document what Qfpsdu delivers from the PSD, composite and layers alike.
TEST_F(PsbTest, LargeDocumentReadsAsTheSamePsd) {
  for (std::uint16_t compression : {0, 1, 2}) {
    DocumentRun psd(Document(1, compression));
    DocumentRun psb(Document(2, compression));
    ASSERT_EQ(psd.Load(kPsd), 1) << compression;
    ASSERT_EQ(psb.Load(kPsb), 1) << compression;
    EXPECT_EQ(psb.host.fileInfo.layerCount, 2);
    EXPECT_EQ(psb.Pixels(), psd.Pixels()) << compression;
    for (std::int32_t layer = 0; layer < 2; ++layer) {
      ASSERT_EQ(psd.Load(kPsd, layer), 1) << layer;
      ASSERT_EQ(psb.Load(kPsb, layer), 1) << layer;
      EXPECT_EQ(psb.Pixels(), psd.Pixels()) << layer;
      EXPECT_EQ(psb.host.fileInfo.width, 4);
    }
  }
}

// Each module takes its own version only; the header's limits are its
// format's.
TEST_F(PsbTest, EachModuleTakesItsOwnVersionAndLimits) {
  struct Case {
    std::uint16_t version;
    std::uint32_t width;
    std::int32_t psd, psb;  // fltInfo's status from each
  };
  const Case cases[] = {
      {1, 30000, 1, -9},        {2, 30000, -9, 1},         {1, 30001, -16, -9},
      {2, 30001, -9, 1},        {2, 300000, -9, 1},        {2, 300001, -9, -16},
      {3, 6, -9, -9},
  };
  for (const Case& c : cases) {
    PsdSpec r;
    r.version = c.version;
    r.channels = 1;
    r.mode = 1;
    r.width = c.width;
    r.height = 1;
    r.rawImageData = Bytes(c.width, 0x80);
    TempFile file(qft::BuildPsd(r));
    TestHost psd(file.u16path());
    TestHost psb(file.u16path());
    EXPECT_EQ(psd.RunInfo(kPsd.info), c.psd) << c.version << " " << c.width;
    EXPECT_EQ(psb.RunInfo(kPsb.info), c.psb) << c.version << " " << c.width;
  }
  // fltLoad, which a host may call without fltInfo, refuses the other
  // module's documents too.
  DocumentRun psb(Document(2, 1));
  DocumentRun psd(Document(1, 1));
  BitmapInit(&psb.host.bitmap, kBitmapHandleSize, 6, 4, 24);
  EXPECT_EQ(psb.host.RunLoad(kPsd.load), qf::kNotPsd);
  psb.host.FreeBitmaps();
  BitmapInit(&psd.host.bitmap, kBitmapHandleSize, 6, 4, 24);
  EXPECT_EQ(psd.host.RunLoad(kPsb.load), qf::kNotPsd);
  psd.host.FreeBitmaps();
}

// Lengths of 8 bytes are checked as the 4-byte ones are: a layer and mask
// section or a channel length past the file is refused, never followed.
// (The layer info length is never trusted in either format: the count
// follows it directly.)
TEST_F(PsbTest, WideLengthsPastTheFileAreRefused) {
  struct Case {
    const char* what;
    void (*edit)(PsdSpec&);
  };
  const Case cases[] = {
      {"section", [](PsdSpec& r) { r.layerSectionLengthOverride = 0xfffffff0u; }},
      {"channel", [](PsdSpec& r) { r.layers[1].channels[2].lengthOverride = 0xfffffff0u; }},
  };
  for (const Case& c : cases) {
    PsdSpec r = Document(2, 1);
    c.edit(r);
    DocumentRun run(r);
    const std::int32_t composite = run.Load(kPsb);
    const std::int32_t layer = run.Load(kPsb, 1);
    EXPECT_TRUE(composite != 1 || layer != 1) << c.what;
    EXPECT_NE(layer, 1) << c.what;
  }
}

// Every allocation, read and seek of a large document's layer load fails
// in turn: the status is the failure's and nothing stays allocated.
TEST_F(PsbTest, FaultSweepOverTheLayerAndCompositeLoads) {
  DocumentRun run(Document(2, 1));
  for (std::int32_t layer : {-1, 1}) {
    ASSERT_EQ(run.Load(kPsb, layer), 1);
    for (KernelFault kind : {kFaultAlloc, kFaultRead, kFaultSeek}) {
      for (std::uint32_t nth = 1;; ++nth) {
        const std::int32_t status = run.Load(kPsb, layer, kind, nth);
        ExpectNoKernelLeaks();
        if (status == 1) break;
        EXPECT_LT(status, 0) << layer << " " << kind << " " << nth;
        ASSERT_LT(nth, 2000u);
      }
    }
  }
}

// A large document whose image data lies past 4 GiB: a layer and mask
// section of 4.5 GB (no layers, the rest of its layer info zeros), made as
// a sparse file.  It reads in full where the kernel's files have 64-bit
// offsets; a kernel of 32-bit offsets tells no size of it, and both calls
// refuse it with kSeekFailed before a row is read.
TEST_F(PsbTest, DataPast4GiBReadsWhereTheKernelReachesIt) {
  constexpr std::uint64_t kSection = 4500000000ull;
  const Bytes planes = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160,
                        170, 180, 190, 200, 210, 220, 230, 240};
  Bytes head;
  PsdSpec r;
  r.version = 2;
  r.width = 4;
  r.height = 2;
  r.rawImageData = Bytes{};
  head = qft::BuildPsd(r);
  head.resize(head.size() - 8 - 2);  // the empty section's length and the compression word
  for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<std::uint8_t>(kSection >> shift));
  for (int shift = 56; shift >= 0; shift -= 8) {
    head.push_back(static_cast<std::uint8_t>((kSection - 8) >> shift));  // the layer info
  }
  const std::uint64_t dataAt = head.size() + kSection - 8;
  TempFile file(head, ".psb");
  std::error_code error;
  std::filesystem::resize_file(file.path(), dataAt, error);
  if (error) GTEST_SKIP() << "no sparse file of 4.5 GB here: " << error.message();
  {
    Bytes tail = {0, 0};  // raw
    tail.insert(tail.end(), planes.begin(), planes.end());
    const std::int32_t fd = FileOpen(file.u16(), kFileReadWrite, kFilePermWrite);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(FileSeek64(fd, static_cast<std::int64_t>(dataAt), kSeekSet),
              static_cast<std::int64_t>(dataAt));
    ASSERT_EQ(FileWrite(fd, tail.data(), static_cast<std::uint32_t>(tail.size())),
              static_cast<std::int32_t>(tail.size()));
    ASSERT_EQ(FileClose(fd), 1);
  }

  TestHost reach(file.u16path());
  ASSERT_EQ(reach.RunInfo(fltInfo), 1);
  EXPECT_EQ(reach.fileInfo.width, 4);
  BitmapInit(&reach.bitmap, kBitmapHandleSize, 4, 2, 24);
  reach.rowBytes = 12;
  ASSERT_EQ(reach.RunLoad(fltLoad), 1);
  reach.FreeBitmaps();
  ASSERT_EQ(reach.rows.size(), 2u);
  for (std::size_t y = 0; y < 2; ++y) {
    for (std::size_t x = 0; x < 4; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(reach.rows[y].bytes[3 * x + c], planes[c * 8 + y * 4 + x]) << x << "," << y;
      }
    }
  }

  KernelLimitFileOffsets(INT32_MAX);
  TestHost narrow(file.u16path());
  const std::int32_t info = narrow.RunInfo(fltInfo);
  BitmapInit(&narrow.bitmap, kBitmapHandleSize, 4, 2, 24);
  const std::int32_t load = narrow.RunLoad(fltLoad);
  narrow.FreeBitmaps();
  KernelLimitFileOffsets(0);
  EXPECT_EQ(info, qf::kSeekFailed);
  EXPECT_EQ(load, qf::kSeekFailed);
  EXPECT_TRUE(narrow.rows.empty());
}

// The bytes of `doc` with `gap` zero bytes inserted at `at`, as a sparse
// file; nullopt (and the test skipped) where the file system makes none.
std::optional<TempFile> SparseDocument(const Bytes& doc, std::size_t at, std::uint64_t gap) {
  const Bytes head(doc.begin(), doc.begin() + static_cast<std::ptrdiff_t>(at));
  const Bytes tail(doc.begin() + static_cast<std::ptrdiff_t>(at), doc.end());
  TempFile file(head, ".psb");
  const std::uint64_t tailAt = at + gap;
  std::error_code error;
  std::filesystem::resize_file(file.path(), tailAt, error);
  if (error) return std::nullopt;
  const std::int32_t fd = FileOpen(file.u16(), kFileReadWrite, kFilePermWrite);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(FileSeek64(fd, static_cast<std::int64_t>(tailAt), kSeekSet),
            static_cast<std::int64_t>(tailAt));
  EXPECT_EQ(FileWrite(fd, tail.data(), static_cast<std::uint32_t>(tail.size())),
            static_cast<std::int32_t>(tail.size()));
  EXPECT_EQ(FileClose(fd), 1);
  return file;
}

// Where `what` lies in `doc`; it must be there once.
std::size_t FindOnce(const Bytes& doc, const Bytes& what) {
  std::size_t at = doc.size();
  for (std::size_t i = 0; i + what.size() <= doc.size(); ++i) {
    if (std::equal(what.begin(), what.end(), doc.begin() + static_cast<std::ptrdiff_t>(i))) {
      EXPECT_EQ(at, doc.size()) << "the marker is not unique";
      at = i;
    }
  }
  EXPECT_LT(at, doc.size()) << "no marker";
  return at;
}

// Adds `delta` to the big-endian field of `width` bytes at `at`.
void AddTo(Bytes& doc, std::size_t at, std::uint32_t width, std::uint64_t delta) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | doc[at + i];
  v += delta;
  for (std::size_t i = 0; i < width; ++i) {
    doc[at + i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
  }
}

// Loads of the composite, of each layer and the drawing from the layers of
// `far` give what `plain` gives; a kernel of 32-bit offsets refuses each
// cleanly with kSeekFailed, before a row reaches the host.
void ExpectSameLoadsWhereTheKernelReaches(DocumentRun& plain, DocumentRun& far) {
  for (std::int32_t layer : {-1, 0, 1, DocumentRun::kRendered}) {
    ASSERT_EQ(plain.Load(kPsb, layer), 1) << layer;
    ASSERT_EQ(far.Load(kPsb, layer), 1) << layer;
    EXPECT_EQ(far.Pixels(), plain.Pixels()) << layer;
    EXPECT_FALSE(far.host.rows.empty()) << layer;
    // The layer's record, its name among it (the record is packed).
    const auto* farInfo = reinterpret_cast<const std::uint8_t*>(&far.host.layerInfo);
    const auto* plainInfo = reinterpret_cast<const std::uint8_t*>(&plain.host.layerInfo);
    const std::size_t name = offsetof(LayerInfoRecord, name);
    EXPECT_TRUE(std::equal(farInfo + name, farInfo + name + 2 * kLayerNameUnits, plainInfo + name))
        << layer;
    EXPECT_EQ(far.host.layerInfo.opacity, plain.host.layerInfo.opacity) << layer;
  }
  KernelLimitFileOffsets(INT32_MAX);
  std::vector<std::int32_t> narrow;
  for (std::int32_t layer : {-1, 0, 1, DocumentRun::kRendered}) {
    far.host.rows.clear();
    if (layer >= 0) far.host.UseLayer(layer); else far.host.UseComposite();
    far.host.load.channelIndex = layer == DocumentRun::kRendered ? kLoadRenderFromLayers : 0;
    BitmapInit(&far.host.bitmap, kBitmapHandleSize, 6, 4, 24);
    narrow.push_back(far.host.RunLoad(fltLoad));
    far.host.FreeBitmaps();
    narrow.push_back(far.host.rows.empty() ? 0 : 1);
  }
  KernelLimitFileOffsets(0);
  EXPECT_EQ(narrow, (std::vector<std::int32_t>{qf::kSeekFailed, 0, qf::kSeekFailed, 0,
                                               qf::kSeekFailed, 0, qf::kSeekFailed, 0}));
}

// The layers' channel data past 4 GiB, and a layer channel of more than
// 4 GiB before it: layer 0's last channel (raw) is stored 4.5 GB longer
// than its rows, the gap made sparse, so layer 1's channels and the
// composite lie past 4 GiB.
TEST_F(PsbTest, LayerDataPast4GiBReadsWhereTheKernelReachesIt) {
  constexpr std::uint64_t kGap = 4500000000ull;
  const Bytes marker = {201, 202, 203, 204, 205, 206, 207, 208,
                        209, 210, 211, 212, 213, 214, 215, 216};
  PsdSpec r = Document(2, 1);
  LayerChannelSpec& last = r.layers[0].channels.back();  // 4 x 4 samples
  ASSERT_EQ(last.id, 2);
  last.compression = 0;
  last.samples = marker;
  DocumentRun plain(r);
  last.lengthOverride = 0x5a5a5a01u;  // found and replaced below
  Bytes doc = qft::BuildPsd(r);
  const std::size_t lengthAt = FindOnce(doc, {0x5a, 0x5a, 0x5a, 0x01}) - 4;
  const std::size_t gapAt = FindOnce(doc, marker) + marker.size();
  for (std::size_t i = 0; i < 8; ++i) doc[lengthAt + i] = 0;
  AddTo(doc, lengthAt, 8, 2 + marker.size() + kGap);
  // The layer and mask section (after the header, the colour mode data and
  // the resources) and its layer info grow by the gap.
  const std::size_t cm = qft::LoadBe32(&doc[26]);
  const std::size_t section = 26 + 4 + cm + 4 + qft::LoadBe32(&doc[26 + 4 + cm]);
  AddTo(doc, section, 8, kGap);
  AddTo(doc, section + 8, 8, kGap);
  std::optional<TempFile> file = SparseDocument(doc, gapAt, kGap);
  if (!file) GTEST_SKIP() << "no sparse file of 4.5 GB here";
  DocumentRun far(std::move(*file));
  ExpectSameLoadsWhereTheKernelReaches(plain, far);
}

// The layer records themselves past 2 GiB: colour mode data of almost
// 2 GiB (sparse) puts the layer section's head just below 2^31 and every
// record and channel after it.
TEST_F(PsbTest, LayerRecordsPast2GiBReadWhereTheKernelReachesThem) {
  constexpr std::uint64_t kColourData = 2147483608ull;  // the records start past 2^31
  const Bytes marker = {221, 222, 223, 224, 225, 226, 227, 228};
  PsdSpec r = Document(2, 1);
  r.colorModeData = marker;
  DocumentRun plain(r);
  Bytes doc = qft::BuildPsd(r);
  const std::size_t gapAt = FindOnce(doc, marker) + marker.size();
  ASSERT_EQ(gapAt, 30 + marker.size());
  AddTo(doc, 26, 4, kColourData - marker.size());
  std::optional<TempFile> file = SparseDocument(doc, gapAt, kColourData - marker.size());
  if (!file) GTEST_SKIP() << "no sparse file of 2 GB here";
  DocumentRun far(std::move(*file));
  ExpectSameLoadsWhereTheKernelReaches(plain, far);
  // The host's record list reads them too.
  EXPECT_EQ(far.host.fileInfo.layerCount, 2);
}

}  // namespace

// The bytes of `doc` with zero gaps inserted (each {offset in doc, bytes}, in
// order), as a sparse file; nullopt where the file system makes none.
std::optional<TempFile> SparseDocumentWithGaps(
    const Bytes& doc, const std::vector<std::pair<std::size_t, std::uint64_t>>& gaps) {
  const std::size_t first = gaps.empty() ? doc.size() : gaps.front().first;
  TempFile file(Bytes(doc.begin(), doc.begin() + static_cast<std::ptrdiff_t>(first)), ".psb");
  std::uint64_t total = doc.size();
  for (const auto& gap : gaps) total += gap.second;
  std::error_code error;
  std::filesystem::resize_file(file.path(), total, error);
  if (error) return std::nullopt;
  const std::int32_t fd = FileOpen(file.u16(), kFileReadWrite, kFilePermWrite);
  EXPECT_GE(fd, 0);
  std::uint64_t shift = 0;
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    shift += gaps[i].second;
    const std::size_t from = gaps[i].first;
    const std::size_t to = i + 1 < gaps.size() ? gaps[i + 1].first : doc.size();
    if (from == to) continue;
    const auto at = static_cast<std::int64_t>(from + shift);
    EXPECT_EQ(FileSeek64(fd, at, kSeekSet), at);
    const auto n = static_cast<std::uint32_t>(to - from);
    EXPECT_EQ(FileWrite(fd, doc.data() + from, n), static_cast<std::int32_t>(n));
  }
  EXPECT_EQ(FileClose(fd), 1);
  return file;
}

// The layer and mask section itself past 2 GiB, and past 4 GiB: a colour
// mode data or an image resource of more than 2 GiB before it (a step the
// kernel's 32-bit seek cannot take), or two sections of less whose sum
// passes it.  Made sparse: the gaps are zeros inside the colour mode data
// and inside one resource's data, whose lengths grow by them.  Qfpsbu reads
// and draws every layer (and finds the resolution resource after the large
// one); a kernel of 32-bit offsets refuses each load with kSeekFailed.  The
// same PSDs keep Qfpsdu's limits: a step or a section past 2 GiB is refused
// there as it always was.
TEST_F(PsbTest, LayerSectionPast2GiBReadsWhereTheKernelReachesIt) {
  struct Case {
    const char* what;
    std::uint64_t colour;    // bytes of zeros added to the colour mode data
    std::uint64_t resource;  // and to the large resource's data
    std::vector<std::int32_t> psd;  // Qfpsdu's info, composite, layer 0 and drawing
  };
  const Case cases[] = {
      {"colour mode data of 2.2 GB", 2200000000ull, 0, {-4, 1000 - 4, 1000 - 4, 1000 - 4}},
      {"a resource of 2.2 GB", 0, 2200000000ull, {-7, 1000 - 7, 1000 - 7, 1000 - 7}},
      {"1.2 GB of each", 1200000000ull, 1200000000ull, {1, 1, -4, -4}},
      {"4.29 GB of each", 4294000000ull, 4294000000ull, {-4, 1000 - 4, 1000 - 4, 1000 - 4}},
  };
  const Bytes colourMarker = {231, 232, 233, 234, 235, 236, 237, 238};
  const Bytes resourceMarker = {241, 242, 243, 244, 245, 246, 247, 248};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::uint16_t version : {2, 1}) {
      PsdSpec r = Document(version, 1);
      r.colorModeData = colourMarker;
      qft::ResourceSpec large;
      large.id = 4000;
      large.data = resourceMarker;
      r.resources = {large, qft::ResolutionResource(300u << 16, 1, 150u << 16, 1)};
      DocumentRun plain(r);
      Bytes doc = qft::BuildPsd(r);
      const qft::PsdLayout layout = qft::LayoutOf(r);
      const std::size_t colourEnd = FindOnce(doc, colourMarker) + colourMarker.size();
      const std::size_t resourceData = FindOnce(doc, resourceMarker);
      AddTo(doc, layout.colorModeLength, 4, c.colour);
      AddTo(doc, layout.resourcesLength, 4, c.resource);
      AddTo(doc, resourceData - 4, 4, c.resource);  // the block's size field
      std::optional<TempFile> file = SparseDocumentWithGaps(
          doc, {{colourEnd, c.colour}, {resourceData + resourceMarker.size(), c.resource}});
      if (!file) GTEST_SKIP() << "no sparse file of 8.6 GB here";
      DocumentRun far(std::move(*file));
      if (version == 2) {
        ExpectSameLoadsWhereTheKernelReaches(plain, far);
        ASSERT_EQ(far.host.RunInfo(fltInfo), 1);
        EXPECT_EQ(far.host.fileInfo.layerCount, 2);
        EXPECT_EQ(far.host.fileInfo.xResolution, 300);
        EXPECT_EQ(far.host.fileInfo.yResolution, 150);
        continue;
      }
      std::vector<std::int32_t> psd = {far.host.RunInfo(kPsd.info)};
      for (std::int32_t layer : {-1, 0, DocumentRun::kRendered}) {
        psd.push_back(far.Load(kPsd, layer));
        if (psd.back() != 1) continue;
        ASSERT_EQ(plain.Load(kPsd, layer), 1);
        EXPECT_EQ(far.Pixels(), plain.Pixels()) << layer;
      }
      EXPECT_EQ(psd, c.psd);
      ExpectNoKernelLeaks();
    }
  }
}

// Whole documents saved through Qfpsbu's fltSave at positions past 2 and
// 4 GiB.  Writing gigabytes for it would be slow and take the disk, so the
// kernel stand-in tells the saved file's positions from a large base
// (KernelShiftFilePositions): every length, table position and patch of
// the save is then computed from positions past 2 or 4 GiB, and every seek
// takes the 64-bit path, while the file holds only what was written.  The
// bytes must be those of the save at position 0, and they read back.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kernel_test.h"
#include "psd/save.h"
#include "psd_builder.h"
#include "qf_kernel.h"
#include "qf_records.h"
#include "qf_status.h"
#include "qvkrnu_testing.h"
#include "test_files.h"
#include "test_host.h"

namespace {

using qft::Bytes;

constexpr std::int32_t kWidth = 7;
constexpr std::int32_t kHeight = 5;

// The composite's sample: runs and noise.
std::uint8_t CompositeSample(std::int32_t row, std::size_t i) {
  const auto y = static_cast<std::size_t>(row);
  return static_cast<std::uint8_t>(i / 8 % 2 == 0 ? y * 16 : (i * 29 + y * 7) % 251);
}

// A host saving a 32-bit composite of kWidth x kHeight with two layers.
class Saver {
 public:
  Saver(const std::u16string& path, BitmapList* layers, LayerInfoRecord* info, std::int32_t count)
      : path_(path) {
    request.fileName = path_.c_str();
    request.bitmap = &source;
    request.bitsPerPixel = 32;
    request.callbackArg1 = reinterpret_cast<QfPassThrough>(this);
    request.layerBitmapList = layers;
    request.layerInfo = info;
    request.layerCount = count;
    request.prepareRows = &Prepare;
    request.fetchRow = &Fetch;
    request.releaseRows = &Release;
    source.structSize = kBitmapHandleSize;
    source.width = kWidth;
    source.height = kHeight;
    source.bitsPerPixel = 32;
    source.orientation = 1;
  }
  Saver(const Saver&) = delete;
  Saver& operator=(const Saver&) = delete;

  alignas(8) SaveRequest request{};
  alignas(8) BitmapHandle source{};
  alignas(8) BitmapHandle prepared{};
  Bytes rowBuffer;

 private:
  static std::int32_t QF_CALL Prepare(BitmapHandle* src, BitmapHandle** prep, std::int32_t bits,
                                      std::uint32_t*, std::uint8_t** rows, std::int32_t,
                                      QfPassThrough arg1, QfPassThrough,
                                      std::uint8_t** palette) {
    Saver* host = reinterpret_cast<Saver*>(arg1);
    BitmapHandle& p = host->prepared;
    p.structSize = kBitmapHandleSize;
    p.width = src->width;
    p.height = src->height;
    p.bitsPerPixel = bits;
    p.bytesPerRow = src->width * 4;
    p.xResolution = p.yResolution = 72;
    host->rowBuffer.assign(static_cast<std::size_t>(p.bytesPerRow), 0);
    *prep = &p;
    *rows = host->rowBuffer.data();
    *palette = nullptr;
    return 1;
  }
  static std::int32_t QF_CALL Fetch(BitmapHandle*, BitmapHandle*, std::uint8_t* buffer,
                                    std::int32_t row, std::int32_t, std::uint32_t,
                                    QfPassThrough arg1, QfPassThrough, std::uint8_t*) {
    Saver* host = reinterpret_cast<Saver*>(arg1);
    for (std::size_t i = 0; i < host->rowBuffer.size(); ++i) buffer[i] = CompositeSample(row, i);
    return 1;
  }
  static std::int32_t QF_CALL Release(BitmapHandle*, BitmapHandle**, std::uint32_t*,
                                      std::uint8_t**, std::uint8_t**) {
    return 1;
  }

  std::u16string path_;
};

// A layer bitmap of `bits` (24 or 32) whose rows are `rows`.
struct LayerBitmap {
  BitmapHandle handle{};
  LayerBitmap(std::int32_t width, std::int32_t bits, const std::vector<Bytes>& rows) {
    const auto height = static_cast<std::int32_t>(rows.size());
    EXPECT_EQ(BitmapCreate(&handle, kBitmapHandleSize, 0, width, height, bits, 0, nullptr, 1, 0, 0),
              1);
    for (std::int32_t y = 0; y < height; ++y) {
      const Bytes& row = rows[static_cast<std::size_t>(y)];
      EXPECT_EQ(BitmapPutRow(&handle, row.data(), y, static_cast<std::int32_t>(row.size())),
                static_cast<std::int32_t>(row.size()));
    }
  }
  LayerBitmap(const LayerBitmap&) = delete;
  LayerBitmap& operator=(const LayerBitmap&) = delete;
  ~LayerBitmap() { BitmapFree(&handle); }
};

std::vector<Bytes> LayerRows(std::int32_t width, std::int32_t height, std::int32_t channels,
                             std::uint32_t seed) {
  std::vector<Bytes> rows;
  for (std::int32_t y = 0; y < height; ++y) {
    Bytes row(static_cast<std::size_t>(width * channels));
    for (std::size_t i = 0; i < row.size(); ++i) {
      const auto at = static_cast<std::uint32_t>(y);
      row[i] =
          static_cast<std::uint8_t>(i / 5 % 2 == 0 ? seed + 30 * at : (i * 13 + at + seed) % 247);
    }
    rows.push_back(row);
  }
  return rows;
}

LayerInfoRecord Attributes(const std::u16string& name, std::int32_t left, std::int32_t top) {
  LayerInfoRecord r{};
  r.structSize = kLayerInfoRecordSize;
  r.left = left;
  r.top = top;
  r.opacity = 255;
  std::memcpy(r.blendKey, "norm", 4);
  std::memcpy(reinterpret_cast<std::uint8_t*>(&r) + offsetof(LayerInfoRecord, name), name.data(),
              name.size() * sizeof(char16_t));
  return r;
}

class PsbSaveTest : public qft::KernelTest {
 protected:
  void SetUp() override {
    qft::KernelTest::SetUp();
    dir_ = qft::UniqueTempPath(".psbsave");
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
  }
  void TearDown() override {
    KernelShiftFilePositions(0);
    KernelLimitFileOffsets(0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    qft::KernelTest::TearDown();
  }
  std::string Target() const { return dir_ + "/saved.psb"; }
  bool OnlyTheTarget() const {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      // By name: Windows spells the folder's separators its own way.
      if (entry.path().filename() != std::filesystem::path(Target()).filename()) return false;
      ++n;
    }
    return n <= 1;
  }

  std::string dir_;
};

// The save at a base of 0, just below 2 GiB (the header and records below
// it, the channels and the composite past it) and past 4 GiB writes the
// same bytes; the document reads back, composite and layers.  A kernel of
// 32-bit offsets refuses the far saves with kSeekFailed and leaves no file.
// Qfpsdu's save keeps a PSD within 2 GiB.
// The host's two layers: RGBA 5 x 3 at (1, 2) and RGB 4 x 6 at (-1, 0).
struct TwoLayers {
  std::vector<Bytes> rgbaRows = LayerRows(5, 3, 4, 11);
  std::vector<Bytes> rgbRows = LayerRows(4, 6, 3, 70);
  LayerBitmap rgba{5, 32, rgbaRows};
  LayerBitmap rgb{4, 24, rgbRows};
  BitmapList* list = BitmapListCreate();
  LayerInfoRecord info[2] = {Attributes(u"near", 1, 2), Attributes(u"far", -1, 0)};
  TwoLayers() {
    EXPECT_EQ(BitmapListAppend(list, &rgba.handle), 1);
    EXPECT_EQ(BitmapListAppend(list, &rgb.handle), 1);
  }
  TwoLayers(const TwoLayers&) = delete;
  TwoLayers& operator=(const TwoLayers&) = delete;
  ~TwoLayers() { BitmapListDestroy(list); }
};

TEST_F(PsbSaveTest, SavesPast2And4GiBAreByteForByteTheSaveAtTheStart) {
  TwoLayers layers;
  const std::vector<Bytes>& rgbaRows = layers.rgbaRows;
  const std::vector<Bytes>& rgbRows = layers.rgbRows;
  BitmapList* list = layers.list;
  LayerInfoRecord* info = layers.info;

  auto save = [&](std::int64_t base, bool narrow, const qf::FileFormat* format) {
    std::error_code ec;
    std::filesystem::remove(Target(), ec);
    Saver saver(qft::ToU16(Target()), list, info, 2);
    KernelShiftFilePositions(base);
    if (narrow) KernelLimitFileOffsets(INT32_MAX);
    const KernelMemoryStats before = [] {
      KernelMemoryStats s{};
      KernelGetMemoryStats(&s);
      return s;
    }();
    const std::int32_t status =
        format == nullptr ? fltSave(&saver.request) : qf::SaveFile(&saver.request, *format);
    KernelLimitFileOffsets(0);
    KernelShiftFilePositions(0);
    KernelMemoryStats after{};
    KernelGetMemoryStats(&after);
    EXPECT_EQ(after.liveBlocks, before.liveBlocks) << base;
    EXPECT_EQ(after.openFiles, before.openFiles) << base;
    return status;
  };

  ASSERT_EQ(save(0, false, nullptr), 1);
  const std::optional<Bytes> reference = qft::ReadFileBytes(Target());
  ASSERT_TRUE(reference.has_value());
  const std::int64_t belowTwo = INT32_MAX - static_cast<std::int64_t>(reference->size()) / 2;
  for (std::int64_t base : {belowTwo, std::int64_t{5000000000}}) {
    SCOPED_TRACE(base);
    ASSERT_EQ(save(base, false, nullptr), 1);
    EXPECT_EQ(qft::ReadFileBytes(Target()), reference);
    EXPECT_TRUE(OnlyTheTarget());
    std::filesystem::remove(Target());
    EXPECT_EQ(save(base, true, nullptr), qf::kSeekFailed);
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
    // A PSD ends by 2 GiB.
    EXPECT_EQ(save(base, false, &qf::kPsdFormat), qf::kSeekFailed);
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
  }
  ASSERT_EQ(save(5000000000, false, nullptr), 1);

  // Read back through Qfpsbu: the composite as the host gave it, each layer
  // as its bitmap, its attributes kept.
  qft::TestHost host(qft::ToU16(Target()));
  host.UseComposite();
  ASSERT_EQ(host.RunInfo(fltInfo), 1);
  EXPECT_EQ(host.fileInfo.width, kWidth);
  EXPECT_EQ(host.fileInfo.height, kHeight);
  EXPECT_EQ(host.fileInfo.layerCount, 2);
  ASSERT_EQ(BitmapCreate(&host.bitmap, kBitmapHandleSize, 1, kWidth, kHeight,
                         host.fileInfo.bitsPerPixel, 0, nullptr, 1, 0, 0),
            1);
  host.rowBytes = kWidth * host.fileInfo.bitsPerPixel / 8;
  ASSERT_EQ(host.RunLoad(fltLoad), 1);
  host.FreeBitmaps();
  ASSERT_EQ(host.rows.size(), static_cast<std::size_t>(kHeight));
  const std::size_t pixelBytes = static_cast<std::size_t>(host.fileInfo.bitsPerPixel / 8);
  for (std::int32_t y = 0; y < kHeight; ++y) {
    const Bytes& row = host.rows[static_cast<std::size_t>(y)].bytes;
    for (std::size_t x = 0; x < static_cast<std::size_t>(kWidth); ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(row[x * pixelBytes + c], CompositeSample(y, 4 * x + c)) << x << "," << y;
      }
    }
  }
  struct Expected {
    std::int32_t width, left, top;
    const std::vector<Bytes>* rows;
    std::int32_t channels;
    std::u16string name;
  };
  const Expected expected[] = {{5, 1, 2, &rgbaRows, 4, u"near"}, {4, -1, 0, &rgbRows, 3, u"far"}};
  for (std::int32_t i = 0; i < 2; ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(i);
    host.UseLayer(i);
    ASSERT_EQ(host.RunInfo(fltInfo), 1);
    ASSERT_EQ(host.fileInfo.width, e.width);
    ASSERT_EQ(host.fileInfo.bitsPerPixel, 32);
    const auto height = static_cast<std::int32_t>(e.rows->size());
    ASSERT_EQ(BitmapCreate(&host.bitmap, kBitmapHandleSize, 1, e.width, height, 32, 0, nullptr, 1,
                           0, 0),
              1);
    host.rowBytes = 4 * e.width;
    ASSERT_EQ(host.RunLoad(fltLoad), 1);
    host.FreeBitmaps();
    ASSERT_EQ(host.rows.size(), e.rows->size());
    for (std::size_t y = 0; y < e.rows->size(); ++y) {
      const Bytes& got = host.rows[y].bytes;
      const Bytes& given = (*e.rows)[y];
      for (std::size_t x = 0; x < static_cast<std::size_t>(e.width); ++x) {
        for (std::size_t c = 0; c < 4; ++c) {
          const std::uint8_t want =
              c < 3 ? given[x * static_cast<std::size_t>(e.channels) + c]
                    : (e.channels == 4 ? given[x * 4 + 3] : std::uint8_t{255});
          EXPECT_EQ(got[x * 4 + c], want) << x << "," << y << " " << c;
        }
      }
    }
    EXPECT_EQ(std::u16string(host.layerInfo.name), e.name);
    EXPECT_EQ(host.layerInfo.left, e.left);
    EXPECT_EQ(host.layerInfo.top, e.top);
  }
}

// Every allocation, write and seek of a save at the start and past 4 GiB
// fails in turn: the failure's status (a short write of the zeros written
// on the way to a position is a short write), nothing left allocated or
// open, no file left behind.
TEST_F(PsbSaveTest, FailuresOfASavePast4GiBLeaveNothingBehind) {
  TwoLayers layers;
  const struct {
    KernelFault kind;
    std::int32_t status;
  } kinds[] = {{kFaultAlloc, qf::kNoMemory}, {kFaultWrite, qf::kShortWrite},
               {kFaultSeek, qf::kSeekFailed}};
  for (const std::int64_t base : {std::int64_t{0}, std::int64_t{5000000000}}) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(base);
      std::uint32_t nth = 1;
      for (;; ++nth) {
        ASSERT_LT(nth, 2000u);
        Saver saver(qft::ToU16(Target()), layers.list, layers.info, 2);
        KernelMemoryStats before{};
        KernelGetMemoryStats(&before);
        KernelShiftFilePositions(base);
        KernelFailNth(k.kind, nth);
        const std::int32_t status = fltSave(&saver.request);
        KernelResetFaults();
        KernelShiftFilePositions(0);
        KernelMemoryStats after{};
        KernelGetMemoryStats(&after);
        EXPECT_EQ(after.liveBlocks, before.liveBlocks) << k.kind << " at " << nth;
        EXPECT_EQ(after.openFiles, before.openFiles) << k.kind << " at " << nth;
        if (status == 1) break;
        // A write the kernel defers may surface only when the file is closed.
        EXPECT_EQ(status, k.status) << k.kind << " at " << nth;
        EXPECT_TRUE(std::filesystem::is_empty(dir_)) << k.kind << " at " << nth;
      }
      EXPECT_GT(nth, 1u) << "fault kind " << k.kind << " never reached";
      std::filesystem::remove(Target());
    }
  }
}

}  // namespace

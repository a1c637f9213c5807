// fltLoad: the composite image and single channels, as a host receives them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <filesystem>
#include <string>
#include <vector>

#include "kernel_test.h"
#include "psd_builder.h"
#include "qf_platform.h"
#include "qf_records.h"
#include "qf_status.h"
#include "test_env.h"
#include "test_files.h"
#include "test_host.h"

namespace {

using qft::Bytes;
using qft::PsdSpec;
using qft::TempFile;
using qft::TestHost;

class LoadTest : public qft::KernelTest {};

// A document, its file and a host that loads it the way a host does: the
// target bitmap has the size and depth fltInfo reports.
struct LoadRun {
  explicit LoadRun(const PsdSpec& recipe) : file(qft::BuildPsd(recipe)), host(file.u16path()) {}
  explicit LoadRun(const Bytes& bytes) : file(bytes), host(file.u16path()) {}

  // fltInfo, then the host bitmap as it reports, then fltLoad.
  std::int32_t Run() {
    const std::int32_t info = host.RunInfo(fltInfo);
    if (info != 1) return 1000 + info;
    return LoadInto(host.fileInfo.width, host.fileInfo.height, host.fileInfo.bitsPerPixel);
  }
  std::int32_t LoadInto(std::int32_t width, std::int32_t height, std::int32_t bits) {
    BitmapInit(&host.bitmap, kBitmapHandleSize, width, height, bits);
    host.rowBytes = static_cast<std::int32_t>((static_cast<std::int64_t>(width) * bits + 7) / 8);
    const std::int32_t status = host.RunLoad(fltLoad);
    host.FreeBitmaps();
    return status;
  }
  // fltInfo, then fltLoad into the bitmap it reports with the nth kernel
  // operation of `kind` failing; *performed counts that kind's operations.
  std::int32_t RunWithFault(KernelFault kind, std::uint32_t nth, std::uint32_t* performed) {
    const std::int32_t info = host.RunInfo(fltInfo);
    if (info != 1) return 1000 + info;
    const FileInfoRecord& f = host.fileInfo;
    BitmapInit(&host.bitmap, kBitmapHandleSize, f.width, f.height, f.bitsPerPixel);
    host.rowBytes = static_cast<std::int32_t>((static_cast<std::int64_t>(f.width) * f.bitsPerPixel + 7) / 8);
    KernelResetFaults();
    KernelFailNth(kind, nth);
    const std::int32_t status = host.RunLoad(fltLoad);
    *performed = KernelOperationCount(kind);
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

PsdSpec Doc(std::uint16_t mode, std::uint16_t depth, std::int16_t channels, std::uint32_t width,
            std::uint32_t height, std::vector<Bytes> planes, std::uint16_t compression = 0) {
  PsdSpec recipe;
  recipe.mode = mode;
  recipe.depth = depth;
  recipe.channels = channels;
  recipe.width = width;
  recipe.height = height;
  recipe.planes = std::move(planes);
  recipe.compression = compression;
  if (mode == 2) recipe.colorModeData.assign(768, 0);
  return recipe;
}

Bytes Ramp(std::size_t n, std::uint8_t start, std::uint8_t step = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i * step);
  return b;
}

TEST_F(LoadTest, RgbRowsInterleaveTheChannelsRawAndRunLength) {
  const Bytes r = Ramp(12, 0), g = Ramp(12, 100), b = Ramp(12, 200);
  Bytes expected;
  for (int i = 0; i < 12; ++i) expected.insert(expected.end(), {r[i], g[i], b[i]});
  for (std::uint16_t compression : {0, 1}) {
    LoadRun run(Doc(3, 8, 3, 4, 3, {r, g, b}, compression));
    ASSERT_EQ(run.Run(), 1) << "compression " << compression;
    ASSERT_EQ(run.host.rows.size(), 3u);
    EXPECT_EQ(run.Pixels(), expected);
    EXPECT_EQ(run.host.rows[0].flags, 7);
    EXPECT_EQ(run.host.rows[1].flags, 3);
    EXPECT_EQ(run.host.rows[2].flags, 11);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(run.host.rows[i].index, static_cast<std::int32_t>(i));
      EXPECT_EQ(run.host.rows[i].count, 1);
      EXPECT_TRUE(run.host.rows[i].recordsMatch);
    }
  }
}

TEST_F(LoadTest, PlacementPerModeAndDepth) {
  struct Case {
    const char* what;
    PsdSpec recipe;
    std::int32_t hostBits;  // 0: as fltInfo reports
    Bytes pixels;
  };
  const Case cases[] = {
      {"16-bit RGB samples least significant byte first",
       Doc(3, 16, 3, 1, 1, {{0x12, 0x34}, {0x56, 0x78}, {0x9a, 0xbc}}), 0,
       {0x34, 0x12, 0x78, 0x56, 0xbc, 0x9a}},
      {"16-bit grey as stored", Doc(1, 16, 1, 2, 1, {{0x12, 0x34, 0xab, 0xcd}}), 0,
       {0x12, 0x34, 0xab, 0xcd}},
      {"RGB with a fourth channel into 32 bits", Doc(3, 8, 4, 2, 1, {{1, 2}, {3, 4}, {5, 6}, {7, 8}}),
       0, {1, 3, 5, 7, 2, 4, 6, 8}},
      {"RGB with a fourth channel into 24 bits reads three",
       Doc(3, 8, 4, 2, 1, {{1, 2}, {3, 4}, {5, 6}, {7, 8}}), 24, {1, 3, 5, 2, 4, 6}},
      {"grey into 24 bits fills byte 0", Doc(1, 8, 1, 2, 1, {{9, 8}}), 24, {9, 0, 0, 8, 0, 0}},
      {"bitmap rows as stored, width 9", Doc(0, 1, 1, 9, 1, {{0xa5, 0x80}}), 0, {0xa5, 0x80}},
      {"bitmap narrower than a byte", Doc(0, 1, 1, 3, 1, {{0xa0}}), 0, {0xa0}},
      {"indexed bytes", Doc(2, 8, 1, 3, 1, {{5, 6, 7}}), 0, {5, 6, 7}},
      {"duotone delivers its first channel", Doc(8, 8, 2, 2, 1, {{10, 20}, {30, 40}}), 0, {10, 20}},
  };
  for (const Case& c : cases) {
    for (std::uint16_t compression : {0, 1}) {
      PsdSpec recipe = c.recipe;
      recipe.compression = compression;
      LoadRun run(recipe);
      ASSERT_EQ(run.host.RunInfo(fltInfo), 1) << c.what;
      const std::int32_t bits = c.hostBits != 0 ? c.hostBits : run.host.fileInfo.bitsPerPixel;
      ASSERT_EQ(run.LoadInto(run.host.fileInfo.width, run.host.fileInfo.height, bits), 1) << c.what;
      EXPECT_EQ(run.Pixels(), c.pixels) << c.what << ", compression " << compression;
    }
  }
}

TEST_F(LoadTest, RunLengthTableSpansEveryHeaderChannel) {
  // Five channels in the file; only three are read, but their data follows
  // the counts of all five.
  const std::vector<Bytes> planes = {Ramp(4, 1), Ramp(4, 11), Ramp(4, 21), Ramp(4, 31), Ramp(4, 41)};
  LoadRun run(Doc(3, 8, 5, 2, 2, planes, 1));
  ASSERT_EQ(run.host.RunInfo(fltInfo), 1);
  ASSERT_EQ(run.LoadInto(2, 2, 24), 1);
  EXPECT_EQ(run.Pixels(), (Bytes{1, 11, 21, 2, 12, 22, 3, 13, 23, 4, 14, 24}));
}

// What the host bitmap holds while the first row arrives, when a host reads
// the palette.
struct Probe {
  std::int32_t colorCount = -1;
  std::vector<std::uint8_t> palette;
  std::int32_t order = -1, orientation = -1, low = -1, high = -1, min = -1, max = -1;
};
Probe probe;

std::int32_t QF_CALL OnProbeRow(FileInfoRecord*, BitmapHandle* b, std::uint8_t*, std::int32_t,
                                std::int32_t y, std::int32_t, QfPassThrough) {
  if (y != 0) return 1;
  probe.colorCount = b->colorCount;
  std::uint8_t* palette = b->palette;
  probe.palette.assign(palette, palette + (palette != nullptr ? 4 * b->colorCount : 0));
  probe.order = b->colorOrder;
  probe.orientation = b->orientation;
  probe.low = b->sampleLowBit, probe.high = b->sampleHighBit;
  probe.min = b->sampleMin, probe.max = b->sampleMax;
  return 1;
}

TEST_F(LoadTest, PalettesAndSixteenBitFields) {
  const auto onRow = &OnProbeRow;
  PsdSpec indexed = Doc(2, 8, 1, 2, 1, {{5, 0}});
  indexed.colorModeData[5] = 10, indexed.colorModeData[256 + 5] = 20,
  indexed.colorModeData[512 + 5] = 30;
  {
    probe = Probe{};
    LoadRun run(indexed);
    run.host.load.rowCallback = onRow;
    ASSERT_EQ(run.Run(), 1);
    ASSERT_EQ(probe.colorCount, 256);
    EXPECT_EQ(Bytes(probe.palette.begin() + 20, probe.palette.begin() + 23), (Bytes{30, 20, 10}));
    EXPECT_EQ(probe.orientation, 1);
    EXPECT_EQ(probe.order, 0);
  }
  {
    probe = Probe{};
    LoadRun run(Doc(0, 1, 1, 8, 1, {{0x0f}}));
    run.host.load.rowCallback = onRow;
    ASSERT_EQ(run.Run(), 1);
    ASSERT_EQ(probe.colorCount, 2);
    EXPECT_EQ(Bytes(probe.palette.begin(), probe.palette.begin() + 7), (Bytes{255, 255, 255, 0, 0, 0, 0}));
  }
  {
    probe = Probe{};
    LoadRun run(Doc(1, 8, 1, 2, 1, {{1, 2}}));
    run.host.load.rowCallback = onRow;
    ASSERT_EQ(run.Run(), 1);
    ASSERT_EQ(probe.colorCount, 256);
    EXPECT_EQ(Bytes(probe.palette.begin() + 4 * 200, probe.palette.begin() + 4 * 200 + 3),
              (Bytes{200, 200, 200}));
  }
  {
    probe = Probe{};
    LoadRun run(Doc(1, 16, 1, 2, 1, {{0, 1, 0, 2}}));
    run.host.load.rowCallback = onRow;
    ASSERT_EQ(run.Run(), 1);
    EXPECT_EQ(probe.colorCount, 0);
    EXPECT_EQ(probe.low, 0);
    EXPECT_EQ(probe.high, 15);
    EXPECT_EQ(probe.min, 0);
    EXPECT_EQ(probe.max, 65535);
  }
}

TEST_F(LoadTest, CmykIsInvertedConvertedAndKeepsItsFifthChannel) {
  // 255 in the file is no ink: white after conversion.
  const Bytes none(2, 255);
  LoadRun white(Doc(4, 8, 4, 2, 1, {none, none, none, none}, 1));
  ASSERT_EQ(white.Run(), 1);
  EXPECT_EQ(white.host.fileInfo.bitsPerPixel, 24);
  EXPECT_EQ(white.Pixels(), Bytes(6, 255));

  // Five channels: 32 bits, the fifth channel's sample as stored, last.
  for (std::uint16_t compression : {0, 1}) {
    LoadRun run(Doc(4, 8, 5, 2, 1, {none, none, none, {0, 0}, {17, 200}}, compression));
    ASSERT_EQ(run.Run(), 1);
    const Bytes px = run.Pixels();
    ASSERT_EQ(px.size(), 8u);
    EXPECT_LT(px[0], 60);  // full black ink
    EXPECT_EQ(px[3], 17);
    EXPECT_EQ(px[7], 200);
  }
  // 16-bit CMYK: samples reduced before conversion; 65535 everywhere is white.
  LoadRun deep(Doc(4, 16, 4, 1, 1, {{0xff, 0xff}, {0xff, 0xff}, {0xff, 0xff}, {0xff, 0xff}}));
  ASSERT_EQ(deep.Run(), 1);
  EXPECT_EQ(deep.Pixels(), Bytes(3, 255));
}

TEST_F(LoadTest, LabIsConverted) {
  // L 255, a and b 128: white; L 0: black; 16-bit alike.
  LoadRun run(Doc(9, 8, 3, 2, 1, {{255, 0}, {128, 128}, {128, 128}}));
  ASSERT_EQ(run.Run(), 1);
  EXPECT_EQ(run.Pixels(), (Bytes{255, 255, 255, 0, 0, 0}));
  LoadRun deep(Doc(9, 16, 3, 1, 1, {{0xff, 0xff}, {0x80, 0x80}, {0x80, 0x80}}));
  ASSERT_EQ(deep.Run(), 1);
  EXPECT_EQ(deep.Pixels(), Bytes(3, 255));
  // A fourth channel stays beside the converted colour.
  LoadRun alpha(Doc(9, 8, 4, 1, 1, {{255}, {128}, {128}, {99}}));
  ASSERT_EQ(alpha.Run(), 1);
  EXPECT_EQ(alpha.Pixels(), (Bytes{255, 255, 255, 99}));
}

// Colour conversion reads 3 (Lab) or 4 (CMYK) bytes a pixel: a document
// whose channels fall short of that is refused by fltInfo, and a host that
// loads it anyway at any depth gets a status, never a read past the row.
TEST_F(LoadTest, ChannelsShortOfTheConversionAreRefused) {
  struct Case {
    std::uint16_t mode, depth;
    std::int16_t channels;
  } cases[] = {{9, 8, 1}, {9, 8, 2}, {9, 16, 1}, {9, 16, 2}, {4, 8, 3}, {4, 16, 3}, {4, 8, 1}};
  for (const Case& c : cases) {
    const PsdSpec doc = Doc(c.mode, c.depth, c.channels, 3, 2, {});
    LoadRun run(doc);
    EXPECT_EQ(run.Run(), 1000 - 12) << c.mode << "/" << c.depth << "/" << c.channels;
    for (std::int32_t bits : {8, 16, 24, 32}) {
      LoadRun forced(doc);
      EXPECT_LT(forced.LoadInto(3, 2, bits), 0) << c.mode << "/" << c.channels << " as " << bits;
      EXPECT_TRUE(forced.host.rows.empty());
    }
  }
}

// A header that announces more image data than the file holds is refused
// before a row buffer or channel bitmap is sized from it.
TEST_F(LoadTest, ImageDataTheFileCannotHoldIsRefused) {
  constexpr std::uint32_t kWide = 30000;
  struct Case {
    const char* what;
    std::uint16_t compression;
    Bytes data;
  } cases[] = {
      {"raw", 0, Bytes(4096, 0)},
      // The count table of all three channels, every row a 2-byte packet:
      // a row of 30,000 bytes needs at least 470 bytes.
      {"run-length", 1, [] {
         Bytes b;
         for (int i = 0; i < 3 * 64; ++i) b.insert(b.end(), {0, 2});
         for (int i = 0; i < 3 * 64; ++i) b.insert(b.end(), {0x81, 0});
         return b;
       }()},
  };
  for (const Case& c : cases) {
    PsdSpec doc = Doc(3, 8, 3, kWide, 64, {}, c.compression);
    doc.rawImageData = c.data;
    LoadRun composite(doc);
    EXPECT_EQ(composite.LoadInto(static_cast<std::int32_t>(kWide), 64, 24), -7) << c.what;
    EXPECT_TRUE(composite.host.rows.empty());
    LoadRun channel(doc);
    channel.host.UseChannel(2);
    EXPECT_EQ(channel.LoadInto(static_cast<std::int32_t>(kWide), 64, 8), -7) << c.what;
    EXPECT_TRUE(channel.host.rows.empty());
  }
}

// The composite's one ZIP stream holds every plane: each channel is read
// from its own place in it, with and without prediction, and the single
// channel load finds its plane the same way.
TEST_F(LoadTest, ZipImageDataDecodesLikeRaw) {
  const Bytes r = Ramp(12, 0, 7), g = Ramp(12, 100, 3), b = Ramp(12, 200, 5);
  Bytes rgb;
  for (int i = 0; i < 12; ++i) rgb.insert(rgb.end(), {r[i], g[i], b[i]});
  // 16-bit grey with carries across the byte boundary, to show the
  // prediction works on whole samples.
  const Bytes deep = {0x00, 0xff, 0x01, 0x00, 0xff, 0xff, 0x00, 0x01, 0x80, 0x00, 0x7f, 0xff};
  for (std::uint16_t compression : {2, 3}) {
    LoadRun colour(Doc(3, 8, 3, 4, 3, {r, g, b}, compression));
    ASSERT_EQ(colour.Run(), 1) << compression;
    EXPECT_EQ(colour.Pixels(), rgb) << compression;
    LoadRun channel(Doc(3, 8, 3, 4, 3, {r, g, b}, compression));
    channel.host.UseChannel(2);
    ASSERT_EQ(channel.Run(), 1) << compression;
    EXPECT_EQ(channel.Pixels(), b) << compression;
    LoadRun grey(Doc(1, 16, 1, 3, 2, {deep}, compression));
    grey.host.UseChannel(0);
    ASSERT_EQ(grey.Run(), 1) << compression;
    Bytes swapped = deep;
    for (std::size_t i = 0; i < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    EXPECT_EQ(grey.Pixels(), swapped) << compression;
  }
  // Cut short: the rows before the cut arrive, none after it.
  PsdSpec cut = Doc(3, 8, 3, 4, 3, {r, g, b}, 2);
  Bytes data = qft::ZipEncodeRows([&] { Bytes all = r; all.insert(all.end(), g.begin(), g.end()); return all; }(), 4, 8, false);
  cut.rawImageData = data;
  LoadRun shortRun(cut);
  EXPECT_EQ(shortRun.Run(), -7);
  EXPECT_TRUE(shortRun.host.rows.empty());
}

// 32-bit documents: colour samples through the sRGB curve to 16 bits,
// alpha linear, raw and ZIP with prediction alike; a channel load gives
// 16-bit grey the same way.
TEST_F(LoadTest, FloatDocumentsArriveAtSixteenBits) {
  auto floats = [](std::vector<float> values) {
    Bytes b;
    for (float v : values) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, &v, 4);
      qft::AppendBe32(b, bits);
    }
    return b;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Bytes red = floats({0.0f, 0.5f, 1.0f}), green = floats({2.0f, nan, -1.0f});
  const Bytes blue = floats({1.0f, 1.0f, 0.0f}), alpha = floats({0.5f, 0.25f, 1.0f});
  auto le16 = [](std::vector<std::uint16_t> values) {
    Bytes b;
    for (std::uint16_t v : values) b.insert(b.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
    return b;
  };
  for (std::uint16_t compression : {0, 3}) {
    LoadRun rgba(Doc(3, 32, 4, 3, 1, {red, green, blue, alpha}, compression));
    ASSERT_EQ(rgba.Run(), 1) << compression;
    EXPECT_EQ(rgba.host.fileInfo.bitsPerPixel, 64);
    EXPECT_EQ(rgba.Pixels(), le16({0, 65535, 65535, 32768, 48192, 0, 65535, 16384, 65535, 0, 0, 65535}))
        << compression;
    LoadRun grey(Doc(1, 32, 2, 3, 1, {red, alpha}, compression));
    ASSERT_EQ(grey.Run(), 1);
    EXPECT_EQ(grey.host.fileInfo.bitsPerPixel, 16);
    EXPECT_EQ(grey.Pixels(), (Bytes{0x00, 0x00, 0xbc, 0x40, 0xff, 0xff}));  // as stored: high byte first
    LoadRun channel(Doc(1, 32, 2, 3, 1, {red, alpha}, compression));
    channel.host.UseChannel(1);
    ASSERT_EQ(channel.Run(), 1);
    EXPECT_EQ(channel.Pixels(), le16({32768, 16384, 65535}));
  }
}

// Allocation, read and seek failures on the ZIP, float and 16-bit
// run-length channel paths: a failure status, nothing left allocated, and
// once the sweep passes the last operation the rows of a clean load.
TEST_F(LoadTest, FaultsOnZipFloatAndDeepChannelPathsFailCleanly) {
  const Bytes r = Ramp(12, 0, 7), g = Ramp(12, 100, 3), b = Ramp(12, 200, 5);
  struct Case {
    const char* what;
    PsdSpec recipe;
    std::int32_t channel;  // -1: the composite
  } cases[] = {
      {"RGB ZIP with prediction", Doc(3, 8, 3, 4, 3, {r, g, b}, 3), -1},
      {"RGBA float ZIP", Doc(3, 32, 4, 3, 1, {r, g, b, r}, 3), -1},
      {"float channel", Doc(3, 32, 4, 3, 1, {r, g, b, r}, 2), 3},
      {"16-bit run-length channel", Doc(1, 16, 2, 3, 2, {r, g}, 1), 1},
  };
  for (const Case& c : cases) {
    LoadRun clean(c.recipe);
    if (c.channel >= 0) clean.host.UseChannel(c.channel);
    ASSERT_EQ(clean.Run(), 1) << c.what;
    const Bytes pixels = clean.Pixels();
    for (KernelFault kind : {kFaultAlloc, kFaultRead, kFaultSeek}) {
      std::uint32_t nth = 1;
      for (;; ++nth) {
        ASSERT_LT(nth, 1000u) << c.what;
        LoadRun run(c.recipe);
        if (c.channel >= 0) run.host.UseChannel(c.channel);
        std::uint32_t performed = 0;
        const std::int32_t status = run.RunWithFault(kind, nth, &performed);
        ExpectNoKernelLeaks();
        if (nth > performed) {
          ASSERT_EQ(status, 1) << c.what;
          EXPECT_EQ(run.Pixels(), pixels) << c.what;
          break;
        }
        ASSERT_NE(status, 1) << c.what << " kind " << kind << " at " << nth;
      }
      EXPECT_GT(nth, 1u) << c.what << " kind " << kind;
    }
  }
}

TEST_F(LoadTest, RefusedRequests) {
  const PsdSpec rgb = Doc(3, 8, 3, 4, 2, {});
  struct Case {
    const char* what;
    std::int32_t width, height, bits;
    std::int32_t status;
  } cases[] = {
      {"2 bits per pixel", 4, 2, 2, -27},
      {"0 bits per pixel", 4, 2, 0, -27},
      {"wider than the document", 5, 2, 24, -27},
      {"taller than the document", 4, 3, 24, -27},
      {"indexed into 4 bits would not fit", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    if (c.width == 0) continue;
    LoadRun run(rgb);
    EXPECT_EQ(run.LoadInto(c.width, c.height, c.bits), c.status) << c.what;
    EXPECT_TRUE(run.host.rows.empty()) << c.what;
  }
  LoadRun indexed(Doc(2, 8, 1, 8, 2, {}));
  EXPECT_EQ(indexed.LoadInto(8, 2, 4), -27);
  LoadRun cmyk(Doc(4, 8, 4, 2, 2, {}));
  EXPECT_EQ(cmyk.LoadInto(2, 2, 32), -27);

  PsdSpec unknown = rgb;
  unknown.compression = 4;
  unknown.rawImageData = Bytes(100, 0);
  LoadRun unknownRun(unknown);
  EXPECT_EQ(unknownRun.LoadInto(4, 2, 24), -15);

  PsdSpec deepCmyk = Doc(4, 16, 5, 2, 2, {});
  LoadRun deepRun(deepCmyk);
  EXPECT_EQ(deepRun.LoadInto(2, 2, 32), -12);

  // The depth is checked before the file name.
  TestHost noName;
  BitmapInit(&noName.bitmap, kBitmapHandleSize, 4, 2, 2);
  noName.load.fileName = nullptr;
  EXPECT_EQ(noName.RunLoad(fltLoad), -27);
  noName.FreeBitmaps();
  BitmapInit(&noName.bitmap, kBitmapHandleSize, 4, 2, 24);
  EXPECT_EQ(noName.RunLoad(fltLoad), -8);
  noName.SetFile(qft::ToU16(qft::UniqueTempPath()));
  EXPECT_EQ(noName.RunLoad(fltLoad), -10);
  noName.SetFile(std::u16string(300, u'a'));
  EXPECT_EQ(noName.RunLoad(fltLoad), -10);
  noName.FreeBitmaps();
}

TEST_F(LoadTest, CallbackStopsTheLoad) {
  LoadRun run(Doc(3, 8, 3, 2, 6, {}, 1));
  run.host.stopAtRow = 3;
  run.host.stopValue = 0;
  EXPECT_EQ(run.Run(), 0);
  EXPECT_EQ(run.host.rows.size(), 4u);
  run.host.stopValue = -77;
  EXPECT_EQ(run.Run(), -77);
}

TEST_F(LoadTest, OneRowAndNoRow) {
  LoadRun one(Doc(1, 8, 1, 3, 1, {}));
  ASSERT_EQ(one.Run(), 1);
  ASSERT_EQ(one.host.rows.size(), 1u);
  EXPECT_EQ(one.host.rows[0].flags, 15);
  // A document of no rows is outside the format: neither call takes it.
  LoadRun none(Doc(1, 8, 1, 3, 0, {}));
  EXPECT_EQ(none.Run(), 1000 + qf::kBadDimensions);
  EXPECT_EQ(none.LoadInto(3, 1, 8), qf::kBadDimensions);
  EXPECT_TRUE(none.host.rows.empty());
}

TEST_F(LoadTest, OlderInformationRecordGetsTheComposite) {
  LoadRun run(Doc(1, 8, 2, 2, 1, {{1, 2}, {3, 4}}));
  ASSERT_EQ(run.host.RunInfo(fltInfo), 1);
  run.host.UseChannel(1);
  run.host.UseLayer(0);
  run.host.fileInfo.structSize = kFileInfoExtendedSize - 1;
  ASSERT_EQ(run.LoadInto(2, 1, 8), 1);
  EXPECT_EQ(run.Pixels(), (Bytes{1, 2}));
  run.host.load.fileInfo = nullptr;
  ASSERT_EQ(run.LoadInto(2, 1, 8), 1);
  EXPECT_EQ(run.Pixels(), (Bytes{1, 2}));
}

TEST_F(LoadTest, PackedRowLongerThanItsBufferIsRefused) {
  PsdSpec recipe = Doc(1, 8, 1, 4, 1, {});
  Bytes data;
  qft::AppendBe16(data, 200);  // a 4-byte row cannot take 200 packed bytes
  data.resize(data.size() + 200, 0);
  recipe.compression = 1;
  recipe.rawImageData = data;
  LoadRun run(recipe);
  EXPECT_EQ(run.Run(), -7);
  EXPECT_TRUE(run.host.rows.empty());
}

// --- Single channel -----------------------------------------------------------

TEST_F(LoadTest, SingleChannelRawAndRunLength) {
  const std::vector<Bytes> planes = {Ramp(6, 1), Ramp(6, 11), Ramp(6, 21), Ramp(6, 31), Ramp(6, 41)};
  for (std::uint16_t compression : {0, 1}) {
    for (std::int32_t index : {0, 2, 4}) {  // 4 lies beyond the normalised count
      LoadRun run(Doc(3, 8, 5, 3, 2, planes, compression));
      run.host.UseChannel(index);
      // fltInfo describes only the normalised channels; the load takes any
      // channel of the header.
      ASSERT_EQ(run.LoadInto(3, 2, 8), 1) << "channel " << index;
      EXPECT_EQ(run.Pixels(), planes[index]) << "channel " << index << " compression " << compression;
      EXPECT_EQ(run.host.rows.front().flags, 7);
      EXPECT_EQ(run.host.rows.back().flags, 11);
    }
  }
}

TEST_F(LoadTest, SingleChannelSixteenBitsLeastSignificantFirst) {
  LoadRun run(Doc(1, 16, 2, 2, 1, {{0, 0, 0, 0}, {0x12, 0x34, 0x56, 0x78}}));
  run.host.UseChannel(1);
  ASSERT_EQ(run.host.RunInfo(fltInfo), 1);
  EXPECT_EQ(run.host.fileInfo.bitsPerPixel, 16);
  BitmapInit(&run.host.bitmap, kBitmapHandleSize, 2, 1, 16);
  run.host.rowBytes = 4;
  ASSERT_EQ(run.host.RunLoad(fltLoad), 1);
  EXPECT_EQ(run.host.bitmap.colorOrder, 2);
  run.host.FreeBitmaps();
  EXPECT_EQ(run.Pixels(), (Bytes{0x34, 0x12, 0x78, 0x56}));
}

TEST_F(LoadTest, SingleChannelRefusals) {
  const PsdSpec rgb = Doc(3, 8, 3, 2, 2, {}, 1);
  for (std::int32_t index : {3, -1}) {
    LoadRun run(rgb);
    run.host.UseChannel(index);
    EXPECT_EQ(run.LoadInto(2, 2, 8), -1492);
  }
  LoadRun wrongDepth(rgb);
  wrongDepth.host.UseChannel(0);
  EXPECT_EQ(wrongDepth.LoadInto(2, 2, 24), -27);
  // Unknown compression: nothing is read, white rows are delivered.
  PsdSpec unknown = rgb;
  unknown.compression = 4;
  unknown.rawImageData = Bytes(4, 0);
  LoadRun white(unknown);
  white.host.UseChannel(1);
  ASSERT_EQ(white.LoadInto(2, 2, 8), 1);
  EXPECT_EQ(white.Pixels(), Bytes(4, 255));
}

// --- Staging and failure paths ------------------------------------------------

// A private temporary directory, so that a staged copy left behind shows.
class StagedLoadTest : public LoadTest {
 protected:
  void SetUp() override {
    LoadTest::SetUp();
    const char* old = std::getenv(qft::kTempDirVariable);
    oldTmp_ = old != nullptr ? old : "";
    hadTmp_ = old != nullptr;
    dir_ = qft::UniqueTempPath("-staging");
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
    qft::SetEnv(qft::kTempDirVariable, dir_);
  }
  void TearDown() override {
    PlatformForceMediaAnswer(0);
    if (hadTmp_) {
      qft::SetEnv(qft::kTempDirVariable, oldTmp_);
    } else {
      qft::UnsetEnv(qft::kTempDirVariable);
    }
    EXPECT_EQ(Entries(), 0) << "staged copies left in " << dir_;
    std::error_code ec;
    std::filesystem::remove(dir_, ec);
    LoadTest::TearDown();
  }
  int Entries() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
      n += e.path().filename().string()[0] != '.';
    }
    return n;
  }
  std::string dir_, oldTmp_;
  bool hadTmp_ = false;
};

PsdSpec RichDocument() {
  PsdSpec recipe = Doc(3, 8, 4, 5, 3, {Ramp(15, 0), Ramp(15, 50), Ramp(15, 100), Ramp(15, 150)}, 1);
  recipe.resources = {qft::ResolutionResource(72u << 16, 1, 72u << 16, 1)};
  return recipe;
}

TEST_F(StagedLoadTest, RemovableMediaLoadsAStagedCopyAndDeletesIt) {
  PlatformForceMediaAnswer(11);
  LoadRun run(RichDocument());
  ASSERT_EQ(run.Run(), 1);
  EXPECT_EQ(run.host.rows.size(), 3u);
  const Bytes direct = run.Pixels();
  PlatformForceMediaAnswer(12);
  ASSERT_EQ(run.Run(), 1);
  EXPECT_EQ(run.Pixels(), direct);
  // A stop by the callback still deletes the copy.
  PlatformForceMediaAnswer(11);
  run.host.stopAtRow = 0;
  EXPECT_EQ(run.Run(), 0);
  // A network share is read directly.
  EXPECT_EQ(Entries(), 0);
}

TEST_F(StagedLoadTest, EveryFaultReleasesEverythingAndLeavesNoCopy) {
  const Bytes bytes = qft::BuildPsd(RichDocument());
  for (std::int32_t media : {12, 11}) {
    for (KernelFault kind : {kFaultAlloc, kFaultRead, kFaultSeek, kFaultWrite}) {
      bool surfaced = false;
      for (std::uint32_t nth = 1; nth < 400; ++nth) {
        PlatformForceMediaAnswer(media);
        LoadRun run(bytes);
        std::uint32_t performed = 0;
        const std::int32_t status = run.RunWithFault(kind, nth, &performed);
        ExpectNoKernelLeaks();
        ASSERT_EQ(Entries(), 0) << "media " << media << " kind " << kind << " at " << nth;
        if (nth > performed) {
          ASSERT_EQ(status, 1);
          break;
        }
        ASSERT_NE(status, 1) << "media " << media << " kind " << kind << " at " << nth;
        surfaced = true;
      }
      if (kind != kFaultWrite || media == 11) {
        EXPECT_TRUE(surfaced) << "kind " << kind;
      }
    }
  }
}

}  // namespace

// fltLoad with a layer request: one layer, as a host receives it.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kernel_test.h"
#include "psd_builder.h"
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

class LayerLoadTest : public qft::KernelTest {};

Bytes Ramp(std::size_t n, std::uint8_t start, std::uint8_t step = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i * step);
  return b;
}

LayerSpec Layer(std::int32_t top, std::int32_t left, std::int32_t bottom, std::int32_t right,
                std::vector<LayerChannelSpec> channels) {
  LayerSpec layer;
  layer.top = top, layer.left = left, layer.bottom = bottom, layer.right = right;
  layer.channels = std::move(channels);
  return layer;
}

PsdSpec Document(std::uint16_t mode, std::vector<LayerSpec> layers, std::uint16_t depth = 8) {
  PsdSpec recipe;
  recipe.mode = mode;
  recipe.depth = depth;
  recipe.channels = mode == 1 ? 1 : mode == 4 ? 4 : 3;
  recipe.width = recipe.height = 8;
  recipe.hasLayerSection = true;
  recipe.layers = std::move(layers);
  return recipe;
}

// A document, its file and a host that loads one layer of it.
struct LayerRun {
  explicit LayerRun(const PsdSpec& recipe) : file(qft::BuildPsd(recipe)), host(file.u16path()) {}

  // fltInfo for layer `index` (it reports the layer's size and depth),
  // then fltLoad into a bitmap of `bits` (0: as reported).
  std::int32_t Run(std::int32_t index, std::int32_t bits = 0) {
    host.UseLayer(index);
    const std::int32_t info = host.RunInfo(fltInfo);
    if (info != 1) return 1000 + info;
    return LoadInto(host.fileInfo.width, host.fileInfo.height,
                    bits != 0 ? bits : host.fileInfo.bitsPerPixel);
  }
  // fltLoad into a bitmap with pixel storage, left for the test to look at.
  // With `nth` set, the nth kernel operation of `fault` from the load's
  // start fails.
  std::int32_t LoadInto(std::int32_t width, std::int32_t height, std::int32_t bits,
                        KernelFault fault = kFaultAlloc, std::uint32_t nth = 0) {
    BitmapCreate(&host.bitmap, kBitmapHandleSize, 1, width, height, bits, 0, nullptr, 1, 0, 0);
    host.rowBytes = static_cast<std::int32_t>((static_cast<std::int64_t>(width) * bits + 7) / 8);
    if (nth != 0) KernelFailNth(fault, nth);
    const std::int32_t status = host.RunLoad(fltLoad);
    KernelResetFaults();
    return status;
  }
  bool HostBitmapKept() const { return (host.bitmap.flags & kBitmapHasStorage) != 0; }
  Bytes Pixels() const {
    Bytes all;
    for (const auto& row : host.rows) all.insert(all.end(), row.bytes.begin(), row.bytes.end());
    return all;
  }
  Bytes MaskPixels() const {
    Bytes all;
    const BitmapHandle& m = host.maskBitmap;
    for (std::int32_t y = 0; y < m.height; ++y) {
      Bytes row(static_cast<std::size_t>(m.width));
      BitmapGetRow(&m, row.data(), y, m.width);
      all.insert(all.end(), row.begin(), row.end());
    }
    return all;
  }

  TempFile file;
  TestHost host;
};

Bytes Interleave(const std::vector<Bytes>& planes) {
  Bytes out;
  for (std::size_t i = 0; i < planes[0].size(); ++i) {
    for (const Bytes& p : planes) out.push_back(p[i]);
  }
  return out;
}

std::vector<LayerChannelSpec> RgbChannels(const Bytes& r, const Bytes& g, const Bytes& b,
                                          std::uint16_t compression) {
  return {{0, compression, r}, {1, compression, g}, {2, compression, b}};
}

TEST_F(LayerLoadTest, RawAndRunLengthLayersDecodeAlikeAndLaterLayersAreFound) {
  const Bytes r = Ramp(12, 0), g = Ramp(12, 100), b = Ramp(12, 200);
  const Bytes r2 = Ramp(6, 40, 3), g2 = Ramp(6, 50, 3), b2 = Ramp(6, 60, 3);
  // Layers of different sizes, so that a wrong step over an earlier one
  // shows as wrong pixels.
  const PsdSpec recipe = Document(3, {Layer(0, 0, 3, 4, RgbChannels(r, g, b, 0)),
                                    Layer(1, 1, 4, 5, RgbChannels(r, g, b, 1)),
                                    Layer(2, 3, 4, 6, RgbChannels(r2, g2, b2, 0))});
  for (std::int32_t index : {0, 1}) {
    LayerRun run(recipe);
    ASSERT_EQ(run.Run(index), 1) << index;
    ASSERT_EQ(run.host.rows.size(), 3u);
    EXPECT_EQ(run.Pixels(), Interleave({r, g, b})) << index;
    EXPECT_TRUE(run.HostBitmapKept());
  }
  LayerRun third(recipe);
  ASSERT_EQ(third.Run(2), 1);
  EXPECT_EQ(third.Pixels(), Interleave({r2, g2, b2}));
  EXPECT_EQ(third.host.layerInfo.structSize, kLayerInfoRecordSize);
  EXPECT_EQ(third.host.layerInfo.left, 3);
  EXPECT_EQ(third.host.layerInfo.top, 2);
}

TEST_F(LayerLoadTest, RowFlagsAndRowIndices) {
  for (std::int32_t height : {1, 3}) {
    const Bytes s(static_cast<std::size_t>(2 * height), 7);
    LayerRun run(Document(1, {Layer(0, 0, height, 2, {{0, 0, s}})}));
    ASSERT_EQ(run.Run(0), 1);
    ASSERT_EQ(run.host.rows.size(), static_cast<std::size_t>(height));
    if (height == 1) {
      EXPECT_EQ(run.host.rows[0].flags, 15);
      continue;
    }
    EXPECT_EQ(run.host.rows[0].flags, 7);
    EXPECT_EQ(run.host.rows[1].flags, 3);
    EXPECT_EQ(run.host.rows[2].flags, 11);
    for (std::int32_t y = 0; y < height; ++y) {
      EXPECT_EQ(run.host.rows[static_cast<std::size_t>(y)].index, y);
      EXPECT_EQ(run.host.rows[static_cast<std::size_t>(y)].count, 1);
      EXPECT_TRUE(run.host.rows[static_cast<std::size_t>(y)].recordsMatch);
    }
  }
}

// Requests refused before the layer is loaded leave the host bitmap alone;
// failures from the layer load on give it back to the kernel.
TEST_F(LayerLoadTest, RequestStatusesAndWhoKeepsTheHostBitmap) {
  const LayerSpec grey = Layer(0, 0, 2, 2, {{0}});
  struct Case {
    const char* what;
    PsdSpec recipe;
    std::int32_t index;
    std::uint32_t structSize;
    std::int32_t status;
    bool hostKept;
  };
  PsdSpec noLayers = Document(1, {});
  noLayers.hasLayerSection = false;
  LayerSpec unknown = grey;
  unknown.channels[0].compression = 9;
  LayerSpec missing = Layer(0, 0, 2, 2, {{0}, {1}});
  const Case cases[] = {
      {"record size 541", Document(1, {grey}), 0, 541, -13, true},
      {"no layers", noLayers, 0, kLayerInfoRecordSize, -13, true},
      {"index = count", Document(1, {grey, grey}), 2, kLayerInfoRecordSize, -800, true},
      {"index -1", Document(1, {grey}), -1, kLayerInfoRecordSize, -800, true},
      {"empty rectangle", Document(1, {Layer(3, 3, 3, 9, {{0}})}), 0, kLayerInfoRecordSize, 1,
       true},
      {"unknown compression in the loaded layer", Document(1, {grey, unknown}), 1,
       kLayerInfoRecordSize, -15, false},
      {"RGB layer without blue", Document(3, {missing}), 0, kLayerInfoRecordSize, -9, false},
      {"grey layer without grey", Document(1, {Layer(0, 0, 2, 2, {{-1}, {1}})}), 0,
       kLayerInfoRecordSize, -9, false},
      {"Lab layer", Document(9, {grey}), 0, kLayerInfoRecordSize, -9, false},
      {"32-bit CMYK document", Document(4, {grey}, 32), 0, kLayerInfoRecordSize, -12, false},
  };
  for (const Case& c : cases) {
    LayerRun run(c.recipe);
    run.host.UseLayer(c.index);
    run.host.layerInfo.structSize = c.structSize;
    EXPECT_EQ(run.LoadInto(2, 2, 8), c.status) << c.what;
    EXPECT_TRUE(run.host.rows.empty()) << c.what;
    EXPECT_EQ(run.HostBitmapKept(), c.hostKept) << c.what;
  }
  // Channels are found by their stored lengths: what an earlier layer holds
  // does not stop a later one.
  LayerRun after(Document(1, {unknown, grey}));
  after.host.UseLayer(1);
  EXPECT_EQ(after.LoadInto(2, 2, 8), 1);
  EXPECT_EQ(after.host.rows.size(), 2u);
}

// A rectangle whose rows the stored channel cannot hold is refused before
// any bitmap is sized from it: raw rows need every byte, run-length rows
// their counts and 2 bytes per 128, so a few bytes never stand for
// gigabytes.  (Without the check each case asks for 40000 × 40000 bytes a
// channel.)
TEST_F(LayerLoadTest, RectanglesTheFileCannotHoldAreRefusedBeforeAllocating) {
  constexpr std::int32_t kHuge = 40000;
  auto channel = [](std::int16_t id, std::uint16_t compression, Bytes data) {
    LayerChannelSpec c{id, compression};
    c.rawData = std::move(data);
    return c;
  };
  // Counts for every row, each of a 2-byte packet: still 128 times short.
  Bytes counts;
  for (std::int32_t y = 0; y < kHuge; ++y) counts.insert(counts.end(), {0, 2});
  LayerSpec masked = Layer(0, 0, 2, 2, {{0}, channel(-2, 0, Bytes(4, 9))});
  masked.maskLength = 20;
  masked.maskBottom = kHuge, masked.maskRight = kHuge;
  struct Case {
    const char* what;
    LayerSpec layer;
  } cases[] = {
      {"raw", Layer(0, 0, kHuge, kHuge, {channel(0, 0, Bytes(64, 1))})},
      {"run-length counts only", Layer(0, 0, kHuge, kHuge, {channel(0, 1, counts)})},
      {"transparency", Layer(0, 0, kHuge, kHuge, {channel(-1, 1, Bytes(8, 0)), channel(0, 0, {})})},
      {"user mask", masked},
  };
  for (const Case& c : cases) {
    LayerRun run(Document(1, {c.layer}));
    run.host.UseLayer(0);
    run.host.UseMaskBitmap(true);
    EXPECT_EQ(run.LoadInto(2, 2, 8), -7) << c.what;
    EXPECT_TRUE(run.host.rows.empty()) << c.what;
    run.host.FreeBitmaps();
    ExpectNoKernelLeaks();
  }
}

// The variable mask forms deliver the pixel mask: with a vector mask too,
// the real fields describe it and its data is channel -3 (channel -2 then
// holds the vector mask's pixels).  Parameters are stepped over; a
// disabled mask is delivered when asked for; a mask flagged relative to
// the layer lies at its stored coordinates inside the layer.
TEST_F(LayerLoadTest, MaskFormsDeliverThePixelMask) {
  const std::uint8_t d = 200;
  const Bytes pixel = {1, 2, 3, 4};  // 2 x 2
  auto layer = [&](std::uint8_t flags) {
    // Layer 4 x 2 at (10, 20); mask 2 x 2 at (11, 20).
    LayerSpec l = Layer(20, 10, 22, 14, {{0}, {-2, 1, pixel}});
    l.maskTop = 20, l.maskLeft = 11, l.maskBottom = 22, l.maskRight = 13;
    l.maskDefault = d;
    l.maskFlags = flags;
    return l;
  };
  const Bytes placed = {d, 1, 2, d, d, 3, 4, d};
  LayerSpec params = layer(0x10);
  params.maskParameters = Bytes{0x03, 0xe6, 0x40, 0x18, 0, 0, 0, 0, 0, 0};  // 28 bytes in all
  LayerSpec disabled = layer(0x02);
  disabled.maskLength = 20;
  LayerSpec relative = layer(0x01);
  relative.maskLength = 20;
  relative.maskTop = 0, relative.maskLeft = 2, relative.maskBottom = 2, relative.maskRight = 4;
  // Vector and pixel mask: -2 is the vector mask's 4 x 2 raster, the pixel
  // mask 1 x 2 at (13, 20) with background 9.
  LayerSpec both = Layer(20, 10, 22, 14, {{0}, {-2, 1, Bytes(8, 77)}, {-3, 0, {5, 6}}});
  both.maskTop = 20, both.maskLeft = 10, both.maskBottom = 22, both.maskRight = 14;
  both.maskFlags = 0x18;
  both.realMask = LayerSpec::RealMask{0, 9, 20, 13, 22, 14};
  both.maskParameters = Bytes{0x0f, 0xcc, 0x40, 4, 0, 0, 0, 0, 0, 0, 0xfa, 0x3f, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    LayerSpec layer;
    Bytes mask;
  } cases[] = {
      {"parameters (28)", params, placed},
      {"disabled", disabled, placed},
      {"relative to the layer", relative, {d, d, 1, 2, d, d, 3, 4}},
      {"vector and pixel mask (56)", both, {9, 9, 9, 5, 9, 9, 9, 6}},
  };
  for (const Case& c : cases) {
    LayerRun run(Document(1, {c.layer}));
    run.host.UseMaskBitmap(true);
    ASSERT_EQ(run.Run(0), 1) << c.what;
    EXPECT_EQ(run.host.maskBitmap.width, 4) << c.what;
    EXPECT_EQ(run.MaskPixels(), c.mask) << c.what;
  }
}

// 16- and 32-bit documents keep their layers in an "Lr16" or "Lr32" block
// after the global mask info, found past other blocks (padded or not); the
// channel data then ends with the block.
TEST_F(LayerLoadTest, LayersInTheDeepLayerBlock) {
  const Bytes first = {0x10, 0x00, 0x20, 0x00}, second = {0xff, 0xff, 0x80, 0x80, 0x00, 0x00};
  PsdSpec recipe = Document(1, {Layer(0, 0, 1, 2, {{0, 1, first}}), Layer(1, 1, 2, 4, {{0, 3, second}})}, 16);
  recipe.deepLayerKey = "Lr16";
  recipe.globalMaskInfo = Bytes(14, 0);
  qft::AppendBytes(recipe.sectionBlocks, "8BIMMt16", 8);
  qft::AppendBe32(recipe.sectionBlocks, 0);
  qft::AppendBytes(recipe.sectionBlocks, "8BIMabcd", 8);
  qft::AppendBe32(recipe.sectionBlocks, 3);
  qft::AppendBytes(recipe.sectionBlocks, Bytes{1, 2, 3, 0});  // padded to 4
  {
    LayerRun run(recipe);
    ASSERT_EQ(run.host.RunInfo(fltInfo), 1);
    EXPECT_EQ(run.host.fileInfo.layerCount, 2);
  }
  LayerRun run(recipe);
  ASSERT_EQ(run.Run(1, 8), 1);
  EXPECT_EQ(run.Pixels(), (Bytes{255, 128, 0}));
  EXPECT_EQ(run.host.layerInfo.left, 1);
  // The block's length cuts the last channel: refused, not read past.
  recipe.deepBlockLengthOverride = 60;
  LayerRun cut(recipe);
  cut.host.UseLayer(1);
  EXPECT_EQ(cut.LoadInto(3, 1, 8), -7);
}

// Lab layers are converted as the composite converts Lab rows, and keep
// their transparency; duotone layers come as grey ones, indexed ones as
// the indexes of the palette the host bitmap gets (ImageMagick writes
// them).
TEST_F(LayerLoadTest, LabDuotoneAndIndexedLayers) {
  const LayerSpec lab = Layer(0, 0, 1, 2, {{0, 1, {255, 0}}, {1, 0, {128, 128}}, {2, 0, {128, 128}},
                                           {-1, 0, {200, 100}}});
  for (std::uint16_t depth : {8, 16}) {
    LayerSpec l = lab;
    if (depth == 16) {
      for (auto& c : l.channels) {
        Bytes wide;
        for (std::uint8_t v : c.samples) wide.insert(wide.end(), {v, v});
        c.samples = wide;
      }
    }
    LayerRun run(Document(9, {l}, depth));
    ASSERT_EQ(run.Run(0, 32), 1) << depth;
    EXPECT_EQ(run.Pixels(), (Bytes{255, 255, 255, 200, 0, 0, 0, 100})) << depth;
  }
  LayerRun duotone(Document(8, {Layer(0, 0, 1, 2, {{0, 1, {7, 9}}})}));
  ASSERT_EQ(duotone.Run(0), 1);
  EXPECT_EQ(duotone.host.fileInfo.bitsPerPixel, 8);
  EXPECT_EQ(duotone.Pixels(), (Bytes{7, 9}));
  PsdSpec indexed = Document(2, {Layer(0, 0, 1, 2, {{0, 1, {3, 250}}})});
  indexed.channels = 1;
  indexed.colorModeData.assign(768, 0);
  LayerRun palette(indexed);
  ASSERT_EQ(palette.Run(0), 1);
  EXPECT_EQ(palette.Pixels(), (Bytes{3, 250}));
}

TEST_F(LayerLoadTest, AttributesNamesAndTheHostNameLeftAlone) {
  LayerSpec a = Layer(0, 0, 1, 1, {{0}});
  a.opacity = 10, a.clipping = 0, a.name = "first";
  std::memcpy(a.blendKey, "mul ", 4);
  LayerSpec b = a;
  b.opacity = 128, b.clipping = 1, b.name = "second";
  std::memcpy(b.blendKey, "scrn", 4);
  b.luni = u"Zweite \u00c9bene";
  LayerSpec c = a;
  c.name = "";
  const PsdSpec recipe = Document(1, {a, b, c});
  struct Case {
    std::int32_t index;
    std::uint8_t opacity, clipping;
    const char* key;
    std::u16string name;
  };
  const Case cases[] = {{0, 10, 0, "mul ", u"first"},
                        {1, 128, 1, "scrn", u"Zweite \u00c9bene"},
                        {2, 10, 0, "mul ", u"host's"}};
  for (const Case& k : cases) {
    LayerRun run(recipe);
    const std::u16string before = u"host's";
    std::memcpy(run.host.layerInfo.name, before.c_str(), (before.size() + 1) * 2);
    ASSERT_EQ(run.Run(k.index), 1) << k.index;
    EXPECT_EQ(run.host.layerInfo.opacity, k.opacity);
    EXPECT_EQ(run.host.layerInfo.clipping, k.clipping);
    EXPECT_EQ(std::string(run.host.layerInfo.blendKey, 4), k.key);
    char16_t name[kLayerNameUnits];
    std::memcpy(name, run.host.layerInfo.name, sizeof name);
    EXPECT_EQ(std::u16string(name), k.name) << k.index;
  }
}

TEST_F(LayerLoadTest, ExtraDataTooShortForANameLoadsWithoutOne) {
  // Mask and blending ranges lengths, both 0, and not even the name's
  // length byte.
  LayerSpec layer = Layer(0, 0, 1, 2, {{0, 0, {3, 4}}});
  layer.rawExtraData = Bytes(8, 0);
  LayerRun run(Document(1, {layer}));
  run.host.layerInfo.name[0] = u'h';
  run.host.layerInfo.name[1] = 0;
  ASSERT_EQ(run.Run(0), 1);
  EXPECT_EQ(run.Pixels(), (Bytes{3, 4}));
  EXPECT_EQ(run.host.layerInfo.name[0], u'h');
}

TEST_F(LayerLoadTest, ChannelOrderAlphaAndDepthConversion) {
  const Bytes r = {1, 2}, g = {3, 4}, b = {5, 6}, a = {255, 9};
  LayerRun reversed(Document(3, {Layer(0, 0, 1, 2, {{2, 0, b}, {1, 1, g}, {0, 0, r}})}));
  ASSERT_EQ(reversed.Run(0), 1);
  EXPECT_EQ(reversed.Pixels(), (Bytes{1, 3, 5, 2, 4, 6}));

  // Four channels: fltInfo reports 32 bits, the fourth byte is the alpha.
  LayerRun alpha(Document(3, {Layer(0, 0, 1, 2, {{-1, 1, a}, {0, 0, r}, {1, 0, g}, {2, 1, b}})}));
  ASSERT_EQ(alpha.Run(0), 1);
  EXPECT_EQ(alpha.host.fileInfo.bitsPerPixel, 32);
  EXPECT_EQ(alpha.Pixels(), (Bytes{1, 3, 5, 255, 2, 4, 6, 9}));

  // A grey layer into a 24-bit host.
  LayerRun grey(Document(1, {Layer(0, 0, 1, 2, {{0, 0, {10, 20}}})}));
  ASSERT_EQ(grey.Run(0, 24), 1);
  EXPECT_EQ(grey.Pixels(), (Bytes{10, 10, 10, 20, 20, 20}));
}

// 16- and 32-bit layers reach a host of 16 bits a sample (as fltInfo
// reports them) with every bit, least significant byte first; an 8-bit
// host gets them reduced as 16-bit composites are.
TEST_F(LayerLoadTest, SixteenBitLayersAtFullPrecisionOrReduced) {
  // Two-byte samples, most significant first: 65535, 32768, 257, 0.
  const Bytes r = {0xff, 0xff, 0x80, 0x00}, g = {0x01, 0x01, 0x00, 0x00},
              b = {0x00, 0xff, 0xff, 0x00};
  for (std::uint16_t compression : {0, 1, 2, 3}) {
    LayerSpec before = Layer(0, 0, 3, 3, {{0, compression}, {1, compression}, {2, compression}});
    const PsdSpec recipe =
        Document(3, {before, Layer(0, 0, 1, 2, RgbChannels(r, g, b, compression))}, 16);
    LayerRun run(recipe);
    ASSERT_EQ(run.Run(1, 24), 1) << compression;
    EXPECT_EQ(run.Pixels(), (Bytes{255, 1, 0, 127, 0, 254})) << compression;
    LayerRun wide(recipe);  // as fltInfo reports: 48 bits
    ASSERT_EQ(wide.Run(1), 1);
    EXPECT_EQ(wide.Pixels(), (Bytes{0xff, 0xff, 0x01, 0x01, 0xff, 0x00, 0x00, 0x80, 0x00, 0x00,
                                    0x00, 0xff}))
        << compression;
    // 64 bits without a transparency channel: opaque.
    LayerRun alpha(recipe);
    ASSERT_EQ(alpha.Run(1, 64), 1);
    const Bytes withAlpha = alpha.Pixels();
    ASSERT_EQ(withAlpha.size(), 16u);
    EXPECT_EQ(Bytes(withAlpha.begin() + 6, withAlpha.begin() + 8), (Bytes{0xff, 0xff}));
  }
  // Grey at 16 bits a pixel.
  LayerRun grey(Document(1, {Layer(0, 0, 1, 2, {{0, 0, {0x12, 0x34, 0xab, 0xcd}}})}, 16));
  ASSERT_EQ(grey.Run(0), 1);
  EXPECT_EQ(grey.host.fileInfo.bitsPerPixel, 16);
  EXPECT_EQ(grey.Pixels(), (Bytes{0x34, 0x12, 0xcd, 0xab}));
}

TEST_F(LayerLoadTest, CmykLayersAreInvertedLikeTheComposite) {
  // 255 in the file is no ink: white.  Other samples must come out as the
  // composite path gives them for the same bytes.
  const std::vector<Bytes> inks = {{255, 0, 200, 30}, {255, 0, 100, 60}, {255, 0, 50, 90},
                                   {255, 0, 255, 120}};
  LayerSpec layer = Layer(0, 0, 1, 4, {});
  for (std::int16_t id = 0; id < 4; ++id) layer.channels.push_back({id, 1, inks[id]});
  PsdSpec recipe = Document(4, {layer});
  recipe.width = 4, recipe.height = 1;
  recipe.planes = inks;
  LayerRun run(recipe);
  ASSERT_EQ(run.Run(0, 24), 1);
  const Bytes pixels = run.Pixels();
  ASSERT_EQ(pixels.size(), 12u);
  EXPECT_EQ(Bytes(pixels.begin(), pixels.begin() + 3), (Bytes{255, 255, 255}));

  LayerRun composite(recipe);
  composite.host.UseComposite();
  ASSERT_EQ(composite.host.RunInfo(fltInfo), 1);
  ASSERT_EQ(composite.LoadInto(4, 1, 24), 1);
  EXPECT_EQ(pixels, composite.Pixels());
}

// The mask bitmap has the layer's size in every mode; the mask rectangle
// lies at its offset from the layer's corner, clipped to the layer, and
// the default colour fills the rest.
TEST_F(LayerLoadTest, UserMasksPerMode) {
  const Bytes maskSamples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto masked = [&](std::uint16_t mode, std::uint32_t length, std::int32_t top, std::int32_t left,
                    std::int32_t bottom, std::int32_t right, std::int32_t layerTop = 0,
                    std::int32_t layerLeft = 0) {
    LayerSpec layer = Layer(layerTop, layerLeft, layerTop + 4, layerLeft + 4, {});
    const std::int16_t colours = mode == 1 ? 1 : mode == 3 ? 3 : 4;
    for (std::int16_t id = 0; id < colours; ++id) layer.channels.push_back({id});
    layer.channels.push_back({-2, 1, maskSamples.size() == static_cast<std::size_t>(
                                         (bottom - top) * (right - left))
                                         ? maskSamples
                                         : Bytes{}});
    layer.maskLength = length;
    layer.maskTop = top, layer.maskLeft = left, layer.maskBottom = bottom, layer.maskRight = right;
    layer.maskDefault = 200;
    return Document(mode, {layer});
  };
  const std::uint8_t d = 200;
  struct Case {
    const char* what;
    std::int32_t layerTop, layerLeft;  // layer 4 x 4
    std::int32_t top, left, bottom, right;  // mask of 10 samples
    Bytes expected;
  } cases[] = {
      {"5 x 2 at (1, 2) past the right edge", 0, 0, 2, 1, 4, 6,
       {d, d, d, d, d, d, d, d, d, 1, 2, 3, d, 6, 7, 8}},
      {"layer at (3, 5), mask at (4, 7)", 5, 3, 7, 4, 9, 9,
       {d, d, d, d, d, d, d, d, d, 1, 2, 3, d, 6, 7, 8}},
      {"mask above and left of the layer", 5, 3, 4, 1, 6, 6,
       {8, 9, 10, d, d, d, d, d, d, d, d, d, d, d, d, d}},
      {"mask wholly outside", 5, 3, 0, 0, 2, 5, Bytes(16, d)},
      {"one column, taller than the layer", 0, 0, -3, 2, 7, 3,
       {d, d, 4, d, d, d, 5, d, d, d, 6, d, d, d, 7, d}},
  };
  for (std::uint16_t mode : {1, 3, 4}) {
    for (const Case& c : cases) {
      for (std::uint32_t length : {20u, 36u}) {
        LayerRun run(masked(mode, length, c.top, c.left, c.bottom, c.right, c.layerTop, c.layerLeft));
        run.host.UseMaskBitmap(true);
        ASSERT_EQ(run.Run(0), 1) << mode << " " << c.what;
        EXPECT_EQ(run.host.rows.size(), 4u);
        EXPECT_EQ(run.host.maskBitmap.width, 4);
        EXPECT_EQ(run.host.maskBitmap.height, 4);
        EXPECT_EQ(run.host.maskBitmap.bitsPerPixel, 8);
        EXPECT_EQ(run.MaskPixels(), c.expected) << mode << " " << c.what;
        run.host.FreeBitmaps();
      }
    }
  }
  // An empty rectangle leaves the mask bitmap alone and the layer loads.
  {
    LayerRun run(masked(3, 20, 2, 2, 2, 6));
    run.host.UseMaskBitmap(true);
    ASSERT_EQ(run.Run(0), 1);
    EXPECT_EQ(run.host.rows.size(), 4u);
    EXPECT_EQ(run.host.maskBitmap.structSize, 0u);
  }
  // No mask bitmap asked for: none made.
  {
    LayerRun run(masked(1, 20, 2, 1, 4, 6));
    ASSERT_EQ(run.Run(0), 1);
    EXPECT_EQ(run.host.maskBitmap.structSize, 0u);
  }
}

TEST_F(LayerLoadTest, ChannelsOfOtherIdsAreSizedByTheirStoredLength) {
  // A -3 channel of 5 data bytes in a 2 x 2 layer: sized by the rectangle
  // it would take 4, and every channel after it would be read off.
  LayerChannelSpec real{-3, 0};
  real.rawData = Bytes{9, 9, 9, 9, 9};
  const Bytes r = {1, 2, 3, 4}, g = {5, 6, 7, 8}, b = {9, 10, 11, 12};
  LayerSpec first = Layer(0, 0, 2, 2, {{0, 0, r}, real, {1, 1, g}, {2, 0, b}});
  const PsdSpec recipe = Document(3, {first, first});
  for (std::int32_t index : {0, 1}) {
    LayerRun run(recipe);
    ASSERT_EQ(run.Run(index, 24), 1) << index;
    EXPECT_EQ(run.Pixels(), Interleave({r, g, b})) << index;
  }
}

TEST_F(LayerLoadTest, PackedRowsLongerThanTheirBufferOrCutShort) {
  // Grey 2 x 2, run-length: counts then packed rows.
  auto packed = [](Bytes data) {
    LayerChannelSpec c{0, 1};
    c.rawData = std::move(data);
    return Document(1, {Layer(0, 0, 2, 2, {c})});
  };
  // 7 bytes for a row of 2 (its buffer holds 6).
  LayerRun longRow(packed({0, 7, 0, 2, 0x06, 1, 2, 3, 4, 5, 6, 0x01, 1, 2}));
  EXPECT_EQ(longRow.Run(0), -7);
  // Row 0 holds a literal of two whose second byte is missing: the rest of
  // the row is 0, and row 1 is still found through the counts.
  LayerRun shortRow(packed({0, 2, 0, 2, 0x01, 5, 0xff, 8}));
  ASSERT_EQ(shortRow.Run(0), 1);
  EXPECT_EQ(shortRow.Pixels(), (Bytes{5, 0, 8, 8}));
}

// Every failure of an allocation, a read or a seek ends the load with a
// failure status and nothing left behind; sweeping until the load succeeds
// reaches each of them.
TEST_F(LayerLoadTest, EveryFaultFailsCleanly) {
  LayerSpec earlier = Layer(0, 0, 2, 3, {{-1, 1}, {0, 1}, {1, 0}, {2, 1}});
  earlier.name = "before";
  LayerSpec loaded = Layer(1, 1, 3, 3, {{-1, 0, {1, 2, 3, 4}}, {0, 1, {5, 6, 7, 8}},
                                       {1, 0, {9, 10, 11, 12}}, {2, 1, {13, 14, 15, 16}},
                                       {-2, 1, {17, 18, 19, 20}}});
  loaded.maskLength = 20;
  loaded.maskTop = 0, loaded.maskLeft = 0, loaded.maskBottom = 2, loaded.maskRight = 2;
  loaded.luni = u"loaded";
  // The newer paths: 16-bit RGB in an Lr16 block, ZIP with prediction,
  // a mask of the 56-byte form (real user mask -3), at 16 bits a sample;
  // a 32-bit grey layer in Lr32 behind a ZIP layer; a Lab layer.
  auto wide = [](Bytes b) {
    Bytes out;
    for (std::uint8_t v : b) out.insert(out.end(), {v, static_cast<std::uint8_t>(v ^ 0x5a)});
    return out;
  };
  LayerSpec deep = Layer(1, 1, 3, 3, {{-1, 3, wide({1, 2, 3, 4})}, {0, 3, wide({5, 6, 7, 8})},
                                     {1, 2, wide({9, 10, 11, 12})}, {2, 1, wide({13, 14, 15, 16})},
                                     {-2, 3, wide({1, 1, 1, 1})}, {-3, 2, wide({17, 18})}});
  deep.maskTop = 1, deep.maskLeft = 1, deep.maskBottom = 3, deep.maskRight = 3;
  deep.maskFlags = 0x18;
  deep.realMask = LayerSpec::RealMask{0, 255, 2, 1, 3, 3};
  deep.maskParameters = Bytes{0x01, 0x80};
  PsdSpec deepDoc = Document(3, {Layer(0, 0, 1, 1, {{0, 3, wide({1})}, {1}, {2}}), deep}, 16);
  deepDoc.deepLayerKey = "Lr16";
  PsdSpec floatDoc = Document(1, {Layer(0, 0, 1, 1, {{0, 2, Bytes(4, 0)}}),
                                  Layer(1, 1, 3, 3, {{0, 3, Bytes(16, 0x3e)}, {-1, 0, Bytes(16, 0x3f)}})},
                              32);
  floatDoc.deepLayerKey = "Lr32";
  const PsdSpec labDoc = Document(9, {earlier, Layer(1, 1, 3, 3, {{0, 3, {1, 2, 3, 4}}, {1, 2, {5, 6, 7, 8}},
                                                                  {2, 1, {9, 10, 11, 12}}, {-1}})});
  struct Case {
    const char* what;
    PsdSpec recipe;
    std::int32_t bits;
  } cases[] = {{"RGB 8-bit", Document(3, {earlier, loaded}), 32},
               {"16-bit Lr16 ZIP, 56-byte mask", deepDoc, 64},
               {"32-bit Lr32 ZIP", floatDoc, 32},
               {"Lab", labDoc, 32}};
  const KernelFault kinds[] = {kFaultAlloc, kFaultRead, kFaultSeek};
  for (const Case& c : cases) {
    LayerRun clean(c.recipe);
    clean.host.UseLayer(1);
    clean.host.UseMaskBitmap(true);
    ASSERT_EQ(clean.LoadInto(2, 2, c.bits), 1) << c.what;
    const Bytes pixels = clean.Pixels();
    const Bytes mask = clean.MaskPixels();
    clean.host.FreeBitmaps();
    for (KernelFault kind : kinds) {
      std::set<std::int32_t> seen;
      std::uint32_t nth = 1;
      for (;; ++nth) {
        ASSERT_LT(nth, 2000u) << c.what << " kind " << kind;
        LayerRun run(c.recipe);
        run.host.UseLayer(1);
        run.host.UseMaskBitmap(true);
        const std::int32_t status = run.LoadInto(2, 2, c.bits, kind, nth);
        const Bytes got = run.Pixels();
        const Bytes gotMask = status == 1 ? run.MaskPixels() : Bytes{};
        run.host.FreeBitmaps();
        ExpectNoKernelLeaks();
        if (status == 1) {
          EXPECT_EQ(got, pixels) << c.what;
          EXPECT_EQ(gotMask, mask) << c.what;
          break;
        }
        EXPECT_LE(status, 0) << c.what << " kind " << kind << " nth " << nth;
        seen.insert(status);
      }
      EXPECT_GT(nth, 1u) << c.what << " kind " << kind;
      if (kind == kFaultAlloc) {
        EXPECT_TRUE(seen.count(-1) != 0) << c.what << ": an allocation failure is reported as such";
      }
      if (kind == kFaultRead) {
        EXPECT_EQ(seen, std::set<std::int32_t>{-7}) << c.what;
      }
    }
  }
}

TEST_F(LayerLoadTest, CallbackStopsTheLoad) {
  LayerRun run(Document(1, {Layer(0, 0, 4, 1, {{0}})}));
  run.host.stopAtRow = 1;
  run.host.stopValue = 0;
  EXPECT_EQ(run.Run(0), 0);
  EXPECT_EQ(run.host.rows.size(), 2u);
  EXPECT_FALSE(run.HostBitmapKept());
}

// Every non-empty layer of every real document with layers loads, or fails
// with the status of what it holds that the layer path does not read.
// Every layer of every corpus document that fltInfo takes loads, at any
// depth and in every mode, with its rows.
TEST_F(LayerLoadTest, EveryCorpusLayerLoadsOrFailsClearly) {
  const std::vector<qft::ManifestRow> rows = qft::ReadManifest();
  if (rows.empty()) GTEST_SKIP() << "shared corpus not found beside the project (../shared/corpus)";
  int loaded = 0;
  for (const qft::ManifestRow& row : rows) {
    const std::string name = row.at("file");
    if (row.at("layers") == "0" || name.rfind("malformed-", 0) == 0) continue;
    const std::u16string path = qft::ToU16(qft::CorpusPath(name));
    TestHost probe(path);
    if (probe.RunInfo(fltInfo) != 1) continue;
    const std::int32_t layers = probe.fileInfo.layerCount;
    for (std::int32_t i = 0; i < layers; ++i) {
      SCOPED_TRACE(name + " layer " + std::to_string(i));
      TestHost host(path);
      host.UseLayer(i);
      ASSERT_EQ(host.RunInfo(fltInfo), 1);
      const std::int32_t width = host.fileInfo.width, height = host.fileInfo.height;
      const std::int32_t bits = host.fileInfo.bitsPerPixel;
      if (width <= 0 || height <= 0) continue;  // counted, but nothing to deliver
      BitmapInit(&host.bitmap, kBitmapHandleSize, width, height, bits);
      host.rowBytes = static_cast<std::int32_t>((static_cast<std::int64_t>(width) * bits + 7) / 8);
      const std::int32_t status = host.RunLoad(fltLoad);
      const std::size_t delivered = host.rows.size();
      host.FreeBitmaps();
      host.rows.clear();
      ExpectNoKernelLeaks();
      ASSERT_EQ(status, 1);
      EXPECT_EQ(delivered, static_cast<std::size_t>(height));
      ++loaded;
    }
  }
  EXPECT_GT(loaded, 100);
}

}  // namespace

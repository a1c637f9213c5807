// fltInfo: the file information record, layer and channel descriptions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel_test.h"
#include "psd_builder.h"
#include "qf_records.h"
#include "qf_status.h"
#include "test_files.h"
#include "test_host.h"

namespace {

using qft::Bytes;
using qft::LayerChannelSpec;
using qft::LayerSpec;
using qft::PsdSpec;
using qft::TempFile;
using qft::TestHost;

constexpr std::int32_t kUnset = 0x5a5a5a5a;

// A host whose output fields all hold kUnset, to see which ones fltInfo
// fills.
struct InfoRun {
  explicit InfoRun(const Bytes& bytes) : file(bytes), host(file.u16path()) {
    host.fileInfo.format = kUnset;
    host.fileInfo.width = host.fileInfo.height = kUnset;
    host.fileInfo.bitsPerPixel = kUnset;
    host.fileInfo.imageSize = kUnset;
    host.fileInfo.order = kUnset;
    host.fileInfo.xResolution = host.fileInfo.yResolution = kUnset;
    host.fileInfo.layerCount = kUnset;
    host.fileInfo.colorSpace = kUnset;
    host.fileInfo.channelCount = kUnset;
    host.layerInfo.left = host.layerInfo.top = kUnset;
  }
  std::int32_t Run() { return host.RunInfo(fltInfo); }

  TempFile file;
  TestHost host;
};

std::u16string Compression(const FileInfoRecord& info) { return info.compression; }

PsdSpec Doc(std::uint16_t mode, std::uint16_t depth, std::int16_t channels,
            std::uint32_t width = 5, std::uint32_t height = 3) {
  PsdSpec recipe;
  recipe.mode = mode;
  recipe.depth = depth;
  recipe.channels = channels;
  recipe.width = width;
  recipe.height = height;
  if (mode == 2) recipe.colorModeData.assign(768, 0);
  return recipe;
}

class InfoTest : public qft::KernelTest {};

struct ModeCase {
  std::uint16_t mode, depth;
  std::int16_t channels;
  std::int32_t status, bitsPerPixel, channelCount, colorSpace;
};

TEST_F(InfoTest, BitsPerPixelByModeDepthAndChannels) {
  const ModeCase cases[] = {
      {1, 8, 1, 1, 8, 1, 0},     {1, 16, 1, 1, 16, 1, 0},   {1, 8, 2, 1, 8, 2, 0},
      {8, 8, 1, 1, 8, 1, 0},     {8, 16, 2, 1, 16, 2, 0},   {0, 1, 1, 1, 1, 1, 0},
      {2, 8, 1, 1, 8, 1, 0},     {3, 8, 3, 1, 24, 3, 0},    {3, 8, 4, 1, 32, 4, 0},
      {3, 8, 7, 1, 32, 4, 0},    {3, 16, 3, 1, 48, 3, 0},   {3, 16, 4, 1, 64, 4, 0},
      {4, 8, 4, 1, 24, 4, 2},    {4, 8, 5, 1, 32, 5, 2},    {4, 8, 7, 1, 32, 5, 2},
      {4, 16, 4, 1, 24, 4, 2},   {4, 16, 5, -12, 0, 0, 0},  {4, 8, 3, -12, 0, 0, 0},
      {4, 1, 4, -12, 0, 0, 0},   {9, 8, 3, 1, 24, 3, 3},    {9, 16, 3, 1, 24, 3, 3},
      {9, 8, 4, 1, 32, 4, 3},    {7, 8, 3, -12, 0, 0, 0},   {5, 8, 3, -12, 0, 0, 0},
      {3, 8, 0, -12, 0, 0, 0},   {3, 8, -3, -12, 0, 0, 0},  {3, 32, 3, 1, 48, 3, 0},
      {3, 32, 4, 1, 64, 4, 0},   {1, 32, 1, 1, 16, 1, 0},   {1, 32, 2, 1, 16, 2, 0},
      {4, 32, 4, -12, 0, 0, 0},  {9, 32, 3, -12, 0, 0, 0},  {9, 8, 2, -12, 0, 0, 0},
      {9, 16, 1, -12, 0, 0, 0},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " depth " << c.depth
                                    << " channels " << c.channels);
    InfoRun run(qft::BuildPsd(Doc(c.mode, c.depth, c.channels)));
    ASSERT_EQ(run.Run(), c.status);
    if (c.status != 1) continue;
    const FileInfoRecord& info = run.host.fileInfo;
    EXPECT_EQ(info.format, 76u);
    EXPECT_EQ(info.width, 5);
    EXPECT_EQ(info.height, 3);
    EXPECT_EQ(info.bitsPerPixel, c.bitsPerPixel);
    EXPECT_EQ(info.imageSize, (((c.bitsPerPixel * 5u + 31) >> 3) & ~3u) * 3);
    EXPECT_EQ(info.order, c.bitsPerPixel == 16 ? 2u : 0u);
    EXPECT_EQ(info.colorSpace, c.colorSpace);
    EXPECT_EQ(info.channelCount, c.channelCount);
    EXPECT_EQ(info.always1a, 1u);
    EXPECT_EQ(info.always1b, 1u);
    EXPECT_EQ(info.layerCount, 0);
    EXPECT_EQ(Compression(info), u"None");
    EXPECT_EQ(info.xResolution, kUnset);  // no resolution resource
    EXPECT_TRUE(run.host.ReservedBytesIntact());
  }
}

TEST_F(InfoTest, ImageSizePadsEachRowToFourBytes) {
  struct { std::uint16_t mode, depth; std::int16_t channels; std::uint32_t width, row; } cases[] = {
      {3, 8, 3, 3, 12}, {1, 8, 1, 5, 8}, {0, 1, 1, 9, 4}, {0, 1, 1, 33, 8}, {1, 16, 1, 3, 8},
  };
  for (const auto& c : cases) {
    InfoRun run(qft::BuildPsd(Doc(c.mode, c.depth, c.channels, c.width, 7)));
    ASSERT_EQ(run.Run(), 1);
    EXPECT_EQ(run.host.fileInfo.imageSize, c.row * 7) << "width " << c.width;
  }
}

TEST_F(InfoTest, CompressionNameFollowsTheImageDataMethod) {
  for (std::uint16_t method : {0, 1, 2, 0xffff}) {
    PsdSpec recipe = Doc(3, 8, 3);
    recipe.compression = method;
    recipe.rawImageData = Bytes{};
    InfoRun run(qft::BuildPsd(recipe));
    ASSERT_EQ(run.Run(), 1);
    EXPECT_EQ(Compression(run.host.fileInfo), method == 1 ? u"Run Length" : u"None");
  }
}

TEST_F(InfoTest, HeaderFaultsAreRefused) {
  struct { const char* what; void (*edit)(PsdSpec&); std::int32_t status; } cases[] = {
      {"signature", [](PsdSpec& s) { s.signature[3] = 'T'; }, -9},
      {"version 2", [](PsdSpec& s) { s.version = 2; }, -9},
      {"multichannel", [](PsdSpec& s) { s.mode = 7; }, -12},
  };
  for (const auto& c : cases) {
    PsdSpec recipe = Doc(3, 8, 3);
    c.edit(recipe);
    InfoRun run(qft::BuildPsd(recipe));
    EXPECT_EQ(run.Run(), c.status) << c.what;
  }
}

// A header outside the format's limits, or an image whose size does not fit
// imageSize's 32 bits, is refused before any size reaches the record.
TEST_F(InfoTest, RecordNeverShowsANegativeSizeOrAWrappedImageSize) {
  struct {
    std::uint16_t mode, depth;
    std::int16_t channels;
    std::uint32_t width, height;
    std::int32_t status;
    std::uint32_t imageSize;
  } cases[] = {
      {3, 8, 3, 30000, 30000, 1, 2700000000u},
      {3, 8, 4, 30000, 30000, 1, 3600000000u},
      {1, 16, 1, 30000, 30000, 1, 1800000000u},
      {3, 16, 3, 30000, 30000, -16, 0},  // 5.4 GB
      {3, 16, 4, 23170, 23170, 1, 4294791200u},
      {3, 16, 4, 23171, 23171, -16, 0},
      {3, 8, 3, 0, 1, -16, 0},
      {3, 8, 3, 1, 0, -16, 0},
      {3, 8, 3, 30001, 1, -16, 0},
      {3, 8, 3, 0x80000000u, 1, -16, 0},
      {3, 8, 3, 0xffff0020u, 32767, -16, 0},
      {3, 8, 3, 1, 0xffffffffu, -16, 0},
  };
  for (const auto& c : cases) {
    PsdSpec recipe = Doc(c.mode, c.depth, c.channels, c.width, c.height);
    recipe.rawImageData = Bytes{};
    InfoRun run(qft::BuildPsd(recipe));
    ASSERT_EQ(run.Run(), c.status) << c.width << " x " << c.height;
    const FileInfoRecord& info = run.host.fileInfo;
    if (c.status == 1) {
      EXPECT_EQ(info.width, static_cast<std::int32_t>(c.width));
      EXPECT_EQ(info.height, static_cast<std::int32_t>(c.height));
      EXPECT_EQ(info.imageSize, c.imageSize);
    } else {
      EXPECT_EQ(info.imageSize, static_cast<std::uint32_t>(kUnset));
      EXPECT_TRUE(info.width == kUnset || info.width > 0);
      EXPECT_TRUE(info.height == kUnset || info.height > 0);
    }
  }
}

// --- Resolution -----------------------------------------------------------

struct ResolutionCase {
  std::uint32_t h16_16;
  std::uint16_t hUnit;
  std::uint32_t v16_16;
  std::uint16_t vUnit;
  std::int32_t x, y;
};

TEST_F(InfoTest, ResolutionInDotsPerInch) {
  const ResolutionCase cases[] = {
      {72u << 16, 1, 72u << 16, 1, 72, 72},
      {(300u << 16) | 0x8000, 1, 96u << 16, 1, 300, 96},          // 300.5: fraction ignored
      {0x1c5890, 2, 0x1c5890, 2, 71, 71},                          // 28.3465 per cm
      {50u << 16, 2, 50u << 16, 1, 126, 50},                       // 126, not 127
      {72u << 16, 3, 72u << 16, 0, kUnset, kUnset},                // unknown units
  };
  for (const ResolutionCase& c : cases) {
    PsdSpec recipe = Doc(3, 8, 3);
    recipe.resources = {qft::ResourceSpec{{'8', 'B', 'I', 'M'}, 1000, "x", {1, 2, 3}},
                      qft::ResolutionResource(c.h16_16, c.hUnit, c.v16_16, c.vUnit)};
    InfoRun run(qft::BuildPsd(recipe));
    ASSERT_EQ(run.Run(), 1);
    EXPECT_EQ(run.host.fileInfo.xResolution, c.x);
    EXPECT_EQ(run.host.fileInfo.yResolution, c.y);
  }
}

TEST_F(InfoTest, ResolutionBlockRules) {
  qft::ResourceSpec short14 = qft::ResolutionResource(10u << 16, 1, 10u << 16, 1);
  short14.data.resize(14);
  qft::ResourceSpec long20 = qft::ResolutionResource(20u << 16, 1, 21u << 16, 1);
  long20.data.resize(20);
  qft::ResourceSpec wrongSignature = qft::ResolutionResource(30u << 16, 1, 30u << 16, 1);
  std::memcpy(wrongSignature.signature, "MeSa", 4);
  const qft::ResourceSpec second = qft::ResolutionResource(40u << 16, 1, 40u << 16, 1);

  struct { const char* what; std::vector<qft::ResourceSpec> blocks; std::int32_t x; } cases[] = {
      {"14-byte block is not recognised", {short14}, kUnset},
      {"longer block is read and stepped over", {long20, second}, 20},
      {"other signature is skipped", {wrongSignature, second}, 40},
      {"only the first block counts", {second, long20}, 40},
  };
  for (const auto& c : cases) {
    PsdSpec recipe = Doc(3, 8, 3);
    recipe.resources = c.blocks;
    InfoRun run(qft::BuildPsd(recipe));
    ASSERT_EQ(run.Run(), 1) << c.what;
    EXPECT_EQ(run.host.fileInfo.xResolution, c.x) << c.what;
  }
}

TEST_F(InfoTest, MalformedResourceSectionFails) {
  PsdSpec recipe = Doc(3, 8, 3);
  Bytes section = qft::BuildResourceBlock(qft::ResourceSpec{{'8', 'B', 'I', 'M'}, 1000, "", {1, 2}});
  section.resize(section.size() + 5);  // 5 bytes over after the last block
  recipe.rawResourceSection = section;
  InfoRun run(qft::BuildPsd(recipe));
  EXPECT_EQ(run.Run(), -7);

  // The same with the resolution block first: found, the rest is not walked.
  PsdSpec found = Doc(3, 8, 3);
  Bytes withResolution = qft::BuildResourceBlock(qft::ResolutionResource(72u << 16, 1, 72u << 16, 1));
  withResolution.resize(withResolution.size() + 5);
  found.rawResourceSection = withResolution;
  InfoRun foundRun(qft::BuildPsd(found));
  EXPECT_EQ(foundRun.Run(), 1);
  EXPECT_EQ(foundRun.host.fileInfo.xResolution, 72);
}

// --- Channels ---------------------------------------------------------------

TEST_F(InfoTest, ChannelDescriptions) {
  struct Case {
    std::uint16_t mode, depth;
    std::int16_t channels;
    std::vector<std::u16string> names;
    std::int32_t index;
    std::uint32_t kind;
    std::u16string name;
  } cases[] = {
      {3, 8, 5, {u"Alpha 1", u"Alpha 2"}, 3, 0, u"Alpha 1"},  // 5 -> 4: second name dropped
      {3, 8, 5, {u"Alpha 1", u"Alpha 2"}, 0, 1, u""},
      {3, 8, 3, {}, 2, 3, u""},
      {4, 8, 5, {u"Transparency"}, 4, 0, u"Transparency"},
      {4, 8, 5, {u"Transparency"}, 3, 7, u""},
      {1, 8, 1, {}, 0, 8, u""},
      {1, 16, 2, {u"Mask"}, 1, 0, u"Mask"},
      {9, 8, 4, {u"A"}, 3, 0, u"A"},
      {0, 1, 1, {}, 0, 9, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " index " << c.index);
    PsdSpec recipe = Doc(c.mode, c.depth, c.channels);
    recipe.resources.push_back(qft::ResolutionResource(72u << 16, 1, 72u << 16, 1));
    if (!c.names.empty()) recipe.resources.push_back(qft::AlphaNamesResource(c.names));
    InfoRun run(qft::BuildPsd(recipe));
    run.host.UseChannel(c.index);
    std::memset(run.host.channelInfo.name, 0x5a, sizeof run.host.channelInfo.name);
    ASSERT_EQ(run.Run(), 1);
    EXPECT_EQ(run.host.channelInfo.kind, c.kind);
    EXPECT_EQ(std::u16string(run.host.channelInfo.name, c.name.size() + 1),
              c.name + std::u16string(1, u'\0'));
    EXPECT_EQ(run.host.fileInfo.bitsPerPixel, c.depth);
    EXPECT_EQ(run.host.fileInfo.order, 2u);
    EXPECT_EQ(run.host.fileInfo.imageSize, (((c.depth * 5u + 31) >> 3) & ~3u) * 3);
    EXPECT_EQ(run.host.fileInfo.layerCount, 0);
  }
}

TEST_F(InfoTest, ChannelNameFieldGetsTheFirst32Units) {
  const std::u16string longName(100, u'x');
  PsdSpec recipe = Doc(1, 8, 2);
  recipe.resources = {qft::AlphaNamesResource({longName})};
  InfoRun run(qft::BuildPsd(recipe));
  run.host.UseChannel(1);
  std::memset(run.host.channelInfo.name, 0x5a, sizeof run.host.channelInfo.name);
  ASSERT_EQ(run.Run(), 1);
  EXPECT_EQ(std::u16string(run.host.channelInfo.name, 32), std::u16string(32, u'x'));
  EXPECT_EQ(run.host.channelInfo.name[32], 0x5a5a);  // nothing beyond 64 bytes
}

TEST_F(InfoTest, ChannelIndexOutsideTheChannelsEndsEarly) {
  for (std::int32_t index : {3, 4, -1}) {
    InfoRun run(qft::BuildPsd(Doc(3, 8, 3)));
    run.host.UseChannel(index);
    run.host.channelInfo.kind = 77;
    ASSERT_EQ(run.Run(), 1);
    EXPECT_EQ(run.host.channelInfo.kind, 77u);
    EXPECT_EQ(run.host.fileInfo.bitsPerPixel, 24);
    EXPECT_EQ(run.host.fileInfo.layerCount, kUnset) << "index " << index;
  }
}

TEST_F(InfoTest, OldRecordGetsNoChannelFieldsButLayers) {
  PsdSpec recipe = Doc(3, 8, 3, 10, 10);
  recipe.hasLayerSection = true;
  LayerSpec layer;
  layer.top = 1, layer.left = 2, layer.bottom = 4, layer.right = 8;
  layer.channels = {{-1}, {0}, {1}, {2}};
  recipe.layers = {layer};
  InfoRun run(qft::BuildPsd(recipe));
  run.host.fileInfo.structSize = kFileInfoExtendedSize - 1;
  run.host.UseChannel(0);
  run.host.UseLayer(0);
  run.host.channelInfo.kind = 77;
  ASSERT_EQ(run.Run(), 1);
  EXPECT_EQ(run.host.fileInfo.channelCount, kUnset);
  EXPECT_EQ(run.host.channelInfo.kind, 77u);
  EXPECT_EQ(run.host.fileInfo.layerCount, 1);
  EXPECT_EQ(run.host.fileInfo.width, 6);
  EXPECT_EQ(run.host.layerInfo.left, 2);
}

TEST_F(InfoTest, NoLoadRequestFillsOnlyTheFile) {
  PsdSpec recipe = Doc(3, 8, 3);
  recipe.hasLayerSection = true;
  LayerSpec layer;
  layer.bottom = 2, layer.right = 2;
  layer.channels = {{0}, {1}, {2}};
  recipe.layers = {layer};
  InfoRun run(qft::BuildPsd(recipe));
  run.host.UseLayer(0);
  run.host.AttachLoadToInfo(false);
  ASSERT_EQ(run.Run(), 1);
  EXPECT_EQ(run.host.fileInfo.layerCount, 1);
  EXPECT_EQ(run.host.fileInfo.width, 5);
  EXPECT_EQ(run.host.layerInfo.left, kUnset);
}

// --- Layers -----------------------------------------------------------------

LayerSpec Layer(std::int32_t top, std::int32_t left, std::int32_t bottom, std::int32_t right,
                std::vector<std::int16_t> ids) {
  LayerSpec layer;
  layer.top = top, layer.left = left, layer.bottom = bottom, layer.right = right;
  for (std::int16_t id : ids) layer.channels.push_back(LayerChannelSpec{id});
  return layer;
}

TEST_F(InfoTest, HostLayerIndexCountsNonEmptyLayers) {
  PsdSpec recipe = Doc(3, 8, 3, 20, 20);
  recipe.hasLayerSection = true;
  recipe.layers = {Layer(0, 0, 0, 0, {-1, 0, 1, 2}), Layer(1, 2, 5, 9, {-1, 0, 1, 2}),
                 Layer(3, 3, 0, 7, {0}), Layer(4, 6, 10, 16, {0, 1, 2})};
  struct { std::int32_t host, record, width, height, bits, left, top; } cases[] = {
      {0, 1, 7, 4, 32, 2, 1},
      {1, 3, 10, 6, 24, 6, 4},
      {-5, 1, 7, 4, 32, 2, 1},  // negative counts as the first
  };
  for (const auto& c : cases) {
    InfoRun run(qft::BuildPsd(recipe));
    run.host.UseLayer(c.host);
    ASSERT_EQ(run.Run(), 1);
    EXPECT_EQ(run.host.fileInfo.layerCount, 2);
    EXPECT_EQ(run.host.load.layerIndex, c.record) << "host index " << c.host;
    EXPECT_EQ(run.host.fileInfo.width, c.width);
    EXPECT_EQ(run.host.fileInfo.height, c.height);
    EXPECT_EQ(run.host.fileInfo.bitsPerPixel, c.bits);
    EXPECT_EQ(run.host.fileInfo.imageSize, (((c.bits * static_cast<std::uint32_t>(c.width) + 31) >> 3) & ~3u) *
                                               static_cast<std::uint32_t>(c.height));
    EXPECT_EQ(run.host.layerInfo.left, c.left);
    EXPECT_EQ(run.host.layerInfo.top, c.top);
  }
}

TEST_F(InfoTest, LayerIndexOutsideTheLayersDescribesNothing) {
  PsdSpec withEmpty = Doc(3, 8, 3, 20, 20);
  withEmpty.hasLayerSection = true;
  withEmpty.layers = {Layer(0, 0, 0, 0, {0}), Layer(0, 0, 4, 4, {0}), Layer(0, 0, 5, 5, {0})};
  PsdSpec allFull = withEmpty;
  allFull.layers[0] = Layer(0, 0, 3, 3, {0});
  struct { const char* what; const PsdSpec* recipe; std::int32_t host, stored; } cases[] = {
      {"past the last non-empty layer", &withEmpty, 2, 3},
      {"at the record count", &withEmpty, 3, 3},
      {"at the count, no empty layer", &allFull, 3, 3},
      {"negative, no empty layer", &allFull, -1, -1},
  };
  for (const auto& c : cases) {
    InfoRun run(qft::BuildPsd(*c.recipe));
    run.host.UseLayer(c.host);
    ASSERT_EQ(run.Run(), 1) << c.what;
    EXPECT_EQ(run.host.load.layerIndex, c.stored) << c.what;
    EXPECT_EQ(run.host.fileInfo.width, 20) << c.what;
    EXPECT_EQ(run.host.layerInfo.left, kUnset) << c.what;
  }
}

TEST_F(InfoTest, LayerChannelsCountedPerMode) {
  struct { std::uint16_t mode, depth; std::int16_t channels; std::vector<std::int16_t> ids; std::int32_t bits; } cases[] = {
      {1, 8, 1, {0, -1}, 32},           // grey with transparency is delivered as 32 bits
      {1, 8, 1, {0}, 8},
      {1, 16, 1, {0, -1}, 32},
      {3, 8, 3, {-1, 0, 1, 2}, 32},
      {3, 8, 3, {-1, 0, 1, 2, -2}, 32},
      {3, 8, 3, {0, 1, 2, 5}, 24},
      {4, 8, 4, {-1, 0, 1, 2, 3}, 32},  // -1 does not count for CMYK
      {9, 8, 3, {-1, 0, 1, 2}, 32},     // Lab layers keep their transparency
      {9, 8, 3, {0, 1, 2}, 24},
      {8, 8, 1, {0, -1}, 32},           // duotone as grey
      {3, 32, 3, {-1, 0, 1, 2}, 64},    // floats at 16 bits a sample
      {1, 32, 1, {0}, 16},
  };
  for (const auto& c : cases) {
    PsdSpec recipe = Doc(c.mode, c.depth, c.channels, 8, 8);
    recipe.hasLayerSection = true;
    recipe.layers = {Layer(0, 0, 2, 2, c.ids)};
    InfoRun run(qft::BuildPsd(recipe));
    run.host.UseLayer(0);
    ASSERT_EQ(run.Run(), 1);
    EXPECT_EQ(run.host.fileInfo.bitsPerPixel, c.bits) << "mode " << c.mode << " channels " << c.ids.size();
  }
}

TEST_F(InfoTest, StoredNegativeLayerCount) {
  PsdSpec recipe = Doc(3, 8, 3, 8, 8);
  recipe.hasLayerSection = true;
  recipe.layers = {Layer(0, 0, 2, 2, {0}), Layer(0, 0, 0, 0, {0}), Layer(0, 0, 3, 3, {0})};
  recipe.storedLayerCount = -3;
  InfoRun run(qft::BuildPsd(recipe));
  ASSERT_EQ(run.Run(), 1);
  EXPECT_EQ(run.host.fileInfo.layerCount, 2);
}

// --- Failure paths ------------------------------------------------------------

PsdSpec RichDocument() {
  PsdSpec recipe = Doc(3, 8, 4, 12, 6);
  recipe.resources = {qft::ResourceSpec{{'8', 'B', 'I', 'M'}, 1000, "abc", {1, 2, 3}},
                    qft::ResolutionResource(72u << 16, 1, 72u << 16, 1),
                    qft::AlphaNamesResource({u"Alpha"})};
  recipe.hasLayerSection = true;
  LayerSpec a = Layer(0, 0, 3, 4, {-1, 0, 1, 2});
  a.maskLength = 20;
  a.maskBottom = 2, a.maskRight = 2;
  a.channels.push_back(LayerChannelSpec{-2});
  a.name = "first";
  a.luni = u"first";
  recipe.layers = {Layer(0, 0, 0, 0, {0}), a, Layer(1, 1, 5, 6, {0, 1, 2})};
  recipe.compression = 1;
  return recipe;
}

// Every fault of each kind either leaves the call successful (where the
// query ignores a reader's result) or fails it with the fault's status; the
// file stays open for the host and nothing else stays allocated.
TEST_F(InfoTest, EveryFaultReleasesEverything) {
  const Bytes bytes = qft::BuildPsd(RichDocument());
  struct { KernelFault kind; std::int32_t status; } kinds[] = {
      {kFaultAlloc, -1}, {kFaultRead, -7}, {kFaultSeek, -4}};
  for (const auto& k : kinds) {
    bool failed = false;
    for (std::uint32_t nth = 1; nth < 500; ++nth) {
      InfoRun run(bytes);
      run.host.UseLayer(1);
      run.host.UseChannel(3);
      ASSERT_GE(run.host.OpenForInfo(), 0);
      KernelResetFaults();
      KernelFailNth(k.kind, nth);
      const std::int32_t status = fltInfo(&run.host.info);
      const std::uint32_t performed = KernelOperationCount(k.kind);
      KernelResetFaults();
      run.host.CloseForInfo();
      ExpectNoKernelLeaks();
      if (nth > performed) {
        ASSERT_EQ(status, 1);
        break;
      }
      ASSERT_TRUE(status == 1 || status == k.status)
          << "fault kind " << k.kind << " at " << nth << " gave " << status;
      failed = failed || status == k.status;
    }
    EXPECT_TRUE(failed) << "fault kind " << k.kind << " never surfaced";
  }
}

TEST_F(InfoTest, FileCutAtAnyByteFailsUntilTheCompressionMethod) {
  const PsdSpec recipe = RichDocument();
  const Bytes bytes = qft::BuildPsd(recipe);
  const std::size_t needed = qft::LayoutOf(recipe).imageData + 2;
  for (std::size_t cut = 0; cut < bytes.size(); cut += (cut < needed + 4 ? 1 : 97)) {
    InfoRun run(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
    run.host.UseLayer(1);
    const std::int32_t status = run.Run();
    if (cut < needed) {
      ASSERT_EQ(status, -7) << "cut at " << cut;
    } else {
      ASSERT_EQ(status, 1) << "cut at " << cut;
    }
  }
}

}  // namespace

// Composition of decoded channel bitmaps into the layer bitmap and the
// host's mask bitmap.
#include <gtest/gtest.h>

#include <vector>

#include "Layer/layer_compose.h"
#include "kernel_test.h"
#include "psd_builder.h"
#include "qf_kernel.h"

namespace {

using qft::Bytes;

class LayerComposeTest : public qft::KernelTest {};

// Channel bitmaps made as the loader makes them, from ids and samples
// (empty samples: a channel without pixels).
struct Channels {
  Channels(std::vector<std::int16_t> channelIds, std::vector<Bytes> samples, std::int32_t width)
      : ids(std::move(channelIds)), bitmaps(ids.size()) {
    for (std::size_t c = 0; c < ids.size(); ++c) {
      entries.push_back({ids[c], 0});
      if (samples[c].empty()) continue;
      const auto height = static_cast<std::int32_t>(samples[c].size()) / width;
      BitmapHandle& b = bitmaps[c];
      BitmapInit(&b, kBitmapHandleSize, width, height, 8);
      BitmapAllocate(&b, 1);
      BitmapGreyPalette(&b);
      b.colorCount = 256;
      for (std::int32_t y = 0; y < height; ++y) {
        BitmapPutRow(&b, samples[c].data() + y * width, y, width);
      }
    }
    list = qf::LayerChannelList{entries.data(), static_cast<std::uint16_t>(entries.size())};
  }
  ~Channels() {
    for (BitmapHandle& b : bitmaps) BitmapFree(&b);
  }

  std::vector<std::int16_t> ids;
  std::vector<qf::LayerChannelInfo> entries;
  std::vector<BitmapHandle> bitmaps;
  qf::LayerChannelList list{};
};

qf::LayerRecord Record(std::int32_t width, std::int32_t height) {
  qf::LayerRecord r{};
  r.bottom = height, r.right = width;
  return r;
}

Bytes Rows(const BitmapHandle& b, std::int32_t bytes) {
  Bytes all;
  for (std::int32_t y = 0; y < b.height; ++y) {
    Bytes row(static_cast<std::size_t>(bytes));
    BitmapGetRow(&b, row.data(), y, bytes);
    all.insert(all.end(), row.begin(), row.end());
  }
  return all;
}

TEST_F(LayerComposeTest, GreyUsesChannelZeroAndNoAlphaWithoutTransparency) {
  Channels ch({1, 0}, {{9, 9}, {3, 4}}, 2);
  alignas(8) BitmapHandle target{};
  ASSERT_EQ(qf::ComposeLayer(&target, {0, 0}, nullptr, ch.bitmaps.data(), ch.list, Record(2, 1), 1),
            1);
  EXPECT_EQ(target.bitsPerPixel, 8);
  EXPECT_EQ(Rows(target, 2), (Bytes{3, 4}));
  const std::uint8_t* alpha = target.kernelAlpha;  // packed: copied before comparing
  EXPECT_EQ(alpha, nullptr);
  BitmapFree(&target);
}

TEST_F(LayerComposeTest, RefusedBeforeAnythingIsMade) {
  struct Case {
    const char* what;
    std::vector<std::int16_t> ids;
    std::vector<Bytes> samples;
    std::uint16_t mode;
  };
  const Case cases[] = {
      {"RGB without green", {0, 2, -2}, {{1}, {1}, {1}}, 3},
      {"CMYK without black", {0, 1, 2, -2}, {{1}, {1}, {1}, {1}}, 4},
      {"grey channel without pixels", {0, -2}, {{}, {1}}, 1},
      {"multichannel", {0, 1, 2, -2}, {{1}, {1}, {1}, {1}}, 7},
  };
  for (const Case& c : cases) {
    Channels ch(c.ids, c.samples, 1);
    alignas(8) BitmapHandle target{};
    alignas(8) BitmapHandle mask{};
    EXPECT_EQ(qf::ComposeLayer(&target, {20, 7}, &mask, ch.bitmaps.data(), ch.list, Record(1, 1),
                               c.mode),
              -9)
        << c.what;
    EXPECT_EQ(target.structSize, 0u) << c.what;
    EXPECT_EQ(mask.structSize, 0u) << c.what;
  }
}

TEST_F(LayerComposeTest, MaskAtNegativeCoordinatesIsClipped) {
  // Grey 3 x 2 layer; a 2 x 2 mask whose rectangle starts one column left
  // of the bitmap and one row above it.
  // (The mask bitmap takes its size from the record.)
  Channels ch({0, -2}, {Bytes(4, 50), {1, 2, 3, 4}}, 2);
  qf::LayerRecord r = Record(3, 2);
  r.maskTop = -1, r.maskLeft = -1, r.maskBottom = 1, r.maskRight = 1;
  alignas(8) BitmapHandle target{};
  alignas(8) BitmapHandle mask{};
  ASSERT_EQ(qf::ComposeLayer(&target, {20, 255}, &mask, ch.bitmaps.data(), ch.list, r, 1), 1);
  EXPECT_EQ(mask.width, 3);
  EXPECT_EQ(mask.height, 2);
  EXPECT_EQ(Rows(mask, 3), (Bytes{4, 255, 255, 255, 255, 255}));
  BitmapFree(&target);
  BitmapFree(&mask);
}

}  // namespace

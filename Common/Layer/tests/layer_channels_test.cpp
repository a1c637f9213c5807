// The channel readers: mask data, the step over earlier layers' channel
// data, and the decoding of one layer's channels.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Format/psd_tags.h"
#include "Layer/layer_channels.h"
#include "Layer/layer_loader.h"
#include "layer_doc.h"
#include "qf_kernel.h"

namespace {

using qft::Bytes;
using qft::LayerChannelSpec;
using qft::LayerSpec;
using qft::MakeLayer;
using qft::OpenLayerDoc;
using qft::PsdSpec;

class LayerChannelsTest : public qft::KernelTest {};

// The mask data forms writers use, as bytes after the length field: the
// rectangle (1, 2, 3, 4), default colour 7 and the flags, then per form.
TEST_F(LayerChannelsTest, MaskDataForms) {
  const std::string head = "00000001 00000002 00000003 00000004 07";
  const std::string real = "05 fe 0000000a 0000000b 0000000c 0000000d";
  struct Case {
    const char* what;
    std::string hex;
    std::int32_t status;
    bool hasReal;
    // What the parameters block says (255, 255, false without one).
    std::uint8_t userDensity = 255, vectorDensity = 255;
    bool feathered = false;
  } cases[] = {
      {"20", head + "00 0000", 1, false},
      {"20 with a short parameters block", head + "10 04 cc", 1, false, 255, 0xcc},
      {"28: parameters, density and feather", head + "10 03 e6 4018000000000000", 1, false, 0xe6,
       255, true},
      {"36: real fields", head + "00" + real, 1, true},
      {"56: real fields, then every parameter",
       head + "18" + real + "0f cc 4004cccccccccccd fa 3fd3333333333333 00", 1, true, 0xcc, 0xfa,
       true},
      {"40: real fields and one density", head + "10" + real + "01 80 0000", 1, true, 0x80},
      {"a zero feather", head + "10 02 0000000000000000 00", 1, false},
      {"below 20", head + "00 00", -9, false},
      {"parameters past the end", head + "10 0f 00", -9, false},
      {"longer than any form", head + "00" + real + std::string(2 * 24, '0'), -9, false},
  };
  for (const Case& c : cases) {
    const Bytes data = qft::Hex(c.hex);
    qf::LayerMaskData mask{};
    ASSERT_EQ(qf::ParseLayerMaskData(data.data(), static_cast<std::uint32_t>(data.size()), &mask),
              c.status)
        << c.what;
    if (c.status != 1) continue;
    EXPECT_EQ(mask.top, 1) << c.what;
    EXPECT_EQ(mask.right, 4) << c.what;
    EXPECT_EQ(mask.defaultColor, 7) << c.what;
    EXPECT_EQ(mask.hasReal, c.hasReal) << c.what;
    EXPECT_EQ(mask.userDensity, c.userDensity) << c.what;
    EXPECT_EQ(mask.vectorDensity, c.vectorDensity) << c.what;
    EXPECT_EQ(mask.feathered, c.feathered) << c.what;
    if (c.hasReal) {
      EXPECT_EQ(mask.realFlags, 5) << c.what;
      EXPECT_EQ(mask.realDefaultColor, 0xfe) << c.what;
      EXPECT_EQ(mask.realTop, 10) << c.what;
      EXPECT_EQ(mask.realRight, 13) << c.what;
    }
  }
  // Through the file: the length field, then a cut form.
  Bytes cut;
  qft::AppendBe32(cut, 36);
  qft::AppendBytes(cut, Bytes(20, 0));
  qft::TempFile file(cut);
  qft::KernelFile fd(file.u16path());
  qf::LayerMaskInfo mask{99, 99};
  EXPECT_EQ(qf::ReadLayerMaskInfo(fd.fd(), &mask), -7);
}

// Offset of layer `index`'s channel data in a document built from `recipe`.
std::int64_t ChannelDataOffset(const PsdSpec& recipe, std::size_t index) {
  std::int64_t offset = static_cast<std::int64_t>(qft::LayoutOf(recipe).layerSectionLength) + 10;
  for (const LayerSpec& layer : recipe.layers) {
    offset += static_cast<std::int64_t>(qft::BuildLayerRecord(layer, recipe.depth).size());
  }
  for (std::size_t i = 0; i < index; ++i) {
    offset += static_cast<std::int64_t>(qft::BuildLayerChannelData(recipe.layers[i], recipe.depth).size());
  }
  return offset;
}

TEST_F(LayerChannelsTest, SeekLandsOnEachLayersFirstCompressionWord) {
  LayerChannelSpec real{-3, 0};
  real.rawData = Bytes(11, 5);
  // A run-length layer taller than one chunk of row counts, a raw layer
  // with a user mask of its own size and a channel sized by its stored
  // length, then the target.
  LayerSpec tall = MakeLayer(0, 0, 300, 2, {{0, 1}, {-1, 1}});
  LayerSpec masked = MakeLayer(0, 0, 2, 3, {{0, 0}, {-2, 0}, real, {-1, 1}});
  masked.maskLength = 36;
  masked.maskTop = 1, masked.maskLeft = 1, masked.maskBottom = 6, masked.maskRight = 8;
  LayerSpec last = MakeLayer(0, 0, 1, 1, {{0, 0}});
  for (std::uint16_t depth : {8, 16}) {
    const PsdSpec recipe = qft::LayerDocument(1, {tall, masked, last}, depth);
    OpenLayerDoc doc(recipe);
    ASSERT_EQ(doc.status, 1);
    qf::ScopedChannelLists lists;
    ASSERT_EQ(qf::ReadLayerChannelLists(doc.table, doc.fd.fd(), lists.get()), 1);
    ASSERT_EQ((*lists).count, 3);
    EXPECT_EQ((*lists).lists[1].entries[2].id, -3);
    EXPECT_EQ((*lists).lists[1].entries[2].dataLength, 13u);
    for (std::int32_t index = 0; index < 3; ++index) {
      ASSERT_EQ(qf::SeekLayerChannelData(doc.table, *lists, index, doc.fd.fd()), 1);
      EXPECT_EQ(doc.fd.Position(), ChannelDataOffset(recipe, static_cast<std::size_t>(index)))
          << "depth " << depth << " layer " << index;
    }
  }
}

// Earlier layers are stepped over by their stored lengths alone: neither
// their rectangles nor their compression matter, and a stored length
// larger than the rows it holds (padding a writer left) moves the next
// channel with it.  A channel that reaches past the section is refused.
TEST_F(LayerChannelsTest, ChannelsArePlacedByTheirStoredLengths) {
  LayerChannelSpec zip{0, 3};
  zip.rawData = Bytes(7, 0x55);
  LayerChannelSpec padded{0, 1};
  padded.rawData = Bytes{0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00};  // a 1-byte row, 4 spare
  LayerChannelSpec target{0, 0};
  target.samples = Bytes{42};
  const LayerSpec last = MakeLayer(0, 0, 1, 1, {target});
  const LayerSpec earlier[] = {MakeLayer(0, 5, 1, 2, {{0, 0}}),  // right left of left
                               MakeLayer(0, 0, 1, 1, {zip}),
                               MakeLayer(0, 0, 1, 1, {padded})};
  for (const LayerSpec& before : earlier) {
    const PsdSpec recipe = qft::LayerDocument(1, {before, last});
    OpenLayerDoc doc(recipe);
    ASSERT_EQ(doc.status, 1);
    qf::ScopedChannelLists lists;
    ASSERT_EQ(qf::ReadLayerChannelLists(doc.table, doc.fd.fd(), lists.get()), 1);
    ASSERT_EQ(qf::SeekLayerChannelData(doc.table, *lists, 1, doc.fd.fd()), 1);
    EXPECT_EQ(doc.fd.Position(), ChannelDataOffset(recipe, 1));
  }
  // The last channel claims a byte more than the section holds.
  LayerChannelSpec over = target;
  over.lengthOverride = 1u << 20;
  OpenLayerDoc doc(qft::LayerDocument(1, {MakeLayer(0, 0, 1, 1, {over})}));
  ASSERT_EQ(doc.status, 1);
  qf::ScopedChannelLists lists;
  ASSERT_EQ(qf::ReadLayerChannelLists(doc.table, doc.fd.fd(), lists.get()), 1);
  EXPECT_EQ(qf::SeekLayerChannelData(doc.table, *lists, 0, doc.fd.fd()), -7);
}

// The layer's channels decoded into bitmaps, read back row by row.
struct Decoded {
  std::int32_t status = 0;
  std::vector<Bytes> channels;  // rows concatenated; empty for no bitmap
  std::int32_t positionAfter = -1;
};

Decoded DecodeLayer(const PsdSpec& recipe, std::int32_t index) {
  OpenLayerDoc doc(recipe);
  Decoded d;
  qf::ScopedChannelLists lists;
  d.status = qf::ReadLayerChannelLists(doc.table, doc.fd.fd(), lists.get());
  if (d.status != 1) return d;
  d.status = qf::SeekLayerChannelData(doc.table, *lists, index, doc.fd.fd());
  if (d.status != 1) return d;
  const qf::LayerChannelList& list = (*lists).lists[index];
  auto* bitmaps = static_cast<BitmapHandle*>(MemAlloc(list.count, kBitmapHandleSize, __LINE__, qf::kTagLayer));
  MemSet(bitmaps, 0, list.count * kBitmapHandleSize);
  d.status = qf::CreateChannelBitmaps(doc.records[static_cast<std::size_t>(index)], list, &bitmaps);
  if (d.status != 1) return d;
  d.status = qf::DecodeLayerChannels(doc.records[static_cast<std::size_t>(index)], list, bitmaps,
                                     doc.fd.fd(), recipe.depth / 8u, recipe.mode);
  d.positionAfter = doc.fd.Position();
  for (std::uint32_t c = 0; c < list.count; ++c) {
    const BitmapHandle& b = bitmaps[c];
    Bytes all;
    for (std::int32_t y = 0; y < b.height; ++y) {
      Bytes row(static_cast<std::size_t>(b.width));
      BitmapGetRow(&b, row.data(), y, b.width);
      all.insert(all.end(), row.begin(), row.end());
    }
    d.channels.push_back(all);
  }
  qf::FreeChannelBitmaps(bitmaps, list.count);
  return d;
}

TEST_F(LayerChannelsTest, ChannelsDecodeAtTheirOwnSizes) {
  // Grey 2 x 3.  The user mask is 3 x 1; a second mask-sized channel of
  // zero width takes only its compression word; a packet 0x80 is passed
  // over.
  LayerChannelSpec packed{0, 1};
  packed.rawData = Bytes{0, 4, 0, 2, 0x80, 0x01, 7, 8, 0xff, 9};
  LayerSpec layer = MakeLayer(0, 0, 2, 2, {{-2, 0, {1, 2, 3}}, packed, {-1, 0, {4, 5, 6, 7}}});
  layer.maskLength = 20;
  layer.maskTop = 0, layer.maskLeft = 0, layer.maskBottom = 1, layer.maskRight = 3;
  LayerSpec narrow = layer;
  narrow.maskRight = 0;  // zero width: the mask channel is only its word
  narrow.channels[0].samples.clear();
  for (const LayerSpec& l : {layer, narrow}) {
    const PsdSpec recipe = qft::LayerDocument(1, {l});
    const Decoded d = DecodeLayer(recipe, 0);
    ASSERT_EQ(d.status, 1);
    ASSERT_EQ(d.channels.size(), 3u);
    EXPECT_EQ(d.channels[0], l.maskRight == 0 ? Bytes{} : (Bytes{1, 2, 3}));
    EXPECT_EQ(d.channels[1], (Bytes{7, 8, 9, 9}));
    EXPECT_EQ(d.channels[2], (Bytes{4, 5, 6, 7}));
    EXPECT_EQ(d.positionAfter, ChannelDataOffset(recipe, 1));
  }
}

// Every compression at every depth decodes to the same 8-bit samples: raw,
// run-length, ZIP and ZIP with prediction; 16-bit samples v * 257 and the
// floats v / 255 of a coverage channel (which scales linearly) reduce to v.
TEST_F(LayerChannelsTest, EveryCompressionAtEveryDepthAgrees) {
  const Bytes eight = {0, 1, 127, 128, 254, 255};
  Bytes sixteen, floats;
  for (std::uint8_t v : eight) {
    sixteen.push_back(v);
    sixteen.push_back(v);  // v * 257 reduces to v
    const float f = static_cast<float>(v) / 255.0f;
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    qft::AppendBe32(floats, bits);
  }
  for (std::uint16_t depth : {8, 16, 32}) {
    for (std::uint16_t compression : {0, 1, 2, 3}) {
      const Bytes& samples = depth == 8 ? eight : depth == 16 ? sixteen : floats;
      const PsdSpec recipe =
          qft::LayerDocument(1, {MakeLayer(0, 0, 2, 3, {{-1, compression, samples}})}, depth);
      const Decoded d = DecodeLayer(recipe, 0);
      ASSERT_EQ(d.status, 1) << depth << " " << compression;
      EXPECT_EQ(d.channels[0], eight) << depth << " " << compression;
    }
  }
}

TEST_F(LayerChannelsTest, DecodingFailures) {
  LayerChannelSpec shortRows{0, 1};
  // A count of 7 for a row of 2: no such row fits three times its size.
  shortRows.rawData = Bytes{0, 7, 0, 2, 0x06, 1, 2, 3, 4, 5, 6, 0x01, 1, 2};
  LayerChannelSpec stub{0, 0};
  stub.lengthOverride = 1;
  LayerChannelSpec shortRaw{0, 0};
  shortRaw.lengthOverride = 5;  // 2 + 3 of the 4 raw bytes
  struct Case {
    const char* what;
    LayerSpec layer;
    std::int32_t status;
  };
  const Case cases[] = {
      {"unknown compression", MakeLayer(0, 0, 2, 2, {{0, 9}}), -15},
      {"packed row longer than its buffer", MakeLayer(0, 0, 2, 2, {shortRows}), -7},
      {"stored length below the compression word", MakeLayer(0, 0, 2, 2, {stub}), -7},
      {"raw rows longer than the stored length", MakeLayer(0, 0, 2, 2, {shortRaw}), -7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeLayer(qft::LayerDocument(1, {c.layer}), 0).status, c.status) << c.what;
  }
}

// A ZIP stream that is cut, corrupt or too short gives a status, never a
// row made up past the fault: -7 where the bytes run out or the stream
// ends before the rectangle's rows, -9 where they are not deflate data.
TEST_F(LayerChannelsTest, ZipStreamFaults) {
  const Bytes samples = {10, 20, 30, 40, 50, 60};  // 2 x 3
  const Bytes stream = qft::ZipEncodeRows(samples, 2, 8, true);
  Bytes corrupt = stream;
  corrupt[3] ^= 0xff;
  Bytes badHeader = stream;
  badHeader[0] = 0x00;
  auto zip = [](Bytes data) {
    LayerChannelSpec c{0, 3};
    c.rawData = std::move(data);
    return c;
  };
  struct Case {
    const char* what;
    Bytes data;
    std::int32_t status;
  } cases[] = {
      {"whole", stream, 1},
      {"trailing bytes after the stream", [&] { Bytes b = stream; b.insert(b.end(), 9, 0x77); return b; }(), 1},
      {"cut short", Bytes(stream.begin(), stream.end() - 6), -7},
      {"empty", Bytes{}, -7},
      {"ends before the last row", qft::ZipEncodeRows(Bytes(samples.begin(), samples.begin() + 4), 2, 8, true), -7},
      {"corrupt", corrupt, -9},
      {"not a zlib header", badHeader, -9},
  };
  for (const Case& c : cases) {
    const Decoded d = DecodeLayer(qft::LayerDocument(1, {MakeLayer(0, 0, 3, 2, {zip(c.data)})}), 0);
    EXPECT_EQ(d.status, c.status) << c.what;
    if (c.status == 1) {
      EXPECT_EQ(d.channels[0], samples) << c.what;
    }
  }
}

}  // namespace

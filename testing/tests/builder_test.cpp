// The builder's layouts, byte for byte where a layout is fixed.
#include <gtest/gtest.h>

#include <cstring>

#include "packbits.h"
#include "psd_builder.h"

namespace qft {
namespace {

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) AppendBytes(out, p);
  return out;
}

// Sets nothing but the planes, so the other bytes pin the defaults of the spec: one 8-bit RGB
// pixel, stored raw.
TEST(PsdBuilder, MinimalRgbRawFileIsByteExact) {
  PsdSpec recipe;
  recipe.planes = {{0x11}, {0x22}, {0x33}};
  const Bytes expected = {
      '8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0,  // signature, version, reserved
      0, 3,                                        // channels
      0, 0, 0, 1, 0, 0, 0, 1,                      // height, width
      0, 8, 0, 3,                                  // depth, mode
      0, 0, 0, 0,                                  // colour mode data
      0, 0, 0, 0,                                  // image resources
      0, 0, 0, 0,                                  // layer and mask information
      0, 0,                                        // raw
      0x11, 0x22, 0x33};
  EXPECT_EQ(BuildPsd(recipe), expected);
}

TEST(PsdBuilder, HeaderFieldsAndZeroPlanes) {
  PsdSpec recipe;
  std::memcpy(recipe.signature, "8BPX", 4);
  recipe.version = 3;  // 2 would be a large document, with wider lengths
  recipe.channels = -2;  // negative: no planes
  recipe.height = 0x01020304;
  recipe.width = 0x05060708;
  recipe.depth = 16;
  recipe.mode = 9;
  recipe.rawImageData = Bytes{};
  const Bytes file = BuildPsd(recipe);
  // 26 header bytes, 12 for three zero length fields and 2 for the compression word.
  ASSERT_EQ(file.size(), 26u + 12 + 2);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 26),
            (Bytes{'8', 'B', 'P', 'X', 0, 3, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 1, 2, 3, 4, 5,
                   6, 7, 8, 0, 16, 0, 9}));

  PsdSpec grey;
  grey.channels = 2;
  grey.mode = 1;
  grey.width = 3;
  grey.height = 2;
  grey.depth = 16;
  const Bytes zeros = BuildImageData(grey);
  // The compression word, then 2 channels of 2 rows with 6 bytes each (3 samples of 16 bits).
  // Without planes the samples are zero.
  EXPECT_EQ(zeros, Bytes(2 + 2 * 2 * 6, 0));
}

TEST(PsdBuilder, ResourceBlocksPadNameAndData) {
  ResourceSpec odd;
  odd.id = 0x03ed;
  odd.name = "abc";  // 1 + 3 is even: no pad
  // Three bytes get one pad byte, but the stored length stays 3.
  odd.data = {7, 8, 9};
  EXPECT_EQ(BuildResourceBlock(odd),
            (Bytes{'8', 'B', 'I', 'M', 0x03, 0xed, 3, 'a', 'b', 'c', 0, 0, 0, 3, 7, 8, 9, 0}));

  ResourceSpec empty;
  empty.id = 1;
  std::memcpy(empty.signature, "MeSa", 4);
  // Changes the stored length alone: 16 bytes are announced and none follow. The empty name still
  // takes two bytes, its zero count and a pad.
  empty.sizeOverride = 0x10;
  EXPECT_EQ(BuildResourceBlock(empty),
            (Bytes{'M', 'e', 'S', 'a', 0, 1, 0, 0, 0, 0, 0, 0x10}));

  ResourceSpec even;
  even.name = "ab";  // 1 + 2 is odd: one pad byte
  even.data = {1, 2};
  EXPECT_EQ(BuildResourceBlock(even),
            (Bytes{'8', 'B', 'I', 'M', 0, 0, 2, 'a', 'b', 0, 0, 0, 0, 2, 1, 2}));
}

TEST(PsdBuilder, ResourceSectionAndHelpers) {
  PsdSpec recipe;
  recipe.resources = {ResolutionResource(0x00480000, 1, 0x00320000, 2),
                    AlphaNamesResource({u"A", u"\u00e9t"})};
  const Bytes file = BuildPsd(recipe);
  const PsdLayout layout = LayoutOf(recipe);
  // Despite its name this is the offset of the length field, not a length: 26 header bytes and the
  // 4-byte colour mode length make 30.
  ASSERT_EQ(layout.resourcesLength, 30u);
  const Bytes res = {'8', 'B', 'I', 'M', 0x03, 0xed, 0, 0, 0, 0, 0, 16,
                     0, 0x48, 0, 0, 0, 1, 0, 1, 0, 0x32, 0, 0, 0, 2, 0, 1};
  // Each name is a 4-byte unit count followed by its big-endian units, with no terminator: (4 + 2)
  // + (4 + 4) = 14.
  const Bytes names = {'8', 'B', 'I', 'M', 0x04, 0x15, 0, 0, 0, 0, 0, 14,
                       0, 0, 0, 1, 0, 'A', 0, 0, 0, 2, 0, 0xe9, 0, 't'};
  Bytes section;
  AppendBe32(section, static_cast<std::uint32_t>(res.size() + names.size()));
  AppendBytes(section, res);
  AppendBytes(section, names);
  EXPECT_EQ(Bytes(file.begin() + 30, file.begin() + 30 + section.size()), section);
  EXPECT_EQ(layout.layerSectionLength, 30 + section.size());

  // The two overrides are independent, so the stored length can disagree with the three bytes that
  // follow it.
  recipe.resourceLengthOverride = 5;
  recipe.rawResourceSection = Bytes{1, 2, 3};
  const Bytes raw = BuildPsd(recipe);
  EXPECT_EQ(Bytes(raw.begin() + 30, raw.begin() + 37), (Bytes{0, 0, 0, 5, 1, 2, 3}));
}

TEST(PsdBuilder, LayerRecordIsByteExact) {
  LayerSpec layer;
  layer.top = 1;
  layer.left = 2;
  layer.bottom = 3;  // 2 rows
  layer.right = 5;   // 3 columns
  // One raw and one packed channel over the same rectangle, to cover both ways of working out the
  // length in the record.
  layer.channels = {{.id = 0}, {.id = -1, .compression = 1}};
  layer.opacity = 128;
  layer.clipping = 1;
  layer.flags = 8;
  layer.maskLength = 20;
  layer.maskTop = -1;
  layer.maskLeft = 0;
  layer.maskBottom = 1;
  layer.maskRight = 2;
  layer.maskDefault = 255;
  layer.maskFlags = 4;
  layer.blendingRanges = {9, 9};
  layer.name = "Lay";  // 1 + 3: a multiple of 4 already
  const Bytes expected = {
      0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 5,  // rectangle
      0, 2,                                            // channels
      0, 0, 0, 0, 0, 8,        // id 0: compression word + 6 raw bytes
      0xff, 0xff, 0, 0, 0, 10,  // id -1: word + 2 counts + 2 packed rows of 2
      '8', 'B', 'I', 'M', 'n', 'o', 'r', 'm', 128, 1, 8, 0,
      0, 0, 0, 34,  // extra data length: 4 + 20 + 4 + 2 + 4
      0, 0, 0, 20, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 255, 4, 0, 0,
      0, 0, 0, 2, 9, 9,
      3, 'L', 'a', 'y'};
  EXPECT_EQ(BuildLayerRecord(layer, 8), expected);
  // The raw channel is its word and 6 zeros. The packed one is word 1, a count of 2 for each row,
  // then fe 00 twice: fe is -2, which repeats the next byte 3 times.
  EXPECT_EQ(BuildLayerChannelData(layer, 8),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 2, 0xfe, 0, 0xfe, 0}));
}

TEST(PsdBuilder, LayerExtrasNameLuniAndMaskLengths) {
  LayerSpec layer;
  layer.name = "abcd";  // 5 bytes -> 8
  layer.luni = u"\u4e2dx";  // count 4 + 4 units bytes = 8, a multiple of 4
  layer.extraInfo = {'X'};
  layer.maskLength = 36;
  layer.maskTop = 7;
  const Bytes record = BuildLayerRecord(layer, 8);
  // Offset of the extra data length: rectangle, channel count, then 12 bytes from the blend
  // signature to the filler. The layers here list no channels; each one would add 6 bytes.
  const std::size_t extraAt = 16 + 2 + 12;
  // After extraAt come the extra data length, the mask length and its 36 bytes, the empty blending
  // ranges' length, the padded name, the luni block (12 + 8) and the one byte of extraInfo.
  ASSERT_EQ(record.size(), extraAt + 4 + 4 + 36 + 4 + 8 + 20 + 1);
  EXPECT_EQ(LoadBe32(record.data() + extraAt), 4u + 36 + 4 + 8 + 20 + 1);
  // Steps over the extra data length and the mask length to the mask's own bytes.
  const std::uint8_t* mask = record.data() + extraAt + 8;
  EXPECT_EQ(LoadBe32(mask), 7u);
  EXPECT_EQ(LoadBe32(mask + 20), 7u);  // the real rectangle repeats it
  const std::uint8_t* name = mask + 36 + 4;
  EXPECT_EQ(Bytes(name, name + 8), (Bytes{4, 'a', 'b', 'c', 'd', 0, 0, 0}));
  EXPECT_EQ(Bytes(name + 8, name + 29),
            (Bytes{'8', 'B', 'I', 'M', 'l', 'u', 'n', 'i', 0, 0, 0, 8, 0, 0, 0, 2, 0x4e,
                   0x2d, 0, 'x', 'X'}));

  LayerSpec odd;
  odd.luni = u"a";  // 4 + 2 -> padded to 8
  // Cuts the mask data after three bytes, so just 1, 2, 3 of maskTop are written.
  odd.maskLength = 3;
  odd.maskTop = 0x01020304;
  odd.extraLengthOverride = 99;
  const Bytes r = BuildLayerRecord(odd, 8);
  EXPECT_EQ(LoadBe32(r.data() + extraAt), 99u);
  EXPECT_EQ(Bytes(r.begin() + extraAt + 4, r.begin() + extraAt + 11),
            (Bytes{0, 0, 0, 3, 1, 2, 3}));
  // The stored length is the padded 8, not the 6 bytes in use.
  EXPECT_EQ(Bytes(r.end() - 12, r.end()),
            (Bytes{0, 0, 0, 8, 0, 0, 0, 1, 0, 'a', 0, 0}));

  LayerSpec raw;
  // Replaces everything after the length field, which then counts these three bytes.
  raw.rawExtraData = Bytes{1, 2, 3};
  const Bytes rr = BuildLayerRecord(raw, 8);
  EXPECT_EQ(Bytes(rr.begin() + extraAt, rr.end()), (Bytes{0, 0, 0, 3, 1, 2, 3}));
}

TEST(PsdBuilder, LayerSectionOrderLengthsAndPadding) {
  PsdSpec recipe;
  recipe.hasLayerSection = true;
  LayerSpec a;
  a.bottom = 1;
  a.right = 1;
  a.channels = {{.id = 0, .samples = {0x41}}};
  // Copies the 1 by 1 rectangle along with the rest, so one sample fills channel 0.
  LayerSpec b = a;
  b.channels = {{.id = 0, .samples = {0x42}},
                {.id = -2, .rawData = Bytes{0xee}, .lengthOverride = 77}};
  recipe.layers = {a, b};
  recipe.globalMaskInfo = {1, 2};
  const Bytes section = BuildLayerSection(recipe);
  const Bytes recA = BuildLayerRecord(a, 8);
  const Bytes recB = BuildLayerRecord(b, 8);
  // All records come first, then the channel data in the same layer order, each channel led by its
  // compression word. The raw 0xee also follows such a word.
  Bytes info = Concat({{0, 2}, recA, recB, {0, 0, 0x41}, {0, 0, 0x42}, {0, 0, 0xee}});
  // With an even size the pad byte would go untested.
  ASSERT_EQ(info.size() % 2, 1u);
  info.push_back(0);
  const Bytes expected =
      Concat({{0, 0, 0, static_cast<std::uint8_t>(4 + info.size() + 6)},
              {0, 0, 0, static_cast<std::uint8_t>(info.size())}, info, {0, 0, 0, 2, 1, 2}});
  EXPECT_EQ(section, expected);
  // 18 bytes of rectangle and channel count, 6 for the first channel's entry and 2 for the second
  // one's id.
  EXPECT_EQ(LoadBe32(recB.data() + 18 + 6 + 2), 77u);  // the mask channel's length

  recipe.padLayerInfo = false;
  recipe.storedLayerCount = -2;
  recipe.layerInfoLengthOverride = 1;
  recipe.layerSectionLengthOverride = 0xffffffff;
  const Bytes odd = BuildLayerSection(recipe);
  // Just the pad byte is gone: the other overrides change stored values, not the size.
  EXPECT_EQ(odd.size(), expected.size() - 1);
  EXPECT_EQ(Bytes(odd.begin(), odd.begin() + 10),
            (Bytes{0xff, 0xff, 0xff, 0xff, 0, 0, 0, 1, 0xff, 0xfe}));

  PsdSpec none;
  none.hasLayerSection = true;
  // Without layers the section holds a zero layer info length, with neither a layer count nor a
  // global mask length.
  EXPECT_EQ(BuildLayerSection(none), (Bytes{0, 0, 0, 4, 0, 0, 0, 0}));
}

TEST(PsdBuilder, LayerChannelsSizedByTheirRectangle) {
  LayerSpec layer;
  layer.top = 10;
  layer.bottom = 12;
  layer.left = 0;
  layer.right = 3;
  layer.maskTop = 0;
  layer.maskBottom = 1;
  layer.maskLeft = 0;
  layer.maskRight = 5;
  // Channel 1 takes the layer's rectangle, 2 rows of 3 samples, and channel -2 the mask's, 1 row
  // of 5. At 2 bytes a sample that makes 12 and 10.
  layer.channels = {{.id = 1}, {.id = -2}};
  // 16-bit: 2 bytes a sample.
  EXPECT_EQ(BuildLayerChannelData(layer, 16).size(), (2u + 12) + (2u + 10));
  layer.right = -4;  // inverted: empty
  // Channel 1 shrinks to its compression word, while the mask channel keeps its 5 samples.
  EXPECT_EQ(BuildLayerChannelData(layer, 8).size(), 2u + (2 + 5));
}

TEST(PsdBuilder, RleImageDataHasOneCountPerRowOfEveryChannel) {
  PsdSpec recipe;
  recipe.channels = 2;
  recipe.mode = 1;
  recipe.width = 5;
  recipe.height = 3;
  recipe.compression = 1;
  recipe.planes = {{1, 1, 1, 1, 1, 2, 3, 4, 5, 6, 0, 0, 0, 9, 9},
                 {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 1, 2, 1, 2, 1}};
  const Bytes data = BuildImageData(recipe);
  // Makes sure the word and the six 2-byte counts are there before they are read.
  ASSERT_GE(data.size(), 2u + 12);
  EXPECT_EQ(LoadBe16(data.data()), 1u);
  // Packed rows start after the whole count table, at offset 14.
  std::size_t at = 2 + 2 * 6;
  for (int c = 0; c < 2; ++c) {
    for (int y = 0; y < 3; ++y) {
      // Counts run channel by channel: c = 1, y = 2 is entry 5, at offset 12.
      const std::size_t n = LoadBe16(data.data() + 2 + 2 * (c * 3 + y));
      const auto row = PackBitsDecode(data.data() + at, n, 5);
      ASSERT_TRUE(row.has_value()) << c << "," << y;
      EXPECT_EQ(*row, Bytes(recipe.planes[c].begin() + y * 5, recipe.planes[c].begin() + y * 5 + 5));
      at += n;
    }
  }
  // The counts add up to exactly the data present, with nothing left over.
  EXPECT_EQ(at, data.size());
  // 14 samples where 5 by 3 needs 15 are refused, not filled up.
  recipe.planes[1].pop_back();
  EXPECT_THROW(BuildImageData(recipe), std::invalid_argument);
}

TEST(PsdBuilder, LayoutGivesSectionOffsets) {
  PsdSpec recipe;
  // A non-empty block here shifts every later section, which the offsets below must follow.
  recipe.colorModeData = Bytes(768, 0);
  recipe.mode = 2;
  recipe.channels = 1;
  recipe.resources = {ResolutionResource(0x00480000, 1, 0x00480000, 1)};
  recipe.hasLayerSection = true;
  recipe.trailing = {0xaa};
  const Bytes file = BuildPsd(recipe);
  const PsdLayout l = LayoutOf(recipe);
  EXPECT_EQ(l.resourcesLength, 30u + 768);
  // 12 bytes of block header with an empty name, then 16 bytes of data.
  EXPECT_EQ(LoadBe32(file.data() + l.resourcesLength), 28u);
  EXPECT_EQ(l.layerSectionLength, l.resourcesLength + 4 + 28);
  EXPECT_EQ(LoadBe32(file.data() + l.layerSectionLength), 4u);
  EXPECT_EQ(l.imageData, l.layerSectionLength + 8);
  // The compression word and a single 8-bit sample.
  EXPECT_EQ(l.end, l.imageData + 3);
  // The trailing byte lies beyond end and is not part of the image data.
  EXPECT_EQ(file.size(), l.end + 1);
}

}  // namespace
}  // namespace qft

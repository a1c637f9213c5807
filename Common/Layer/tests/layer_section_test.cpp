// The layer record reader: every part of a record it hands out, at its
// bounds, and lengths that run past the record or the section.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Layer/layer_section.h"
#include "kernel_test.h"
#include "psd_builder.h"
#include "test_files.h"

namespace {

using qf::BlockKind;
using qf::BlockPadding;
using qft::Bytes;
using qft::LayerSpec;
using qft::PsdSpec;

class LayerSectionTest : public qft::KernelTest {};

Bytes Block(const char* signature, const char* key, const Bytes& data,
            std::optional<std::uint32_t> length = {}) {
  Bytes b;
  qft::AppendBytes(b, signature, 4);
  qft::AppendBytes(b, key, 4);
  qft::AppendBe32(b, length.value_or(static_cast<std::uint32_t>(data.size())));
  qft::AppendBytes(b, data);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) qft::AppendBytes(out, p);
  return out;
}

// One record of every part: five channels, 20 bytes of mask data, blending
// ranges, a name, and a block of each kind a reader acts on.  A second
// record follows so that a length running past the first shows.
PsdSpec Fixture() {
  PsdSpec recipe;
  recipe.width = recipe.height = 4;
  recipe.hasLayerSection = true;
  LayerSpec a;
  a.top = 1, a.left = 2, a.bottom = 3, a.right = 4;
  a.channels = {{-1}, {0}, {1}, {2}, {-2}};
  std::memcpy(a.blendKey, "mul ", 4);
  a.opacity = 200, a.clipping = 1, a.flags = 0x0a;
  a.maskLength = 20, a.maskBottom = 2, a.maskRight = 2, a.maskDefault = 255;
  a.blendingRanges = {1, 2, 3, 4, 5, 6, 7, 8};
  a.name = "ab";
  a.luni = u"ab";
  a.extraInfo = Cat({Block("8BIM", "lsct", qft::Hex("00000001 3842494d 70617373")),
                     Block("8B64", "iOpa", {0x80, 0, 0, 0}),
                     Block("8BIM", "knko", {1, 0, 0, 0}),
                     Block("8BIM", "lfx2", Bytes(16, 7)),
                     Block("8BIM", "levl", Bytes(8, 1)),
                     Block("8BIM", "SoCo", Bytes(4, 2)),
                     Block("8BIM", "vmsk", Bytes(12, 3)),
                     Block("8BIM", "abcd", Bytes(4, 4))});
  LayerSpec b;
  b.bottom = 1, b.right = 1;
  b.channels = {{0}};
  recipe.layers = {a, b};
  return recipe;
}

struct Found {
  std::string key;
  BlockKind kind;
  std::int64_t data;
  std::uint64_t length;
  bool fits;
};

// The blocks up to the first that does not fit (included) or is not found.
std::vector<Found> Walk(qf::TaggedBlockCursor cursor, std::int32_t* status) {
  std::vector<Found> out;
  for (;;) {
    qf::TaggedBlock b;
    bool found = false;
    *status = qf::PeekTaggedBlock(cursor, &b, &found);
    if (*status != 1 || !found) return out;
    out.push_back({std::string(reinterpret_cast<const char*>(b.key), 4), b.kind, b.data, b.length,
                   b.fits});
    if (!b.fits) return out;
    *status = qf::StepPastBlock(&cursor, b);
    if (*status != 1) return out;
  }
}

std::int64_t FirstRecord(const qf::ByteSource& source, const PsdSpec& recipe) {
  qf::LayerSectionHead head;
  EXPECT_EQ(qf::ReadLayerSectionHead(source, qf::kPsdLayerFormat,
                                     static_cast<std::int64_t>(qft::LayoutOf(recipe).layerSectionLength),
                                     &head),
            1);
  EXPECT_TRUE(head.hasCount);
  return head.info + 2;
}

// Every view of the fixture's first record, from a file and from memory.
TEST_F(LayerSectionTest, RecordPartsAndBlocksLieWhereTheFileHasThem) {
  const PsdSpec recipe = Fixture();
  const Bytes bytes = qft::BuildPsd(recipe);
  qft::TempFile file(bytes);
  qft::KernelFile fd(file.u16path());
  qf::ByteSource fromFile;
  ASSERT_EQ(qf::FileByteSource(fd.fd(), &fromFile), 1);
  EXPECT_EQ(fromFile.size, static_cast<std::int64_t>(bytes.size()));
  const qf::ByteSource fromMemory = qf::MemoryByteSource(bytes.data(), static_cast<std::int64_t>(bytes.size()));

  for (const qf::ByteSource& source : {fromFile, fromMemory}) {
    SCOPED_TRACE(source.fd >= 0 ? "file" : "memory");
    const std::int64_t at = FirstRecord(source, recipe);
    qf::LayerRecordView r;
    ASSERT_EQ(qf::ReadLayerRecordAt(source, qf::kPsdLayerFormat, at, &r), 1);
    EXPECT_EQ(r.offset, at);
    EXPECT_EQ(r.top, 1);
    EXPECT_EQ(r.right, 4);
    EXPECT_EQ(std::memcmp(r.blendSignature, "8BIM", 4), 0);
    EXPECT_EQ(std::memcmp(r.blendKey, "mul ", 4), 0);
    EXPECT_EQ(r.opacity, 200);
    EXPECT_EQ(r.clipping, 1);
    EXPECT_EQ(r.flags, 0x0a);

    // Channels: 2 × 2 samples of 8 bits, raw, after the compression word;
    // the user mask's rectangle is 2 × 2 as well.
    ASSERT_EQ(r.channelCount, 5);
    EXPECT_EQ(r.channelInfo, at + 18);
    qf::LayerChannelCursor channels = qf::RecordChannels(source, qf::kPsdLayerFormat, r);
    std::vector<std::int16_t> ids;
    std::uint64_t sum = 0;
    while (channels.left != 0) {
      qf::LayerChannelEntry e;
      ASSERT_EQ(qf::NextChannelEntry(&channels, &e), 1);
      ids.push_back(e.id);
      EXPECT_EQ(e.length, 6u);
      sum += e.length;
    }
    EXPECT_EQ(ids, (std::vector<std::int16_t>{-1, 0, 1, 2, -2}));
    EXPECT_EQ(r.channelBytes, sum);

    // The extra data: its length field right after the blend fields, then
    // mask data, ranges and the name "ab" padded to 4 bytes.
    EXPECT_EQ(r.extraStart, at + 18 + 5 * 6 + 16);
    EXPECT_EQ(r.extraEnd, r.extraStart + static_cast<std::int64_t>(r.extraLength));
    ASSERT_TRUE(r.partsFit);
    EXPECT_EQ(r.maskLength, 20u);
    EXPECT_EQ(r.maskData, r.extraStart + 4);
    qf::LayerMaskData mask;
    bool parsed = false;
    ASSERT_EQ(qf::ReadRecordMask(source, r, &mask, &parsed), 1);
    EXPECT_TRUE(parsed);
    EXPECT_EQ(mask.bottom, 2);
    EXPECT_EQ(mask.defaultColor, 255);
    EXPECT_EQ(r.rangesLength, 8u);
    EXPECT_EQ(bytes[static_cast<std::size_t>(r.ranges)], 1);
    EXPECT_EQ(bytes[static_cast<std::size_t>(r.ranges + 7)], 8);
    EXPECT_TRUE(r.hasName && r.nameFits && r.paddedNameFits);
    EXPECT_EQ(r.nameLength, 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[static_cast<std::size_t>(r.name + 1)]), 2), "ab");
    EXPECT_EQ(r.blocks, r.name + 4);

    std::int32_t status = 0;
    const std::vector<Found> blocks = Walk(qf::RecordBlocks(source, qf::kPsdLayerFormat, r, BlockPadding::kNone), &status);
    ASSERT_EQ(status, 1);
    const std::vector<std::pair<std::string, BlockKind>> expected = {
        {"luni", BlockKind::kUnicodeName}, {"lsct", BlockKind::kDivider},
        {"iOpa", BlockKind::kFillOpacity}, {"knko", BlockKind::kKnockout},
        {"lfx2", BlockKind::kEffects},     {"levl", BlockKind::kAdjustment},
        {"SoCo", BlockKind::kFill},        {"vmsk", BlockKind::kVectorMask},
        {"abcd", BlockKind::kOther}};
    ASSERT_EQ(blocks.size(), expected.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].key, expected[i].first);
      EXPECT_EQ(blocks[i].kind, expected[i].second) << blocks[i].key;
      EXPECT_TRUE(blocks[i].fits);
      EXPECT_GE(blocks[i].data, r.blocks + 12);
      EXPECT_LE(blocks[i].data + static_cast<std::int64_t>(blocks[i].length), r.extraEnd);
    }
    // The last block ends the extra data exactly; the divider's view holds
    // its type and the group's blend key.
    EXPECT_EQ(blocks.back().data + 4, r.extraEnd);
    EXPECT_EQ(qft::LoadBe32(&bytes[static_cast<std::size_t>(blocks[1].data)]), 1u);
    EXPECT_EQ(std::memcmp(&bytes[static_cast<std::size_t>(blocks[1].data + 8)], "pass", 4), 0);
    EXPECT_EQ(bytes[static_cast<std::size_t>(blocks[2].data)], 0x80);

    // The second record starts where the first one's extra data ends.
    qf::LayerRecordView second;
    ASSERT_EQ(qf::ReadLayerRecordAt(source, qf::kPsdLayerFormat, r.extraEnd, &second), 1);
    EXPECT_EQ(second.bottom, 1);
    EXPECT_EQ(second.channelCount, 1);
  }
  EXPECT_EQ(qf::MemoryView(fromFile, 0, 4), nullptr);
  EXPECT_EQ(qf::MemoryView(fromMemory, 0, 4), bytes.data());
  EXPECT_EQ(qf::MemoryView(fromMemory, static_cast<std::int64_t>(bytes.size()) - 3, 4), nullptr);
}

// Lengths edited in the fixture's first record, and sources cut short: the
// fixed fields must lie in the source (else a short read); the parts only
// show where they lie within the extra data.
TEST_F(LayerSectionTest, LengthsThatRunPastTheRecordOrTheSource) {
  const PsdSpec recipe = Fixture();
  const Bytes fixture = qft::BuildPsd(recipe);
  const qf::ByteSource whole = qf::MemoryByteSource(fixture.data(), static_cast<std::int64_t>(fixture.size()));
  const std::int64_t at = FirstRecord(whole, recipe);
  qf::LayerRecordView base;
  ASSERT_EQ(qf::ReadLayerRecordAt(whole, qf::kPsdLayerFormat, at, &base), 1);
  const std::int64_t extraField = base.extraStart - 4;
  const auto extra = static_cast<std::uint32_t>(base.extraLength);
  const std::int64_t rangesField = base.ranges - 4;
  // Offset of the last block's length field and its data length.
  const std::int64_t lastLength = base.extraEnd - 8;

  enum Expect : std::uint32_t { kMask = 1, kParts = 2, kName = 4, kNameFits = 8, kPadded = 16,
                                kLastFits = 32 };
  constexpr std::uint32_t kAll = kMask | kParts | kName | kNameFits | kPadded | kLastFits;
  struct Case {
    const char* what;
    std::int64_t field;    // a u32 written here (-1: none)
    std::uint32_t value;
    std::int64_t cut;      // the source ends here (0: the whole file)
    std::int32_t status;
    std::uint32_t expect;  // Expect bits
    std::size_t blocks;    // blocks found
  };
  const Case cases[] = {
      {"fixture", -1, 0, 0, 1, kAll, 9},
      {"no extra data", extraField, 0, 0, 1, 0, 0},
      {"extra data shorter than the mask length", extraField, 3, 0, 1, 0, 0},
      {"mask length only", extraField, 4, 0, 1, kMask, 0},
      {"mask data to the end of the extra data", base.extraStart, extra - 4, 0, 1, kMask, 0},
      {"mask data past the extra data", base.extraStart, extra, 0, 1, kMask, 0},
      {"mask length past any file", base.extraStart, 0xffffffffu, 0, 1, kMask, 0},
      {"ranges to the end of the extra data", rangesField, static_cast<std::uint32_t>(base.extraEnd - base.ranges), 0, 1, kMask | kParts, 0},
      {"ranges past the extra data", rangesField, static_cast<std::uint32_t>(base.extraEnd - base.ranges) + 1, 0, 1, kMask, 0},
      {"ranges past any file", rangesField, 0xffffffffu, 0, 1, kMask, 0},
      {"last block to the end", lastLength, 4, 0, 1, kAll, 9},
      {"last block one past the end", lastLength, 5, 0, 1, kAll & ~kLastFits, 9},
      {"last block past any file", lastLength, 0xffffffffu, 0, 1, kAll & ~kLastFits, 9},
      {"extra data past the section", extraField, 0x7fffff00u, 0, 1, 0, 0},
      {"extra data past the source", -1, 0, base.extraEnd - 1, 1, 0, 0},
      {"source ends with the extra data", -1, 0, base.extraEnd, 1, kAll, 9},
      {"source ends in the extra length", -1, 0, base.extraStart - 1, -7, 0, 0},
      {"source ends in the channel information", -1, 0, at + 18 + 7, -7, 0, 0},
      {"source ends in the rectangle", -1, 0, at + 3, -7, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = fixture;
    if (c.field >= 0) qft::StoreBe32At(bytes, static_cast<std::size_t>(c.field), c.value);
    const qf::ByteSource source =
        qf::MemoryByteSource(bytes.data(), c.cut != 0 ? c.cut : static_cast<std::int64_t>(bytes.size()));
    qf::LayerRecordView r;
    ASSERT_EQ(qf::ReadLayerRecordAt(source, qf::kPsdLayerFormat, at, &r), c.status);
    if (c.status != 1) continue;
    EXPECT_EQ(r.hasMaskLength, (c.expect & kMask) != 0);
    EXPECT_EQ(r.partsFit, (c.expect & kParts) != 0);
    EXPECT_EQ(r.hasName, (c.expect & kName) != 0);
    EXPECT_EQ(r.nameFits, (c.expect & kNameFits) != 0);
    EXPECT_EQ(r.paddedNameFits, (c.expect & kPadded) != 0);
    if (!r.paddedNameFits) {
      EXPECT_EQ(r.blocks, r.extraEnd);
    }
    std::int32_t status = 0;
    const std::vector<Found> blocks = Walk(qf::RecordBlocks(source, qf::kPsdLayerFormat, r, BlockPadding::kNone), &status);
    EXPECT_EQ(status, 1);
    ASSERT_EQ(blocks.size(), c.blocks);
    if (!blocks.empty()) {
      EXPECT_EQ(blocks.back().fits, (c.expect & kLastFits) != 0);
    }
    for (const Found& b : blocks) {
      if (b.fits) {
        EXPECT_LE(b.data + static_cast<std::int64_t>(b.length), r.extraEnd) << b.key;
      }
    }
    // A mask form the parser refuses is reported, not read past.
    qf::LayerMaskData mask;
    bool parsed = true;
    if (r.hasMaskLength && r.maskLength > qf::kLongestMaskData) {
      ASSERT_EQ(qf::ReadRecordMask(source, r, &mask, &parsed), 1);
      EXPECT_FALSE(parsed);
    }
  }
}

// With PartLengths::kWithinSource the two lengths are found where the
// fixture's bytes put them whatever the extra data length says and wherever
// the source ends after them; what lies within the extra data (partsFit,
// the name, the blocks) reads as without it.
TEST_F(LayerSectionTest, LengthsFoundWithinTheSourcePastAShortExtraData) {
  const PsdSpec recipe = Fixture();
  const Bytes fixture = qft::BuildPsd(recipe);
  const qf::ByteSource whole = qf::MemoryByteSource(fixture.data(), static_cast<std::int64_t>(fixture.size()));
  const std::int64_t at = FirstRecord(whole, recipe);
  qf::LayerRecordView base;
  ASSERT_EQ(qf::ReadLayerRecordAt(whole, qf::kPsdLayerFormat, at, &base), 1);
  ASSERT_TRUE(base.hasRangesLength);
  EXPECT_EQ(base.nameText, base.name + 1);
  const std::int64_t extraField = base.extraStart - 4;
  const std::int64_t rangesField = base.ranges - 4;

  struct Case {
    const char* what;
    std::int64_t field;  // a u32 written here (-1: none)
    std::uint32_t value;
    std::int64_t cut;    // the source ends here (0: the whole file)
    bool mask, ranges;   // found with kWithinSource
  };
  const Case cases[] = {
      {"fixture", -1, 0, 0, true, true},
      {"no extra data", extraField, 0, 0, true, true},
      {"extra data ends in the ranges length", extraField, 4 + 20 + 2, 0, true, true},
      {"source ends in the name", -1, 0, base.name + 2, true, true},
      {"source ends with the ranges length", -1, 0, base.ranges, true, true},
      {"source ends in the ranges length", -1, 0, base.ranges - 1, true, false},
      {"source ends with the mask length", -1, 0, base.extraStart + 4, true, false},
      {"source ends in the mask length", -1, 0, base.extraStart + 3, false, false},
      {"mask length past any file", base.extraStart, 0xffffffffu, 0, true, false},
      {"ranges length past any file", rangesField, 0xffffffffu, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = fixture;
    if (c.field >= 0) qft::StoreBe32At(bytes, static_cast<std::size_t>(c.field), c.value);
    const qf::ByteSource source =
        qf::MemoryByteSource(bytes.data(), c.cut != 0 ? c.cut : static_cast<std::int64_t>(bytes.size()));
    qf::LayerRecordView bounded, r;
    ASSERT_EQ(qf::ReadLayerRecordAt(source, qf::kPsdLayerFormat, at, &bounded), 1);
    ASSERT_EQ(qf::ReadLayerRecordAt(source, qf::kPsdLayerFormat, at, &r,
                                    qf::PartLengths::kWithinSource),
              1);
    EXPECT_EQ(r.hasMaskLength, c.mask);
    EXPECT_EQ(r.hasRangesLength, c.ranges);
    if (c.mask) {
      EXPECT_EQ(r.maskData, base.maskData);
    }
    if (c.ranges) {
      EXPECT_EQ(r.ranges, base.ranges);
      EXPECT_EQ(r.nameText, base.ranges + static_cast<std::int64_t>(r.rangesLength) + 1);
    }
    EXPECT_EQ(r.partsFit, bounded.partsFit);
    EXPECT_EQ(r.hasName, bounded.hasName);
    EXPECT_EQ(r.name, bounded.name);
    EXPECT_EQ(r.blocks, bounded.blocks);
    if (!bounded.partsFit) {
      EXPECT_EQ(r.name, r.extraEnd);
    }
  }
}

// The name's length byte against the room left in the extra data: the text
// may fit without its padding, and a length past the extra data leaves the
// blocks where the extra data ends.
TEST_F(LayerSectionTest, PascalNameAtTheEndOfTheExtraData) {
  struct Case {
    std::string name;
    std::uint32_t tail;  // bytes of extra data after the name's length byte
    bool fits, padded;
  } cases[] = {
      {"abc", 3, true, true},      // 4 bytes: length byte and text, no padding needed
      {"abcd", 4, true, false},    // the text fits, its 3 bytes of padding do not
      {"abcd", 7, true, true},
      {"abcdef", 5, false, false},
      {"", 0, true, false},        // the length byte is the last byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.tail));
    PsdSpec recipe;
    recipe.hasLayerSection = true;
    LayerSpec layer;
    layer.bottom = layer.right = 1;
    Bytes extra(4 + 4, 0);  // no mask data, no ranges
    extra.push_back(static_cast<std::uint8_t>(c.name.size()));
    Bytes tail(c.name.begin(), c.name.end());
    tail.resize(c.tail, 0);
    qft::AppendBytes(extra, tail);
    layer.rawExtraData = extra;
    recipe.layers = {layer};
    const Bytes bytes = qft::BuildPsd(recipe);
    const qf::ByteSource source = qf::MemoryByteSource(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    qf::LayerRecordView r;
    ASSERT_EQ(qf::ReadLayerRecordAt(source, qf::kPsdLayerFormat, FirstRecord(source, recipe), &r), 1);
    ASSERT_TRUE(r.partsFit);
    EXPECT_TRUE(r.hasName);
    EXPECT_EQ(r.name, r.extraStart + 8);
    EXPECT_EQ(r.nameFits, c.fits);
    EXPECT_EQ(r.paddedNameFits, c.padded);
    EXPECT_EQ(r.blocks, c.padded ? r.name + ((1 + static_cast<std::int64_t>(c.name.size()) + 3) & ~3) : r.extraEnd);
  }
}

// The four tolerances for the space between blocks, over the same bytes.
TEST_F(LayerSectionTest, PaddingBetweenBlocks) {
  const Bytes odd = Block("8BIM", "aaaa", {1, 2, 3, 4, 5});  // 17 bytes
  const Bytes six = Block("8BIM", "aaaa", {1, 2, 3, 4, 5, 6});
  const Bytes next = Block("8B64", "bbbb", {});
  const Bytes pad1 = {0}, pad2 = {0, 0}, pad3 = {0, 0, 0};
  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<std::string> none, oddByte, fourOrStated, strayBytes;
  } cases[] = {
      {"odd length, one byte of padding", Cat({odd, pad1, next}),
       {"aaaa"}, {"aaaa", "bbbb"}, {"aaaa"}, {"aaaa", "bbbb"}},
      {"odd length, padded to four", Cat({odd, pad3, next}),
       {"aaaa"}, {"aaaa"}, {"aaaa", "bbbb"}, {"aaaa", "bbbb"}},
      {"odd length, no padding", Cat({odd, next}),
       {"aaaa", "bbbb"}, {"aaaa", "bbbb"}, {"aaaa", "bbbb"}, {"aaaa", "bbbb"}},
      {"even length, not padded to four", Cat({six, next}),
       {"aaaa", "bbbb"}, {"aaaa", "bbbb"}, {"aaaa", "bbbb"}, {"aaaa", "bbbb"}},
      {"even length, padded to four", Cat({six, pad2, next}),
       {"aaaa"}, {"aaaa"}, {"aaaa", "bbbb"}, {"aaaa", "bbbb"}},
      {"four stray bytes", Cat({six, pad2, pad2, next}),
       {"aaaa"}, {"aaaa"}, {"aaaa"}, {"aaaa"}},
      {"no signature", Cat({Block("8BIX", "aaaa", {}), next}), {}, {}, {}, {}},
      {"a head cut by the end", Cat({next, Bytes(next.begin(), next.end() - 1)}),
       {"bbbb"}, {"bbbb"}, {"bbbb"}, {"bbbb"}},
  };
  for (const Case& c : cases) {
    const qf::ByteSource source = qf::MemoryByteSource(c.bytes.data(), static_cast<std::int64_t>(c.bytes.size()));
    const std::pair<BlockPadding, const std::vector<std::string>*> rules[] = {
        {BlockPadding::kNone, &c.none}, {BlockPadding::kOddByte, &c.oddByte},
        {BlockPadding::kFourOrStated, &c.fourOrStated}, {BlockPadding::kStrayBytes, &c.strayBytes}};
    for (const auto& [padding, expected] : rules) {
      SCOPED_TRACE(std::string(c.what) + ", rule " + std::to_string(static_cast<int>(padding)));
      std::int32_t status = 0;
      const qf::TaggedBlockCursor cursor{source, qf::kPsdLayerFormat, 0,
                                         static_cast<std::int64_t>(c.bytes.size()), padding};
      std::vector<std::string> keys;
      for (const Found& f : Walk(cursor, &status)) keys.push_back(f.key);
      EXPECT_EQ(status, 1);
      EXPECT_EQ(keys, *expected);
    }
  }
}

// The section's head in its forms: the count (negative too) after the layer
// info length, the 16-bit form with its layers in an "Lr16" block, and
// sections cut before their fields.
TEST_F(LayerSectionTest, SectionHeadAndTheDeepLayerBlock) {
  PsdSpec deep;
  deep.depth = 16;
  deep.hasLayerSection = true;
  LayerSpec layer;
  layer.bottom = layer.right = 1;
  layer.channels = {{0}};
  deep.layers = {layer, layer};
  deep.storedLayerCount = -2;
  deep.deepLayerKey = "Lr16";
  const Bytes bytes = qft::BuildPsd(deep);
  const auto section = static_cast<std::int64_t>(qft::LayoutOf(deep).layerSectionLength);
  const qf::ByteSource source = qf::MemoryByteSource(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  qf::LayerSectionHead head;
  ASSERT_EQ(qf::ReadLayerSectionHead(source, qf::kPsdLayerFormat, section, &head), 1);
  EXPECT_EQ(head.info, section + 8);
  EXPECT_EQ(head.sectionEnd, section + 4 + static_cast<std::int64_t>(head.sectionLength));
  ASSERT_TRUE(head.hasInfoLength);
  EXPECT_EQ(head.infoLength, 0u);
  // The global mask info's length follows the empty layer info, then the block.
  const std::int64_t blocksAt = head.info + 4 + qft::LoadBe32(&bytes[static_cast<std::size_t>(head.info)]);
  std::int32_t status = 0;
  const std::vector<Found> blocks =
      Walk(qf::TaggedBlockCursor{source, qf::kPsdLayerFormat, blocksAt, head.sectionEnd, BlockPadding::kNone}, &status);
  ASSERT_EQ(status, 1);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].kind, BlockKind::kDeepLayers);
  EXPECT_TRUE(blocks[0].fits);
  const auto stored = static_cast<std::int16_t>(qft::LoadBe16(&bytes[static_cast<std::size_t>(blocks[0].data)]));
  EXPECT_EQ(stored, -2);
  EXPECT_EQ(qf::LayerCountOf(stored), 2u);
  EXPECT_EQ(qf::LayerCountOf(-32768), 32768u);
  qf::LayerRecordView first;
  ASSERT_EQ(qf::ReadLayerRecordAt(source, qf::kPsdLayerFormat, blocks[0].data + 2, &first), 1);
  EXPECT_EQ(first.channelCount, 1);
  EXPECT_EQ(first.channelBytes, 2u + 2u);  // compression word and one 16-bit sample

  struct Cut {
    std::int64_t held;  // bytes of the section the source holds
    std::int32_t status;
    bool info, count;
  } cuts[] = {
      {3, -7, false, false},
      {4, 1, false, false},
      {8, 1, true, false},
      {9, 1, true, false},
      {10, 1, true, true},
  };
  PsdSpec plain;
  plain.hasLayerSection = true;
  plain.layers = {layer};
  plain.storedLayerCount = -1;
  const Bytes flat = qft::BuildPsd(plain);
  const auto flatSection = static_cast<std::int64_t>(qft::LayoutOf(plain).layerSectionLength);
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.held);
    qf::LayerSectionHead h;
    ASSERT_EQ(qf::ReadLayerSectionHead(qf::MemoryByteSource(flat.data(), flatSection + c.held),
                                       qf::kPsdLayerFormat, flatSection, &h),
              c.status);
    EXPECT_EQ(h.hasInfoLength, c.info);
    EXPECT_EQ(h.hasCount, c.count);
    if (c.count) {
      EXPECT_EQ(h.storedCount, -1);
    }
  }
}

}  // namespace

// Every form of layer effects is one kind, so that every reader finds the
// same effects: lfxs is the several-of-a-kind form groups carry.
TEST(BlockKinds, EveryEffectsFormIsEffects) {
  for (const char* key : {"lrFX", "lfx2", "lmfx", "lfxs"}) {
    EXPECT_EQ(qf::BlockKindOf(reinterpret_cast<const std::uint8_t*>(key)), BlockKind::kEffects) << key;
  }
  EXPECT_EQ(qf::BlockKindOf(reinterpret_cast<const std::uint8_t*>("lfxz")), BlockKind::kOther);
}

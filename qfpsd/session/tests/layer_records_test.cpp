// The host's own reading of layer records (visibility, group dividers,
// names): what it finds in a built document, and that no cut or lying
// length makes it read past what it was given.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "effects_doc.h"
#include "layer_records.h"
#include "psd_builder.h"
#include "qf_status.h"

namespace {

using qfpsd::LayerRecordList;
using qfpsd::ParseLayerRecords;
using qfpsd::SectionKind;

// The rectangle is 3 pixels wide and 2 high. The three colour channels carry no data, since these
// tests look only at the records. In flags, 0x02 hides the layer, while 0x08 leaves it visible.
qft::LayerSpec Layer(const char* name, std::uint8_t flags, qft::Bytes extra = {}) {
  qft::LayerSpec layer;
  layer.name = name;
  layer.flags = flags;
  layer.top = 1, layer.left = 2, layer.bottom = 3, layer.right = 5;
  layer.channels = {{0, 0, {}, {}, {}}, {1, 0, {}, {}, {}}, {2, 0, {}, {}, {}}};
  layer.extraInfo = std::move(extra);
  return layer;
}

qft::Bytes Divider(std::uint8_t type, bool withKey) {
  // A tagged block: signature, key, a big-endian length of 12, then a four-byte type, a second
  // signature and the blend key "pass".
  qft::Bytes block = {'8', 'B', 'I', 'M', 'l', 's', 'c', 't', 0, 0, 0, 12,
                      0, 0, 0, type, '8', 'B', 'I', 'M', 'p', 'a', 's', 's'};
  if (!withKey) {
    // Without the key only the type remains, so the low byte of the length becomes 4 and the block
    // ends after 12 + 4 = 16 bytes.
    block[11] = 4;
    block.resize(16);
  }
  return block;
}

qft::Bytes Document() {
  qft::PsdSpec recipe;
  recipe.width = 7;
  recipe.height = 4;
  recipe.hasLayerSection = true;
  // Layers are stored from the bottom up, so the divider that ends the group (type 3) comes first
  // and the group's own record (type 2, closed) comes last.
  recipe.layers.push_back(Layer("</Layer group>", 0, Divider(3, false)));
  qft::LayerSpec named = Layer("ascii", 0x02);
  // This layer carries two different names, so the test can tell which one the reader took.
  named.luni = u"\u6f22\u5b57 name";
  std::copy_n("mul ", 4, named.blendKey);
  named.opacity = 77;
  recipe.layers.push_back(named);
  recipe.layers.push_back(Layer("Group \xe9", 0x08, Divider(2, true)));  // Windows-1252 e-acute
  return qft::BuildPsd(recipe);
}

// The same layers where 16-bit documents keep them: an empty layer info,
// and the records in an "Lr16" block after the global mask.
qft::Bytes SixteenBitDocument() {
  qft::PsdSpec recipe;
  recipe.width = 7;
  recipe.height = 4;
  recipe.depth = 16;
  recipe.hasLayerSection = true;
  recipe.layers.push_back(Layer("</Layer group>", 0, Divider(3, false)));
  qft::LayerSpec named = Layer("ascii", 0x02);
  named.luni = u"\u6f22\u5b57 name";
  std::copy_n("mul ", 4, named.blendKey);
  named.opacity = 77;
  recipe.layers.push_back(named);
  recipe.layers.push_back(Layer("Group \xe9", 0x08, Divider(2, true)));
  // The block's content starts with a two-byte layer count, here 3. All the records follow, then
  // the channel data of all layers in the same order.
  qft::Bytes content(2);
  qft::StoreBe16(content.data(), static_cast<std::uint16_t>(recipe.layers.size()));
  for (const qft::LayerSpec& layer : recipe.layers) {
    const qft::Bytes record = qft::BuildLayerRecord(layer, 16);
    content.insert(content.end(), record.begin(), record.end());
  }
  for (const qft::LayerSpec& layer : recipe.layers) {
    const qft::Bytes data = qft::BuildLayerChannelData(layer, 16);
    content.insert(content.end(), data.begin(), data.end());
  }
  qft::Bytes section(8, 0);  // layer info length 0, global mask length 0
  const qft::Bytes key = {'8', 'B', 'I', 'M', 'L', 'r', '1', '6', 0, 0, 0, 0};
  section.insert(section.end(), key.begin(), key.end());
  // The block's length goes at offset 16: 8 bytes of zero lengths, then 4 of signature and 4 of
  // key. It counts the content only, not the 12-byte block header.
  qft::StoreBe32(section.data() + 16, static_cast<std::uint32_t>(content.size()));
  section.insert(section.end(), content.begin(), content.end());
  recipe.rawLayerSection = section;
  return qft::BuildPsd(recipe);
}

// Both files hold the same three layers, so a single set of expectations shows that the reader
// finds the records in either place.
TEST(QfpsdLayerRecords, ReadsVisibilityDividersAndNames) {
  for (const qft::Bytes& file : {Document(), SixteenBitDocument()}) {
    const LayerRecordList list = ParseLayerRecords(file.data(), file.size());
    ASSERT_EQ(list.status, 1);
    EXPECT_EQ(list.width, 7u);
    EXPECT_EQ(list.height, 4u);
    ASSERT_EQ(list.records.size(), 3u);
    EXPECT_EQ(list.records[0].kind, SectionKind::kGroupEnd);
    EXPECT_EQ(list.records[0].sectionBlendKey[0], 0) << "a divider without its key";
    EXPECT_EQ(list.records[1].kind, SectionKind::kLayer);
    EXPECT_FALSE(list.records[1].visible);
    // The expected bytes are the UTF-8 form of U+6F22 and U+5B57. The last record has no Unicode
    // name, so its Windows-1252 byte E9 must come out as C3 A9.
    EXPECT_EQ(list.records[1].name, "\xe6\xbc\xa2\xe5\xad\x97 name") << "the Unicode name wins";
    EXPECT_EQ(std::string(list.records[1].blendKey, 4), "mul ");
    EXPECT_EQ(list.records[1].opacity, 77);
    EXPECT_EQ(list.records[1].left, 2);
    EXPECT_EQ(list.records[2].kind, SectionKind::kClosedGroup);
    EXPECT_TRUE(list.records[2].visible);
    EXPECT_EQ(std::string(list.records[2].sectionBlendKey, 4), "pass");
    EXPECT_EQ(list.records[2].name, "Group \xc3\xa9");
  }
}

// The effects a record shows, by name in stacking order: the descriptor's
// enabled ones (none with the master switch off), lmfx before lfx2, and
// "effects" for the older block alone.
qft::Bytes Blocks(const std::vector<std::pair<const char*, qft::Bytes>>& blocks) {
  // Blocks are written in the order given, each with a 12-byte header and no padding, so an 8-byte
  // "lrFX" block takes 20 bytes. The order lets a case put the older block ahead of the newer one.
  qft::Bytes out;
  for (const auto& [key, data] : blocks) {
    qft::AppendBytes(out, "8BIM", 4);
    qft::AppendBytes(out, key, 4);
    qft::AppendBe32(out, static_cast<std::uint32_t>(data.size()));
    qft::AppendBytes(out, data);
  }
  return out;
}

TEST(QfpsdLayerRecords, NamesTheEffectsThatShow) {
  // A disabled effect, which no case may name. In the "lmfx" case it is the only effect, and the
  // list must stay empty although the "lfx2" block after it has enabled ones.
  const qft::Bytes overlayOff = qft::Object("SoFi", "SoFi", {qft::Flag("enab", false)});
  // The stroke is given before the shadow while the cases expect "drop shadow" first, so the names
  // must follow the stacking order and not the order in the file.
  const qft::Bytes styled = qft::Effects({qft::Stroke("OutF", 1), qft::Shadow(90, 1, 1, 50), overlayOff});
  // The last case cuts the "lfx2" data to eight bytes. Its effects cannot be named then, and the
  // reader reports the general "effects" instead of nothing.
  struct Case {
    qft::Bytes blocks;
    std::vector<std::string> names;
  } cases[] = {
      {Blocks({{"lfx2", styled}}), {"drop shadow", "stroke"}},
      {Blocks({{"lfx2", qft::Effects({qft::Stroke("OutF", 1)}, false)}}), {}},
      {Blocks({{"lrFX", qft::Bytes(8, 0)}}), {"effects"}},
      {Blocks({{"lrFX", qft::Bytes(8, 0)}, {"lfx2", styled}}), {"drop shadow", "stroke"}},
      {Blocks({{"lmfx", qft::Effects({overlayOff})}, {"lfx2", styled}}), {}},
      {Blocks({{"lfx2", qft::Bytes{0, 0, 0, 9, 0, 0, 0, 16}}}), {"effects"}},
  };
  for (const Case& c : cases) {
    qft::PsdSpec recipe;
    recipe.width = 7;
    recipe.height = 4;
    recipe.hasLayerSection = true;
    recipe.layers.push_back(Layer("styled", 0, c.blocks));
    const qft::Bytes file = qft::BuildPsd(recipe);
    const LayerRecordList list = ParseLayerRecords(file.data(), file.size());
    ASSERT_EQ(list.status, 1);
    ASSERT_EQ(list.records.size(), 1u);
    EXPECT_EQ(list.records[0].effects, c.names);
  }
}

// Every cut of the file is read within its bounds (the sanitizers watch);
// a cut inside the records is a short read with nothing listed, never a
// success with made-up records.
TEST(QfpsdLayerRecords, CutFilesAreShortReadsNeverOverReads) {
  for (const qft::Bytes& file : {Document(), SixteenBitDocument()}) {
    const LayerRecordList whole = ParseLayerRecords(file.data(), file.size());
    for (std::size_t size = 0; size < file.size(); ++size) {
      // Each cut gets a buffer of exactly its own size. Parsing the first bytes of the whole file
      // instead would let a read past the cut land in valid memory, unseen by the sanitizers. Size
      // 0 is tried as well.
      const std::vector<std::uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
      const LayerRecordList list = ParseLayerRecords(cut.data(), cut.size());
      // A cut behind the last record may still succeed, but then it must list as many records as
      // the whole file. Any other cut must give one of the two error statuses and an empty list.
      if (list.status == 1) {
        EXPECT_EQ(list.records.size(), whole.records.size()) << size;
      } else {
        EXPECT_TRUE(list.status == qf::kShortRead || list.status == qf::kNotPsd) << size;
        EXPECT_TRUE(list.records.empty()) << size;
      }
    }
  }
}

TEST(QfpsdLayerRecords, LyingCountsAndLengthsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(qft::PsdSpec&)> edit;
    std::int32_t status;
  };
  // Each case spoils one field of a valid one-layer document before it is built. The extra data
  // length 0xffffff00 is close to the 32-bit limit: adding 256 or more to it in 32 bits would wrap
  // to a small number and slip past a bounds check. The count of -1 is the one edit that must
  // still load, as one layer.
  const std::vector<Case> cases = {
      {"more records than bytes", [](qft::PsdSpec& r) { r.storedLayerCount = 30000; }, qf::kShortRead},
      {"a negative count is its size", [](qft::PsdSpec& r) { r.storedLayerCount = -1; }, 1},
      {"layer info longer than its section",
       [](qft::PsdSpec& r) { r.layerInfoLengthOverride = 0x7fffffff; }, qf::kShortRead},
      {"an extra data length past the record",
       [](qft::PsdSpec& r) { r.layers[0].extraLengthOverride = 0xffffff00u; }, qf::kShortRead},
      {"neither version 1 nor 2", [](qft::PsdSpec& r) { r.version = 3; }, qf::kNotPsd},
  };
  for (const Case& c : cases) {
    qft::PsdSpec recipe;
    recipe.hasLayerSection = true;
    recipe.layers.push_back(Layer("x", 0));
    c.edit(recipe);
    const qft::Bytes file = qft::BuildPsd(recipe);
    const LayerRecordList list = ParseLayerRecords(file.data(), file.size());
    EXPECT_EQ(list.status, c.status) << c.what;
  }
}

}  // namespace

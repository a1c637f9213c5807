// The layer loader: the name choice, and what LoadLayer leaves behind.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Layer/layer_loader.h"
#include "layer_doc.h"
#include "qf_kernel.h"
#include "test_env.h"

namespace {

using qft::Bytes;
using qft::LayerSpec;
using qft::MakeLayer;

class LayerLoaderTest : public qft::KernelTest {};

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Text(const char* s, std::size_t n) { return Bytes(s, s + n); }

Bytes Luni(const std::u16string& name) {
  Bytes out = Text("8BIMluni");
  qft::AppendBe32(out, static_cast<std::uint32_t>(4 + 2 * name.size()));
  qft::AppendBe32(out, static_cast<std::uint32_t>(name.size()));
  for (char16_t u : name) qft::AppendBe16(out, u);
  return out;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(LayerLoaderTest, NameChoice) {
  const std::u16string surrogates = std::u16string(258, u'a') + u"\U0001F600";
  struct Case {
    const char* what;
    Bytes block;  // what follows the name's length byte
    bool named;
    std::u16string name;
  };
  const Case cases[] = {
      {"luni before the 8-bit text", Concat(Text("eight\0\0", 7), Luni(u"Unicode")), true,
       u"Unicode"},
      {"8-bit text ends at its padding", Text("abcdef\0", 7), true, u"abcdef"},
      {"8-bit text ends at a block", Concat(Text("abc"), Text("8BIMlsct\0\0\0\0", 12)), true, u"abc"},
      {"UTF-8 text", Text("caf\xc3\xa9\0\0\0", 8), true, u"caf\u00e9"},
      {"Windows-1252 text", Text("caf\xe9\0\0\0", 7), true, u"caf\u00e9"},
      {"empty 8-bit text", Bytes(3, 0), false, u"host"},
      {"no block at all", Bytes{}, false, u"host"},
      {"luni too long for the field", Luni(std::u16string(300, u'x')), true,
       std::u16string(259, u'x')},
      {"luni cut before half a pair", Luni(surrogates), true, std::u16string(258, u'a')},
      // No zero byte and no block signature: the text runs on, and is cut.
      {"8-bit text too long for the field", Text(std::string(355, 'n')), true,
       std::u16string(259, u'n')},
  };
  for (const Case& c : cases) {
    // Other ANSI code pages read those bytes as two characters.
    if (std::strcmp(c.what, "UTF-8 text") == 0 && !qft::AnsiCodePageIsUtf8()) continue;
    char16_t name[kLayerNameUnits] = {u'h', u'o', u's', u't', 0};
    bool named = !c.named;
    ASSERT_EQ(qf::ChooseLayerName(c.block.data(), static_cast<std::uint32_t>(c.block.size()),
                                  name, &named),
              1)
        << c.what;
    EXPECT_EQ(named, c.named) << c.what;
    EXPECT_EQ(std::u16string(name), c.name) << c.what;
  }
}

struct Loaded {
  std::int32_t status = 0;
  std::int32_t position = -1;
  LayerInfoRecord info{};
};

Loaded Load(const LayerSpec& layer) {
  qft::OpenLayerDoc doc(qft::LayerDocument(1, {layer}));
  Loaded l;
  if (doc.status != 1) {
    l.status = 1000 + doc.status;
    return l;
  }
  l.info.structSize = kLayerInfoRecordSize;
  FileSeek(doc.fd.fd(), 5, kSeekSet);
  alignas(8) BitmapHandle target{};
  l.status = qf::LoadLayer(&l.info, doc.table, &target, doc.fd.fd(), 0, 1, 8);
  l.position = doc.fd.Position();
  BitmapFree(&target);
  return l;
}

TEST_F(LayerLoaderTest, PositionIsRestoredAndBlendingRangesChecked) {
  LayerSpec layer = MakeLayer(0, 0, 2, 2, {{0, 1}});
  layer.name = "kept";
  const Loaded ok = Load(layer);
  ASSERT_EQ(ok.status, 1);
  EXPECT_EQ(ok.position, 5);

  LayerSpec negative = layer;
  negative.rawExtraData = Bytes{0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Load(negative).status, -9);
}

TEST_F(LayerLoaderTest, NameBlockBeyondTheFileIsNotAllocated) {
  // The only layer claims more extra data than the file holds.
  LayerSpec layer = MakeLayer(0, 0, 1, 1, {{0}});
  layer.extraLengthOverride = 0x100000;
  EXPECT_EQ(Load(layer).status, -7);
}

// A one-layer grey document of `layer`, cut where its record ends when
// `cut` is set (nothing follows the extra data then).
Loaded LoadBuilt(const LayerSpec& layer, bool cut) {
  const qft::PsdSpec recipe = qft::LayerDocument(1, {layer});
  Bytes bytes = qft::BuildPsd(recipe);
  if (cut) {
    bytes.resize(qft::LayoutOf(recipe).layerSectionLength + 10 +
                 qft::BuildLayerRecord(layer, recipe.depth).size());
  }
  qft::TempFile file(bytes);
  qft::KernelFile fd(file.u16path());
  Loaded l;
  qf::LayerTable table{0, nullptr};
  std::vector<qf::LayerRecord> records(1);
  std::int32_t nonEmpty = 0;
  l.status = qf::ReadLayerTable(fd.fd(), &table, &nonEmpty);
  if (l.status == 1 && table.layerCount == 1) {
    table.records = records.data();
    l.status = qf::ReadLayerTable(fd.fd(), &table, &nonEmpty);
  }
  if (l.status != 1 || table.layerCount != 1) {
    l.status += 1000;
    return l;
  }
  l.info.structSize = kLayerInfoRecordSize;
  l.info.name[0] = u'h', l.info.name[1] = 0;
  alignas(8) BitmapHandle target{};
  l.status = qf::LoadLayer(&l.info, table, &target, fd.fd(), 0, 1, 8);
  BitmapFree(&target);
  return l;
}

// The mask data and blending ranges lengths are read where the file holds
// them even when the extra data length does not cover them, and the name
// block runs from after the Pascal length byte to the end of the extra
// data.
TEST_F(LayerLoaderTest, ExtraDataPartsAsTheLoaderReadsThem) {
  const Bytes rect(16, 0);
  Bytes refusedForm = Concat(Bytes{0, 0, 0, 20}, rect);
  refusedForm = Concat(refusedForm, Bytes{0, 0x10, 0x0f, 0});  // parameters past the end
  struct Case {
    const char* what;
    Bytes extra;                            // after the extra data length
    std::optional<std::uint32_t> length;    // the extra data length, when not extra's size
    bool cut;                               // the file ends with the record
    std::int32_t status;
    std::u16string name;
  } cases[] = {
      {"mask length of no form past a short extra data", {0, 0, 0, 19, 0, 0, 0, 0}, 0, false, -9, u"h"},
      {"refused mask form past a short extra data", refusedForm, 4, false, -9, u"h"},
      {"negative ranges length past a short extra data", {0, 0, 0, 0, 0x80, 0, 0, 0}, 4, false, -9, u"h"},
      {"ranges length the file does not hold", {0, 0, 0, 0}, {}, true, -7, u"h"},
      {"the file ends with the mask data", Concat(Bytes{0, 0, 0, 20}, Bytes(20, 0)), {}, true, -7, u"h"},
      {"no room after the length byte", Concat(Bytes(8, 0), Bytes{5}), {}, false, 1, u"h"},
      {"one byte of text", Concat(Bytes(8, 0), Text("\5x")), {}, false, 1, u"x"},
      {"the stored name length is not trusted", Concat(Bytes(8, 0), Text("\1abc")), {}, false, 1, u"abc"},
      {"text past the file", Concat(Bytes(8, 0), Text("\3abc")), 13, true, -7, u"h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LayerSpec layer = MakeLayer(0, 0, 1, 1, {{0}});
    layer.rawExtraData = c.extra;
    layer.extraLengthOverride = c.length;
    const Loaded l = LoadBuilt(layer, c.cut);
    EXPECT_EQ(l.status, c.status);
    EXPECT_EQ(std::u16string(l.info.name), c.name);
  }
}

}  // namespace

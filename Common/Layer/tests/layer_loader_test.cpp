// The layer loader: the name choice, and what LoadLayer leaves behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

}  // namespace

// The layer section readers and the name scanners.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Layer/layer_table.h"
#include "kernel_test.h"
#include "psd_builder.h"
#include "test_files.h"

namespace {

using qft::Bytes;
using qft::LayerSpec;
using qft::PsdSpec;

class LayerTableTest : public qft::KernelTest {};

LayerSpec Layer(std::int32_t top, std::int32_t left, std::int32_t bottom, std::int32_t right) {
  LayerSpec layer;
  layer.top = top, layer.left = left, layer.bottom = bottom, layer.right = right;
  layer.channels = {{-1}, {0}, {1}, {2}};
  return layer;
}

struct Table {
  std::int32_t status = 0;
  std::int32_t nonEmpty = -1;
  std::vector<qf::LayerRecord> records;
  std::int32_t positionAfter = -1;
};

// Reads the table in its two forms, as the entry points do, from a file
// whose position starts at `start`.
Table ReadTable(const Bytes& bytes, std::int32_t start = 7) {
  qft::TempFile file(bytes);
  qft::KernelFile fd(file.u16path());
  Table t;
  FileSeek(fd.fd(), start, kSeekSet);
  qf::LayerTable table{0, nullptr};
  t.status = qf::ReadLayerTable(fd.fd(), &table, &t.nonEmpty);
  if (t.status != 1) return t;
  t.records.resize(table.layerCount);
  table.records = t.records.data();
  if (table.layerCount != 0) t.status = qf::ReadLayerTable(fd.fd(), &table, &t.nonEmpty);
  t.positionAfter = fd.Position();
  return t;
}

TEST_F(LayerTableTest, RecordsRectanglesMasksAndNonEmptyCount) {
  PsdSpec recipe;
  recipe.width = recipe.height = 16;
  recipe.resources = {qft::ResolutionResource(72u << 16, 1, 72u << 16, 1)};
  recipe.hasLayerSection = true;
  LayerSpec masked = Layer(1, 2, 9, 10);
  masked.maskLength = 36;
  masked.maskTop = 3, masked.maskLeft = 4, masked.maskBottom = 5, masked.maskRight = 6;
  masked.channels.push_back({-2});
  masked.name = "masked";
  masked.luni = u"masked";
  recipe.layers = {Layer(0, 0, 0, 0), masked, Layer(5, 5, 5, 5), Layer(0, 0, 0, 7)};
  const Table t = ReadTable(qft::BuildPsd(recipe));
  ASSERT_EQ(t.status, 1);
  ASSERT_EQ(t.records.size(), 4u);
  // Only bottom and right decide: the empty 5,5,5,5 rectangle counts.
  EXPECT_EQ(t.nonEmpty, 2);
  const qf::LayerRecord& r = t.records[1];
  EXPECT_EQ(r.top, 1);
  EXPECT_EQ(r.left, 2);
  EXPECT_EQ(r.bottom, 9);
  EXPECT_EQ(r.right, 10);
  EXPECT_EQ(r.channelCount, 5);
  EXPECT_EQ(r.maskTop, 3);
  EXPECT_EQ(r.maskLeft, 4);
  EXPECT_EQ(r.maskBottom, 5);
  EXPECT_EQ(r.maskRight, 6);
  EXPECT_EQ(t.records[2].maskBottom, 0);
  EXPECT_EQ(t.records[3].right, 7);
  // Each record's position is where its top field lies.
  const Bytes bytes = qft::BuildPsd(recipe);
  for (const qf::LayerRecord& rec : t.records) {
    EXPECT_EQ(static_cast<std::int32_t>(qft::LoadBe32(&bytes[rec.filePos + 8])), rec.bottom);
  }
  EXPECT_EQ(t.positionAfter, 7);
}

TEST_F(LayerTableTest, CountForms) {
  struct { const char* what; bool section; std::int16_t stored; std::size_t layers; std::size_t expected; } cases[] = {
      {"no section", false, 0, 0, 0},
      {"negative count", true, -3, 3, 3},
      {"positive count", true, 2, 2, 2},
  };
  for (const auto& c : cases) {
    PsdSpec recipe;
    recipe.hasLayerSection = c.section;
    for (std::size_t i = 0; i < c.layers; ++i) recipe.layers.push_back(Layer(0, 0, 2, 2));
    if (c.section) recipe.storedLayerCount = c.stored;
    const Table t = ReadTable(qft::BuildPsd(recipe), 3);
    ASSERT_EQ(t.status, 1) << c.what;
    EXPECT_EQ(t.records.size(), c.expected) << c.what;
  }
}

TEST_F(LayerTableTest, TruncatedRecordsAreShortReads) {
  PsdSpec recipe;
  recipe.hasLayerSection = true;
  recipe.layers = {Layer(0, 0, 2, 2), Layer(0, 0, 3, 3)};
  const Bytes full = qft::BuildPsd(recipe);
  const std::size_t sectionStart = qft::LayoutOf(recipe).layerSectionLength;
  for (std::size_t cut = sectionStart + 10; cut < sectionStart + 120; cut += 3) {
    const Table t = ReadTable(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut)));
    if (t.status == 1) {
      // Cut after both records' fields: the last seek may still lie beyond.
      EXPECT_EQ(t.records.size(), 2u);
    } else {
      EXPECT_EQ(t.status, -7) << "cut at " << cut;
    }
  }
}

TEST_F(LayerTableTest, ExtraLengthPointingOutsideAnyFileIsShortRead) {
  PsdSpec recipe;
  recipe.hasLayerSection = true;
  LayerSpec bad = Layer(0, 0, 2, 2);
  bad.extraLengthOverride = 0xfffffff0u;
  recipe.layers = {bad, Layer(0, 0, 2, 2)};
  const Table t = ReadTable(qft::BuildPsd(recipe));
  EXPECT_EQ(t.status, -7);
}

// --- Name scanners --------------------------------------------------------------

Bytes Block(const char* key, const Bytes& data, std::optional<std::uint32_t> length = {}) {
  Bytes b;
  qft::AppendBytes(b, "8BIM", 4);
  qft::AppendBytes(b, key, 4);
  qft::AppendBe32(b, length.value_or(static_cast<std::uint32_t>(data.size())));
  qft::AppendBytes(b, data);
  return b;
}

Bytes Luni(const std::u16string& name, std::optional<std::uint32_t> count = {},
           std::optional<std::uint32_t> length = {}) {
  Bytes data;
  qft::AppendBe32(data, count.value_or(static_cast<std::uint32_t>(name.size())));
  for (char16_t u : name) qft::AppendBe16(data, u);
  return Block("luni", data, length);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) qft::AppendBytes(out, p);
  return out;
}

TEST_F(LayerTableTest, FindUnicodeLayerName) {
  const std::u16string longName(300, u'n');
  struct Case {
    const char* what;
    Bytes data;
    std::int32_t found;
    std::u16string name;
  } cases[] = {
      {"first block", Luni(u"Layer 1"), 1, u"Layer 1"},
      {"second block after an unrelated one", Cat({Block("lsct", Bytes(8, 1)), Luni(u"B")}), 1, u"B"},
      {"stray byte before the first block", Cat({Bytes{0x00}, Luni(u"C")}), 1, u"C"},
      {"empty name", Luni(u""), 1, u""},
      {"surrogate pair kept", Luni(u"\U0001F600"), 1, u"\U0001F600"},
      {"count past the block is cut to it", Cat({Luni(u"abcdef", 6, 8), Bytes(16, 0)}), 1, u"ab"},
      {"count past the data is cut to it", Luni(u"abc", 1000, 1000), 1, u"abc"},
      {"negative count is cut", Luni(u"xy", 0xffffffffu), 1, u"xy"},
      {"too long for the field", Luni(longName), 1, std::u16string(259, u'n')},
      {"block in the last 12 bytes", Cat({Bytes(3, 0), Block("luni", {})}), 0, u"keep"},
      {"no luni", Block("lyid", Bytes(4, 0)), 0, u"keep"},
      {"unrelated block claims more than the data", Cat({Block("lsct", {}, 100), Luni(u"D")}), 0, u"keep"},
      {"unrelated block with a negative length", Cat({Block("lsct", {}, 0xfffffff0u), Luni(u"E")}), 0, u"keep"},
      {"count field cut off", Block("luni", Bytes(2, 0), 4), 0, u"keep"},
  };
  for (const Case& c : cases) {
    char16_t name[260];
    std::fill(std::begin(name), std::end(name), u'#');
    std::memcpy(name, u"keep", 10);
    const std::int32_t found = qf::FindUnicodeLayerName(
        c.data.data(), static_cast<std::uint32_t>(c.data.size()), name, 260);
    EXPECT_EQ(found, c.found) << c.what;
    EXPECT_EQ(std::u16string(name), c.name) << c.what;
  }
}

// A block of a wide key (or signed "8B64") in a large document, with an
// 8-byte length.
Bytes WideBlock(const char* signature, const char* key, const Bytes& data,
                std::optional<std::uint64_t> length = {}) {
  Bytes b;
  qft::AppendBytes(b, signature, 4);
  qft::AppendBytes(b, key, 4);
  const std::uint64_t n = length.value_or(data.size());
  qft::AppendBe32(b, static_cast<std::uint32_t>(n >> 32));
  qft::AppendBe32(b, static_cast<std::uint32_t>(n));
  qft::AppendBytes(b, data);
  return b;
}

// In a large document the blocks of the wide keys carry 8-byte lengths:
// the scan steps over them whole, so a "luni" inside their data is never
// taken for the layer's (a PSD's 4-byte walk lands inside such a block and
// finds it).
TEST_F(LayerTableTest, FindUnicodeLayerNameStepsOverWideBlocks) {
  const Bytes inner = Cat({Bytes(3, 7), Luni(u"inner")});
  const Bytes wideHead = WideBlock("8BIM", "Mtrn", {});
  struct Case {
    const char* what;
    Bytes data;
    std::int32_t found;
    std::u16string name;
  } cases[] = {
      {"wide key before the name", Cat({WideBlock("8BIM", "FXid", inner), Luni(u"Real")}), 1, u"Real"},
      {"8B64 signature", Cat({WideBlock("8B64", "lnk2", inner), Luni(u"Real")}), 1, u"Real"},
      {"4-byte block between", Cat({Block("lsct", Bytes(8, 1)), WideBlock("8BIM", "PxSD", inner),
                                    Luni(u"B")}), 1, u"B"},
      {"wide block claims more than the data", Cat({WideBlock("8BIM", "FXid", inner, 1ull << 32),
                                                    Luni(u"C")}), 0, u"keep"},
      {"wide length cut off", Bytes(wideHead.begin(), wideHead.begin() + 13), 0, u"keep"},
  };
  for (const Case& c : cases) {
    char16_t name[260];
    std::fill(std::begin(name), std::end(name), u'#');
    std::memcpy(name, u"keep", 10);
    const std::int32_t found = qf::FindUnicodeLayerName(
        c.data.data(), static_cast<std::uint32_t>(c.data.size()), name, 260, qf::kPsbFormat);
    EXPECT_EQ(found, c.found) << c.what;
    EXPECT_EQ(std::u16string(name), c.name) << c.what;
  }
  // The same bytes in a PSD: its blocks all have 4-byte lengths.
  const Bytes psd = Cat({WideBlock("8BIM", "FXid", inner), Luni(u"Real")});
  char16_t name[260] = {};
  ASSERT_EQ(qf::FindUnicodeLayerName(psd.data(), static_cast<std::uint32_t>(psd.size()), name, 260), 1);
  EXPECT_EQ(std::u16string(name), u"inner");
}

TEST_F(LayerTableTest, FindBlockSignature) {
  struct { const char* text; std::uint32_t length; std::uint32_t index; } cases[] = {
      {"abc8BIMx", 8, 3}, {"8BIMabc", 7, 0}, {"ab8BI", 5, 5}, {"", 0, 0},
      {"name\0\08BIM", 10, 4}, {"ab8BIM", 4, 4},  // the bound ends the text
      {"8B8BIM", 6, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qf::FindBlockSignature(reinterpret_cast<const std::uint8_t*>(c.text), c.length),
              c.index)
        << c.text;
  }
}

}  // namespace

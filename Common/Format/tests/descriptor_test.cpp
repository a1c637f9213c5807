// The descriptor reader: values of every type the settings use, nested
// objects and lists, long keys, and bytes cut short at every length.
#include "Format/descriptor.h"

#include <gtest/gtest.h>

#include "render_doc.h"

namespace {

using qft::Bytes;
using qft::DescriptorWriter;

Bytes Sample() {
  DescriptorWriter colour;
  colour.Double("Rd  ", 255).Double("Grn ", 128).Double("Bl  ", 0);
  DescriptorWriter stop1, stop2;
  stop1.Long("Lctn", 0).Long("Mdpn", 50);
  stop2.Long("Lctn", 4096).Long("Mdpn", 25);
  DescriptorWriter d;
  d.Text("Nm  ", "name")
      .Long("Brgh", -95)
      .Unit("Angl", "#Ang", 30.5)
      .Bool("useLegacy", true)
      .Enum("Type", "GrdT", "Rdl ")
      .Object("Clr ", colour)
      .List("Clrs", {stop1, stop2})
      .Double("Scl ", 150);
  return d.Block();
}

TEST(DescriptorTest, FindsEveryKindOfValue) {
  const Bytes data = Sample();
  qf::DescriptorCursor d;
  ASSERT_TRUE(qf::OpenVersionedDescriptor(qf::MakeByteReader(data.data(), static_cast<std::uint32_t>(data.size())), 0, &d));
  std::int32_t brightness = 0;
  EXPECT_TRUE(qf::FindLong(d, "Brgh", &brightness));
  EXPECT_EQ(brightness, -95);
  double angle = 0, scale = 0;
  EXPECT_TRUE(qf::FindNumber(d, "Angl", &angle));
  EXPECT_DOUBLE_EQ(angle, 30.5);
  EXPECT_TRUE(qf::FindNumber(d, "Scl ", &scale));  // found past the list
  EXPECT_DOUBLE_EQ(scale, 150);
  bool legacy = false;
  EXPECT_TRUE(qf::FindBool(d, "useLegacy", &legacy));
  EXPECT_TRUE(legacy);
  std::uint8_t type[4] = {};
  ASSERT_TRUE(qf::FindEnum(d, "Type", type));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(type), 4), "Rdl ");
  qf::DescriptorCursor colour;
  ASSERT_TRUE(qf::FindObject(d, "Clr ", &colour));
  double green = 0;
  EXPECT_TRUE(qf::FindNumber(colour, "Grn ", &green));
  EXPECT_DOUBLE_EQ(green, 128);
  EXPECT_FALSE(qf::FindNumber(colour, "Brgh", &green));  // only the object's own items
  qf::DescriptorList stops;
  ASSERT_TRUE(qf::FindList(d, "Clrs", &stops));
  std::vector<std::int32_t> midpoints;
  qf::DescriptorItem value;
  while (qf::NextListValue(&stops, &value)) {
    qf::DescriptorCursor stop;
    ASSERT_TRUE(qf::ItemObject(value, stops.depth, &stop));
    std::int32_t m = 0;
    EXPECT_TRUE(qf::FindLong(stop, "Mdpn", &m));
    midpoints.push_back(m);
  }
  EXPECT_EQ(midpoints, (std::vector<std::int32_t>{50, 25}));
  // A key of the wrong type is not a number.
  EXPECT_FALSE(qf::FindNumber(d, "Nm  ", &angle));
  EXPECT_FALSE(qf::FindLong(d, "Angl", &brightness));
}

// Cut anywhere, the walk ends: what lies wholly before the cut is found,
// nothing past it is read (the sanitizers watch the copies).
TEST(DescriptorTest, BytesCutShortEndTheWalk) {
  const Bytes full = Sample();
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    qf::DescriptorCursor d;
    if (!qf::OpenVersionedDescriptor(qf::MakeByteReader(cut.data(), static_cast<std::uint32_t>(cut.size())), 0, &d)) {
      continue;
    }
    double scale = 0;
    EXPECT_FALSE(qf::FindNumber(d, "Scl ", &scale));  // the last item never fits
    qf::DescriptorItem item;
    std::uint32_t items = 0;
    while (qf::NextDescriptorItem(&d, &item)) ++items;
    EXPECT_LT(items, 8u);
  }
}

// Nesting deeper than the reader follows, an unknown type and a count
// larger than the bytes end the walk without a value.
TEST(DescriptorTest, HostileTreesEndTheWalk) {
  DescriptorWriter inner;
  inner.Long("Lvl ", 1);
  for (int i = 0; i < 40; ++i) {
    DescriptorWriter outer;
    outer.Object("Nest", inner);
    inner = outer;
  }
  Bytes deep = inner.Block();
  qft::AppendBytes(deep, Bytes(4, 0));
  qf::DescriptorCursor d;
  ASSERT_TRUE(qf::OpenVersionedDescriptor(qf::MakeByteReader(deep.data(), static_cast<std::uint32_t>(deep.size())), 0, &d));
  qf::DescriptorItem item;
  EXPECT_FALSE(qf::NextDescriptorItem(&d, &item));

  DescriptorWriter odd;
  odd.Long("Frst", 7);
  odd.Key("Scnd");
  qft::AppendBytes(odd.items, "ObAr", 4);
  qft::AppendBe32(odd.items, 1);
  ++odd.count;
  const Bytes unknown = odd.Block();
  ASSERT_TRUE(qf::OpenVersionedDescriptor(qf::MakeByteReader(unknown.data(), static_cast<std::uint32_t>(unknown.size())), 0, &d));
  std::int32_t first = 0;
  EXPECT_TRUE(qf::FindLong(d, "Frst", &first));
  EXPECT_FALSE(qf::FindDescriptorItem(d, "Scnd", &item));

  Bytes many;
  qft::AppendBe32(many, 16);
  qft::AppendBe32(many, 0);
  qft::AppendBe32(many, 0);
  qft::AppendBytes(many, "null", 4);
  qft::AppendBe32(many, 0xffffffffu);
  ASSERT_TRUE(qf::OpenVersionedDescriptor(qf::MakeByteReader(many.data(), static_cast<std::uint32_t>(many.size())), 0, &d));
  EXPECT_FALSE(qf::NextDescriptorItem(&d, &item));
  // Not version 16: no descriptor.
  many[3] = 15;
  EXPECT_FALSE(qf::OpenVersionedDescriptor(qf::MakeByteReader(many.data(), static_cast<std::uint32_t>(many.size())), 0, &d));
}

// Identifiers of any length (a long enumeration value, a long class) and
// texts come back whole; a four-character one keeps its short form.
TEST(DescriptorTest, LongIdsAndTexts) {
  DescriptorWriter d;
  d.Enum("bvlS", "bvlS", "strokeEmboss");
  d.Enum("Md  ", "BlnM", "Mltp");
  d.Key("Idnt");
  qft::AppendBytes(d.items, "TEXT", 4);
  qft::AppendBe32(d.items, 4);  // with its trailing zero unit
  for (std::uint16_t unit : {std::uint16_t{'a'}, std::uint16_t{0x00e9}, std::uint16_t{0x4e2d}, std::uint16_t{0}}) {
    qft::AppendBe16(d.items, unit);
  }
  ++d.count;
  d.Text("Nm  ", "");
  const Bytes data = d.Block();
  qf::DescriptorCursor c;
  ASSERT_TRUE(qf::OpenVersionedDescriptor(qf::MakeByteReader(data.data(), static_cast<std::uint32_t>(data.size())), 0, &c));
  qf::DescriptorId cls{};
  ASSERT_TRUE(qf::DescriptorClass(qf::MakeByteReader(data.data() + 4, static_cast<std::uint32_t>(data.size() - 4)), &cls));
  EXPECT_EQ(cls.length, 4u);

  qf::DescriptorItem item;
  qf::DescriptorId type{}, value{};
  ASSERT_TRUE(qf::FindDescriptorItem(c, "bvlS", &item));
  ASSERT_TRUE(qf::ItemEnum(item, &type, &value));
  EXPECT_TRUE(qf::IdIs(type, "bvlS"));
  EXPECT_TRUE(qf::IdIs(value, "strokeEmboss"));
  EXPECT_FALSE(qf::IdIs(value, "strokeEmbos"));
  EXPECT_FALSE(qf::IdIs(value, "strokeEmbossX"));
  std::uint8_t shortForm[4] = {1, 1, 1, 1};
  EXPECT_TRUE(qf::ItemEnum(item, shortForm));  // a long value has no four-character form
  EXPECT_EQ(std::string(reinterpret_cast<char*>(shortForm), 4), std::string(4, '\0'));
  ASSERT_TRUE(qf::FindDescriptorItem(c, "Md  ", &item));
  ASSERT_TRUE(qf::ItemEnum(item, nullptr, &value));
  EXPECT_TRUE(qf::IdIs(value, "Mltp"));
  qf::DescriptorText text{};
  EXPECT_FALSE(qf::ItemText(item, &text));  // an enumeration is no text

  ASSERT_TRUE(qf::FindDescriptorItem(c, "Idnt", &item));
  ASSERT_TRUE(qf::ItemText(item, &text));
  ASSERT_EQ(text.length, 3u);
  EXPECT_EQ(Bytes(text.units, text.units + 6), (Bytes{0, 'a', 0, 0xe9, 0x4e, 0x2d}));
  EXPECT_FALSE(qf::ItemEnum(item, &type, &value));  // a text is no enumeration
  ASSERT_TRUE(qf::FindDescriptorItem(c, "Nm  ", &item));
  ASSERT_TRUE(qf::ItemText(item, &text));
  EXPECT_EQ(text.length, 0u);
}

// A long id or a text whose length runs past the bytes, or is absurd, ends
// the walk at that item; cut anywhere, nothing past the cut is read.
TEST(DescriptorTest, LongIdAndTextLengthsAreChecked) {
  struct Case {
    const char* name;
    std::uint32_t length;  // the stored length field
    std::uint32_t held;    // bytes that follow it
  };
  static constexpr Case kCases[] = {
      {"enum value one past", 13, 12}, {"enum value absurd", 0xffffffffu, 12},
      {"enum value top bit", 0x80000000u, 12}, {"text one unit past", 4, 6},
      {"text absurd", 0x7fffffffu, 6}, {"text wraps doubled", 0x80000001u, 6},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    const bool isText = k.name[0] == 't';
    DescriptorWriter d;
    d.Long("Frst", 7);
    d.Key(isText ? "Idnt" : "bvlS");
    if (isText) {
      qft::AppendBytes(d.items, "TEXT", 4);
    } else {
      qft::AppendBytes(d.items, "enum", 4);
      qft::AppendBe32(d.items, 0);
      qft::AppendBytes(d.items, "bvlS", 4);
    }
    qft::AppendBe32(d.items, k.length);
    qft::AppendBytes(d.items, Bytes(k.held, 'x'));
    ++d.count;
    const Bytes data = d.Block();
    qf::DescriptorCursor c;
    ASSERT_TRUE(qf::OpenVersionedDescriptor(qf::MakeByteReader(data.data(), static_cast<std::uint32_t>(data.size())), 0, &c));
    std::int32_t first = 0;
    EXPECT_TRUE(qf::FindLong(c, "Frst", &first));
    qf::DescriptorItem item;
    EXPECT_FALSE(qf::FindDescriptorItem(c, isText ? "Idnt" : "bvlS", &item));
  }

  // A whole long value and text, cut at every length.
  DescriptorWriter d;
  d.Enum("bvlS", "bvlS", "strokeEmboss");
  d.Text("Idnt", "pattern-id");
  const Bytes full = d.Block();
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    qf::DescriptorCursor c;
    if (!qf::OpenVersionedDescriptor(qf::MakeByteReader(cut.data(), static_cast<std::uint32_t>(cut.size())), 0, &c)) {
      continue;
    }
    qf::DescriptorItem item;
    qf::DescriptorText text{};
    EXPECT_FALSE(qf::FindDescriptorItem(c, "Idnt", &item) && qf::ItemText(item, &text));
    qf::DescriptorId value{};
    if (qf::FindDescriptorItem(c, "bvlS", &item)) {
      ASSERT_TRUE(qf::ItemEnum(item, nullptr, &value));
      EXPECT_TRUE(qf::IdIs(value, "strokeEmboss"));
    }
  }
}

}  // namespace

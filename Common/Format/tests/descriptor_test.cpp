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

}  // namespace

// Channel descriptors: kinds per mode and the alpha channel names block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Channel/channel_table.h"
#include "kernel_test.h"
#include "psd_builder.h"
#include "test_files.h"

namespace {

using qft::Bytes;

class ChannelTableTest : public qft::KernelTest {};

// Descriptors filled with a pattern so that untouched ones show.
std::vector<qf::ChannelDescriptor> Descriptors(std::size_t n) {
  std::vector<qf::ChannelDescriptor> d(n);
  for (auto& x : d) {
    std::fill(std::begin(x.name), std::end(x.name), u'#');
    x.kind = 99;
  }
  return d;
}

std::u16string NameOf(const qf::ChannelDescriptor& d) {
  std::size_t n = 0;
  while (n < qf::kChannelNameUnits && d.name[n] != 0) ++n;
  return std::u16string(d.name, n);
}

TEST_F(ChannelTableTest, DefaultKindsStayInsideTheTable) {
  struct { std::uint16_t mode; std::size_t count; std::vector<std::uint32_t> kinds; } cases[] = {
      {0, 1, {9}}, {1, 2, {8, 99}}, {3, 4, {1, 2, 3, 99}}, {3, 1, {1}},
      {4, 5, {4, 5, 6, 7, 99}}, {9, 3, {10, 11, 12}}, {2, 1, {99}}, {8, 2, {99, 99}},
  };
  for (const auto& c : cases) {
    // One guard descriptor past the table's count must stay untouched.
    auto d = Descriptors(c.count + 1);
    qf::ChannelTable table{static_cast<std::uint16_t>(c.count), d.data()};
    EXPECT_EQ(qf::SetDefaultChannelKinds(c.mode, table), 1);
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(d[i].kind, c.kinds[i]) << "mode " << c.mode;
    EXPECT_EQ(d[c.count].kind, 99u);
    EXPECT_EQ(d[c.count].name[0], u'#');
  }
}

struct NamesRun {
  std::int32_t status;
  std::vector<qf::ChannelDescriptor> d;
  std::int32_t position;
};

// Runs ReadAlphaChannelNames over `block` placed at offset 0 of a file.
NamesRun ReadNames(const Bytes& block, std::uint32_t paddedSize, std::uint16_t mode,
                   std::size_t count) {
  qft::TempFile file(block);
  qft::KernelFile fd(file.u16path());
  NamesRun run{0, Descriptors(count + 1), 0};
  qf::ChannelTable table{static_cast<std::uint16_t>(count), run.d.data()};
  run.status = qf::ReadAlphaChannelNames(fd.fd(), paddedSize, &table, mode);
  run.position = fd.Position();
  return run;
}

Bytes Names(const std::vector<std::u16string>& names) {
  return qft::AlphaNamesResource(names).data;
}

TEST_F(ChannelTableTest, NamesGoAfterTheColourChannels) {
  struct { std::uint16_t mode; std::size_t count; std::size_t first; } cases[] = {
      {3, 5, 3}, {9, 5, 3}, {4, 6, 4}, {1, 3, 1}, {2, 3, 1}, {8, 3, 1}, {0, 3, 1}};
  const Bytes block = Names({u"one", u"two"});
  for (const auto& c : cases) {
    const NamesRun run = ReadNames(block, static_cast<std::uint32_t>(block.size()), c.mode, c.count);
    ASSERT_EQ(run.status, 1);
    EXPECT_EQ(NameOf(run.d[c.first]), u"one") << "mode " << c.mode;
    EXPECT_EQ(run.d[c.first].kind, 0u);
    EXPECT_EQ(NameOf(run.d[c.first + 1]), u"two");
    EXPECT_EQ(run.d[c.first - 1].kind, 99u);
  }
}

TEST_F(ChannelTableTest, NamesThatDoNotFitAreCutOrDropped) {
  const std::u16string longName(70, u'L');
  {
    // More names than descriptors: the last descriptor takes the first name.
    const Bytes block = Names({u"a", u"b", u"c"});
    const NamesRun run = ReadNames(block, static_cast<std::uint32_t>(block.size()), 3, 4);
    ASSERT_EQ(run.status, 1);
    EXPECT_EQ(NameOf(run.d[3]), u"a");
    EXPECT_EQ(run.d[4].kind, 99u);  // guard past the table
    EXPECT_EQ(run.d[4].name[0], u'#');
  }
  {
    // Longer than the field: cut to 64 units, the next name still lands.
    const Bytes block = Names({longName, u"next"});
    const NamesRun run = ReadNames(block, static_cast<std::uint32_t>(block.size()), 1, 3);
    ASSERT_EQ(run.status, 1);
    EXPECT_EQ(std::u16string(run.d[1].name, 64), std::u16string(64, u'L'));
    EXPECT_EQ(NameOf(run.d[2]), u"next");
    EXPECT_EQ(run.position, static_cast<std::int32_t>(block.size()));
  }
  {
    // A count that reaches past the block takes only what the block holds.
    Bytes block;
    qft::AppendBe32(block, 1000);
    for (char16_t u : std::u16string(u"abc")) qft::AppendBe16(block, u);
    qft::AppendBytes(block, Bytes(10, 0x41));  // bytes after the block
    const NamesRun run = ReadNames(block, 10, 1, 2);
    ASSERT_EQ(run.status, 1);
    EXPECT_EQ(NameOf(run.d[1]), u"abc");
    EXPECT_EQ(run.position, 10);
  }
}

TEST_F(ChannelTableTest, TruncatedNamesAreShortReads) {
  const Bytes block = Names({u"abcdef"});
  const Bytes cut(block.begin(), block.end() - 4);
  const NamesRun run = ReadNames(cut, static_cast<std::uint32_t>(block.size()), 1, 2);
  EXPECT_EQ(run.status, -7);
}

TEST_F(ChannelTableTest, FindAlphaChannelNamesRestoresThePosition) {
  qft::PsdSpec recipe;
  recipe.mode = 2;
  recipe.channels = 3;
  recipe.colorModeData.assign(768, 7);  // the search starts after them
  recipe.resources = {qft::ResolutionResource(72u << 16, 1, 72u << 16, 1),
                    qft::AlphaNamesResource({u"first"}), qft::AlphaNamesResource({u"second"})};
  qft::TempFile file(qft::BuildPsd(recipe));
  qft::KernelFile fd(file.u16path());
  FileSeek(fd.fd(), 13, kSeekSet);
  auto d = Descriptors(3);
  qf::ChannelTable table{3, d.data()};
  ASSERT_EQ(qf::FindAlphaChannelNames(fd.fd(), table, 2), 1);
  EXPECT_EQ(NameOf(d[1]), u"first");
  EXPECT_EQ(NameOf(d[2]).substr(0, 1), u"#");  // only the first block is read
  EXPECT_EQ(fd.Position(), 13);
}

}  // namespace

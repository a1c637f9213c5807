// The walk over image resource blocks: padding, recognition, the hand-over
// to the block reader, where the file is left, and every malformed length.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Format/psd_io.h"
#include "Format/resource_walk.h"
#include "kernel_test.h"
#include "psd_builder.h"
#include "qf_status.h"
#include "test_files.h"

namespace qf {
namespace {

using qft::Bytes;
using qft::KernelFile;
using qft::ResourceSpec;
using qft::TempFile;

// Bytes before the section, odd so that a walk mixing up offsets within
// the section and offsets within the file shows.
const Bytes kPrefix = {'P', 'F', 'X'};
const Bytes kTail = {'T', 'A', 'I', 'L', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// What the block reader saw and does.
struct Probe {
  int calls = 0;
  std::uint32_t paddedSize = 0;
  std::int32_t position = -1;  // offset within the section
  Bytes consumed;
  std::uint32_t consume = 0;  // bytes the reader reads
  std::int32_t result = kOk;
};

std::int32_t ProbeReader(void* context, std::int32_t fd, std::uint32_t paddedSize) {
  Probe* probe = static_cast<Probe*>(context);
  ++probe->calls;
  probe->paddedSize = paddedSize;
  std::int32_t at = 0;
  std::int32_t status = Tell(fd, &at);
  if (status != kOk) return status;
  probe->position = at - static_cast<std::int32_t>(kPrefix.size());
  probe->consumed.assign(probe->consume, 0);
  status = ReadExact(fd, probe->consumed.data(), probe->consume);
  if (status != kOk) return status;
  return probe->result;
}

Bytes Join(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  qft::AppendBytes(out, b);
  return out;
}

Bytes Blocks(const std::vector<ResourceSpec>& blocks) {
  Bytes out;
  for (const ResourceSpec& b : blocks) qft::AppendBytes(out, qft::BuildResourceBlock(b));
  return out;
}

ResourceSpec Block(std::uint16_t id, std::size_t dataSize, const std::string& name = "",
                   const char* signature = "8BIM") {
  ResourceSpec r;
  std::memcpy(r.signature, signature, 4);
  r.id = id;
  r.name = name;
  for (std::size_t i = 0; i < dataSize; ++i) r.data.push_back(static_cast<std::uint8_t>(0x40 + i));
  return r;
}

struct WalkResult {
  std::int32_t status = 0;
  bool found = false;
  std::int32_t end = -1;  // file position afterwards, within the section
};

class ResourceWalkTest : public qft::KernelTest {
 protected:
  // Walks `section` (its stated length `length`) laid out after kPrefix and
  // followed by kTail, looking for block 1005 of at least `minSize`.
  WalkResult Walk(const Bytes& section, std::uint32_t length, Probe* probe,
                  std::uint32_t minSize = 16, bool withTail = true) {
    Bytes bytes = kPrefix;
    qft::AppendBytes(bytes, section);
    if (withTail) qft::AppendBytes(bytes, kTail);
    TempFile file(bytes);
    KernelFile f(file.u16path());
    EXPECT_GE(f.fd(), 0);
    WalkResult r;
    if (SeekTo(f.fd(), static_cast<std::int64_t>(kPrefix.size())) != kOk) return r;
    r.found = true;  // the walk must clear it
    r.status = WalkImageResources(f.fd(), length, kResourceResolution, minSize, ProbeReader,
                                  probe, &r.found);
    KernelResetFaults();
    r.end = f.Position() - static_cast<std::int32_t>(kPrefix.size());
    return r;
  }
  WalkResult Walk(const Bytes& section, Probe* probe, std::uint32_t minSize = 16) {
    return Walk(section, static_cast<std::uint32_t>(section.size()), probe, minSize);
  }
};

// A block's size on file: signature, id, name padded to even, size field,
// data padded to even.
std::size_t BlockSize(std::size_t nameLength, std::size_t dataSize) {
  return 6 + (nameLength + 2) / 2 * 2 + 4 + (dataSize + 1) / 2 * 2;
}

TEST_F(ResourceWalkTest, SkipsNamesAndDataOfEveryParity) {
  for (std::size_t nameLength = 0; nameLength <= 5; ++nameLength) {
    for (std::size_t dataSize = 0; dataSize <= 3; ++dataSize) {
      const std::string label =
          "name " + std::to_string(nameLength) + ", data " + std::to_string(dataSize);
      const ResourceSpec skipped = Block(1000, dataSize, std::string(nameLength, 'n'));
      ASSERT_EQ(qft::BuildResourceBlock(skipped).size(), BlockSize(nameLength, dataSize));

      // Alone: the block fills the section exactly.
      Probe alone;
      const Bytes one = Blocks({skipped});
      WalkResult r = Walk(one, &alone);
      EXPECT_EQ(r.status, kOk) << label;
      EXPECT_FALSE(r.found) << label;
      EXPECT_EQ(alone.calls, 0) << label;
      EXPECT_EQ(r.end, static_cast<std::int32_t>(one.size())) << label;

      // Before a wanted block, which must then be found at its data.
      Probe probe;
      probe.consume = 16;
      const ResourceSpec wanted = Block(kResourceResolution, 16, std::string(nameLength, 'w'));
      const Bytes two = Blocks({skipped, wanted});
      r = Walk(two, &probe);
      EXPECT_EQ(r.status, kOk) << label;
      EXPECT_TRUE(r.found) << label;
      ASSERT_EQ(probe.calls, 1) << label;
      EXPECT_EQ(probe.position, static_cast<std::int32_t>(BlockSize(nameLength, dataSize) +
                                                          BlockSize(nameLength, 0)))
          << label;
      EXPECT_EQ(probe.consumed, wanted.data) << label;
      EXPECT_EQ(r.end, static_cast<std::int32_t>(two.size())) << label;
    }
  }
}

TEST_F(ResourceWalkTest, RecognisesOnlyTheWantedBlock) {
  struct Case {
    const char* name;
    const char* signature;
    std::uint16_t id;
    std::size_t dataSize;
    std::uint32_t minSize;
    bool recognised;
    std::uint32_t paddedSize;
  };
  const Case cases[] = {
      {"exact minimum", "8BIM", kResourceResolution, 16, 16, true, 16},
      {"odd size padded up to the minimum", "8BIM", kResourceResolution, 15, 16, true, 16},
      {"longer than the minimum", "8BIM", kResourceResolution, 21, 16, true, 22},
      {"empty, no minimum", "8BIM", kResourceResolution, 0, 0, true, 0},
      {"too small", "8BIM", kResourceResolution, 14, 16, false, 0},
      {"other id", "8BIM", 1006, 16, 16, false, 0},
      {"id byte-swapped", "8BIM", 0xed03, 16, 16, false, 0},
      {"other signature", "MeSa", kResourceResolution, 16, 16, false, 0},
      {"signature case", "8BIm", kResourceResolution, 16, 16, false, 0},
  };
  for (const Case& c : cases) {
    const Bytes section = Blocks({Block(1000, 1), Block(c.id, c.dataSize, "r", c.signature),
                                  Block(1001, 2)});
    Probe probe;
    const WalkResult r = Walk(section, &probe, c.minSize);
    EXPECT_EQ(r.status, kOk) << c.name;
    EXPECT_EQ(r.found, c.recognised) << c.name;
    EXPECT_EQ(probe.calls, c.recognised ? 1 : 0) << c.name;
    if (c.recognised) {
      EXPECT_EQ(probe.paddedSize, c.paddedSize) << c.name;
      EXPECT_EQ(probe.position, static_cast<std::int32_t>(BlockSize(0, 1) + 12)) << c.name;
    }
    EXPECT_EQ(r.end, static_cast<std::int32_t>(section.size())) << c.name;
  }
}

TEST_F(ResourceWalkTest, EndsAtTheSectionEndWhateverTheReaderConsumed) {
  const Bytes section = Blocks({Block(kResourceResolution, 18), Block(1001, 4)});
  for (std::uint32_t consume : {0u, 5u, 18u, 30u}) {
    Probe probe;
    probe.consume = consume;
    const WalkResult r = Walk(section, &probe);
    EXPECT_EQ(r.status, kOk) << consume;
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(probe.position, 12);
    EXPECT_EQ(r.end, static_cast<std::int32_t>(section.size())) << consume;
  }
}

TEST_F(ResourceWalkTest, PassesTheReadersFailureOn) {
  Probe probe;
  probe.result = -123;
  const WalkResult r = Walk(Blocks({Block(kResourceResolution, 16)}), &probe);
  EXPECT_EQ(r.status, -123);
  EXPECT_TRUE(r.found);
}

TEST_F(ResourceWalkTest, ReadsOnlyTheFirstWantedBlock) {
  ResourceSpec first = Block(kResourceResolution, 16);
  ResourceSpec second = Block(kResourceResolution, 16);
  second.data.assign(16, 0xee);
  Bytes section = Blocks({first, second});
  Probe probe;
  probe.consume = 16;
  WalkResult r = Walk(section, &probe);
  EXPECT_EQ(r.status, kOk);
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.consumed, first.data);
  EXPECT_EQ(r.end, static_cast<std::int32_t>(section.size()));

  // What follows the first wanted block is not looked at, malformed or not.
  section = Blocks({first});
  section.insert(section.end(), 5, 0xff);
  Probe again;
  r = Walk(section, &again);
  EXPECT_EQ(r.status, kOk);
  EXPECT_EQ(again.calls, 1);
  EXPECT_EQ(r.end, static_cast<std::int32_t>(section.size()));
}

TEST_F(ResourceWalkTest, LeftoverBytesMustFormABlock) {
  const Bytes blocks = Blocks({Block(1000, 4, "x")});
  for (std::size_t leftover = 1; leftover <= 11; ++leftover) {
    Bytes section = blocks;
    section.insert(section.end(), leftover, 0);
    Probe probe;
    EXPECT_EQ(Walk(section, &probe).status, kShortRead) << leftover << " bytes over";
  }
  // Twelve zeros are a block: no signature, id 0, empty name, no data.
  Bytes section = blocks;
  section.insert(section.end(), 12, 0);
  Probe probe;
  const WalkResult r = Walk(section, &probe);
  EXPECT_EQ(r.status, kOk);
  EXPECT_EQ(r.end, static_cast<std::int32_t>(section.size()));
}

TEST_F(ResourceWalkTest, LengthsReachingPastTheSectionAreShortReads) {
  struct Case {
    const char* name;
    Bytes section;
    std::uint32_t length;
  };
  ResourceSpec overlong = Block(1000, 4);
  overlong.sizeOverride = 6;
  ResourceSpec overlongWanted = Block(kResourceResolution, 16);
  overlongWanted.sizeOverride = 18;
  ResourceSpec huge = Block(kResourceResolution, 0);
  huge.sizeOverride = 0xffffffffu;
  ResourceSpec longName = Block(1000, 0, std::string(9, 'n'));
  const Bytes ok = Blocks({Block(1000, 2)});
  const std::vector<Case> cases = {
      {"data size past the end", Blocks({Block(1001, 2), overlong}), 0},
      {"wanted block past the end", Blocks({overlongWanted}), 0},
      {"size 0xffffffff", Blocks({huge}), 0},
      {"name past the end", Blocks({longName}), 12},
      {"name length 255 in 12 bytes",
       Bytes{'8', 'B', 'I', 'M', 0x03, 0xed, 0xff, 0, 0, 0, 0, 0}, 0},
      {"section shorter than its one block", ok, static_cast<std::uint32_t>(ok.size() - 2)},
      {"eleven bytes", Bytes(11, 0), 0},
      {"top bit set", ok, 0x80000000u | static_cast<std::uint32_t>(ok.size())},
      {"0xffffffff", ok, 0xffffffffu},
  };
  for (const Case& c : cases) {
    Probe probe;
    const std::uint32_t length =
        c.length != 0 ? c.length : static_cast<std::uint32_t>(c.section.size());
    const WalkResult r = Walk(c.section, length, &probe);
    EXPECT_EQ(r.status, kShortRead) << c.name;
    EXPECT_EQ(probe.calls, 0) << c.name;
  }
}

TEST_F(ResourceWalkTest, TopBitLengthAndEmptySectionReadNothing) {
  TempFile file(Blocks({Block(kResourceResolution, 16)}));
  KernelFile f(file.u16path());
  ASSERT_GE(f.fd(), 0);
  Probe probe;
  bool found = true;
  EXPECT_EQ(WalkImageResources(f.fd(), 0x80000010u, kResourceResolution, 16, ProbeReader,
                               &probe, &found),
            kShortRead);
  EXPECT_FALSE(found);
  EXPECT_EQ(KernelOperationCount(kFaultRead), 0u);
  EXPECT_EQ(WalkImageResources(f.fd(), 0, kResourceResolution, 16, ProbeReader, &probe,
                               &found),
            kOk);
  EXPECT_EQ(KernelOperationCount(kFaultRead), 0u);
  EXPECT_EQ(f.Position(), 0);
  EXPECT_EQ(probe.calls, 0);
}

TEST_F(ResourceWalkTest, CutFilesAreShortReads) {
  const Bytes section = Blocks({Block(1000, 3, "abc"), Block(kResourceResolution, 16, "z")});
  for (std::size_t cut = 0; cut < section.size(); ++cut) {
    Probe probe;
    probe.consume = 16;
    const WalkResult r = Walk(Bytes(section.begin(), section.begin() + cut),
                              static_cast<std::uint32_t>(section.size()), &probe, 16,
                              /*withTail=*/false);
    EXPECT_EQ(r.status, kShortRead) << "cut at " << cut;
  }
}

TEST_F(ResourceWalkTest, EveryFailedKernelCallGivesItsStatus) {
  const Bytes section = Blocks({Block(1000, 3, "abc"), Block(kResourceResolution, 16, "z")});
  Probe clean;
  clean.consume = 16;
  KernelResetFaults();
  ASSERT_EQ(Walk(section, &clean).status, kOk);
  // Counted by a walk of its own so that Walk's own seek is not included.
  std::uint32_t reads = 0;
  std::uint32_t seeks = 0;
  {
    TempFile file(Join(kPrefix, section));
    KernelFile f(file.u16path());
    ASSERT_EQ(SeekTo(f.fd(), 3), kOk);
    KernelResetFaults();
    Probe probe;
    probe.consume = 16;
    bool found = false;
    ASSERT_EQ(WalkImageResources(f.fd(), static_cast<std::uint32_t>(section.size()),
                                 kResourceResolution, 16, ProbeReader, &probe, &found),
              kOk);
    reads = KernelOperationCount(kFaultRead);
    seeks = KernelOperationCount(kFaultSeek);
  }
  // Three fields of each block and the reader's own read.
  EXPECT_EQ(reads, 7u);
  ASSERT_GT(seeks, 0u);
  for (std::uint32_t n = 1; n <= reads; ++n) {
    TempFile file(Join(kPrefix, section));
    KernelFile f(file.u16path());
    ASSERT_EQ(SeekTo(f.fd(), 3), kOk);
    KernelResetFaults();
    KernelFailNth(kFaultRead, n);
    Probe probe;
    probe.consume = 16;
    bool found = false;
    EXPECT_EQ(WalkImageResources(f.fd(), static_cast<std::uint32_t>(section.size()),
                                 kResourceResolution, 16, ProbeReader, &probe, &found),
              kShortRead)
        << "read " << n;
  }
  for (std::uint32_t n = 1; n <= seeks; ++n) {
    TempFile file(Join(kPrefix, section));
    KernelFile f(file.u16path());
    ASSERT_EQ(SeekTo(f.fd(), 3), kOk);
    KernelResetFaults();
    KernelFailNth(kFaultSeek, n);
    Probe probe;
    probe.consume = 16;
    bool found = false;
    EXPECT_EQ(WalkImageResources(f.fd(), static_cast<std::uint32_t>(section.size()),
                                 kResourceResolution, 16, ProbeReader, &probe, &found),
              kSeekFailed)
        << "seek " << n;
  }
}

}  // namespace
}  // namespace qf

// The header reader, the header checks, the channel-count rules and the
// section skipping.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Format/header.h"
#include "kernel_test.h"
#include "psd_builder.h"
#include "qf_status.h"
#include "test_files.h"

namespace qf {
namespace {

using qft::Bytes;
using qft::KernelFile;
using qft::PsdSpec;
using qft::TempFile;

class HeaderTest : public qft::KernelTest {
 protected:
  // Reads and checks the header of `bytes`.
  std::int32_t ReadAndCheck(const Bytes& bytes, PsdHeader* header) {
    TempFile file(bytes);
    KernelFile f(file.u16path());
    EXPECT_GE(f.fd(), 0);
    const std::int32_t status = ReadPsdHeader(f.fd(), header);
    if (status != kOk) return status;
    return CheckPsdHeader(*header, qf::kPsdFormat);
  }
};

TEST_F(HeaderTest, DecodesEveryField) {
  PsdSpec recipe;
  recipe.version = 1;
  recipe.channels = static_cast<std::int16_t>(0xfffe);
  recipe.height = 0x01020304;
  recipe.width = 0xfffffff0;
  recipe.depth = 16;
  recipe.mode = 9;
  recipe.colorModeData = Bytes(5, 0);
  recipe.rawImageData = Bytes{};
  Bytes bytes = qft::BuildPsd(recipe);
  // Reserved bytes are not the reader's business.
  std::memset(bytes.data() + 6, 0xcc, 6);
  PsdHeader h{};
  // Decoded whole, though no PSD is that large.
  ASSERT_EQ(ReadAndCheck(bytes, &h), kBadDimensions);
  EXPECT_EQ(std::memcmp(h.signature, "8BPS", 4), 0);
  EXPECT_EQ(h.version, 1);
  EXPECT_EQ(h.channels, -2);
  EXPECT_EQ(h.height, 0x01020304u);
  EXPECT_EQ(h.width, 0xfffffff0u);
  EXPECT_EQ(h.depth, 16);
  EXPECT_EQ(h.mode, 9);
  EXPECT_EQ(h.colorModeDataLength, 5u);
}

TEST_F(HeaderTest, CheckTable) {
  struct Case {
    const char* name;
    const char* signature;
    std::uint16_t version;
    std::uint16_t mode;
    std::int32_t status;
  };
  const Case cases[] = {
      {"bitmap", "8BPS", 1, 0, kOk},
      {"grey", "8BPS", 1, 1, kOk},
      {"indexed", "8BPS", 1, 2, kOk},
      {"rgb", "8BPS", 1, 3, kOk},
      {"cmyk", "8BPS", 1, 4, kOk},
      {"duotone", "8BPS", 1, 8, kOk},
      {"lab", "8BPS", 1, 9, kOk},
      // Modes the header check does not judge are for the readers after it.
      {"mode 5", "8BPS", 1, 5, kOk},
      {"multichannel", "8BPS", 1, 7, kUnsupportedMode},
      {"first byte", "9BPS", 1, 3, kNotPsd},
      {"second byte", "8CPS", 1, 3, kNotPsd},
      {"third byte", "8BQS", 1, 3, kNotPsd},
      {"fourth byte", "8BPT", 1, 3, kNotPsd},
      {"lower case", "8bps", 1, 3, kNotPsd},
      {"version 0", "8BPS", 0, 3, kNotPsd},
      {"version 2 (large document)", "8BPS", 2, 3, kNotPsd},
      {"version 256", "8BPS", 256, 3, kNotPsd},
      // The signature and version are judged before the mode.
      {"bad signature, multichannel", "8BPX", 1, 7, kNotPsd},
      {"version 2, multichannel", "8BPS", 2, 7, kNotPsd},
  };
  for (const Case& c : cases) {
    PsdSpec recipe;
    std::memcpy(recipe.signature, c.signature, 4);
    recipe.version = c.version;
    recipe.mode = c.mode;
    PsdHeader h{};
    EXPECT_EQ(ReadAndCheck(qft::BuildPsd(recipe), &h), c.status) << c.name;
  }
}

// Width and height each from 1 to 30,000; the rest of the header is judged
// first by signature and version, after by mode.
TEST_F(HeaderTest, DimensionTable) {
  struct Case {
    std::uint32_t width, height;
    std::int32_t status;
  };
  const Case cases[] = {
      {1, 1, kOk},
      {30000, 30000, kOk},
      {30000, 1, kOk},
      {1, 30000, kOk},
      {0, 1, kBadDimensions},
      {1, 0, kBadDimensions},
      {30001, 1, kBadDimensions},
      {1, 30001, kBadDimensions},
      {0x7fffffff, 1, kBadDimensions},
      {1, 0x80000000u, kBadDimensions},
      {0xffffffffu, 1, kBadDimensions},
      {1, 0xffffffffu, kBadDimensions},
      {0xffff0020u, 32767, kBadDimensions},  // a mutated document found by fuzzing
  };
  for (const Case& c : cases) {
    PsdSpec recipe;
    recipe.width = c.width;
    recipe.height = c.height;
    recipe.rawImageData = Bytes{};
    PsdHeader h{};
    EXPECT_EQ(ReadAndCheck(qft::BuildPsd(recipe), &h), c.status) << c.width << " x " << c.height;
    EXPECT_EQ(CheckPsdDimensions(h, qf::kPsdFormat), c.status);
  }
  PsdSpec recipe;
  recipe.width = 0;
  recipe.version = 2;
  recipe.rawImageData = Bytes{};
  PsdHeader h{};
  EXPECT_EQ(ReadAndCheck(qft::BuildPsd(recipe), &h), kNotPsd);
  recipe.version = 1;
  recipe.mode = 7;
  EXPECT_EQ(ReadAndCheck(qft::BuildPsd(recipe), &h), kBadDimensions);
}

TEST_F(HeaderTest, FilesShorterThanHeaderAndLengthAreShortReads) {
  const Bytes full = qft::BuildPsd(PsdSpec{});
  for (std::size_t size = 0; size < kHeaderReadSize; ++size) {
    PsdHeader h{};
    EXPECT_EQ(ReadAndCheck(Bytes(full.begin(), full.begin() + size), &h), kShortRead)
        << size << " bytes";
  }
  PsdHeader h{};
  EXPECT_EQ(ReadAndCheck(Bytes(full.begin(), full.begin() + kHeaderReadSize), &h), kOk);
}

TEST_F(HeaderTest, ReadsFromTheStartInOneRead) {
  TempFile file(qft::BuildPsd(PsdSpec{}));
  KernelFile f(file.u16path());
  ASSERT_GE(f.fd(), 0);
  ASSERT_EQ(FileSeek(f.fd(), 17, kSeekSet), 17);
  const std::uint32_t reads = KernelOperationCount(kFaultRead);
  PsdHeader h{};
  ASSERT_EQ(ReadPsdHeader(f.fd(), &h), kOk);
  EXPECT_EQ(KernelOperationCount(kFaultRead), reads + 1);
  EXPECT_EQ(h.mode, 3);
  EXPECT_EQ(f.Position(), 30);

  KernelFailNth(kFaultSeek, 1);
  EXPECT_EQ(ReadPsdHeader(f.fd(), &h), kSeekFailed);
  KernelFailNth(kFaultRead, 1);
  EXPECT_EQ(ReadPsdHeader(f.fd(), &h), kShortRead);
}

TEST(ChannelRulesTest, InfoAndLoadRules) {
  struct Case {
    std::int16_t channels;
    std::uint16_t mode;
    std::int16_t info;
    std::int16_t load;
    bool extra;
  };
  const Case cases[] = {
      {3, kModeRgb, 3, 3, false},
      {4, kModeRgb, 4, 4, false},
      {5, kModeRgb, 4, 4, false},
      {56, kModeRgb, 4, 4, false},
      {1, kModeGrey, 1, 1, false},
      {2, kModeGrey, 2, 2, false},
      {7, kModeGrey, 4, 4, false},
      {5, kModeLab, 4, 4, false},
      {5, kModeBitmap, 4, 4, false},
      {9, kModeIndexed, 4, 4, false},
      {6, kModeDuotone, 4, 4, false},
      {4, kModeCmyk, 4, 4, false},
      {5, kModeCmyk, 5, 4, true},
      {6, kModeCmyk, 5, 5, false},
      {0x7fff, kModeCmyk, 5, 5, false},
      {3, kModeCmyk, 3, 3, false},
      {0, kModeRgb, 0, 0, false},
      // The top bit set: negative, left as it is.
      {-1, kModeRgb, -1, -1, false},
      {-32768, kModeCmyk, -32768, -32768, false},
      {-5, kModeCmyk, -5, -5, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormaliseChannelsForInfo(c.channels, c.mode), c.info)
        << c.channels << " in mode " << c.mode;
    bool extra = !c.extra;  // must be written either way
    EXPECT_EQ(NormaliseChannelsForLoad(c.channels, c.mode, &extra), c.load)
        << c.channels << " in mode " << c.mode;
    EXPECT_EQ(extra, c.extra) << c.channels << " in mode " << c.mode;
  }
}

class SectionTest : public qft::KernelTest {};

TEST_F(SectionTest, SkipSectionStepsOverItsLength) {
  Bytes bytes;
  qft::AppendBe32(bytes, 0);
  qft::AppendBe32(bytes, 3);
  bytes.insert(bytes.end(), {1, 2, 3});
  qft::AppendBe32(bytes, 0x80000000u);
  qft::AppendBe16(bytes, 7);
  TempFile file(bytes);
  KernelFile f(file.u16path());
  ASSERT_GE(f.fd(), 0);
  std::uint32_t length = 99;
  ASSERT_EQ(SkipSection(f.fd(), &length), kOk);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(f.Position(), 4);
  ASSERT_EQ(SkipSection(f.fd(), nullptr), kOk);
  EXPECT_EQ(f.Position(), 11);
  // A length the kernel cannot seek by.
  EXPECT_EQ(SkipSection(f.fd(), &length), kSeekFailed);
  EXPECT_EQ(length, 0x80000000u);
  // Only two bytes left for the length.
  EXPECT_EQ(SkipSection(f.fd(), &length), kShortRead);
}

TEST_F(SectionTest, SeekPastSectionsStopsAtTheNextField) {
  PsdSpec recipe;
  recipe.mode = kModeIndexed;
  recipe.channels = 1;
  recipe.colorModeData = Bytes(768, 0x5a);
  recipe.resources = {qft::ResolutionResource(0x00480000, 1, 0x00480000, 1),
                    qft::AlphaNamesResource({u"Alpha 1"})};
  recipe.hasLayerSection = true;
  recipe.layers = {qft::LayerSpec{.bottom = 1, .right = 1, .channels = {{.id = 0}}}};
  recipe.compression = 1;
  const qft::PsdLayout layout = qft::LayoutOf(recipe);
  TempFile file(qft::BuildPsd(recipe));
  KernelFile f(file.u16path());
  ASSERT_GE(f.fd(), 0);

  for (bool layers : {false, true}) {
    ASSERT_EQ(FileSeek(f.fd(), 3, kSeekSet), 3);  // from anywhere
    ASSERT_EQ(SeekPastSections(f.fd(), layers, qf::kPsdFormat), kOk);
    EXPECT_EQ(f.Position(),
              static_cast<std::int32_t>(layers ? layout.imageData : layout.layerSectionLength));
  }

  // Every kernel call that fails on the way gives its own status.
  for (bool layers : {false, true}) {
    KernelResetFaults();
    ASSERT_EQ(SeekPastSections(f.fd(), layers, qf::kPsdFormat), kOk);
    const std::uint32_t reads = KernelOperationCount(kFaultRead);
    const std::uint32_t seeks = KernelOperationCount(kFaultSeek);
    EXPECT_EQ(reads, layers ? 3u : 2u);
    for (std::uint32_t n = 1; n <= reads; ++n) {
      KernelResetFaults();
      KernelFailNth(kFaultRead, n);
      EXPECT_EQ(SeekPastSections(f.fd(), layers, qf::kPsdFormat), kShortRead) << "read " << n;
    }
    for (std::uint32_t n = 1; n <= seeks; ++n) {
      KernelResetFaults();
      KernelFailNth(kFaultSeek, n);
      EXPECT_EQ(SeekPastSections(f.fd(), layers, qf::kPsdFormat), kSeekFailed) << "seek " << n;
    }
  }
}

TEST_F(SectionTest, SeekPastSectionsOnCutFiles) {
  PsdSpec recipe;
  recipe.resources = {qft::ResolutionResource(0x00480000, 1, 0x00480000, 1)};
  const qft::PsdLayout layout = qft::LayoutOf(recipe);
  const Bytes full = qft::BuildPsd(recipe);
  // Cut inside a length field: short read.  Cut inside a section body: the
  // seek past the end succeeds, and only the next length read is short.
  const std::size_t resourcesRead = layout.resourcesLength + 4;
  const std::size_t layersRead = layout.layerSectionLength + 4;
  for (std::size_t cut = 26; cut <= layersRead; ++cut) {
    TempFile file(Bytes(full.begin(), full.begin() + cut));
    KernelFile f(file.u16path());
    ASSERT_GE(f.fd(), 0);
    EXPECT_EQ(SeekPastSections(f.fd(), false, qf::kPsdFormat), cut >= resourcesRead ? kOk : kShortRead)
        << cut;
    EXPECT_EQ(SeekPastSections(f.fd(), true, qf::kPsdFormat), cut >= layersRead ? kOk : kShortRead) << cut;
  }
}

}  // namespace
}  // namespace qf

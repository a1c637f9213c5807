// The bounds-checked readers: file fields through the kernel, seeks kept
// inside the kernel's 32-bit range, and fields of a buffer in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>
#include <vector>

#include "Format/psd_io.h"
#include "kernel_test.h"
#include "qf_kernel.h"
#include "qf_status.h"
#include "qvkrnu_testing.h"
#include "test_files.h"

namespace qf {
namespace {

using qft::KernelFile;
using qft::TempFile;

class PsdIoTest : public qft::KernelTest {};

TEST_F(PsdIoTest, FieldsAreBigEndianAndSigned) {
  TempFile file({0x80, 0x01, 0xff, 0xfe, 0x80, 0x00, 0x00, 0x01, 0xff, 0xff, 0xff, 0xfe, 0x7f});
  KernelFile f(file.u16path());
  ASSERT_GE(f.fd(), 0);
  std::uint16_t u16 = 0;
  std::int16_t i16 = 0;
  std::uint32_t u32 = 0;
  std::int32_t i32 = 0;
  std::uint8_t u8 = 0;
  EXPECT_EQ(ReadBeU16(f.fd(), &u16), kOk);
  EXPECT_EQ(u16, 0x8001);
  EXPECT_EQ(ReadBeI16(f.fd(), &i16), kOk);
  EXPECT_EQ(i16, -2);
  EXPECT_EQ(ReadBeU32(f.fd(), &u32), kOk);
  EXPECT_EQ(u32, 0x80000001u);
  EXPECT_EQ(ReadBeI32(f.fd(), &i32), kOk);
  EXPECT_EQ(i32, -2);
  EXPECT_EQ(ReadU8(f.fd(), &u8), kOk);
  EXPECT_EQ(u8, 0x7f);
  EXPECT_EQ(ReadU8(f.fd(), &u8), kShortRead);
}

TEST_F(PsdIoTest, ShortReadsAreRefusedNotZeroFilled) {
  TempFile file({1, 2, 3});
  KernelFile f(file.u16path());
  ASSERT_GE(f.fd(), 0);
  std::uint32_t u32 = 0xdeadbeef;
  EXPECT_EQ(ReadBeU32(f.fd(), &u32), kShortRead);
  EXPECT_EQ(u32, 0xdeadbeefu);  // left alone

  ASSERT_EQ(SeekTo(f.fd(), 0), kOk);
  std::uint8_t buffer[3];
  KernelFailNth(kFaultRead, 1);
  EXPECT_EQ(ReadExact(f.fd(), buffer, 3), kShortRead);

  // Nothing to read is no kernel call at all.
  const std::uint32_t reads = KernelOperationCount(kFaultRead);
  EXPECT_EQ(ReadExact(f.fd(), buffer, 0), kOk);
  EXPECT_EQ(KernelOperationCount(kFaultRead), reads);

  // A request the kernel cannot report in full is refused before it reads.
  EXPECT_EQ(ReadExact(f.fd(), buffer, 0x80000000u), kShortRead);
  EXPECT_EQ(KernelOperationCount(kFaultRead), reads);

  EXPECT_EQ(ReadExact(-1, buffer, 1), kShortRead);
}

TEST_F(PsdIoTest, SeekToRefusesTargetsOutsideTheKernelRange) {
  TempFile file({1, 2, 3, 4});
  KernelFile f(file.u16path());
  ASSERT_GE(f.fd(), 0);
  ASSERT_EQ(SeekTo(f.fd(), 2), kOk);
  const std::uint32_t seeks = KernelOperationCount(kFaultSeek);
  for (std::int64_t target : {std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_EQ(SeekTo(f.fd(), target), kSeekFailed) << target;
  }
  EXPECT_EQ(KernelOperationCount(kFaultSeek), seeks) << "refused without asking the kernel";
  // Past 2^31 - 1 the kernel's 64-bit seek is asked, which reaches only
  // positions within the file: none of these.
  for (std::int64_t target : {std::int64_t{0x80000000}, std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(SeekTo(f.fd(), target), kSeekFailed) << target;
  }
  EXPECT_EQ(f.Position(), 2);

  EXPECT_EQ(SeekTo(f.fd(), 0x7fffffff), kOk);  // past the end is the reader's problem
  EXPECT_EQ(SeekTo(f.fd(), 0), kOk);
  KernelFailNth(kFaultSeek, 1);
  EXPECT_EQ(SeekTo(f.fd(), 3), kSeekFailed);
  EXPECT_EQ(SeekTo(-1, 0), kSeekFailed);
}

TEST_F(PsdIoTest, SeekByIsRelativeAndChecked) {
  TempFile file(std::vector<std::uint8_t>(10, 0));
  KernelFile f(file.u16path());
  ASSERT_GE(f.fd(), 0);
  ASSERT_EQ(SeekTo(f.fd(), 4), kOk);
  EXPECT_EQ(SeekBy(f.fd(), 3), kOk);
  EXPECT_EQ(f.Position(), 7);
  EXPECT_EQ(SeekBy(f.fd(), -7), kOk);
  EXPECT_EQ(f.Position(), 0);
  EXPECT_EQ(SeekBy(f.fd(), -1), kSeekFailed);
  EXPECT_EQ(f.Position(), 0);

  ASSERT_EQ(SeekTo(f.fd(), 0x7ffffff0), kOk);
  EXPECT_EQ(SeekBy(f.fd(), 0x10), kSeekFailed);  // would pass INT32_MAX
  EXPECT_EQ(SeekBy(f.fd(), 0xf), kOk);
  EXPECT_EQ(f.Position(), 0x7fffffff);
  EXPECT_EQ(SeekBy(f.fd(), -0x7fffffffLL), kOk);
  EXPECT_EQ(SeekBy(f.fd(), std::numeric_limits<std::int64_t>::max()), kSeekFailed);
  EXPECT_EQ(SeekBy(f.fd(), std::numeric_limits<std::int64_t>::min()), kSeekFailed);
  EXPECT_EQ(f.Position(), 0);

  // Either kernel call failing is a failed seek.
  for (std::uint32_t nth : {1u, 2u}) {
    ASSERT_EQ(SeekTo(f.fd(), 5), kOk);
    KernelFailNth(kFaultSeek, nth);
    EXPECT_EQ(SeekBy(f.fd(), 1), kSeekFailed) << nth;
    KernelFailNth(kFaultSeek, 0);
  }
  std::int32_t position = -5;
  KernelFailNth(kFaultSeek, 1);
  EXPECT_EQ(Tell(f.fd(), &position), kSeekFailed);
  EXPECT_EQ(Tell(f.fd(), &position), kOk);
  EXPECT_EQ(position, 5);
}

// A writer's target past 2 GiB and past the end is reached by zeros up to
// it; one within the file is a plain seek; a kernel of 32-bit offsets
// reaches neither.
TEST_F(PsdIoTest, SeekToWriteFillsUpToATargetPastTheEnd) {
  constexpr std::int64_t kEnd = 3000000000ll;
  TempFile file(std::vector<std::uint8_t>{}, ".bin");
  std::error_code error;
  std::filesystem::resize_file(file.path(), static_cast<std::uintmax_t>(kEnd), error);
  if (error) GTEST_SKIP() << "no sparse file of 3 GB here: " << error.message();
  KernelFile f(file.u16path(), kFileReadWrite, kFilePermWrite);
  ASSERT_GE(f.fd(), 0);
  EXPECT_EQ(SeekTo(f.fd(), kEnd + 10), kSeekFailed);  // the kernel's rule
  ASSERT_EQ(SeekToWrite(f.fd(), kEnd + 10000), kOk);
  std::int64_t at = 0;
  ASSERT_EQ(Tell64(f.fd(), &at), kOk);
  EXPECT_EQ(at, kEnd + 10000);
  const std::uint8_t mark = 7;
  ASSERT_EQ(FileWrite(f.fd(), &mark, 1), 1);
  ASSERT_EQ(SeekToWrite(f.fd(), kEnd + 5), kOk);  // within the file now
  ASSERT_EQ(Tell64(f.fd(), &at), kOk);
  EXPECT_EQ(at, kEnd + 5);
  KernelLimitFileOffsets(INT32_MAX);
  EXPECT_EQ(SeekToWrite(f.fd(), kEnd + 20000), kSeekFailed);
  KernelLimitFileOffsets(0);
  f.Close();
  EXPECT_EQ(std::filesystem::file_size(file.path()), static_cast<std::uintmax_t>(kEnd + 10001));
  std::ifstream in(file.path(), std::ios::binary);
  in.seekg(kEnd);
  std::vector<char> tail(10001);
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  EXPECT_EQ(std::count(tail.begin(), tail.end() - 1, 0), 10000);
  EXPECT_EQ(tail.back(), 7);
}

// A large document's steps go any distance whose target lies within the
// file, past 2 and 4 GiB, checked for overflow; a PSD's keep their 2 GiB
// limit, and TellWithin tells a position past 2 GiB only in a large
// document.
TEST_F(PsdIoTest, LargeDocumentStepsPassTwoGiB) {
  constexpr std::int64_t kEnd = 5000000000ll;
  TempFile file(std::vector<std::uint8_t>{}, ".bin");
  std::error_code error;
  std::filesystem::resize_file(file.path(), static_cast<std::uintmax_t>(kEnd), error);
  if (error) GTEST_SKIP() << "no sparse file of 5 GB here: " << error.message();
  KernelFile f(file.u16path());
  ASSERT_GE(f.fd(), 0);
  ASSERT_EQ(SeekTo(f.fd(), 10), kOk);
  EXPECT_EQ(SeekBy(f.fd(), 0x80000000ll), kSeekFailed);  // a PSD's step
  EXPECT_EQ(SeekBy(f.fd(), 0x80000000ll, kPsdFormat), kSeekFailed);
  EXPECT_EQ(f.Position(), 10);
  EXPECT_EQ(SeekBy(f.fd(), 0xfffffff0ll, kPsbFormat), kOk);
  std::int64_t at = 0;
  ASSERT_EQ(Tell64(f.fd(), &at), kOk);
  EXPECT_EQ(at, 0xfffffffall);
  EXPECT_EQ(TellWithin(f.fd(), kPsdFormat, &at), kSeekFailed);
  EXPECT_EQ(TellWithin(f.fd(), kPsbFormat, &at), kOk);
  EXPECT_EQ(at, 0xfffffffall);
  EXPECT_EQ(SeekBy(f.fd(), kEnd - at, kPsbFormat), kOk);  // the end itself
  EXPECT_EQ(SeekBy(f.fd(), 1, kPsbFormat), kSeekFailed);  // past it
  EXPECT_EQ(SeekBy(f.fd(), std::numeric_limits<std::int64_t>::max(), kPsbFormat), kSeekFailed);
  EXPECT_EQ(SeekBy(f.fd(), -kEnd - 1, kPsbFormat), kSeekFailed);
  EXPECT_EQ(SeekBy(f.fd(), std::numeric_limits<std::int64_t>::min(), kPsbFormat), kSeekFailed);
  ASSERT_EQ(Tell64(f.fd(), &at), kOk);
  EXPECT_EQ(at, kEnd);
  EXPECT_EQ(SeekBy(f.fd(), -kEnd, kPsbFormat), kOk);
  EXPECT_EQ(f.Position(), 0);
  // A kernel of 32-bit offsets reaches nothing past 2 GiB.
  KernelLimitFileOffsets(INT32_MAX);
  EXPECT_EQ(SeekBy(f.fd(), 0x80000000ll, kPsbFormat), kSeekFailed);
  EXPECT_EQ(SeekBy(f.fd(), 0x7fffffffll, kPsbFormat), kOk);
  KernelLimitFileOffsets(0);
}

// --- ByteReader ----------------------------------------------------------------

const std::uint8_t kBytes[8] = {0x80, 0x01, 0xff, 0xfe, 0x12, 0x34, 0x56, 0x78};

// Each field kind at exactly enough room and at one byte short.
TEST(ByteReaderTest, FieldsNeedTheirWholeWidth) {
  struct Case {
    const char* name;
    std::uint32_t width;
    bool (*take)(ByteReader&);
  };
  const Case cases[] = {
      {"u8", 1, [](ByteReader& r) { std::uint8_t v; return TakeU8(r, &v); }},
      {"u16", 2, [](ByteReader& r) { std::uint16_t v; return TakeBeU16(r, &v); }},
      {"i16", 2, [](ByteReader& r) { std::int16_t v; return TakeBeI16(r, &v); }},
      {"u32", 4, [](ByteReader& r) { std::uint32_t v; return TakeBeU32(r, &v); }},
      {"i32", 4, [](ByteReader& r) { std::int32_t v; return TakeBeI32(r, &v); }},
      {"bytes3", 3, [](ByteReader& r) { const std::uint8_t* p; return TakeBytes(r, &p, 3); }},
      {"skip5", 5, [](ByteReader& r) { return SkipBytes(r, 5); }},
      {"part6", 6, [](ByteReader& r) { ByteReader p; return TakePart(r, 6, &p); }},
  };
  for (const Case& c : cases) {
    for (std::uint32_t start = 0; start <= 8; ++start) {
      ByteReader r = MakeByteReader(kBytes, 8);
      r.pos = start;
      const bool fits = 8 - start >= c.width;
      EXPECT_EQ(c.take(r), fits) << c.name << " at " << start;
      EXPECT_EQ(r.pos, fits ? start + c.width : start) << c.name << " at " << start;
    }
  }
}

TEST(ByteReaderTest, ValuesAndHugeCounts) {
  ByteReader r = MakeByteReader(kBytes, 8);
  std::uint16_t u16 = 0;
  std::int16_t i16 = 0;
  std::uint32_t u32 = 0;
  ASSERT_TRUE(TakeBeU16(r, &u16));
  EXPECT_EQ(u16, 0x8001);
  ASSERT_TRUE(TakeBeI16(r, &i16));
  EXPECT_EQ(i16, -2);
  ASSERT_TRUE(TakeBeU32(r, &u32));
  EXPECT_EQ(u32, 0x12345678u);
  EXPECT_EQ(Remaining(r), 0u);

  ByteReader s = MakeByteReader(kBytes, 8);
  std::int32_t i32 = 0;
  ASSERT_TRUE(TakeBeI32(s, &i32));
  EXPECT_EQ(i32, static_cast<std::int32_t>(0x8001fffe));
  // Counts near 2^32 must not wrap the bounds check.
  const std::uint8_t* p = nullptr;
  EXPECT_FALSE(TakeBytes(s, &p, 0xffffffffu));
  EXPECT_FALSE(SkipBytes(s, 0xfffffffdu));
  ByteReader part;
  EXPECT_FALSE(TakePart(s, 0xffffffffu, &part));
  EXPECT_EQ(s.pos, 4u);
  EXPECT_TRUE(TakeBytes(s, &p, 0));
  EXPECT_EQ(p, kBytes + 4);
}

TEST(ByteReaderTest, PartConfinesReads) {
  ByteReader r = MakeByteReader(kBytes, 8);
  ASSERT_TRUE(SkipBytes(r, 1));
  ByteReader part;
  ASSERT_TRUE(TakePart(r, 3, &part));
  EXPECT_EQ(r.pos, 4u);
  EXPECT_EQ(Remaining(part), 3u);
  std::uint32_t u32 = 0;
  EXPECT_FALSE(TakeBeU32(part, &u32)) << "the part must not read into its neighbour";
  std::uint16_t u16 = 0;
  ASSERT_TRUE(TakeBeU16(part, &u16));
  EXPECT_EQ(u16, 0x01ff);
  ByteReader empty;
  ASSERT_TRUE(TakePart(part, 1, &empty));
  EXPECT_FALSE(TakePart(part, 1, &empty));
}

}  // namespace
}  // namespace qf

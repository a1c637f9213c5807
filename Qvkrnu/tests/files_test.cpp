#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kernel_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kReadWriteBinary = kFileReadWrite | kFileBinary;

std::u16string ToU16(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

std::vector<std::uint8_t> RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// Removes a test's directory, read-only files included (Windows refuses to
// delete those).
void RemoveTree(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add, ec);
  }
  fs::remove_all(dir);
}

// Files of a test live in their own directory, removed afterwards.
class FileTest : public qvkt::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(::testing::TempDir()) /
           ("qvkrnu_" + std::to_string(::getpid()) + "_" + info->name());
    RemoveTree(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    RemoveTree(dir_);
    KernelTest::TearDown();
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  std::u16string Path16(const char* name) const { return ToU16(Path(name)); }

  // Written with plain stdio, independent of the kernel.
  void WriteWithStdio(const char* name, const std::vector<std::uint8_t>& bytes) {
    std::FILE* f = std::fopen(Path(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }
  std::vector<std::uint8_t> ReadWithStdio(const char* name) {
    std::vector<std::uint8_t> bytes;
    std::FILE* f = std::fopen(Path(name).c_str(), "rb");
    if (f == nullptr) return bytes;
    std::uint8_t chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return bytes;
  }

  fs::path dir_;
};

// Closes a descriptor that an ASSERT left open.
struct ScopedFd {
  std::int32_t fd;
  ~ScopedFd() { Close(); }
  std::int32_t Close() {
    std::int32_t status = fd > 0 ? FileClose(fd) : -1;
    fd = -1;
    return status;
  }
};

// What unbuffered calls would do to the file.
struct FileModel {
  std::vector<std::uint8_t> bytes;
  std::int64_t position = 0;

  std::int32_t Read(std::uint8_t* out, std::uint32_t n) {
    std::int64_t size = static_cast<std::int64_t>(bytes.size());
    std::int64_t k = std::max<std::int64_t>(0, std::min<std::int64_t>(n, size - position));
    if (k > 0) std::memcpy(out, bytes.data() + position, static_cast<std::size_t>(k));
    position += k;
    return static_cast<std::int32_t>(k);
  }
  std::int32_t Write(const std::uint8_t* in, std::uint32_t n) {
    if (n == 0) return 0;  // writes nothing, extends nothing
    std::size_t end = static_cast<std::size_t>(position) + n;
    if (bytes.size() < end) bytes.resize(end, 0);
    std::memcpy(bytes.data() + position, in, n);
    position += n;
    return static_cast<std::int32_t>(n);
  }
  std::int32_t Seek(std::int32_t offset, std::int32_t origin) {
    std::int64_t base = origin == kSeekSet ? 0
                        : origin == kSeekCur ? position
                                             : static_cast<std::int64_t>(bytes.size());
    std::int64_t target = base + offset;
    if (target < 0) return -1;
    position = target;
    return static_cast<std::int32_t>(target);
  }
};

// The key test: random seeks, reads and writes of every size class against
// the model, on a file several buffer windows long written with stdio.
TEST_F(FileTest, RandomOperationsMatchUnbufferedModel) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    FileModel model;
    model.bytes = RandomBytes(300 * 1024 + 17, seed);
    WriteWithStdio("random.bin", model.bytes);
    std::int32_t fd = FileOpen(Path16("random.bin").c_str(), kReadWriteBinary, 0);
    ASSERT_GT(fd, 0);
    ScopedFd open{fd};

    std::mt19937 rng(seed * 7919u);
    auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
      return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
    };
    // Mostly the module's pattern (2-byte counts and rows), with the odd
    // transfer larger than a window.
    auto size = [&]() -> std::uint32_t {
      switch (pick(0, 9)) {
        case 0: return 2;
        case 1: return pick(0, 1);
        case 2: return pick(60 * 1024, 140 * 1024);
        case 3: return pick(1000, 70000);
        default: return pick(1, 600);
      }
    };
    std::vector<std::uint8_t> got, want;
    for (int step = 0; step < 3000; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      std::uint32_t op = pick(0, 9);
      if (op < 4) {
        std::int32_t origin = static_cast<std::int32_t>(pick(0, 2));
        std::int32_t size32 = static_cast<std::int32_t>(model.bytes.size());
        std::int32_t offset =
            origin == kSeekSet ? static_cast<std::int32_t>(pick(0, static_cast<std::uint32_t>(size32) + 5000))
            : origin == kSeekCur ? static_cast<std::int32_t>(pick(0, 20000)) - 10000
                                 : static_cast<std::int32_t>(pick(0, 6000)) - 5000;
        if (pick(0, 40) == 0) offset = -size32 - 10;  // before the start
        std::int32_t expected = model.Seek(offset, origin);
        std::int32_t actual = FileSeek(fd, offset, origin);
        ASSERT_EQ(actual, expected) << offset << " from " << origin;
      } else if (op < 8) {
        std::uint32_t n = size();
        got.assign(n, 0xEE);
        want.assign(n, 0xEE);
        std::int32_t r = FileRead(fd, got.data(), n);
        ASSERT_EQ(r, model.Read(want.data(), n)) << "read " << n;
        ASSERT_TRUE(got == want) << "read " << n;
      } else {
        std::uint32_t n = size();
        std::vector<std::uint8_t> data = RandomBytes(n, seed * 100000u + static_cast<std::uint32_t>(step));
        ASSERT_EQ(FileWrite(fd, data.data(), n), model.Write(data.data(), n)) << "write " << n;
      }
      if (step % 97 == 0) {
        ASSERT_EQ(FileSeek(fd, 0, kSeekCur), model.position);
      }
    }
    EXPECT_EQ(open.Close(), 1);
    EXPECT_TRUE(ReadWithStdio("random.bin") == model.bytes);
  }
}

TEST_F(FileTest, ReadsAreShortAtEndOfFile) {
  std::vector<std::uint8_t> bytes = RandomBytes(1000, 3);
  WriteWithStdio("short.bin", bytes);
  std::int32_t fd = FileOpen(Path16("short.bin").c_str(), kFileOpenRead, 0);
  ASSERT_GT(fd, 0);
  std::uint8_t buffer[64];
  EXPECT_EQ(FileSeek(fd, 990, kSeekSet), 990);
  EXPECT_EQ(FileRead(fd, buffer, 64), 10);
  EXPECT_EQ(std::memcmp(buffer, bytes.data() + 990, 10), 0);
  EXPECT_EQ(FileRead(fd, buffer, 64), 0);
  EXPECT_EQ(FileSeek(fd, 5000, kSeekSet), 5000);  // past the end: allowed
  EXPECT_EQ(FileRead(fd, buffer, 2), 0);
  EXPECT_EQ(FileSeek(fd, 0, kSeekEnd), 1000);
  EXPECT_EQ(FileSeek(fd, -1, kSeekSet), -1);
  EXPECT_EQ(FileSeek(fd, 0, kSeekCur), 1000);  // a refused seek does not move
  EXPECT_EQ(FileSeek(fd, 0, 3), -1);
  EXPECT_EQ(FileSeek(fd, INT32_MAX, kSeekSet), INT32_MAX);
  EXPECT_EQ(FileSeek(fd, 1, kSeekCur), -1);  // beyond INT32_MAX
  EXPECT_EQ(FileWrite(fd, buffer, 1), -1);   // opened read-only
  EXPECT_EQ(FileClose(fd), 1);
}

TEST_F(FileTest, WritesAfterSeeksLandWhereTheyShould) {
  std::int32_t fd = FileOpen(Path16("w.bin").c_str(), kFileOpenCreateTruncate, kFilePermRead | kFilePermWrite);
  ASSERT_GT(fd, 0);
  const std::uint8_t abc[3] = {'a', 'b', 'c'};
  EXPECT_EQ(FileWrite(fd, abc, 3), 3);
  EXPECT_EQ(FileSeek(fd, 10, kSeekSet), 10);          // a gap of zeros
  EXPECT_EQ(FileWriteBlock(fd, abc, 3), 3);
  EXPECT_EQ(FileSeek(fd, 1, kSeekSet), 1);            // patch in the middle
  EXPECT_EQ(FileWrite(fd, abc + 2, 1), 1);
  EXPECT_EQ(FileSeek(fd, 0, kSeekEnd), 13);
  EXPECT_EQ(FileSeek(fd, 0, kSeekCur), 13);
  std::uint8_t back[13];
  EXPECT_EQ(FileSeek(fd, 0, kSeekSet), 0);
  EXPECT_EQ(FileRead(fd, back, 13), 13);              // reads see the writes
  const std::uint8_t expect[13] = {'a', 'c', 'c', 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'};
  EXPECT_EQ(std::memcmp(back, expect, 13), 0);
  EXPECT_EQ(FileClose(fd), 1);
  std::vector<std::uint8_t> onDisk = ReadWithStdio("w.bin");
  EXPECT_TRUE(onDisk == std::vector<std::uint8_t>(expect, expect + 13));
}

// A file opened under KernelShiftFilePositions tells every position from
// the base: nothing before it is reached, the 32-bit seek tells nothing past
// 2 GiB, and the bytes land where they would at a base of 0.  Files opened
// before or after keep their own positions.
TEST_F(FileTest, ShiftedFilesTellPositionsFromTheirBase) {
  constexpr std::int64_t kBase = 5000000000ll;
  ScopedFd plain{FileOpen(Path16("p.bin").c_str(), kFileOpenCreateTruncate, kFilePermWrite)};
  ASSERT_GT(plain.fd, 0);
  KernelShiftFilePositions(kBase);
  ScopedFd far{FileOpen(Path16("f.bin").c_str(), kFileOpenCreateTruncate, kFilePermWrite)};
  KernelShiftFilePositions(0);
  ASSERT_GT(far.fd, 0);
  const std::uint8_t abc[3] = {'a', 'b', 'c'};
  EXPECT_EQ(FileSeek64(far.fd, 0, kSeekCur), kBase);
  EXPECT_EQ(FileSeek(far.fd, 0, kSeekCur), -1);  // past what it tells
  EXPECT_EQ(FileWrite(far.fd, abc, 3), 3);
  EXPECT_EQ(FileSeek64(far.fd, 0, kSeekEnd), kBase + 3);
  EXPECT_EQ(FileSeek64(far.fd, kBase + 1, kSeekSet), kBase + 1);
  EXPECT_EQ(FileWrite(far.fd, abc + 2, 1), 1);
  EXPECT_EQ(FileSeek64(far.fd, -2, kSeekCur), kBase);
  EXPECT_EQ(FileSeek64(far.fd, -1, kSeekCur), -1);  // before the base
  EXPECT_EQ(FileSeek64(far.fd, kBase - 1, kSeekSet), -1);
  EXPECT_EQ(FileSeek64(far.fd, 4, kSeekEnd), -1);  // past the end, past 2 GiB
  EXPECT_EQ(FileSeek64(far.fd, INT64_MIN, kSeekCur), -1);
  EXPECT_EQ(FileSeek64(far.fd, INT64_MAX, kSeekCur), -1);
  EXPECT_EQ(FileSeek64(far.fd, 0, kSeekCur), kBase);
  KernelLimitFileOffsets(INT32_MAX);  // a kernel of 32-bit offsets tells none of it
  EXPECT_EQ(FileSeek64(far.fd, 0, kSeekCur), -1);
  KernelLimitFileOffsets(0);
  EXPECT_EQ(FileSeek64(plain.fd, 0, kSeekCur), 0);
  EXPECT_EQ(FileWrite(plain.fd, abc, 3), 3);
  EXPECT_EQ(FileSeek(plain.fd, 0, kSeekCur), 3);
  EXPECT_EQ(far.Close(), 1);
  EXPECT_EQ(plain.Close(), 1);
  EXPECT_EQ(ReadWithStdio("f.bin"), (std::vector<std::uint8_t>{'a', 'c', 'c'}));

  // Just below 2 GiB the 32-bit seek tells positions up to INT32_MAX.
  KernelShiftFilePositions(INT32_MAX - 1);
  ScopedFd near{FileOpen(Path16("n.bin").c_str(), kFileOpenCreateTruncate, kFilePermWrite)};
  KernelShiftFilePositions(0);
  ASSERT_GT(near.fd, 0);
  EXPECT_EQ(FileSeek(near.fd, 0, kSeekCur), INT32_MAX - 1);
  EXPECT_EQ(FileWrite(near.fd, abc, 3), 3);
  EXPECT_EQ(FileSeek(near.fd, 0, kSeekCur), -1);
  EXPECT_EQ(FileSeek64(near.fd, 0, kSeekCur), std::int64_t{INT32_MAX} + 2);
  EXPECT_EQ(FileSeek(near.fd, INT32_MAX, kSeekSet), INT32_MAX);
  EXPECT_EQ(FileSeek(near.fd, 0, kSeekSet), -1);
}

TEST_F(FileTest, TruncateOnlyWhenAsked) {
  struct Case {
    std::int32_t flags;
    std::size_t sizeAfter;
  } cases[] = {{kFileOpenCreateTruncate, 4}, {kFileOpenCreate, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    std::vector<std::uint8_t> old = RandomBytes(100, 9);
    WriteWithStdio("t.bin", old);
    std::int32_t fd = FileOpen(Path16("t.bin").c_str(), c.flags, kFilePermWrite);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(FileWrite(fd, "WXYZ", 4), 4);
    EXPECT_EQ(FileClose(fd), 1);
    std::vector<std::uint8_t> now = ReadWithStdio("t.bin");
    ASSERT_EQ(now.size(), c.sizeAfter);
    EXPECT_EQ(std::memcmp(now.data(), "WXYZ", 4), 0);
    if (c.sizeAfter > 4) {
      EXPECT_EQ(std::memcmp(now.data() + 4, old.data() + 4, 96), 0);
    }
  }
}

TEST_F(FileTest, OpenFlagsAndPermissions) {
  // Exclusive create refuses an existing file.
  std::int32_t flags = kFileCreate | kFileExclusive | kFileWriteOnly;
  std::int32_t fd = FileOpen(Path16("x.bin").c_str(), flags, kFilePermRead | kFilePermWrite);
  ASSERT_GT(fd, 0);
  EXPECT_EQ(FileOpen(Path16("x.bin").c_str(), flags, kFilePermWrite), -1);
  std::uint8_t b[1];
  EXPECT_EQ(FileRead(fd, b, 1), -1);  // write-only
  EXPECT_EQ(FileClose(fd), 1);
  struct stat st {};
  ASSERT_EQ(::stat(Path("x.bin").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);

  // Read permission alone creates a file without write permission.
  fd = FileOpen(Path16("ro.bin").c_str(), kFileOpenCreate, kFilePermRead);
  ASSERT_GT(fd, 0);
  EXPECT_EQ(FileClose(fd), 1);
  ASSERT_EQ(::stat(Path("ro.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH), 0u);
  EXPECT_NE(st.st_mode & S_IRUSR, 0u);

  // Opening a missing file without create fails; so do nonsense modes.
  EXPECT_EQ(FileOpen(Path16("missing.bin").c_str(), kFileOpenRead, 0), -1);
  EXPECT_EQ(FileOpen(Path16("x.bin").c_str(), 3, 0), -1);
  EXPECT_EQ(FileOpen(nullptr, 0, 0), -1);
  EXPECT_EQ(FileOpen(u"", 0, 0), -1);
  EXPECT_EQ(FileOpen(ToU16(dir_.string()).c_str(), kFileOpenRead, 0), -1);

  // Append: every write goes to the end, whatever the position.
  fd = FileOpen(Path16("x.bin").c_str(), kFileReadWrite | kFileAppend, 0);
  ASSERT_GT(fd, 0);
  EXPECT_EQ(FileWrite(fd, "ab", 2), 2);
  EXPECT_EQ(FileSeek(fd, 0, kSeekSet), 0);
  EXPECT_EQ(FileWrite(fd, "cd", 2), 2);
  EXPECT_EQ(FileSeek(fd, 0, kSeekCur), 4);
  EXPECT_EQ(FileClose(fd), 1);
  std::vector<std::uint8_t> text = ReadWithStdio("x.bin");
  EXPECT_EQ(std::string(text.begin(), text.end()), "abcd");
}

TEST_F(FileTest, Utf16PathsBecomeUtf8) {
  // "ü€😀.bin": two, three and four UTF-8 bytes (the last a surrogate pair).
  std::u16string name = u"\u00fc\u20ac\U0001F600.bin";
  std::u16string path = ToU16(dir_.string() + "/") + name;
  std::int32_t fd = FileOpen(path.c_str(), kFileOpenCreateTruncate, kFilePermWrite);
  ASSERT_GT(fd, 0);
  EXPECT_EQ(FileClose(fd), 1);
  EXPECT_TRUE(fs::exists(dir_ / u8"\u00fc\u20ac\U0001F600.bin"));

#if !defined(_WIN32)
  // Windows takes any UTF-16 units as a name; POSIX names are UTF-8.
  for (std::u16string bad : {std::u16string(u"a\xd800" u"b"), std::u16string(u"a\xdc00"),
                             std::u16string(u"\xd83d")}) {
    std::u16string p = ToU16(dir_.string() + "/") + bad;
    EXPECT_EQ(FileOpen(p.c_str(), kFileOpenCreateTruncate, kFilePermWrite), -1);
  }
#endif
}

TEST_F(FileTest, DescriptorsAreOursAndDieAtClose) {
  WriteWithStdio("d.bin", RandomBytes(10, 1));
  std::int32_t a = FileOpen(Path16("d.bin").c_str(), kFileOpenRead, 0);
  std::int32_t b = FileOpen(Path16("d.bin").c_str(), kFileOpenRead, 0);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_NE(a, b);
  EXPECT_LT(a, 100);  // small: our table, not the OS's numbers
  KernelMemoryStats stats{};
  KernelGetMemoryStats(&stats);
  EXPECT_EQ(stats.openFiles, 2u);
  EXPECT_EQ(FileClose(a), 1);
  std::uint8_t byte = 0;
  EXPECT_EQ(FileRead(a, &byte, 1), -1);
  EXPECT_EQ(FileWrite(a, &byte, 1), -1);
  EXPECT_EQ(FileSeek(a, 0, kSeekCur), -1);
  EXPECT_EQ(FileClose(a), -1);
  EXPECT_EQ(FileRead(b, &byte, 1), 1);  // the other stays usable
  EXPECT_EQ(FileClose(b), 1);
  for (std::int32_t bad : {0, -1, 12345, INT32_MAX}) {
    EXPECT_EQ(FileRead(bad, &byte, 1), -1);
    EXPECT_EQ(FileSeek(bad, 0, kSeekSet), -1);
    EXPECT_EQ(FileClose(bad), -1);
  }
}

TEST_F(FileTest, FaultsShortenTheNthOperation) {
  std::vector<std::uint8_t> bytes = RandomBytes(256, 5);
  WriteWithStdio("f.bin", bytes);
  std::int32_t fd = FileOpen(Path16("f.bin").c_str(), kReadWriteBinary, 0);
  ASSERT_GT(fd, 0);
  std::uint8_t buffer[64];

  KernelFailNth(kFaultRead, 2);
  EXPECT_EQ(FileRead(fd, buffer, 10), 10);
  EXPECT_EQ(FileRead(fd, buffer, 10), 5);  // half, and the position follows
  EXPECT_EQ(std::memcmp(buffer, bytes.data() + 10, 5), 0);
  EXPECT_EQ(FileSeek(fd, 0, kSeekCur), 15);
  EXPECT_EQ(FileRead(fd, buffer, 10), 10);
  KernelFailNth(kFaultRead, 1);
  EXPECT_EQ(FileRead(fd, buffer, 1), 0);
  EXPECT_EQ(KernelOperationCount(kFaultRead), 4u);

  KernelFailNth(kFaultSeek, 1);
  EXPECT_EQ(FileSeek(fd, 100, kSeekSet), -1);
  EXPECT_EQ(FileSeek(fd, 0, kSeekCur), 25);  // did not move
  EXPECT_EQ(KernelOperationCount(kFaultSeek), 3u);

  KernelFailNth(kFaultWrite, 2);
  EXPECT_EQ(FileSeek(fd, 0, kSeekSet), 0);
  EXPECT_EQ(FileWrite(fd, "AAAA", 4), 4);
  EXPECT_EQ(FileWriteBlock(fd, "BBBBBBBB", 8), 4);  // only the prefix lands
  EXPECT_EQ(FileWrite(fd, "C", 1), 1);
  EXPECT_EQ(KernelOperationCount(kFaultWrite), 3u);
  EXPECT_EQ(FileClose(fd), 1);
  std::vector<std::uint8_t> now = ReadWithStdio("f.bin");
  ASSERT_EQ(now.size(), 256u);
  EXPECT_EQ(std::memcmp(now.data(), "AAAABBBBC", 9), 0);
  EXPECT_EQ(now[9], bytes[9]);

  // Calls on bad descriptors count too; the reset clears every count.
  FileRead(-5, buffer, 1);
  EXPECT_EQ(KernelOperationCount(kFaultRead), 5u);
  KernelResetFaults();
  for (int k = 0; k < kFaultKinds; ++k) {
    EXPECT_EQ(KernelOperationCount(static_cast<KernelFault>(k)), 0u);
  }
}

}  // namespace

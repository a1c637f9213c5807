// The platform layer over the real Windows calls: the drive's media kind,
// temporary files from GetTempFileNameW, the system code page, and the
// sibling file and move of a save.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qf_platform.h"
#include "test_env.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::u16string U16(const fs::path& path) { return path.u16string(); }

bool IsPsdTempName(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.size() > 7 && name.rfind("PSD", 0) == 0 &&
         name.compare(name.size() - 4, 4, ".tmp") == 0;
}

// A folder of the test's own, removed afterwards with everything in it.
class PlatformWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(qft::UniqueTempPath(".dir"));
    ASSERT_TRUE(fs::create_directory(dir_));
  }
  void TearDown() override {
    PlatformForceMediaAnswer(0);
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir_, ec)) {
      fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add, ec);
    }
    fs::remove_all(dir_, ec);
  }
  std::vector<fs::path> Entries(const fs::path& dir) const {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(dir)) paths.push_back(entry.path());
    return paths;
  }

  fs::path dir_;
};

// --- Media ----------------------------------------------------------------

// The answer belongs to the drive: every path on it gets the same one,
// whether the file exists or not.  Wine presents its C: drive as a fixed
// disk; a removable drive it cannot present, so "other" is forced below.
TEST_F(PlatformWin32Test, MediaIsTheDriveOfThePath) {
  const std::u16string here = U16(dir_);
  ASSERT_GE(here.size(), 2u);
  ASSERT_EQ(here[1], u':') << qft::ToU8(here);
  const std::int32_t answer = PlatformQueryMedia(here.c_str());
  EXPECT_TRUE(answer == kMediaFixed || answer == kMediaOther || answer == kMediaUnknown)
      << answer;
  const std::u16string drive = here.substr(0, 2);
  EXPECT_EQ(PlatformQueryMedia((drive + u"\\no\\such\\file.psd").c_str()), answer);
  EXPECT_EQ(PlatformQueryMedia(drive.c_str()), answer);
  if (GetDriveTypeW(L"C:\\") == DRIVE_FIXED) {
    EXPECT_EQ(PlatformQueryMedia(u"C:\\x.psd"), kMediaFixed);
  }
}

TEST_F(PlatformWin32Test, MediaOfAPathWithoutADriveCannotBeTold) {
  // A drive letter no volume has.
  const DWORD drives = GetLogicalDrives();
  char16_t unused = 0;
  for (char16_t letter = u'Z'; letter >= u'D'; --letter) {
    if ((drives & (1u << (letter - u'A'))) == 0) {
      unused = letter;
      break;
    }
  }
  ASSERT_NE(unused, 0);
  const std::u16string absent = std::u16string(1, unused) + u":\\x.psd";
  for (const std::u16string& path :
       {absent, std::u16string(u"relative\\x.psd"), std::u16string(u"\\\\server\\share\\x.psd"),
        std::u16string(u"C"), std::u16string()}) {
    SCOPED_TRACE(qft::ToU8(path));
    EXPECT_EQ(PlatformQueryMedia(path.c_str()), kMediaUnknown);
  }
  EXPECT_EQ(PlatformQueryMedia(nullptr), kMediaUnknown);
}

TEST_F(PlatformWin32Test, ForcedMediaAnswerHoldsForEveryPathUntilCleared) {
  const std::u16string here = U16(dir_);
  const std::int32_t before = PlatformQueryMedia(here.c_str());
  PlatformForceMediaAnswer(kMediaOther);
  EXPECT_EQ(PlatformQueryMedia(here.c_str()), kMediaOther);
  EXPECT_EQ(PlatformQueryMedia(u"relative"), kMediaOther);
  EXPECT_EQ(PlatformQueryMedia(nullptr), kMediaOther);
  PlatformForceMediaAnswer(0);
  EXPECT_EQ(PlatformQueryMedia(here.c_str()), before);
  EXPECT_EQ(PlatformQueryMedia(u"relative"), kMediaUnknown);
}

// --- Temporary files --------------------------------------------------------

// TMP names the folder GetTempPathW answers with.
class PlatformTempTest : public PlatformWin32Test {
 protected:
  void SetUp() override {
    PlatformWin32Test::SetUp();
    const char* old = std::getenv(qft::kTempDirVariable);
    hadTmp_ = old != nullptr;
    if (hadTmp_) oldTmp_ = old;
    qft::SetEnv(qft::kTempDirVariable, dir_.string());
  }
  void TearDown() override {
    if (hadTmp_) {
      qft::SetEnv(qft::kTempDirVariable, oldTmp_);
    } else {
      qft::UnsetEnv(qft::kTempDirVariable);
    }
    PlatformWin32Test::TearDown();
  }

 private:
  bool hadTmp_ = false;
  std::string oldTmp_;
};

std::u16string NewTempName() {
  char16_t buffer[kPlatformPathUnits];
  if (PlatformTempFileName(buffer) != 1) return std::u16string();
  return std::u16string(buffer);
}

TEST_F(PlatformTempTest, CreatesAnEmptyPsdFileInTmpAndDeletesIt) {
  const std::u16string name = NewTempName();
  ASSERT_FALSE(name.empty());
  const fs::path path(name);
  EXPECT_TRUE(fs::equivalent(path.parent_path(), dir_)) << path;
  EXPECT_TRUE(IsPsdTempName(path)) << path;
  ASSERT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(fs::file_size(path), 0u);

  EXPECT_EQ(PlatformDeleteFile(name.c_str()), 1);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(PlatformDeleteFile(name.c_str()), 0);
  EXPECT_EQ(PlatformDeleteFile(nullptr), 0);
  EXPECT_EQ(PlatformDeleteFile(u""), 0);
}

TEST_F(PlatformTempTest, EveryCallCreatesItsOwnFile) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::vector<std::u16string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(NewTempName());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::u16string> distinct;
  for (const auto& names : made) {
    for (const std::u16string& name : names) {
      EXPECT_FALSE(name.empty());
      distinct.insert(name);
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(Entries(dir_).size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST_F(PlatformTempTest, FailsWithoutTouchingTheBuffer) {
  char16_t buffer[kPlatformPathUnits];
  buffer[0] = u'#';
  qft::SetEnv(qft::kTempDirVariable, (dir_ / "absent").string());
  EXPECT_EQ(PlatformTempFileName(buffer), 0);
  EXPECT_EQ(buffer[0], u'#');
  EXPECT_EQ(PlatformTempFileName(nullptr), 0);
  EXPECT_TRUE(Entries(dir_).empty());
}

// --- Code page ------------------------------------------------------------------

TEST(PlatformCodePage, ConvertsThroughTheSystemCodePage) {
  // ASCII is the same in every ANSI code page.
  EXPECT_EQ(PlatformAnsiToWide("Layer 1", 7, nullptr, 0), 7);
  char16_t units[8];
  units[7] = u'#';
  ASSERT_EQ(PlatformAnsiToWide("Layer 1", 7, units, 7), 7);
  EXPECT_EQ(std::u16string(units, 7), u"Layer 1");
  EXPECT_EQ(units[7], u'#');  // no terminator
  char bytes[8];
  ASSERT_EQ(PlatformWideToAnsi(u"Layer 1", 7, bytes, 7), 7);
  EXPECT_EQ(std::string(bytes, 7), "Layer 1");

  if (GetACP() == 1252) {
    EXPECT_EQ(PlatformAnsiToWide("caf\xE9 \x80", 6, units, 8), 6);
    EXPECT_EQ(std::u16string(units, 6), u"caf\u00E9 \u20AC");
    EXPECT_EQ(PlatformWideToAnsi(u"\u00E9\u20AC", 2, bytes, 8), 2);
    EXPECT_EQ(std::string(bytes, 2), "\xE9\x80");
  } else if (GetACP() == CP_UTF8) {
    EXPECT_EQ(PlatformAnsiToWide("caf\xC3\xA9", 5, units, 8), 4);
    EXPECT_EQ(std::u16string(units, 4), u"caf\u00E9");
  }
}

TEST(PlatformCodePage, SizesAndRefusals) {
  char16_t units[5] = {u'#', u'#', u'#', u'#', u'#'};
  char bytes[5] = {'#', '#', '#', '#', '#'};
  // Too small: nothing, and nothing written past what was offered.
  EXPECT_EQ(PlatformAnsiToWide("abcde", 5, units, 4), 0);
  EXPECT_EQ(PlatformWideToAnsi(u"abcde", 5, bytes, 4), 0);
  EXPECT_EQ(units[4], u'#');
  EXPECT_EQ(bytes[4], '#');
  // A zero-sized output asks for the size and is left alone.
  units[0] = u'#';
  bytes[0] = '#';
  EXPECT_EQ(PlatformAnsiToWide("abcde", 5, units, 0), 5);
  EXPECT_EQ(PlatformWideToAnsi(u"abcde", 5, bytes, 0), 5);
  EXPECT_EQ(PlatformWideToAnsi(u"abcde", 5, nullptr, 0), 5);
  EXPECT_EQ(units[0], u'#');
  EXPECT_EQ(bytes[0], '#');
  // Nothing to convert.
  EXPECT_EQ(PlatformAnsiToWide("a", 0, units, 4), 0);
  EXPECT_EQ(PlatformAnsiToWide("a", -1, units, 4), 0);
  EXPECT_EQ(PlatformAnsiToWide(nullptr, 1, units, 4), 0);
  EXPECT_EQ(PlatformWideToAnsi(u"a", 0, bytes, 4), 0);
  EXPECT_EQ(PlatformWideToAnsi(nullptr, 1, bytes, 4), 0);
  EXPECT_EQ(PlatformAnsiToWide("a", 1, units, -1), 0);
  // An embedded NUL is a character.
  EXPECT_EQ(PlatformAnsiToWide("a\0b", 3, units, 4), 3);
  EXPECT_EQ(std::u16string(units, 3), std::u16string(u"a\0b", 3));
}

// --- Replacing a file -------------------------------------------------------------

std::u16string Sibling(const fs::path& target) {
  char16_t out[kPlatformPathUnits];
  if (PlatformSiblingTempName(U16(target).c_str(), out) != 1) return std::u16string();
  return std::u16string(out);
}

TEST_F(PlatformWin32Test, SiblingIsAFreshEmptyFileBesideTheTarget) {
  std::set<std::u16string> names;
  for (int i = 0; i < 20; ++i) {
    const std::u16string name = Sibling(dir_ / "picture.psd");
    ASSERT_FALSE(name.empty());
    const fs::path path(name);
    EXPECT_TRUE(fs::equivalent(path.parent_path(), dir_)) << path;
    EXPECT_TRUE(IsPsdTempName(path)) << path;
    EXPECT_EQ(fs::file_size(path), 0u);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 20u);
  // Forward slashes separate folders too.
  const std::u16string slashed = Sibling(fs::path(dir_.string() + "/other.psd"));
  ASSERT_FALSE(slashed.empty());
  EXPECT_TRUE(fs::equivalent(fs::path(slashed).parent_path(), dir_));
}

TEST_F(PlatformWin32Test, SiblingFailsWithoutAFolderOrAName) {
  char16_t out[kPlatformPathUnits];
  out[0] = u'#';
  EXPECT_EQ(PlatformSiblingTempName(U16(dir_ / "absent" / "x.psd").c_str(), out), 0);
  EXPECT_EQ(PlatformSiblingTempName(U16(dir_.string() + "\\").c_str(), out), 0);
  EXPECT_EQ(PlatformSiblingTempName(u"", out), 0);
  EXPECT_EQ(PlatformSiblingTempName(nullptr, out), 0);
  EXPECT_EQ(PlatformSiblingTempName(u"x.psd", nullptr), 0);
  EXPECT_EQ(out[0], u'#');
  EXPECT_TRUE(Entries(dir_).empty());
}

TEST_F(PlatformWin32Test, ReplaceMovesOverTheTargetOrNothing) {
  const fs::path target = dir_ / "old.psd";
  ASSERT_TRUE(qft::WriteFileBytes(target.string(), Bytes{1, 2, 3}));
  const fs::path first(Sibling(target));
  ASSERT_TRUE(qft::WriteFileBytes(first.string(), Bytes{4}));
  EXPECT_EQ(PlatformReplaceFile(U16(first).c_str(), U16(target).c_str()), 1);
  EXPECT_EQ(qft::ReadFileBytes(target.string()), Bytes({4}));
  EXPECT_FALSE(fs::exists(first));

  // A target that does not exist yet.
  const fs::path fresh = dir_ / "new.psd";
  const fs::path second(Sibling(fresh));
  ASSERT_TRUE(qft::WriteFileBytes(second.string(), Bytes{9}));
  EXPECT_EQ(PlatformReplaceFile(U16(second).c_str(), U16(fresh).c_str()), 1);
  EXPECT_EQ(qft::ReadFileBytes(fresh.string()), Bytes({9}));

  // Nothing moves for a missing source, a folder or a read-only target.
  const fs::path from = dir_ / "from.tmp";
  ASSERT_TRUE(qft::WriteFileBytes(from.string(), Bytes{7}));
  EXPECT_EQ(PlatformReplaceFile(U16(dir_ / "absent.tmp").c_str(), U16(target).c_str()), 0);
  ASSERT_TRUE(fs::create_directory(dir_ / "folder.psd"));
  EXPECT_EQ(PlatformReplaceFile(U16(from).c_str(), U16(dir_ / "folder.psd").c_str()), 0);
  EXPECT_TRUE(fs::is_directory(dir_ / "folder.psd"));
  fs::permissions(target, fs::perms::owner_write, fs::perm_options::remove);
  EXPECT_EQ(PlatformReplaceFile(U16(from).c_str(), U16(target).c_str()), 0);
  EXPECT_EQ(qft::ReadFileBytes(target.string()), Bytes({4}));
  EXPECT_EQ(qft::ReadFileBytes(from.string()), Bytes({7}));
  EXPECT_EQ(PlatformReplaceFile(nullptr, u"x"), 0);
  EXPECT_EQ(PlatformReplaceFile(u"x", nullptr), 0);
}

// Threads' bodies keep SSE values on the stack: the platform's threads
// must start them on a 16-byte aligned stack, as the compiler assumes.
// Windows gives a new 32-bit thread only 4-byte alignment.
void QF_CALL RecordAlignment(void* argument) {
  // Called on an aligned stack, the return address and the saved frame
  // pointer fill the 8 bytes above a 16-byte boundary.
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  *static_cast<std::uintptr_t*>(argument) = (frame + 2 * sizeof(void*)) % 16;
}

TEST(PlatformThreadWin32Test, BodiesStartOnAlignedStacks) {
  for (int i = 0; i < 8; ++i) {
    std::uintptr_t misalignment = 99;
    void* thread = PlatformThreadStart(RecordAlignment, &misalignment);
    ASSERT_NE(thread, nullptr);
    PlatformThreadJoin(thread);
    EXPECT_EQ(misalignment, 0u);
  }
}

}  // namespace

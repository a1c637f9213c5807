// Temporary files: exclusive creation of fresh "PSD" names in $TMPDIR, and
// deletion.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qf_platform.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

// Points TMPDIR at a fresh directory for the test and puts it back after.
class PlatformTempFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    hadTmpdir_ = old != nullptr;
    if (hadTmpdir_) oldTmpdir_ = old;
    dir_ = qft::UniqueTempPath(".tmpdir");
    ASSERT_TRUE(fs::create_directory(dir_));
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (hadTmpdir_) {
      ::setenv("TMPDIR", oldTmpdir_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::string dir_;

 private:
  bool hadTmpdir_ = false;
  std::string oldTmpdir_;
};

std::string NewTempName() {
  char16_t buffer[kPlatformPathUnits];
  if (PlatformTempFileName(buffer) != 1) return std::string();
  return qft::ToU8(buffer);
}

TEST_F(PlatformTempFileTest, CreatesAnEmptyPrivateFileInTmpdir) {
  const std::string path = NewTempName();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::path(path).parent_path().string(), dir_);
  EXPECT_EQ(fs::path(path).filename().string().rfind("PSD", 0), 0u) << path;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::u16string wide = qft::ToU16(path);
  EXPECT_EQ(PlatformDeleteFile(wide.c_str()), 1);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(PlatformDeleteFile(wide.c_str()), 0);
  EXPECT_EQ(PlatformDeleteFile(nullptr), 0);
  EXPECT_EQ(PlatformDeleteFile(u""), 0);
}

TEST_F(PlatformTempFileTest, EveryCallCreatesItsOwnFile) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(NewTempName());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& names : made) {
    for (const std::string& name : names) {
      EXPECT_FALSE(name.empty());
      distinct.insert(name);
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Each name is a file of its own: none was handed out twice.
  EXPECT_EQ(Entries().size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST_F(PlatformTempFileTest, TrailingSlashesOfTmpdirAreDropped) {
  ::setenv("TMPDIR", (dir_ + "//").c_str(), 1);
  const std::string path = NewTempName();
  EXPECT_EQ(fs::path(path).parent_path().string(), dir_);
  EXPECT_EQ(path.find("//"), std::string::npos) << path;
}

TEST_F(PlatformTempFileTest, RelativeTmpdirFallsBackToTmp) {
  ::setenv("TMPDIR", "relative/dir", 1);
  const std::string path = NewTempName();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::path(path).parent_path().string(), "/tmp");
  EXPECT_EQ(PlatformDeleteFile(qft::ToU16(path).c_str()), 1);
}

TEST_F(PlatformTempFileTest, FailsWithoutTouchingTheBufferOrCreatingAFile) {
  char16_t buffer[kPlatformPathUnits];
  buffer[0] = u'#';

  // The directory exists but the name would not fit 260 units.
  const std::string deep = dir_ + "/" + std::string(250, 'd');
  ASSERT_TRUE(fs::create_directory(deep));
  ::setenv("TMPDIR", deep.c_str(), 1);
  EXPECT_EQ(PlatformTempFileName(buffer), 0);
  EXPECT_TRUE(fs::is_empty(deep));

  ::setenv("TMPDIR", (dir_ + "/absent").c_str(), 1);
  EXPECT_EQ(PlatformTempFileName(buffer), 0);

  EXPECT_EQ(buffer[0], u'#');
  EXPECT_EQ(PlatformTempFileName(nullptr), 0);
}

}  // namespace

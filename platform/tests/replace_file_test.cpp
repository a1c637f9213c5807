// Replacing a file whole: the fresh file beside the target and the move
// over it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "qf_platform.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qft::UniqueTempPath(".dir");
    ASSERT_TRUE(fs::create_directory(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::string In(const std::string& name) const { return dir_ + "/" + name; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // PlatformSiblingTempName for `target`, as UTF-8; empty on failure.
  static std::string Sibling(const std::string& target) {
    char16_t out[kPlatformPathUnits];
    const std::u16string wide = qft::ToU16(target);
    if (PlatformSiblingTempName(wide.c_str(), out) != 1) return std::string();
    return qft::ToU8(out);
  }
  static std::int32_t Replace(const std::string& from, const std::string& to) {
    return PlatformReplaceFile(qft::ToU16(from).c_str(), qft::ToU16(to).c_str());
  }

  std::string dir_;
};

TEST_F(ReplaceFileTest, SiblingIsAFreshEmptyHiddenFileBesideTheTarget) {
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    const std::string path = Sibling(In("picture.psd"));
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(fs::path(path).parent_path().string(), dir_);
    const std::string name = fs::path(path).filename().string();
    ASSERT_EQ(name.size(), std::string(".picture.psd.PSD12345678.tmp").size()) << name;
    EXPECT_EQ(name.rfind(".picture.psd.PSD", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
    EXPECT_EQ(name.substr(16, 8).find_first_not_of("0123456789ABCDEF"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 20u);
  EXPECT_FALSE(fs::exists(In("picture.psd")));  // the target is not touched
}

TEST_F(ReplaceFileTest, SiblingFailsWithoutAFolderOrAName) {
  char16_t out[kPlatformPathUnits] = {u'x', 0};
  EXPECT_EQ(PlatformSiblingTempName(nullptr, out), 0);
  EXPECT_EQ(PlatformSiblingTempName(u"", out), 0);
  EXPECT_EQ(PlatformSiblingTempName(qft::ToU16(dir_ + "/").c_str(), out), 0);
  EXPECT_EQ(PlatformSiblingTempName(qft::ToU16(In("missing/a.psd")).c_str(), out), 0);
  // A name that fits only without the 17 added units.
  const std::string longName(kPlatformPathUnits - 10 - dir_.size(), 'n');
  EXPECT_EQ(PlatformSiblingTempName(qft::ToU16(In(longName)).c_str(), out), 0);
  EXPECT_EQ(out[0], u'x');
  EXPECT_EQ(PlatformSiblingTempName(u"a.psd", nullptr), 0);
  EXPECT_TRUE(Entries().empty());
}

TEST_F(ReplaceFileTest, MovesOverAnExistingFileAndKeepsItsPermissions) {
  ASSERT_TRUE(qft::WriteFileBytes(In("old.psd"), Bytes(100, 1)));
  fs::permissions(In("old.psd"), fs::perms::owner_read | fs::perms::owner_write |
                                     fs::perms::group_read);
  const std::string temp = Sibling(In("old.psd"));
  ASSERT_TRUE(qft::WriteFileBytes(temp, Bytes{1, 2, 3}));
  EXPECT_EQ(Replace(temp, In("old.psd")), 1);
  EXPECT_EQ(qft::ReadFileBytes(In("old.psd")), Bytes({1, 2, 3}));
  EXPECT_EQ(fs::status(In("old.psd")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(Entries(), std::vector<std::string>{"old.psd"});

  // A target that does not exist yet.
  const std::string second = Sibling(In("new.psd"));
  ASSERT_TRUE(qft::WriteFileBytes(second, Bytes{9}));
  EXPECT_EQ(Replace(second, In("new.psd")), 1);
  EXPECT_EQ(qft::ReadFileBytes(In("new.psd")), Bytes({9}));
}

TEST_F(ReplaceFileTest, RefusesWithoutMovingAnything) {
  ASSERT_TRUE(qft::WriteFileBytes(In("from.tmp"), Bytes{7}));
  EXPECT_EQ(Replace(In("absent.tmp"), In("to.psd")), 0);
  EXPECT_FALSE(fs::exists(In("to.psd")));
  EXPECT_EQ(PlatformReplaceFile(nullptr, u"x"), 0);
  EXPECT_EQ(PlatformReplaceFile(u"x", nullptr), 0);

  // A folder in the target's place.
  ASSERT_TRUE(fs::create_directory(In("folder.psd")));
  EXPECT_EQ(Replace(In("from.tmp"), In("folder.psd")), 0);
  EXPECT_TRUE(fs::is_directory(In("folder.psd")));

  // A read-only document stays as it is (unless we are root, who may write
  // anything).
  if (::geteuid() != 0) {
    ASSERT_TRUE(qft::WriteFileBytes(In("locked.psd"), Bytes{5, 5}));
    fs::permissions(In("locked.psd"), fs::perms::owner_read);
    EXPECT_EQ(Replace(In("from.tmp"), In("locked.psd")), 0);
    EXPECT_EQ(qft::ReadFileBytes(In("locked.psd")), Bytes({5, 5}));
  }
  EXPECT_EQ(qft::ReadFileBytes(In("from.tmp")), Bytes({7}));
}

}  // namespace

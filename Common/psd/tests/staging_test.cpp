// Staging a source to a temporary file: the copy, the names, and that every
// failure leaves nothing allocated, nothing open and nothing unnamed behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kernel_test.h"
#include "psd/staging.h"
#include "qf_platform.h"
#include "qf_status.h"
#include "test_env.h"
#include "test_files.h"

namespace qf {
namespace {

namespace fs = std::filesystem;
using qft::TempFile;

// Kernel leak checks plus a private temporary directory, so that the test sees every
// temporary file staging makes.
class StagingTest : public qft::KernelTest {
 protected:
  // The directory has to exist before the variable points at it, because staging makes its files
  // there. The old value is saved first so that TearDown can put the environment back for later
  // tests.
  void SetUp() override {
    qft::KernelTest::SetUp();
    const char* old = std::getenv(qft::kTempDirVariable);
    // A null result means the variable was unset, which differs from set but empty, so a flag
    // records it. The text is copied because the pointer may not survive the change to the
    // environment below.
    hadTmpdir_ = old != nullptr;
    if (hadTmpdir_) oldTmpdir_ = old;
    tmpdir_ = qft::UniqueTempPath(".tmpdir");
    ASSERT_TRUE(fs::create_directory(tmpdir_));
    qft::SetEnv(qft::kTempDirVariable, tmpdir_);
  }
  void TearDown() override {
    // Done for each test, so an answer forced in one, even one that stops early, does not carry
    // over to the next.
    PlatformForceMediaAnswer(0);
    if (hadTmpdir_) {
      qft::SetEnv(qft::kTempDirVariable, oldTmpdir_);
    } else {
      qft::UnsetEnv(qft::kTempDirVariable);
    }
    // Must come before remove_all, which would erase the evidence.
    EXPECT_TRUE(StagedFiles().empty()) << "temporary files left behind";
    std::error_code ec;
    // The error_code overload reports failure without throwing, so the base class's TearDown still
    // runs.
    fs::remove_all(tmpdir_, ec);
    qft::KernelTest::TearDown();
  }

  // Lists tmpdir_ itself rather than wherever the variable points, so it still works when a test
  // redirects the variable. A directory that cannot be opened gives an empty list.
  std::vector<std::string> StagedFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tmpdir_, ec)) {
      names.push_back(entry.path().string());
    }
    return names;
  }

  std::string tmpdir_;

 private:
  bool hadTmpdir_ = false;
  std::string oldTmpdir_;
};

// Seeding with the length makes the bytes repeatable: the same size gives the same content on each
// run.
std::vector<std::uint8_t> RandomBytes(std::size_t n) {
  std::mt19937 gen(static_cast<std::uint32_t>(n));
  std::vector<std::uint8_t> bytes(n);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(gen());
  return bytes;
}

// A path buffer holding `path`.
struct PathBuffer {
  explicit PathBuffer(const std::u16string& path) {
    // Strictly less, because the terminator needs one unit: the longest path that fits has
    // kPathUnits - 1 units.
    EXPECT_LT(path.size(), static_cast<std::size_t>(kPathUnits));
    path.copy(units, path.size());
    units[path.size()] = 0;
  }
  std::u16string str() const { return units; }
  // Both input and output of StageToTempFile: it holds the source path going in and the copy's
  // path once a copy has been named.
  char16_t units[kPathUnits];
};

// The kernel's view of the open copy, from its start.
std::vector<std::uint8_t> ReadBack(std::int32_t fd, std::size_t expected) {
  // One spare byte exposes a copy that is too long: with 10 expected, 11 are requested, and
  // getting 11 back makes the comparison fail.
  std::vector<std::uint8_t> bytes(expected + 1);
  if (FileSeek(fd, 0, kSeekSet) != 0) return {};
  const std::int32_t got = FileRead(fd, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return bytes;
}

TEST(IsUncPath, NeedsTwoBackslashesAfterLeadingBlanks) {
  // Each backslash is doubled in a literal, so the third row is three blanks and two backslashes,
  // enough without a server name. In the "x" row the same pair does not count, since a non-blank
  // precedes it.
  const struct {
    const char16_t* path;
    std::int32_t want;
  } cases[] = {
      {u"\\\\server\\share\\a.psd", 1},
      {u" \\\\server", 1},
      {u"   \\\\", 1},
      {u"\\\\?\\C:\\", 1},
      {u"\\", 0},
      {u"  \\", 0},  // the only non-blank is the last character
      {u"\\x\\\\", 0},
      {u"C:\\x", 0},
      {u"x\\\\server", 0},
      {u"/net/server", 0},
      {u"  ", 0},
      {u"", 0},
      {nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path == nullptr ? std::string("(null)") : qft::ToU8(c.path));
    EXPECT_EQ(IsUncPath(c.path), c.want);
  }
}

TEST_F(StagingTest, DriveMediaComesFromThePlatform) {
  const std::u16string tree = qft::ToU16(std::string(QF_SOURCE_ROOT) + "/CMakeLists.txt");
  const std::int32_t real = QueryDriveMedia(tree.c_str());
  // The real answer depends on the machine running the test, so any of the three is accepted.
  EXPECT_TRUE(real == kDriveFixed || real == kDriveOther || real == kDriveUnknown) << real;
  EXPECT_EQ(QueryDriveMedia(u"/no/such/dir/a.psd"), kDriveUnknown);
  PlatformForceMediaAnswer(kDriveOther);
  EXPECT_EQ(QueryDriveMedia(tree.c_str()), kDriveOther);
  PlatformForceMediaAnswer(kDriveFixed);
  // The same missing path gave kDriveUnknown above, so a forced answer wins whatever the path is.
  EXPECT_EQ(QueryDriveMedia(u"/no/such/dir/a.psd"), kDriveFixed);
}

// Sizes around the copy buffer: none, small, exactly one chunk, several
// chunks with a partial last one.
TEST_F(StagingTest, CopiesTheWholeSourceAndLeavesTheCopyOpenAtItsEnd) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{10}, std::size_t{256 * 1024}, std::size_t{600 * 1024 + 7}}) {
    SCOPED_TRACE(size);
    // The largest size, 614407 bytes, is two full chunks of 262144 and a last one of 90119.
    const std::vector<std::uint8_t> bytes = RandomBytes(size);
    TempFile source(bytes);
    PathBuffer path(source.u16path());
    std::int32_t fd = -1;
    bool named = false;
    ASSERT_EQ(StageToTempFile(path.units, &fd, &named), kOk);
    ASSERT_TRUE(named);
    ASSERT_GE(fd, 0);
    const fs::path copy(qft::ToU8(path.str()));
    EXPECT_EQ(copy.parent_path().string(), tmpdir_);
    // Searching backwards from position 0 can match only there, so a result of 0 means the name
    // starts with PSD.
    EXPECT_EQ(copy.filename().string().rfind("PSD", 0), 0u) << copy;

    // Checked before ReadBack, which moves the position.
    EXPECT_EQ(FileSeek(fd, 0, kSeekCur), static_cast<std::int32_t>(size));
    EXPECT_EQ(ReadBack(fd, size), bytes);
    EXPECT_EQ(FileClose(fd), kOk);
    EXPECT_EQ(qft::ReadFileBytes(copy.string()), bytes);
    EXPECT_EQ(source.Read(), bytes);

    EXPECT_EQ(DeleteStagedFile(path.units), 1);
    EXPECT_FALSE(fs::exists(copy));
    ExpectNoKernelLeaks();
  }
}

TEST_F(StagingTest, SourceThatCannotBeOpenedNamesNothing) {
  const std::u16string missing = qft::ToU16(qft::UniqueTempPath(".missing"));
  const std::u16string directory = qft::ToU16(tmpdir_);
  for (const std::u16string& name : {missing, directory}) {
    PathBuffer path(name);
    // Both outputs start with values a failure must not leave, which proves that staging writes
    // them even when it cannot open the source.
    std::int32_t fd = 5;
    bool named = true;
    EXPECT_EQ(StageToTempFile(path.units, &fd, &named), kCannotOpen);
    EXPECT_FALSE(named);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(path.str(), name);
  }
  EXPECT_TRUE(StagedFiles().empty());
}

TEST_F(StagingTest, NoTemporaryNameReleasesEverything) {
  const std::vector<std::uint8_t> bytes = RandomBytes(1000);
  TempFile source(bytes);
  // The source can be opened but its copy has no directory to go in, so this failure comes later
  // than a missing source and returns 0.
  qft::SetEnv(qft::kTempDirVariable, tmpdir_ + "/absent");
  PathBuffer path(source.u16path());
  std::int32_t fd = -1;
  bool named = true;
  EXPECT_EQ(StageToTempFile(path.units, &fd, &named), 0);
  EXPECT_FALSE(named);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(source.Read(), bytes);
}

// Each kernel operation of each kind fails in turn until staging needs no
// more of them than the fault skips.
TEST_F(StagingTest, EveryKernelFaultFailsCleanly) {
  const std::vector<std::uint8_t> bytes = RandomBytes(600 * 1024);
  TempFile source(bytes);
  for (const KernelFault kind : {kFaultAlloc, kFaultRead, kFaultWrite, kFaultSeek}) {
    std::uint32_t failures = 0;
    // The loop ends through the break below. If staging made three reads, runs 1 to 3 would fail
    // and run 4, whose fault never fires, would have to succeed.
    for (std::uint32_t nth = 1;; ++nth) {
      SCOPED_TRACE(testing::Message() << "fault kind " << kind << ", operation " << nth);
      KernelResetFaults();
      KernelFailNth(kind, nth);
      PathBuffer path(source.u16path());
      std::int32_t fd = -1;
      bool named = false;
      const std::int32_t status = StageToTempFile(path.units, &fd, &named);
      // The count is taken before the reset, and the reset comes before any cleanup so that a
      // fault still armed cannot hit the close or delete.
      const bool fired = KernelOperationCount(kind) >= nth;
      KernelResetFaults();
      if (!fired) {
        ASSERT_EQ(status, kOk);
        EXPECT_EQ(FileClose(fd), kOk);
        EXPECT_EQ(DeleteStagedFile(path.units), 1);
        break;
      }
      ++failures;
      EXPECT_EQ(status, 0);
      EXPECT_EQ(fd, -1);
      ExpectNoKernelLeaks();
      const std::vector<std::string> left = StagedFiles();
      // A failure may come before or after the copy is named. Once named, the file stays and the
      // caller must delete it through the path buffer; before that, the buffer still holds the
      // source path.
      if (named) {
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(qft::ToU16(left[0]), path.str());
        EXPECT_EQ(DeleteStagedFile(path.units), 1);
      } else {
        EXPECT_TRUE(left.empty());
        EXPECT_EQ(path.str(), source.u16path());
      }
      EXPECT_EQ(source.Read(), bytes);
      ASSERT_LT(nth, 100u) << "the sweep does not end";
    }
    // Without this, a kind that staging never uses would succeed on the first run and pass with
    // nothing tested.
    EXPECT_GT(failures, 0u) << "fault kind " << kind << " never reached staging";
  }
}

}  // namespace
}  // namespace qf

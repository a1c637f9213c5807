// The media kind of a file's device.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "qf_platform.h"
#include "test_files.h"

namespace {

class PlatformMediaTest : public ::testing::Test {
 protected:
  void TearDown() override { PlatformForceMediaAnswer(0); }
};

// What sysfs says about the device of `path`, first byte of `removable`
// for the device or (a partition) its disk; 0 when there is no such entry.
char RemovableFlag(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  const std::string base =
      "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  for (const char* name : {"/removable", "/../removable"}) {
    std::ifstream in(base + name);
    char c = 0;
    if (in.get(c)) return c;
  }
  return 0;
}

// The file's device decides: sysfs is read here independently of the
// stand-in.  Without a sysfs entry only a network file system is "other".
TEST_F(PlatformMediaTest, SourceTreeFileFollowsItsDevice) {
  const std::string path = std::string(QF_SOURCE_ROOT) + "/CMakeLists.txt";
  const std::int32_t answer = PlatformQueryMedia(qft::ToU16(path).c_str());
  switch (RemovableFlag(path)) {
    case '0':
      EXPECT_EQ(answer, kMediaFixed);
      break;
    case '1':
      EXPECT_EQ(answer, kMediaOther);
      break;
    default:
      EXPECT_TRUE(answer == kMediaUnknown || answer == kMediaOther) << answer;
      break;
  }
}

TEST_F(PlatformMediaTest, NoDeviceOrNoFileCannotBeTold) {
  // proc has no block device behind it.
  EXPECT_EQ(PlatformQueryMedia(u"/proc/self/status"), kMediaUnknown);
  const std::string missing = qft::UniqueTempPath(".missing");
  EXPECT_EQ(PlatformQueryMedia(qft::ToU16(missing).c_str()), kMediaUnknown);
  EXPECT_EQ(PlatformQueryMedia(u""), kMediaUnknown);
  EXPECT_EQ(PlatformQueryMedia(nullptr), kMediaUnknown);
  // An unpaired surrogate names no file.
  EXPECT_EQ(PlatformQueryMedia(u"/tmp/\xD800"), kMediaUnknown);
}

TEST_F(PlatformMediaTest, ForcedAnswerHoldsForEveryPathUntilCleared) {
  const std::u16string real = qft::ToU16(std::string(QF_SOURCE_ROOT) + "/CMakeLists.txt");
  const std::int32_t before = PlatformQueryMedia(real.c_str());
  PlatformForceMediaAnswer(kMediaOther);
  EXPECT_EQ(PlatformQueryMedia(real.c_str()), kMediaOther);
  EXPECT_EQ(PlatformQueryMedia(u"/proc/self/status"), kMediaOther);
  EXPECT_EQ(PlatformQueryMedia(u"/no/such/file"), kMediaOther);
  PlatformForceMediaAnswer(kMediaFixed);
  EXPECT_EQ(PlatformQueryMedia(u"/no/such/file"), kMediaFixed);
  PlatformForceMediaAnswer(0);
  EXPECT_EQ(PlatformQueryMedia(real.c_str()), before);
  EXPECT_EQ(PlatformQueryMedia(u"/no/such/file"), kMediaUnknown);
}

}  // namespace

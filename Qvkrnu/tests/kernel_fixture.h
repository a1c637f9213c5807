// Fixture of the kernel's own tests: every test starts with no fault planned
// and must end with no live blocks, no open descriptors and no frees of
// unknown blocks beyond the ones it made on purpose.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qvkrnu_testing.h"

namespace qvkt {

inline std::string LiveBlocks() {
  std::vector<char> text(1 << 14);
  std::uint32_t n = KernelDescribeLiveBlocks(text.data(), static_cast<std::uint32_t>(text.size()));
  return std::to_string(n) + " live block(s):\n" + text.data();
}

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KernelResetFaults();
    KernelGetMemoryStats(&start_);
  }
  void TearDown() override {
    KernelResetFaults();
    KernelMemoryStats now{};
    KernelGetMemoryStats(&now);
    EXPECT_EQ(now.liveBlocks, 0u) << LiveBlocks();
    EXPECT_EQ(now.liveBytes, 0u);
    EXPECT_EQ(now.openFiles, 0u);
    EXPECT_EQ(now.badFrees, start_.badFrees + expectedBadFrees_);
  }
  // Bad frees the test causes on purpose.
  void ExpectBadFrees(std::uint32_t n) { expectedBadFrees_ = n; }

 private:
  KernelMemoryStats start_{};
  std::uint32_t expectedBadFrees_ = 0;
};

}  // namespace qvkt

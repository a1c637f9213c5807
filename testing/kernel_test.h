// GoogleTest helpers around the kernel stand-in: a fixture that fails a test
// which leaves kernel blocks or files behind, and an owner of a kernel file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "qvkrnu_testing.h"

namespace qft {

// The kernel's live blocks and open files, as "tag:line size" lines.
std::string DescribeLiveBlocks();

// Base fixture: SetUp clears every fault and takes the kernel's counts;
// TearDown clears the faults again and expects the same live blocks and open
// files as at SetUp and no bad frees, printing the live blocks otherwise.
// Kernel resources a test holds must be released inside the test body (keep
// hosts and files as locals there).
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Checks the counts now (e.g. between the steps of one test).
  void ExpectNoKernelLeaks() const;

 private:
  KernelMemoryStats start_{};
};

// A file opened through the kernel (FileOpen with `flags`), closed on
// destruction.  fd() is -1 when the open failed.
class KernelFile {
 public:
  explicit KernelFile(const std::u16string& path, std::int32_t flags = 0,
                      std::int32_t permission = 0x100);
  KernelFile(const KernelFile&) = delete;
  KernelFile& operator=(const KernelFile&) = delete;
  ~KernelFile();

  std::int32_t fd() const { return fd_; }
  // The kernel's position, or -1.
  std::int32_t Position() const;
  void Close();

 private:
  std::int32_t fd_ = -1;
};

}  // namespace qft

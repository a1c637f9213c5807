/*
 * Compares the kernel's counters with a snapshot taken at the start of the test, so a leak is
 * reported by the test that caused it, and wraps a kernel file in an owning object.
 */
#include "kernel_test.h"

#include <vector>

namespace qft {

std::string DescribeLiveBlocks() {
  std::vector<char> buffer(1 << 16);
  const std::uint32_t count =
      KernelDescribeLiveBlocks(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
  return std::to_string(count) + " live block(s):\n" + buffer.data();
}

void KernelTest::SetUp() {
  KernelResetFaults();
  KernelGetMemoryStats(&start_);
}

void KernelTest::TearDown() {
  KernelResetFaults();
  ExpectNoKernelLeaks();
}

void KernelTest::ExpectNoKernelLeaks() const {
  KernelMemoryStats now{};
  KernelGetMemoryStats(&now);
  EXPECT_EQ(now.liveBlocks, start_.liveBlocks) << DescribeLiveBlocks();
  EXPECT_EQ(now.liveBytes, start_.liveBytes);
  EXPECT_EQ(now.openFiles, start_.openFiles) << "kernel files left open";
  EXPECT_EQ(now.badFrees, start_.badFrees) << "frees of blocks the kernel does not know";
}

KernelFile::KernelFile(const std::u16string& path, std::int32_t flags,
                       std::int32_t permission)
    : fd_(FileOpen(path.c_str(), flags, permission)) {}

KernelFile::~KernelFile() { Close(); }

std::int32_t KernelFile::Position() const {
  // Seeking by zero from the current position reports it without moving.
  return fd_ < 0 ? -1 : FileSeek(fd_, 0, kSeekCur);
}

void KernelFile::Close() {
  if (fd_ >= 0) FileClose(fd_);
  // Makes a second Close, or the destructor after an explicit one, do nothing.
  fd_ = -1;
}

}  // namespace qft

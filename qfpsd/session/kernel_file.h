// Kernel resources of a host that release themselves: a file descriptor
// (move-only) and a bitmap record.
#pragma once

#include <cstdint>
#include <utility>

#include "qf_kernel.h"

namespace qfpsd {

class KernelFile {
 public:
  KernelFile() = default;
  KernelFile(const char16_t* path, std::int32_t flags, std::int32_t permission)
      : fd_(FileOpen(path, flags, permission)) {}
  KernelFile(KernelFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  KernelFile& operator=(KernelFile&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  KernelFile(const KernelFile&) = delete;
  KernelFile& operator=(const KernelFile&) = delete;
  ~KernelFile() { Close(); }

  bool IsOpen() const { return fd_ >= 0; }
  std::int32_t fd() const { return fd_; }
  // FileClose's status (1 when nothing was open): a buffered write can still
  // fail here.
  std::int32_t Close() {
    if (fd_ < 0) return 1;
    return FileClose(std::exchange(fd_, -1));
  }

 private:
  std::int32_t fd_ = -1;
};

// BitmapFree on every exit; it accepts a record that was never initialised
// (all zero) and one the module freed already.
class BitmapGuard {
 public:
  explicit BitmapGuard(BitmapHandle* bitmap) : bitmap_(bitmap) {}
  BitmapGuard(const BitmapGuard&) = delete;
  BitmapGuard& operator=(const BitmapGuard&) = delete;
  ~BitmapGuard() { BitmapFree(bitmap_); }

 private:
  BitmapHandle* bitmap_;
};

}  // namespace qfpsd

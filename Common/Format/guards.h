// Owners of what the module takes from the kernel.  Each releases its
// resource in its destructor with the right source tag, so that every exit
// of a call releases everything by construction.
#pragma once

#include <cstdint>

#include "qf_kernel.h"

namespace qf {

// A MemAlloc block of `count` T, freed with its tag.
template <typename T>
class KernelArray {
 public:
  explicit KernelArray(const char* tag) : tag_(tag) {}
  KernelArray(const KernelArray&) = delete;
  KernelArray& operator=(const KernelArray&) = delete;
  ~KernelArray() { Reset(); }

  // Replaces any block held.  Returns false (holding nothing) when the
  // kernel refuses; count 0 holds nothing and succeeds.
  bool Allocate(std::uint32_t count, std::int32_t line) {
    Reset();
    if (count == 0) return true;
    data_ = static_cast<T*>(MemAlloc(count, sizeof(T), line, tag_));
    if (data_ == nullptr) return false;
    count_ = count;
    return true;
  }
  void Reset() {
    if (data_ != nullptr) MemFree(data_, __LINE__, tag_);
    data_ = nullptr;
    count_ = 0;
  }
  // Gives up ownership.
  T* Release() {
    T* d = data_;
    data_ = nullptr;
    count_ = 0;
    return d;
  }
  T* get() const { return data_; }
  std::uint32_t count() const { return count_; }
  T& operator[](std::uint32_t i) const { return data_[i]; }

 private:
  const char* tag_;
  T* data_ = nullptr;
  std::uint32_t count_ = 0;
};

// An open kernel file descriptor, closed on destruction.
class ScopedFile {
 public:
  ScopedFile() = default;
  explicit ScopedFile(std::int32_t fd) : fd_(fd) {}
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;
  ~ScopedFile() { Close(); }

  void Reset(std::int32_t fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ != -1) FileClose(fd_);
    fd_ = -1;
  }
  std::int32_t get() const { return fd_; }
  bool valid() const { return fd_ != -1; }

 private:
  std::int32_t fd_ = -1;
};

}  // namespace qf

// What the fuzz targets share: the scratch file an input is written to, and
// the check that a run left no kernel resource behind.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "qvkrnu_testing.h"

namespace qffuzz {

// A file of this process for the current input, removed at exit.
inline const std::string& ScratchPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/qf-fuzz-" +
           std::to_string(getpid()) + ".psd";
  }();
  static const bool removedAtExit = [] {
    std::atexit([] { std::remove(ScratchPath().c_str()); });
    return true;
  }();
  (void)removedAtExit;
  return path;
}

// Writes the input's file; false when it cannot be written.
inline bool WriteScratch(const std::uint8_t* data, std::size_t size) {
  FILE* f = std::fopen(ScratchPath().c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && written;
}

// Aborts, listing what is live, when the kernel holds more than `before`.
inline void CheckNothingLive(const KernelMemoryStats& before) {
  KernelMemoryStats after{};
  KernelGetMemoryStats(&after);
  if (after.liveBlocks != before.liveBlocks || after.openFiles != before.openFiles ||
      after.badFrees != before.badFrees) {
    char text[4096];
    KernelDescribeLiveBlocks(text, sizeof text);
    std::fprintf(stderr, "kernel resources left behind:\n%s\n", text);
    std::abort();
  }
}

}  // namespace qffuzz

// Fuzz target: the input bytes as a save request (roundtrip_case.h), saved
// through fltSave and read back through fltInfo and fltLoad; any
// difference from the writer's rules aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "roundtrip_check.h"

namespace {

// A directory of this process for its documents, removed at exit.
const std::string& WorkDirectory() {
  static const std::string dir = [] {
    const std::filesystem::path p = std::filesystem::temp_directory_path() /
                                    ("qf-roundtrip-" + std::to_string(getpid()));
    std::filesystem::create_directories(p);
    return p.string();
  }();
  // Registered once the name is made, so that it is still alive at exit.
  static const bool removedAtExit = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(WorkDirectory(), ec);
    });
    return true;
  }();
  (void)removedAtExit;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = qfrt::CheckRoundTrip(data, size, WorkDirectory());
  if (!problem.empty()) {
    std::fprintf(stderr, "round trip: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}

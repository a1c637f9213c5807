// Temporary files: a fresh, exclusively created file in the temporary
// directory (GetTempPathW + GetTempFileNameW with the prefix "PSD" on
// Windows), and deletion.
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "platform_internal.h"
#include "qf_platform.h"

namespace qfp {

std::uint32_t RandomNameBits() {
  std::uint32_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == sizeof value) return value;
  static std::atomic<std::uint64_t> counter{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t x = counter.fetch_add(1, std::memory_order_relaxed) +
                    static_cast<std::uint64_t>(now.tv_nsec) +
                    (static_cast<std::uint64_t>(::getpid()) << 32);
  // splitmix64 finaliser
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return static_cast<std::uint32_t>(x ^ (x >> 31));
}

}  // namespace qfp

namespace {

// Names tried before giving up while each one we pick already exists.
constexpr int kNameAttempts = 100;

std::string TempDirectory() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = (env != nullptr && env[0] == '/') ? env : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::int32_t CreateTempFile(char16_t* buffer) {
  const std::string dir = TempDirectory();
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    char name[24];
    std::snprintf(name, sizeof name, "/PSD%08X.tmp", static_cast<unsigned>(qfp::RandomNameBits()));
    const std::string path = dir + name;
    std::u16string wide;
    // A directory that is not UTF-8 could not be named back to the kernel.
    if (!qfp::Utf8ToUtf16(path, &wide)) return 0;
    // Every name has the same length, so one that does not fit never will.
    if (wide.size() + 1 > static_cast<std::size_t>(kPlatformPathUnits)) return 0;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return 0;
    }
    ::close(fd);
    for (std::size_t i = 0; i < wide.size(); ++i) buffer[i] = wide[i];
    buffer[wide.size()] = 0;
    return 1;
  }
  return 0;
}

}  // namespace

extern "C" {

QFPLATFORM_API std::int32_t QF_CALL PlatformTempFileName(char16_t* buffer) {
  if (buffer == nullptr) return 0;
  try {
    return CreateTempFile(buffer);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

QFPLATFORM_API std::int32_t QF_CALL PlatformDeleteFile(const char16_t* path) {
  try {
    std::string utf8;
    if (!qfp::PathToUtf8(path, &utf8)) return 0;
    return ::unlink(utf8.c_str()) == 0 ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

}  // extern "C"

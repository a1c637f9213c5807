// QFPSD_LOAD_THREADS and the threads loads share, alike on both systems.
#include <atomic>

#include "platform_internal.h"
#include "qf_platform.h"

namespace qfp {

std::int32_t ParseThreadSetting(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  std::int32_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + (*p - '0');
    if (value > 64) return 0;
  }
  return value;
}

}  // namespace qfp

namespace {

// Like the processors themselves, the pool belongs to the process.
std::atomic<std::int32_t>& ThreadsTaken() {
  static std::atomic<std::int32_t> taken{0};
  return taken;
}

}  // namespace

extern "C" {

QFPLATFORM_API std::int32_t QF_CALL PlatformThreadsTake(std::int32_t wanted) {
  static const std::int32_t pool = PlatformProcessorCount() - 1;
  if (wanted <= 0) return 0;
  std::atomic<std::int32_t>& taken = ThreadsTaken();
  std::int32_t now = taken.load();
  for (;;) {
    const std::int32_t left = pool - now;
    if (left <= 0) return 0;
    const std::int32_t grant = wanted < left ? wanted : left;
    if (taken.compare_exchange_weak(now, now + grant)) return grant;
  }
}

QFPLATFORM_API void QF_CALL PlatformThreadsGive(std::int32_t count) {
  if (count > 0) ThreadsTaken().fetch_sub(count);
}

}  // extern "C"

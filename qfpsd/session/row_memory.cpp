#include "row_memory.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace qfpsd {

void AdviseLargeRows(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t kWorthIt = std::size_t{4} << 20;  // two huge pages
  if (data == nullptr || bytes < kWorthIt) return;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  const auto mask = static_cast<std::uintptr_t>(page) - 1;
  const auto first = reinterpret_cast<std::uintptr_t>(data);
  // madvise takes whole pages: only those inside the block.
  const std::uintptr_t start = (first + mask) & ~mask;
  const std::uintptr_t end = (first + bytes) & ~mask;
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace qfpsd

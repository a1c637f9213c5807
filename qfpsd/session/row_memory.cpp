#include "row_memory.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <system_error>
#endif

namespace qfpsd {

#if defined(__linux__)
namespace {

constexpr std::size_t kWorthHugePages = std::size_t{4} << 20;  // two huge pages
// Each thread faults in at least this much; at most this many threads.
constexpr std::size_t kFaultShare = std::size_t{8} << 20;
constexpr unsigned kMaxFaultThreads = 8;

void AdviseHugePages(void* data, std::size_t bytes, std::uintptr_t mask) {
#if defined(MADV_HUGEPAGE)
  const auto first = reinterpret_cast<std::uintptr_t>(data);
  // madvise takes whole pages: only those inside the block.
  const std::uintptr_t start = (first + mask) & ~mask;
  const std::uintptr_t end = (first + bytes) & ~mask;
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
  (void)mask;
#endif
}

// One write per page makes the system supply the page.
void Touch(volatile std::uint8_t* from, std::size_t bytes, std::size_t page) {
  for (std::size_t i = 0; i < bytes; i += page) from[i] = 0;
}

}  // namespace

RowPrefault::RowPrefault(void* data, std::size_t bytes) {
  if (data == nullptr || bytes < kWorthHugePages) return;
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return;
  const auto page = static_cast<std::size_t>(pageSize);
  AdviseHugePages(data, bytes, page - 1);

  const unsigned cores = std::thread::hardware_concurrency();
  std::size_t threads = (bytes + kFaultShare - 1) / kFaultShare;
  if (threads > kMaxFaultThreads) threads = kMaxFaultThreads;
  if (threads > cores) threads = cores;
  if (threads < 2) return;  // the load's own writes fault it in as well
  auto* base = static_cast<std::uint8_t*>(data);
  const std::size_t share = (bytes / threads + page - 1) / page * page;
  try {
    crew_.reserve(threads);
    for (std::size_t from = 0; from < bytes; from += share) {
      const std::size_t n = bytes - from < share ? bytes - from : share;
      crew_.emplace_back(Touch, base + from, n, page);
    }
  } catch (const std::system_error&) {
    // Fewer threads: the rest is faulted in by the load's writes.
  } catch (const std::bad_alloc&) {
  }
}

void RowPrefault::Wait() {
  for (std::thread& t : crew_) t.join();
  crew_.clear();
}

#else

RowPrefault::RowPrefault(void*, std::size_t) {}
void RowPrefault::Wait() {}

#endif

void CopyRowIntoImage(std::uint8_t* to, const std::uint8_t* from, std::size_t bytes) {
#if defined(__SSE2__)
  constexpr std::size_t kWorthStreaming = 4096;
  if (bytes >= kWorthStreaming) {
    // Up to the first 16-byte boundary of the destination, plainly.
    const std::size_t head = (16 - (reinterpret_cast<std::uintptr_t>(to) & 15)) & 15;
    std::memcpy(to, from, head);
    std::size_t i = head;
    for (; i + 64 <= bytes; i += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), a);
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 32), c);
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 48), d);
    }
    std::memcpy(to + i, from + i, bytes - i);
    // The streamed stores are ordered before anything the caller does next.
    _mm_sfence();
    return;
  }
#endif
  std::memcpy(to, from, bytes);
}

}  // namespace qfpsd

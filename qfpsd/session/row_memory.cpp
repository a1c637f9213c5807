/*
 * Readies the large block that a load's rows are written to, and copies rows into it. On Linux a
 * block of 4 MiB or more is advised for huge pages; Start then launches threads that claim 1 MiB
 * chunks through a shared counter, write to each chunk page by page and mark it done. A range may
 * be written only after WaitFor has returned for it, because a late touch would put zeros over row
 * bytes. On other systems the prefault calls do nothing, while CopyRowIntoImage works everywhere.
 */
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
// A thread for each 8 MiB, at most 8; the block is touched 1 MiB at a time,
// from its start, so that the first rows can be written soon.
constexpr std::size_t kFaultShare = std::size_t{8} << 20;
constexpr unsigned kMaxFaultThreads = 8;
constexpr std::size_t kChunk = std::size_t{1} << 20;

// `mask` is the page size less one. With 4096-byte pages, a block at 0x1010 of 0x3000 bytes gives
// start 0x2000 and end 0x4000. The result of madvise is ignored, since the advice is only a hint.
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

}  // namespace

// Each early return leaves chunks_ at 0, which turns Start and WaitFor into no-ops.
RowPrefault::RowPrefault(void* data, std::size_t bytes) {
  if (data == nullptr || bytes < kWorthHugePages) return;
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return;
  page_ = static_cast<std::size_t>(pageSize);
  AdviseHugePages(data, bytes, page_ - 1);
  const unsigned cores = std::thread::hardware_concurrency();
  // Rounded up: 69 MiB makes 9 shares, which the cap cuts to 8. hardware_concurrency may return 0
  // when it cannot tell, and that ends in the return below.
  std::size_t threads = (bytes + kFaultShare - 1) / kFaultShare;
  if (threads > kMaxFaultThreads) threads = kMaxFaultThreads;
  if (threads > cores) threads = cores;
  if (threads < 2) return;  // the load's own writes fault it in as well
  done_.reset(new (std::nothrow) std::atomic<bool>[(bytes + kChunk - 1) / kChunk]);
  if (!done_) return;
  data_ = static_cast<std::uint8_t*>(data);
  bytes_ = bytes;
  chunks_ = (bytes + kChunk - 1) / kChunk;
  threads_ = threads;
  for (std::size_t i = 0; i < chunks_; ++i) done_[i].store(false, std::memory_order_relaxed);
}

void AdviseRowMemory(void* data, std::size_t bytes) {
  if (data == nullptr || bytes < kWorthHugePages) return;
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize > 0) AdviseHugePages(data, bytes, static_cast<std::uintptr_t>(pageSize) - 1);
}

// The atomic increment gives a chunk to one caller only, so the crew and a waiting thread can
// share this method.
bool RowPrefault::TouchNext() {
  const std::size_t chunk = next_.fetch_add(1);
  if (chunk >= chunks_) return false;
  const std::size_t from = chunk * kChunk;
  const std::size_t to = bytes_ - from < kChunk ? bytes_ : from + kChunk;
  // One write per page makes the system supply the page.
  volatile std::uint8_t* bytes = data_;
  for (std::size_t i = from; i < to; i += page_) bytes[i] = 0;
  // Pairs with the acquire load in WaitFor: the zeros written above come before any row byte the
  // waiting thread writes.
  done_[chunk].store(true, std::memory_order_release);
  return true;
}

void RowPrefault::Start() {
  if (started_ || chunks_ == 0) return;
  started_ = true;
  try {
    crew_.reserve(threads_);
    for (std::size_t t = 0; t < threads_; ++t) {
      crew_.emplace_back([this] {
        while (TouchNext()) {
        }
      });
    }
  } catch (const std::system_error&) {
    // Fewer threads, or none: WaitFor touches what they do not.
  } catch (const std::bad_alloc&) {
  }
}

void RowPrefault::WaitFor(std::size_t offset, std::size_t length) {
  if (!started_ || length == 0 || offset >= bytes_) return;
  const std::size_t last = (offset + length - 1 < bytes_ ? offset + length - 1 : bytes_ - 1) / kChunk;
  for (std::size_t chunk = offset / kChunk; chunk <= last; ++chunk) {
    while (!done_[chunk].load(std::memory_order_acquire)) {
      // The chunk claimed here need not be the awaited one. Once none is left to claim, another
      // thread is still touching it, so this one yields.
      if (!TouchNext()) std::this_thread::yield();
    }
  }
}

// No stop signal is needed, as the threads end when the chunks run out. Clearing the crew lets the
// destructor call this again.
void RowPrefault::Wait() {
  for (std::thread& t : crew_) t.join();
  crew_.clear();
}

#else

void AdviseRowMemory(void*, std::size_t) {}
RowPrefault::RowPrefault(void*, std::size_t) {}
bool RowPrefault::TouchNext() { return false; }
void RowPrefault::Start() {}
void RowPrefault::WaitFor(std::size_t, std::size_t) {}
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

// Memory: every block the kernel hands out, to callers or to itself, is
// recorded with its size, line and tag, so that tests can see leaks and
// frees of blocks that were never allocated (or were freed already).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "kernel_internal.h"

namespace qvk {
namespace {

// New blocks carry this byte so that nobody comes to rely on zeros.
constexpr std::uint8_t kFreshPattern = 0xA5;
constexpr std::size_t kTagChars = 32;

struct BlockInfo {
  std::uint32_t size;
  std::int32_t line;
  char tag[kTagChars];
};

// The records are split by block address over shards with a lock each,
// so that hosts loading documents on many threads do not queue on one
// lock for every allocation.
struct Shard {
  std::mutex mutex;
  std::unordered_map<void*, BlockInfo> blocks;
  std::uint64_t liveBytes = 0;
  std::uint32_t badFrees = 0;
};

constexpr std::size_t kShards = 64;

struct Tracker {
  Shard shards[kShards];
};

// Never destroyed: blocks may be freed from other libraries' static
// destructors.
Tracker& GetTracker() {
  static Tracker* tracker = new Tracker;
  return *tracker;
}

Shard& ShardOf(void* block) {
  // Blocks are at least 16-byte aligned: the low bits say nothing.
  const auto address = reinterpret_cast<std::uintptr_t>(block) >> 4;
  return GetTracker().shards[(address ^ (address >> 7) ^ (address >> 13)) % kShards];
}

}  // namespace

void* AllocateBlock(std::uint64_t bytes, std::int32_t line, const char* tag) {
  if (CountOperation(kFaultAlloc)) return nullptr;
  if (bytes == 0 || bytes > UINT32_MAX) return nullptr;
  if (bytes > SIZE_MAX) return nullptr;
  void* block = std::malloc(static_cast<std::size_t>(bytes));
  if (block == nullptr) return nullptr;
  std::memset(block, kFreshPattern, static_cast<std::size_t>(bytes));

  BlockInfo info{};
  info.size = static_cast<std::uint32_t>(bytes);
  info.line = line;
  std::snprintf(info.tag, sizeof info.tag, "%s", tag != nullptr ? tag : "?");
  Shard& shard = ShardOf(block);
  try {
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.blocks.emplace(block, info);
    shard.liveBytes += info.size;
  } catch (const std::bad_alloc&) {
    std::free(block);
    return nullptr;
  }
  return block;
}

void* AllocateClearedBlock(std::uint64_t bytes, std::int32_t line,
                           const char* tag) {
  void* block = AllocateBlock(bytes, line, tag);
  if (block != nullptr) std::memset(block, 0, static_cast<std::size_t>(bytes));
  return block;
}

bool FreeBlock(void* block) {
  if (block == nullptr) return true;
  Shard& shard = ShardOf(block);
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.blocks.find(block);
    if (it == shard.blocks.end()) {
      ++shard.badFrees;
      return false;
    }
    shard.liveBytes -= it->second.size;
    shard.blocks.erase(it);
  }
  std::free(block);
  return true;
}

}  // namespace qvk

extern "C" {

QVKRNU_API void* QF_CALL MemAlloc(std::uint32_t count, std::uint32_t size,
                                  std::int32_t line, const char* tag) {
  std::uint64_t bytes = static_cast<std::uint64_t>(count) * size;
  return qvk::AllocateBlock(bytes, line, tag);
}

QVKRNU_API void QF_CALL MemFree(void* block, std::int32_t, const char*) {
  qvk::FreeBlock(block);
}

QVKRNU_API void QF_CALL MemFreeKernelBlock(void* block, std::int32_t,
                                           const char*) {
  qvk::FreeBlock(block);
}

QVKRNU_API std::int32_t QF_CALL MemCompare(const void* a, const void* b,
                                           std::uint32_t n) {
  if (n == 0) return 0;
  int r = std::memcmp(a, b, n);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

QVKRNU_API void QF_CALL MemCopy(void* dst, const void* src, std::uint32_t n) {
  if (n != 0) std::memmove(dst, src, n);
}

QVKRNU_API void QF_CALL MemSet(void* dst, std::int32_t byte, std::uint32_t n) {
  if (n != 0) std::memset(dst, byte, n);
}

QVKRNU_API void KernelGetMemoryStats(KernelMemoryStats* stats) {
  if (stats == nullptr) return;
  std::size_t blocks = 0;
  std::uint64_t bytes = 0;
  std::uint32_t badFrees = 0;
  for (qvk::Shard& shard : qvk::GetTracker().shards) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    blocks += shard.blocks.size();
    bytes += shard.liveBytes;
    badFrees += shard.badFrees;
  }
  stats->liveBlocks = static_cast<std::uint32_t>(blocks);
  stats->liveBytes = bytes;
  stats->badFrees = badFrees;
  stats->openFiles = qvk::OpenFileCount();
}

QVKRNU_API std::uint32_t KernelDescribeLiveBlocks(char* buffer,
                                                  std::uint32_t size) {
  std::uint32_t used = 0;
  std::size_t count = 0;
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  for (qvk::Shard& shard : qvk::GetTracker().shards) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    count += shard.blocks.size();
    for (const auto& [block, info] : shard.blocks) {
      (void)block;
      if (buffer == nullptr || size == 0 || used + 1 >= size) continue;
      int n = std::snprintf(buffer + used, size - used, "%s:%d %u\n", info.tag,
                            static_cast<int>(info.line),
                            static_cast<unsigned>(info.size));
      if (n < 0) continue;
      used += static_cast<std::uint32_t>(n);
      if (used >= size) used = size - 1;  // snprintf truncated and terminated
    }
  }
  return static_cast<std::uint32_t>(count);
}

}  // extern "C"

// Test hooks of the kernel stand-in: memory accounting and fault injection.
// Not part of the kernel's table; the module never calls these.
#pragma once

#include <cstdint>

#include "qf_kernel.h"

extern "C" {

struct KernelMemoryStats {
  std::uint32_t liveBlocks;  // MemAlloc blocks and kernel blocks not yet freed
  std::uint64_t liveBytes;
  std::uint32_t badFrees;    // frees of blocks the kernel does not know
  std::uint32_t openFiles;   // descriptors not yet closed
};

QVKRNU_API void KernelGetMemoryStats(KernelMemoryStats* stats);
// Writes "tag:line size" lines for every live block into buffer (truncated,
// always terminated); returns the number of live blocks.
QVKRNU_API std::uint32_t KernelDescribeLiveBlocks(char* buffer,
                                                  std::uint32_t size);

enum KernelFault : std::int32_t {
  kFaultAlloc = 0,  // MemAlloc returns null (also the kernel's own blocks)
  kFaultRead = 1,   // FileRead returns fewer bytes than asked
  kFaultWrite = 2,  // FileWrite / FileWriteBlock write fewer bytes
  kFaultSeek = 3,   // FileSeek and FileSeek64 return -1
  kFaultKinds = 4
};

// Makes the nth operation of `kind` from now fail (1 = the next one);
// 0 disables.  Counting restarts at every call.
QVKRNU_API void KernelFailNth(KernelFault kind, std::uint32_t nth);
// Operations of `kind` performed since the last KernelResetFaults.
QVKRNU_API std::uint32_t KernelOperationCount(KernelFault kind);
// Disables every fault and zeroes the operation counts.
QVKRNU_API void KernelResetFaults(void);

// Makes FileSeek64 reach no position past `largest` (and tell no size past
// it), as a kernel whose files have 32-bit offsets (largest 2^31 - 1);
// 0 lifts the limit.  Not reset by KernelResetFaults.
QVKRNU_API void KernelLimitFileOffsets(std::int64_t largest);

// Makes the files opened from now on tell every position `base` bytes
// further on (FileSeek, FileSeek64), as though their first byte lay at
// `base` and nothing before it could be reached: a writer then works at
// positions past 2 or 4 GiB while the file holds only what it wrote.  The
// limit of KernelLimitFileOffsets applies to the told positions.  0 ends
// it for the files opened after; files keep the shift they were opened
// with.  Not reset by KernelResetFaults.
QVKRNU_API void KernelShiftFilePositions(std::int64_t base);

}  // extern "C"

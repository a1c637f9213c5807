// The handover between a calling thread and a worker lane: each side spins
// briefly, then sleeps on the lane's signal until the other side wakes it.
// Shared by the row workers of the composite and the band workers of the
// renderer and the ZIP composite.
#pragma once

#include <atomic>
#include <cstdint>

#include "qf_platform.h"

namespace qf {

inline void CpuRelax() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __builtin_ia32_pause();
#endif
}

// Spins before sleeping: the other side usually acts within microseconds.
inline constexpr std::uint32_t kCallerSpins = 1u << 14;
inline constexpr std::uint32_t kLaneSpins = 1u << 11;

// Waits until ready() holds.  The flags are sequentially consistent, so
// that either the waiter sees the state change or the changer sees the
// waiter asleep and wakes it (under the signal, which the waiter holds
// until it sleeps).  `Lane` is any lane whose `signal` came from
// PlatformSignalCreate.
template <typename Lane, typename Ready>
void Await(Lane& lane, std::atomic<bool>& sleeping, std::uint32_t spins, Ready ready) {
  for (std::uint32_t i = 0; i < spins; ++i) {
    if (ready()) return;
    CpuRelax();
  }
  PlatformSignalLock(lane.signal);
  sleeping.store(true);
  while (!ready()) PlatformSignalWait(lane.signal);
  sleeping.store(false);
  PlatformSignalUnlock(lane.signal);
}

template <typename Lane>
void Wake(Lane& lane, const std::atomic<bool>& sleeping) {
  if (!sleeping.load()) return;
  PlatformSignalLock(lane.signal);
  PlatformSignalWakeAll(lane.signal);
  PlatformSignalUnlock(lane.signal);
}

}  // namespace qf

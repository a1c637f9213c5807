// A slot per thread for the kernel's state that every call touches (the
// operation counts, the descriptor table's lock), so that threads working
// at once do not all write one cache line.
#pragma once

#include <cstddef>
#include <mutex>

namespace qvk {

constexpr std::size_t kThreadSlots = 64;

// This thread's slot, fixed on its first call; threads beyond
// kThreadSlots share slots.
std::size_t ThisThreadSlot();

// A lock taken shared on every descriptor look-up and exclusive only to
// open and close: a shared holder locks its thread's slot alone, an
// exclusive one locks every slot.  Meets the standard's shared-mutex
// requirements used here (lock, unlock, lock_shared, unlock_shared).
class ReadMostlyMutex {
 public:
  void lock() {
    for (Slot& slot : slots_) slot.mutex.lock();
  }
  void unlock() {
    for (Slot& slot : slots_) slot.mutex.unlock();
  }
  void lock_shared() { slots_[ThisThreadSlot()].mutex.lock(); }
  void unlock_shared() { slots_[ThisThreadSlot()].mutex.unlock(); }

 private:
  struct alignas(64) Slot {
    std::mutex mutex;
  };
  Slot slots_[kThreadSlots];
};

}  // namespace qvk

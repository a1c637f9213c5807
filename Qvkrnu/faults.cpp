// Fault plan and operation counts of the test hooks.  Each kind has a
// count of operations since the last reset and, optionally, the count at
// which one operation fails; the plan fires once.
#include <atomic>

#include "kernel_internal.h"
#include "thread_slots.h"

namespace qvk {
namespace {

// Counted on every allocation and file operation, on every thread.  With
// no fault planned each thread counts in a slot of its own, so that
// threads do not queue on one counter; a planned fault is counted
// exactly, in one counter, from the slots' sum when it was planned.
// Plans are made by single-threaded tests.
struct alignas(64) SlotCounts {
  std::atomic<std::uint64_t> count[kFaultKinds] = {};
};

struct FaultPlan {
  SlotCounts slots[kThreadSlots];
  std::atomic<bool> planned{false};
  std::atomic<std::uint64_t> exact[kFaultKinds] = {};    // counted while planned
  std::atomic<std::uint64_t> failAt[kFaultKinds] = {};   // 0: no fault planned
};

FaultPlan& Plan() {
  static FaultPlan plan;
  return plan;
}

bool IsKind(KernelFault kind) {
  return kind >= kFaultAlloc && kind < kFaultKinds;
}

std::uint64_t Total(const FaultPlan& plan, int kind) {
  std::uint64_t n = plan.exact[kind].load();
  for (const SlotCounts& slot : plan.slots) n += slot.count[kind].load();
  return n;
}

}  // namespace

bool CountOperation(KernelFault kind) {
  if (!IsKind(kind)) return false;
  FaultPlan& plan = Plan();
  if (!plan.planned.load(std::memory_order_relaxed)) {
    plan.slots[ThisThreadSlot()].count[kind].fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // The slots stand still while a fault is planned: their sum was taken
  // into failAt when it was planned.
  const std::uint64_t n = plan.exact[kind].fetch_add(1, std::memory_order_relaxed) + 1;
  std::uint64_t at = plan.failAt[kind].load(std::memory_order_relaxed);
  return at != 0 && n == at &&
         plan.failAt[kind].compare_exchange_strong(at, 0, std::memory_order_relaxed);
}

std::size_t ThisThreadSlot() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kThreadSlots;
  return slot;
}

}  // namespace qvk

extern "C" {

QVKRNU_API void KernelFailNth(KernelFault kind, std::uint32_t nth) {
  if (!qvk::IsKind(kind)) return;
  qvk::FaultPlan& plan = qvk::Plan();
  if (nth == 0) {
    plan.failAt[kind] = 0;
    return;
  }
  // From now on this kind counts in `exact` alone, from the operations so
  // far: fold the slots into it.
  if (!plan.planned.exchange(true)) {
    for (int k = 0; k < kFaultKinds; ++k) {
      std::uint64_t sum = 0;
      for (qvk::SlotCounts& slot : plan.slots) sum += slot.count[k].exchange(0);
      plan.exact[k] += sum;
    }
  }
  plan.failAt[kind] = plan.exact[kind].load() + nth;
}

QVKRNU_API std::uint32_t KernelOperationCount(KernelFault kind) {
  if (!qvk::IsKind(kind)) return 0;
  return static_cast<std::uint32_t>(qvk::Total(qvk::Plan(), kind));
}

QVKRNU_API void KernelResetFaults(void) {
  qvk::FaultPlan& plan = qvk::Plan();
  plan.planned = false;
  for (int k = 0; k < kFaultKinds; ++k) {
    for (qvk::SlotCounts& slot : plan.slots) slot.count[k] = 0;
    plan.exact[k] = 0;
    plan.failAt[k] = 0;
  }
}

}  // extern "C"

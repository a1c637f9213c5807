// Fault plan and operation counts of the test hooks.  Each kind has a
// counter of operations since the last reset and, optionally, the count at
// which one operation fails; the plan fires once.
#include <atomic>

#include "kernel_internal.h"

namespace qvk {
namespace {

// Counted on every allocation and file operation, on every thread, so
// without a lock: a host's threads must not queue here.  Plans are made by
// single-threaded tests; the exchange keeps a plan firing only once.
struct FaultPlan {
  std::atomic<std::uint64_t> count[kFaultKinds] = {};
  std::atomic<std::uint64_t> failAt[kFaultKinds] = {};  // 0: no fault planned
};

FaultPlan& Plan() {
  static FaultPlan plan;
  return plan;
}

bool IsKind(KernelFault kind) {
  return kind >= kFaultAlloc && kind < kFaultKinds;
}

}  // namespace

bool CountOperation(KernelFault kind) {
  if (!IsKind(kind)) return false;
  FaultPlan& plan = Plan();
  const std::uint64_t n = plan.count[kind].fetch_add(1, std::memory_order_relaxed) + 1;
  std::uint64_t at = plan.failAt[kind].load(std::memory_order_relaxed);
  return at != 0 && n == at &&
         plan.failAt[kind].compare_exchange_strong(at, 0, std::memory_order_relaxed);
}

}  // namespace qvk

extern "C" {

QVKRNU_API void KernelFailNth(KernelFault kind, std::uint32_t nth) {
  if (!qvk::IsKind(kind)) return;
  qvk::FaultPlan& plan = qvk::Plan();
  plan.failAt[kind] = nth == 0 ? 0 : plan.count[kind].load() + nth;
}

QVKRNU_API std::uint32_t KernelOperationCount(KernelFault kind) {
  if (!qvk::IsKind(kind)) return 0;
  return static_cast<std::uint32_t>(qvk::Plan().count[kind].load());
}

QVKRNU_API void KernelResetFaults(void) {
  qvk::FaultPlan& plan = qvk::Plan();
  for (int k = 0; k < kFaultKinds; ++k) {
    plan.count[k] = 0;
    plan.failAt[k] = 0;
  }
}

}  // extern "C"

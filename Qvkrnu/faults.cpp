// Fault plan and operation counts of the test hooks.  Each kind has a
// counter of operations since the last reset and, optionally, the count at
// which one operation fails; the plan fires once.
#include <mutex>

#include "kernel_internal.h"

namespace qvk {
namespace {

struct FaultPlan {
  std::mutex mutex;
  std::uint64_t count[kFaultKinds] = {};
  std::uint64_t failAt[kFaultKinds] = {};  // 0: no fault planned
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
  std::lock_guard<std::mutex> lock(plan.mutex);
  ++plan.count[kind];
  if (plan.failAt[kind] != 0 && plan.count[kind] == plan.failAt[kind]) {
    plan.failAt[kind] = 0;
    return true;
  }
  return false;
}

}  // namespace qvk

extern "C" {

QVKRNU_API void KernelFailNth(KernelFault kind, std::uint32_t nth) {
  if (!qvk::IsKind(kind)) return;
  qvk::FaultPlan& plan = qvk::Plan();
  std::lock_guard<std::mutex> lock(plan.mutex);
  plan.failAt[kind] = nth == 0 ? 0 : plan.count[kind] + nth;
}

QVKRNU_API std::uint32_t KernelOperationCount(KernelFault kind) {
  if (!qvk::IsKind(kind)) return 0;
  qvk::FaultPlan& plan = qvk::Plan();
  std::lock_guard<std::mutex> lock(plan.mutex);
  return static_cast<std::uint32_t>(plan.count[kind]);
}

QVKRNU_API void KernelResetFaults(void) {
  qvk::FaultPlan& plan = qvk::Plan();
  std::lock_guard<std::mutex> lock(plan.mutex);
  for (int k = 0; k < kFaultKinds; ++k) {
    plan.count[k] = 0;
    plan.failAt[k] = 0;
  }
}

}  // extern "C"

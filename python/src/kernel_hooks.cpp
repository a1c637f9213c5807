// The kernel stand-in's test hooks, for the package's tests: its count of
// live blocks and open files, and its fault injection (the Nth allocation,
// read, write or seek fails).  Under qfpsd._qfpsd with a leading
// underscore: no part of the package's interface.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "qvkrnu_testing.h"

namespace py = pybind11;

namespace qfpsd_python {
namespace {

py::dict KernelStats() {
  KernelMemoryStats stats{};
  KernelGetMemoryStats(&stats);
  py::dict d;
  d["liveBlocks"] = stats.liveBlocks;
  d["liveBytes"] = stats.liveBytes;
  d["badFrees"] = stats.badFrees;
  d["openFiles"] = stats.openFiles;
  return d;
}

KernelFault FaultKind(int kind) {
  if (kind < 0 || kind >= kFaultKinds) throw py::value_error("fault kind 0 to 3");
  return static_cast<KernelFault>(kind);
}

// Clears every fault and count, then arms the nth operation of `kind`
// (0: none).
void KernelFail(int kind, std::uint32_t nth) {
  const KernelFault fault = FaultKind(kind);
  KernelResetFaults();
  if (nth != 0) KernelFailNth(fault, nth);
}

std::uint32_t KernelOperations(int kind) { return KernelOperationCount(FaultKind(kind)); }

}  // namespace

void AddKernelHooks(py::module_& m) {
  m.def("_kernel_stats", &KernelStats, "The kernel's live blocks, bad frees and open files.");
  m.def("_kernel_fail", &KernelFail, py::arg("kind"), py::arg("nth"),
        "Resets the faults; then the nth operation of kind (0 alloc, 1 read, 2 write, 3 seek) "
        "fails.");
  m.def("_kernel_operations", &KernelOperations, py::arg("kind"),
        "Operations of kind since the last _kernel_fail.");
}

}  // namespace qfpsd_python

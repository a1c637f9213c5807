// The saving side of the round trip: a host that hands a SaveCase to
// fltSave through the three save callbacks and a kernel list of layer
// bitmaps, and watches that the module keeps the callbacks' contract.
#pragma once

#include <cstdint>
#include <string>

#include "roundtrip_case.h"

namespace qfrt {

struct SaveResult {
  std::int32_t status = 0;
  std::string breach;  // a broken callback contract; empty if none
  std::uint32_t flagsAfter = 0;
  std::int32_t layerCountAfter = 0;
  bool layerInfoAfterIsNull = false;
};

// The host's flags word before the call; the module may add 0x400.
constexpr std::uint32_t kHostFlags = 0x11;
constexpr std::uint32_t kRgbOrderFlag = 0x400;

// Saves `c` to `path` (NUL-terminated).  With `fault`, that fault is made
// to happen during the call.  The kernel's fault switches are reset before
// returning; the host's own bitmaps are freed.
SaveResult SaveCaseThroughModule(const SaveCase& c, const std::u16string& path,
                                 const FaultCase* fault);

}  // namespace qfrt

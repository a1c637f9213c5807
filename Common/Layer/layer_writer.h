// The layer and mask information section of a saved document.
#pragma once

#include <cstdint>

#include "qf_records.h"

namespace qf {

// Writes the layer and mask section, length field included, at the current
// position of `fd`.  Without a layer bitmap list the section is empty (a
// zero length) and the result is 1.  Returns kShortWrite when a write is
// short, and kBadLayerRequest for a request that has layer bitmaps: this
// build does not write them.
std::int32_t WriteLayerSection(SaveRequest* request, std::int32_t fd);

}  // namespace qf

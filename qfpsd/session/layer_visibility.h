// Which layers are hidden.  No host record carries a layer's visibility
// flag, so the host asks the module's layer reader of the renderer for it,
// as the render session does for the layers it leaves out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qfpsd {

// (*hidden)[r] for each layer record r, bottom first (LoadLayer's
// recordIndex); empty for a document without layers.  Returns the status
// of the open and the reads.
std::int32_t ReadHiddenLayers(const std::u16string& path, std::vector<bool>* hidden);

}  // namespace qfpsd

// The composite load from the layers: fltLoad renders the document when
// the file says it stores no real merged image (resource 1057), or when
// the host asks for it, and delivers the rows in the host bitmap's layout.
#pragma once

#include <cstdint>

#include "psd/load.h"
#include "qf_records.h"

namespace qf {

// A composite request (no layer record, no channel record) whose
// channelIndex holds this value renders from the layers even when the file
// stores a real composite.  channelIndex means nothing to a composite load
// otherwise, so older hosts never send it by chance.
inline constexpr std::int32_t kLoadRenderFromLayers = 0x52454e44;  // "REND"

// The composite: rendered when the request or the file asks for it and the
// document has layers in a mode the renderer takes, stored otherwise.
std::int32_t LoadRenderedOrStoredComposite(LoadRequest* request, const LoadDocument& doc,
                                           const LoadConverter& converter);

}  // namespace qf

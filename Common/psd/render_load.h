// The composite load from the layers: fltLoad renders the document when
// the file says it stores no real merged image (resource 1057), or when
// the host asks for it, and delivers the rows in the host bitmap's layout.
#pragma once

#include <cstdint>

#include "psd/load.h"
#include "qf_records.h"

namespace qf {

// The composite: rendered when the request (kLoadRenderFromLayers) or the
// file asks for it and the
// document has layers in a mode the renderer takes, stored otherwise.
std::int32_t LoadRenderedOrStoredComposite(LoadRequest* request, const LoadDocument& doc,
                                           LoadConverter* converter, bool* converterFailed);

}  // namespace qf

// The layer and mask information section of a saved document.
#pragma once

#include <cstdint>

#include "Format/file_format.h"

#include "qf_records.h"

namespace qf {

// Writes the layer and mask section, length field included, at the current
// position of `fd`.  Without a layer bitmap list the section is empty (a
// zero length).  Otherwise every bitmap of the list becomes a layer with
// the attributes of its LayerInfoRecord: all records first, with their
// channel lengths patched once the channel data behind them is written,
// then the two section lengths.  Returns 1 or the first failure:
//   kBadLayerRequest  the list's count is not layerCount (or above 32767),
//                     no layerInfo, a depth other than 8, 24 or 32, or a
//                     layer bitmap CheckLayerBitmap refuses: all found
//                     before any byte of the section is written;
//   kNoMemory, kSeekFailed, kShortWrite, or the status of a kernel or
//   image library call that failed.
// Bytes already written stay in the file.
// `format` gives the widths of the section's lengths and counts.
std::int32_t WriteLayerSection(SaveRequest* request, std::int32_t fd,
                               const FileFormat& format = kPsdFormat);

}  // namespace qf

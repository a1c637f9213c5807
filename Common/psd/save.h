// The save driver behind fltSave: the composite image of the request's
// bitmap as a run-length encoded document.
#pragma once

#include <cstdint>

#include "Format/file_format.h"
#include "Layer/rle_encoder.h"
#include "qf_records.h"

namespace qf {

// Writes request->bitmap, as the host's callbacks deliver it, into the file
// request->fileName.  The document is written to a new file beside the
// target and moved over it only when it is complete, so a failed save
// leaves any previous file as it was.  Returns 1 or the first failure
// (callback results are passed on unchanged):
//   kNoFileName  no request or no file name;
//   kBadDepth    a depth other than 1, 8 or 24 (or 32 with layers), no
//                bitmap or callback, an unusable prepared bitmap or
//                palette, or rows longer than kMaxSavedRowBytes;
//   kCannotCreate the file cannot be created or put in place;
//   kBadDimensions an image wider or taller than `format` allows (the
//                format of the module), found before anything is written;
//   kNoMemory, kSeekFailed, kShortWrite, kBadLayerRequest.
std::int32_t SaveFile(SaveRequest* request, const FileFormat& format);

}  // namespace qf

// Writes a PngImage to a file with libpng.  Built only where libpng is
// found for the target (QFPSD_HAVE_PNG).
#pragma once

#include <cstdint>
#include <string>

#include "png_layout.h"

namespace qfpsd {

struct PngWriteResult {
  std::string error;  // empty on success
  std::uint64_t fileSize = 0;
};

// Creates or replaces `path` (a UTF-8 path for the C library).  On failure
// the partial file is removed.
PngWriteResult WritePng(const std::string& path, const PngImage& image);

}  // namespace qfpsd

// Writes a PngImage to a file: the chunks around the image data (IHDR,
// PLTE, iCCP or sRGB, IEND) through libpng, the image data deflated in
// chunks of rows on several threads (png_deflate.h) and handed to libpng as
// ready IDAT chunks, since libpng deflates what it is given itself.  Built
// only where libpng is found for the target (QFPSD_HAVE_PNG).
#pragma once

#include <cstdint>
#include <string>

#include "png_deflate.h"
#include "png_layout.h"

namespace qfpsd {

struct PngWriteResult {
  std::string error;  // empty on success
  std::uint64_t fileSize = 0;
};

// Creates or replaces `path` (a UTF-8 path for the C library).  On failure
// the partial file is removed.  The file is the same on any number of
// threads.
PngWriteResult WritePng(const std::string& path, const PngImage& image,
                        const PngWriteOptions& options = {});

}  // namespace qfpsd

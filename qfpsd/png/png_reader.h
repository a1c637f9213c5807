// Reads a PNG file of any kind into an 8-bit RGBA picture with libpng:
// palette images (1 to 8 bits) keep their palette and indices beside the
// colours, grey images (1 to 16 bits, with or without alpha) are marked
// grey, 16-bit samples keep their high byte, interlaced files are
// de-interlaced.  The alpha of grey+alpha and RGBA files and the tRNS
// alpha of palette entries are kept (hasAlpha); the single transparent
// colour tRNS gives a grey or RGB file is not read.  Built only
// where libpng is found for the target (QFPSD_HAVE_PNG).
#pragma once

#include <string>

#include "save_pixels.h"

namespace qfpsd {

struct PngReadResult {
  std::string error;       // empty on success
  bool cannotOpen = false; // the file could not be opened (error says why)
};

// `path` is a UTF-8 path for the C library.  The resolution comes from a
// pHYs chunk in pixels per metre, rounded to dots per inch.
PngReadResult ReadPng(const std::string& path, RgbaImage* out);

}  // namespace qfpsd

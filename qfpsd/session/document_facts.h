// What a host needs to know of a document besides what fltInfo tells, read
// from the file itself: whether the stored composite carries a transparency
// (and so was blended with white), whether fltLoad draws the composite from
// the layers instead, and the document's colour profile (resource 1039).
// The module's interface carries none of these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qfpsd {

struct DocumentFacts {
  std::int32_t status = 1;  // 1, or the status of the reads
  std::uint16_t mode = 0;   // the header's colour mode
  std::uint16_t depth = 0;
  std::int32_t channels = 0;  // the header's count
  // The first channel past the colour channels holds the composite's
  // transparency: there is one, the alpha identifiers (resource 1053),
  // where the file has them, do not all name it a saved selection, and the
  // layer count of the layer info, where the file stores one, is negative
  // (the format's sign that the first alpha channel is the merged
  // transparency; writers that store a positive count there keep their
  // colours unblended).
  bool compositeTransparency = false;
  // fltLoad draws a composite request from the layers (the file says it
  // stores no real composite and the renderer takes its mode): that drawing
  // is not blended with white.
  bool drawnFromLayers = false;
  std::vector<std::uint8_t> iccProfile;  // resource 1039 as stored; empty: none
};

// Colour channels of a composite in `mode` (grey and duotone 1, RGB and
// Lab 3, CMYK 4), 0 for the modes without (bitmap, indexed, multichannel).
int ColourChannels(std::uint16_t mode);

// Reads the header and the image resources of the file named by the
// NUL-terminated UTF-16 `path` through the kernel.  A resource section that
// does not fit the file is left unread, as if it were empty.
DocumentFacts ReadDocumentFacts(const std::u16string& path);

}  // namespace qfpsd

// The white matte of a transparent CMYK or Lab composite, taken out before
// the conversion to RGB.  Photoshop blends such a composite with white in
// the document's own space: no ink (stored as 255 in every ink channel, the
// format storing ink inverted) or Lab L = 100, a = b = 0 (stored as 255,
// 128, 128).  The module delivers the composite converted to RGB, and the
// conversion is not linear, so the matte cannot be taken out of what it
// delivers exactly.  The host loads the colour channels instead, one
// single-channel load each (their samples arrive as stored), frees each
// sample of the matte as its row arrives, and converts each row as the
// module's composite load does, with the module's own converter set-up and
// row conversion, so that an opaque pixel comes out as the module gives it.
//
// Memory: the picture it rewrites and one row; no plane is held besides.
// The inks but the last are parked in the colour bytes of the picture's
// pixels (their alpha stays where it is), and the last channel's rows
// complete each pixel and have it converted in place.
#pragma once

#include <string>

#include "document_facts.h"
#include "png_layout.h"

namespace qfpsd {

// `image` is the composite of the CMYK or Lab document at `path` as
// delivered: 32 bits per pixel, three converted colour bytes and the
// transparency sample as stored.  Replaces the colours by those of the
// colours freed of the matte (0 where alpha is 0).  Returns a fault, or
// empty; after a fault the colours of `image` are not to be used.
std::string RemoveMatteBeforeConversion(const std::u16string& path, const DocumentFacts& facts,
                                        DeliveredImage* image);

}  // namespace qfpsd

// The stored composite as a picture: what every host writes or returns for
// a document's composite.  The module delivers the stored bytes; the host
// removes the white Photoshop blends into the colours of a transparent
// composite (matte.h; for CMYK and Lab composites before their conversion
// to RGB, matte_before_conversion.h), gives grey documents their
// transparency (the module delivers grey composites without it), and tags
// the pixels with the document's colour profile, or converts them to sRGB.
#pragma once

#include <cstdint>
#include <string>

#include "document_facts.h"
#include "load_session.h"
#include "png_layout.h"

namespace qfpsd {

struct PictureOptions {
  bool keepMatte = false;  // the stored colours, still blended with white
  bool toSrgb = false;     // grey and RGB converted from the document's profile
};

// Loads the composite of `path` as LoadDocument does and makes it the
// picture described above.  A picture drawn from the layers (a document
// without a real composite) is not blended and keeps its colours; a
// 32-bit document keeps its colours too (its blend happened in linear
// light).  The outcome is the load's; a failed conversion to sRGB is a
// fault.
LoadOutcome LoadCompositePicture(const std::u16string& path, const PictureOptions& options,
                                 DeliveredImage* image);

// The colour tag for pixels of a document with these facts: its profile for
// grey, RGB, indexed and bitmap documents that have one, sRGB for CMYK and
// Lab ones (converted by the colour library), none otherwise.
ColourTag ColourTagFor(const DocumentFacts& facts);

// Makes an already delivered composite the picture (the part of
// LoadCompositePicture after the load).  Returns a fault, or empty.
std::string MakePicture(const std::u16string& path, const DocumentFacts& facts,
                        const PictureOptions& options, DeliveredImage* image);

}  // namespace qfpsd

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

// The same picture, its rows in the PNG's layout (ToPngImage) handed to
// `sink` as the module delivers them wherever a row can be made alone;
// only a few rows are held.  A grey document's transparency (a second
// load), the matte of a CMYK or Lab composite (taken out channel by
// channel) and a layout that depends on every row (a short palette) need
// the whole image: it is loaded as LoadCompositePicture does and then
// handed over.  Nothing reaches the sink before the module has delivered
// the first row.  A depth PNG cannot show goes into *layoutError with the
// outcome a success; a sink's error stops the load and is the fault.
LoadOutcome SendCompositePicture(const std::u16string& path, const PictureOptions& options,
                                 PngRowSink& sink, std::string* layoutError);

// The rows of the load `load` (a composite or a channel, as delivered: no
// colour tag, no matte taken out) handed to `sink` in the PNG's layout as
// they arrive; a short palette needs the whole image first.  The rows
// are visited here: `load`'s keepRows and visitRow are not used.
LoadOutcome SendDelivered(const std::u16string& path, const LoadOptions& load, PngRowSink& sink,
                          std::string* layoutError);

// The colour tag for pixels of a document with these facts: its profile for
// grey, RGB, indexed and bitmap documents that have one, sRGB for CMYK and
// Lab ones (converted by the colour library), none otherwise.
ColourTag ColourTagFor(const DocumentFacts& facts);

// Makes an already delivered composite the picture (the part of
// LoadCompositePicture after the load).  Returns a fault, or empty.
std::string MakePicture(const std::u16string& path, const DocumentFacts& facts,
                        const PictureOptions& options, DeliveredImage* image);

}  // namespace qfpsd

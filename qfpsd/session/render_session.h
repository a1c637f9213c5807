// The host side of a render: the document drawn from its layers, for the
// tool's render command and for other hosts of this library.  The pixels
// come from the module's renderer; a document without layers, or in a mode
// the renderer does not take, is loaded through fltLoad as stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "composite_picture.h"
#include "png_layout.h"

namespace qfpsd {

// A layer the render left out, or drew without a part of it.
struct SkippedLayer {
  std::int32_t recordIndex = 0;  // the layer record, bottom layer 0
  std::uint32_t reasons = 0;     // the module's RenderSkip bits
  std::string name;              // UTF-8, from the document: outside text
  std::string why;               // words for the reasons
};

struct RenderOutcome {
  std::int32_t status = 1;   // 1 on success, else the first failure
  std::string fault;         // what the host found wrong in a stored load
  bool fromLayers = false;   // false: the stored composite was delivered
  bool storesComposite = true;  // the file says it stores a real composite
  std::vector<SkippedLayer> skipped;
  bool ok() const { return status == 1 && fault.empty(); }
};

// With `force` the document is drawn from its layers whenever it has any;
// without, only when the file says it stores no real composite.  A drawn
// image is RGBA (grey with alpha for grey documents) at the document's 8
// or 16 bits, 16-bit samples most significant byte first.  A stored one
// is the stored composite as `qfpsd load` writes it (composite_picture.h,
// with `options`).  Either carries the document's colour tag.
RenderOutcome RenderDocument(const std::u16string& path, bool force, PngImage* image,
                             const PictureOptions& options = {});

// The same picture, its rows in the PNG's layout handed to `sink` as they
// are drawn or delivered (SendCompositePicture for a stored composite),
// so that a drawing holds a few rows, not the image.  A depth PNG cannot
// show goes into *layoutError with the outcome a success; a sink's error
// stops the render and is the fault.
RenderOutcome RenderDocumentRows(const std::u16string& path, bool force, PngRowSink& sink,
                                 const PictureOptions& options, std::string* layoutError);

// Whether the file says (resource 1057) it stores a real composite: *known
// is false when it says nothing.  Returns the status of the reads.
std::int32_t ReadStoresComposite(const std::u16string& path, bool* known, bool* stores);

// "adjustment layer", "layer effects not drawn" and the like, joined by ", ".
std::string DescribeSkipReasons(std::uint32_t reasons);

}  // namespace qfpsd

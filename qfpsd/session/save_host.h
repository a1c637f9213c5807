// A save as an imaging host runs it: a record describing the source image,
// the save request, then fltSave, which asks for the pixels through three
// callbacks: prepareRows (the image in the saved depth, a row buffer and
// the palette), fetchRow (one stored row into the buffer; rows may come
// more than once and in any order) and releaseRows (frees what
// prepareRows made).  The host checks what each callback is given and that
// releaseRows comes exactly once after prepareRows.
#pragma once

#include <cstdint>
#include <string>

#include "save_pixels.h"

namespace qfpsd {

class SaveLayerSet;

struct SaveOptions {
  // The depth fltSave is asked for: normally pixels.bitsPerPixel.  Another
  // depth goes to the module as it is; should the module ask prepareRows
  // for it, the host refuses with kBadDepth.
  std::int32_t bitsPerPixel = 24;
  // The source record says "bottom row first" (orientation 4): the module
  // then asks for the stored rows from the last to the first, and stored
  // row r is image row height - 1 - r.
  bool bottomFirst = false;
  // Layers saved with the composite (save_layers.h); null or empty: none.
  // The set must outlive the call.
  SaveLayerSet* layers = nullptr;
};

struct SaveOutcome {
  // The first status other than 1 of BitmapInit or fltSave; 1 on success.
  std::int32_t status = 1;
  // A breach of the callback contract the host saw (empty if none).
  std::string fault;
  std::int32_t rowsFetched = 0;  // fetchRow calls that delivered a row

  bool ok() const { return status == 1 && fault.empty(); }
};

// Saves `pixels` to the file named by the NUL-terminated UTF-16 `path`.
SaveOutcome SaveDocument(const std::u16string& path, const SavePixels& pixels,
                         const SaveOptions& options);

}  // namespace qfpsd

// A load as an imaging host runs it: fltInfo with the load request
// attached, a bitmap record without storage for the described image, then
// fltLoad, whose rows arrive through a callback.  The host checks what the
// callback sees (rows in order from the top, the row flags, one row per
// call) and either keeps the rows or drops them.  A layer load goes the
// same way with a layer record attached to the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "png_layout.h"

namespace qfpsd {

struct LoadOptions {
  std::optional<std::int32_t> channel;  // a --channel load
  bool keepRows = true;                 // false: decode and drop (--null)
  // A layer load (the host's index; use LoadLayer, which fills these).
  std::optional<std::int32_t> layer;
  bool wantMask = false;
  // A composite drawn from the layers (kLoadRenderFromLayers).
  bool render = false;
  // Given each checked row (its index and its `stride` bytes) as it
  // arrives, whether the rows are kept or not; what it returns, when not
  // empty, is a fault that stops the load.  By row 0 the image's size,
  // depth and palette are filled in.
  std::function<std::string(std::int32_t row, const std::uint8_t* bytes, std::size_t stride)>
      visitRow;
};

struct LoadOutcome {
  // The first status other than 1 of fltInfo, BitmapInit or fltLoad; 1 on
  // success.  With a fault, the status the load ended with.
  std::int32_t status = 1;
  // A fault the host found in what the module delivered (empty if none).
  std::string fault;
  std::int32_t rowsDelivered = 0;

  bool ok() const { return status == 1 && fault.empty(); }
};

// Loads the file named by the NUL-terminated UTF-16 `path`.  On success
// `image` describes the delivered image; with keepRows its rows and
// palette hold the pixels.
LoadOutcome LoadDocument(const std::u16string& path, const LoadOptions& options,
                         DeliveredImage* image);

// What a layer load tells besides the pixels.
struct DeliveredLayer {
  std::int32_t recordIndex = -1;  // the layer record fltInfo mapped the host's index onto
  std::int32_t left = 0;          // from fltInfo, and again from fltLoad
  std::int32_t top = 0;
  // False for a layer whose rectangle is empty: fltLoad has nothing to
  // deliver and leaves the attributes below alone.
  bool loaded = false;
  std::uint8_t opacity = 0;
  std::uint8_t clipping = 0;
  std::string blendKey;  // the 4 characters as stored
  std::string name;      // UTF-8; empty when the layer has none
  // With a mask asked for: the user mask the module made, 8-bit grey (or
  // with its palette), top row first.  Its rows are kept with keepRows.
  bool hasMask = false;
  DeliveredImage mask;
};

// Loads layer `layer` of `path`, counting non-empty layers from 0 as a
// host does; with `wantMask` the request asks for the layer's user mask.
// A layer that fltInfo describes as 0 pixels wide or high is not handed
// to fltLoad: the outcome is a success with `image` empty and
// out->loaded false.
LoadOutcome LoadLayer(const std::u16string& path, std::int32_t layer, bool wantMask,
                      bool keepRows, DeliveredImage* image, DeliveredLayer* out);

// fltInfo without a load request: the number of non-empty layers into
// *count.  Returns fltInfo's status (or the open's).
std::int32_t CountLayers(const std::u16string& path, std::int32_t* count);

}  // namespace qfpsd

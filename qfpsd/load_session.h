// A load as an imaging host runs it: fltInfo with the load request
// attached, a bitmap record without storage for the described image, then
// fltLoad, whose rows arrive through a callback.  The host checks what the
// callback sees (rows in order from the top, the row flags, one row per
// call) and either keeps the rows or drops them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "png_layout.h"

namespace qfpsd {

struct LoadOptions {
  std::optional<std::int32_t> channel;  // a --channel load
  bool keepRows = true;                 // false: decode and drop (--null)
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

}  // namespace qfpsd

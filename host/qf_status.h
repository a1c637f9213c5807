// Status values of the host interface.  Every operation of the module and of
// the toolkit libraries returns one: 1 is success, failures are negative.  A
// callee's or a callback's failure is passed on unchanged, so callers must
// treat any value other than 1 as "stop and return it".
#pragma once

#include <cstdint>

namespace qf {

enum Status : std::int32_t {
  kOk = 1,
  kNoMemory = -1,          // an allocation failed
  kSeekFailed = -4,        // a seek failed
  kShortWrite = -5,        // a write was short
  kShortRead = -7,         // a read was short, or section lengths do not add up
  kNoFileName = -8,        // the load request names no file
  kNotPsd = -9,            // bad signature or version, or malformed layer data
  kCannotOpen = -10,       // the file cannot be opened for reading
  kUnsupportedMode = -12,  // colour mode or channel/depth combination
  kBadLayerRequest = -13,  // no layers, bad layer record size, unwritable layers
  kCannotCreate = -14,     // the output file cannot be created
  kBadCompression = -15,   // unsupported compression method
  kBadDimensions = -16,    // width or height outside the format's limits, or
                           // an image too large for the host's records
  kBadDepth = -27,         // unsupported bits per pixel
  kBadLayerIndex = -800,   // layerIndex not below the number of layers
  kBadChannelIndex = -1492 // channelIndex not below the number of channels
};

// Words for a status, for tools and test messages.  Never null.
const char* StatusText(std::int32_t status);

}  // namespace qf

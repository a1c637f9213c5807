/*
 * Maps a status number to fixed English text through one switch. Each result is a string literal,
 * so callers never free it and it stays valid for the whole run.
 */
#include "qf_status.h"

namespace qf {

const char* StatusText(std::int32_t status) {
  // The switch is on a plain integer, so a Status value added without a case here silently reads
  // "failed".
  switch (status) {
    case kOk: return "success";
    case kNoMemory: return "memory allocation failed";
    case kSeekFailed: return "a seek failed";
    case kShortWrite: return "a write was short";
    case kShortRead: return "a read was short, or the section lengths do not add up";
    case kNoFileName: return "no file name was given";
    case kNotPsd: return "not a PSD file, or malformed layer data";
    case kCannotOpen: return "the file cannot be opened for reading";
    case kUnsupportedMode: return "unsupported colour mode or channel and depth combination";
    case kBadLayerRequest: return "invalid layer request, or layers that cannot be written";
    case kCannotCreate: return "the output file cannot be created";
    case kBadCompression: return "unsupported compression method";
    case kBadDimensions:
      return "the width or height is outside the format's limits (1 to 30,000 pixels; "
             "1 to 300,000 in a large document), or the image is too large for the host's records";
    case kBadDepth: return "unsupported bits per pixel";
    case kBadLayerIndex: return "the layer index is not below the number of layers";
    case kBadChannelIndex: return "the channel index is not below the number of channels";
    // Not a Status enumerator: a row callback such as OnRow returns 0 to stop the load.
    case 0: return "stopped (a callback or row fetch reported 0)";
    // Keeps the result non-null for unlisted numbers, e.g. -2.
    default: return "failed";
  }
}

}  // namespace qf

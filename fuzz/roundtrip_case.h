// A save request made up from fuzz input bytes: what a host could ask of
// fltSave, described as plain data so that the saving host and the checker
// that reads the document back agree on it.  Every input decodes to some
// case; once the input runs out, a generator seeded from it goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qvkrnu_testing.h"

namespace qfrt {

using Bytes = std::vector<std::uint8_t>;

// Where the transparency of a layer comes from.
enum class MaskKind : std::uint8_t {
  kNone,         // the layer's alpha (32 bits) or opaque
  kPlane,        // an 8-bit bitmap of the layer's shown size
  kUnallocated,  // a record without pixels: as if there were none
  kWrongSize,    // one row taller: the save is refused
  kWrongDepth,   // 24 bits: the save is refused
};

struct LayerCase {
  std::int32_t left = 0, top = 0;
  std::uint8_t opacity = 255, clipping = 0;
  char blendKey[4] = {'n', 'o', 'r', 'm'};
  // As the host's record holds them: at most 260 units, the terminator
  // included when there is room; a unit 0 ends the name early.
  std::u16string name;
  std::int32_t bits = 24;        // 8 in an 8-bit document, else 24 or 32
  std::int32_t orientation = 1;  // how the bitmap stores the image, 1..8
  std::int32_t width = 0, height = 0;  // the image it shows
  Bytes pixels;  // shown image, top row first: red, green, blue(, alpha) or an index
  MaskKind mask = MaskKind::kNone;
  std::int32_t maskOrientation = 1;
  Bytes maskPixels;  // shown, width × height (kPlane)
};

// A fault made to happen during the second save of the same request.
struct FaultCase {
  bool active = false;
  bool inCallback = false;  // the host's fetchRow fails instead of the kernel
  KernelFault kind = kFaultAlloc;
  std::uint32_t nth = 1;    // kernel operation, or 0-based fetchRow call
  std::int32_t callbackStatus = -5;
};

struct SaveCase {
  std::int32_t bits = 24;        // asked of fltSave: 1, 8, 24 or 32
  std::int32_t sourceBits = 24;  // the source bitmap's own depth
  std::int32_t orientation = 1;  // of the source bitmap; 4 stores the bottom row first
  std::int32_t width = 0, height = 0;
  std::uint16_t xResolution = 72, yResolution = 72;
  std::uint32_t rowPadding = 0;  // extra bytes the host's row buffer holds
  Bytes palette;                 // 256 entries of blue, green, red, unused
  std::vector<Bytes> rows;       // image rows top first, as delivered (padding included)
  bool withList = false;         // a layer list is given (possibly empty)
  bool defaultAttributes = false;  // no layerInfo: the module makes the records
  std::int32_t layerCount = 0;   // as the request says; may disagree with the list
  std::vector<LayerCase> layers;
  FaultCase fault;
  // Saved and read back by Qfpsbu (the drivers with the large document
  // format) instead of Qfpsdu's exports.
  bool large = false;
};

// Bytes of one delivered row: packed bits, or `bits` / 8 bytes a pixel.
std::size_t DeliveredRowBytes(std::int32_t bits, std::int32_t width);

SaveCase DecodeSaveCase(const std::uint8_t* data, std::size_t size);

}  // namespace qfrt

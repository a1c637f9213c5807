// The name fields of a saved layer record: the length-prefixed 8-bit name
// and the Unicode name that travels in the "luni" block.
#pragma once

#include <cstdint>

#include "qf_records.h"

namespace qf {

// The 8-bit text is limited by its length byte; the Unicode form keeps
// every unit the host's record can hold (its last unit is the terminator).
constexpr std::uint32_t kMaxLayerNameBytes = 255;
constexpr std::uint32_t kMaxLayerNameUnits = kLayerNameUnits - 1;

struct LayerName {
  char text[kMaxLayerNameBytes];  // not terminated
  std::uint32_t textLength;       // 0..255
  char16_t units[kMaxLayerNameUnits];
  std::uint32_t unitCount;        // 0..259
  std::uint32_t fieldSize;        // length byte + text + padding, a multiple of 4
  std::uint32_t extraDataLength;  // everything the writer puts after the extra data length
};

// Forms the name of layer `index` from its record.  A named layer keeps
// its exact units; its 8-bit text is the whole ANSI conversion when it fits
// 255 bytes, otherwise the longest run of whole characters that does (a
// character the code page lacks comes out as the conversion's '?'; a
// conversion that fails as a whole leaves the text empty).  An unnamed
// layer is called "NERU%3d" after its index.
void FormLayerName(const LayerInfoRecord& info, std::uint32_t index, LayerName* name);

}  // namespace qf

// The file information query behind fltInfo.
#pragma once

#include <cstdint>

#include "Format/header.h"
#include "Layer/layer_table.h"
#include "qf_records.h"

namespace qf {

// The query of a module built with `format`.
std::int32_t QueryFileInfo(InfoRequest* request, const FileFormat& format);

// Number of colour and transparency channels of one layer, by the document's
// mode: ids -1..2 for grey and RGB, 0..3 for the others.  An 8-bit grey
// layer with two channels counts 4 (it is delivered as 32 bits).
std::int32_t CountLayerChannels(const LayerRecord& record, std::int32_t fd,
                                const PsdHeader& header);

// Bits per pixel of the composite image fltLoad delivers for a document
// whose channel count was normalised by the information rule, or
// kUnsupportedMode.
std::int32_t DeliveredBitsPerPixel(const PsdHeader& header, std::int16_t channels);

// Bytes of an image with rows padded to 4 bytes, as hosts compute it, into
// *size.  Computed in 64 bits: false when a factor is negative or the size
// does not fit the record's unsigned 32 bits, where hosts would wrap.
bool PaddedImageSize(std::int32_t bitsPerPixel, std::int32_t width, std::int32_t height,
                     std::uint32_t* size);

}  // namespace qf

// The parts of a saved document before its image data: the file header, the
// colour mode data (the palette of an indexed image), the image resources
// (the resolution) and the layer and mask section, then the compression
// method of the image data.
#pragma once

#include <cstdint>

#include "Format/file_format.h"

#include "qf_records.h"

namespace qf {

// Writes everything up to and including the compression word (1, run
// length) at the current position of `fd`, which is the start of the file.
// `prepared` gives the size and resolution; `bitsPerPixel` (1, 8, 24, 32)
// the channels, depth and colour mode (bitmap, indexed, RGB); for 8 bits
// the palette comes from `paletteRecord` (entry i at paletteRecord + 8 + 4i
// as blue, green, red, unused).  `layerCount` 0 writes an empty layer
// section, anything else WriteLayerSection.  Returns 1, kNoMemory,
// kSeekFailed, kShortWrite, kBadDepth (8 bits without a palette record), or
// the layer writer's failure.
std::int32_t WriteHeaderAndSections(SaveRequest* request, std::int32_t bitsPerPixel,
                                    std::int32_t fd, const BitmapHandle* prepared,
                                    std::int32_t layerCount,
                                    const std::uint8_t* paletteRecord,
                                    const FileFormat& format = kPsdFormat);

// The image resource section with one block, the resolution (1005) from
// the prepared bitmap's dots per inch.  1 or kShortWrite.
std::int32_t WriteResolutionResources(const BitmapHandle* prepared, std::int32_t fd);

// Block 1005 after its signature: id, empty name, size 16 and the 16 bytes
// of `body`.  1 or kShortWrite.
std::int32_t WriteResourceBlockBody(std::int32_t fd, const std::uint8_t* body);

}  // namespace qf

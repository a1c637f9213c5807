// The resolution resource (id 1005) of the image resources section.
#pragma once

#include <cstdint>

#include "Format/file_format.h"
#include "qf_records.h"

namespace qf {

// Walks a section of `sectionLength` bytes (the file stands right after the
// section's length field) for the first resolution block and stores its
// resolutions into `info`.  0 ends with 1; a length past 2 GiB is kShortRead
// in a PSD, a section of a large document may pass it (WalkImageResources).
std::int32_t FindResolutionResource(std::uint32_t sectionLength, std::int32_t fd,
                                    FileInfoRecord* info, const FileFormat& format);

// Reads the 16-byte body at the current position (the block's first data
// byte) and steps past a longer block's excess.  Only the integer part of
// each 16.16 resolution counts; per-centimetre values become dots per inch;
// an unknown unit leaves the field as the host set it.
std::int32_t ReadResolutionInfo(std::uint32_t paddedSize, std::int32_t fd,
                                FileInfoRecord* info);

}  // namespace qf

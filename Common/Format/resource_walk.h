// The walk over the image resources section, block by block.
#pragma once

#include <cstdint>

namespace qf {

inline constexpr std::uint16_t kResourceResolution = 1005;
inline constexpr std::uint16_t kResourceAlphaNames = 1045;

// Reads a recognised block.  The file stands at the block's first data byte;
// `paddedSize` is the data size rounded up to even.  Returns a status.
using ResourceReader = std::int32_t (*)(void* context, std::int32_t fd,
                                        std::uint32_t paddedSize);

// Walks the blocks of an image resources section of `length` bytes whose
// first block starts at the current position.  The first block with
// signature "8BIM", id `wantedId` and a padded size of at least `minSize` is
// handed to `reader` and *found is set; a reader status other than 1 is
// returned as it is; otherwise the file is left at the section's end and the
// result is 1.  When no block is recognised the result is 1 if the blocks
// fill the section exactly (the file is then at its end) and kShortRead
// otherwise.  A length with its top bit set, fewer than 12 bytes before a
// block, a name or data size that reaches past the section, and any short
// read are kShortRead.
std::int32_t WalkImageResources(std::int32_t fd, std::uint32_t length,
                                std::uint16_t wantedId, std::uint32_t minSize,
                                ResourceReader reader, void* context,
                                bool* found);

}  // namespace qf

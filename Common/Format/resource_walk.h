// The walk over the image resources section, block by block.
#pragma once

#include <cstdint>

#include "Format/file_format.h"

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
// otherwise.  A length with its top bit set (in a PSD), fewer than 12 bytes
// before a block, a name or data size that reaches past the section, and any
// short read are kShortRead.  A section past where a reader of `format`
// follows the file (a PSD's stop at 2 GiB) is kSeekFailed.
std::int32_t WalkImageResources(std::int32_t fd, std::uint32_t length,
                                std::uint16_t wantedId, std::uint32_t minSize,
                                ResourceReader reader, void* context,
                                bool* found, const FileFormat& format = kPsdFormat);

// One block of a lenient walk: where its data lies and how long it is.
struct ResourceBlock {
  std::uint8_t signature[4];
  std::uint16_t id;
  std::int64_t data;   // the first data byte
  std::uint32_t size;  // as stored, unpadded
};

// Called for each block; the file stands at the block's size field's end,
// the block's first data byte.  Sets *stop to end the walk.  A status
// other than 1 ends the walk and is returned.
using ResourceVisitor = std::int32_t (*)(void* context, std::int32_t fd,
                                         const ResourceBlock& block, bool* stop);

// The lenient walk of the hosts' and the renderer's questions, which a
// malformed section must not fail: from the colour mode data's length to
// the image resources, every block in order until one reaches past the
// section, the section past the file, or the visitor stops.  Only a read
// can fail it.  *sectionEnd (optional) receives the section's end where the
// section lies within the file, else -1.
std::int32_t VisitImageResources(std::int32_t fd, ResourceVisitor visit, void* context,
                                 std::int64_t* sectionEnd);

}  // namespace qf

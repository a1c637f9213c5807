// Descriptors of the composite image's channels: what kind each channel is
// and, for alpha channels, the name the document gives it (resource 1045).
#pragma once

#include <cstdint>

#include "Format/file_format.h"

namespace qf {

inline constexpr int kChannelNameUnits = 64;

struct ChannelDescriptor {
  char16_t name[kChannelNameUnits];  // native byte order; empty for colours
  std::uint32_t kind;
};
static_assert(sizeof(ChannelDescriptor) == 132);

enum ChannelKind : std::uint32_t {
  kKindAlpha = 0,  // named by resource 1045
  kKindRed = 1, kKindGreen = 2, kKindBlue = 3,
  kKindCyan = 4, kKindMagenta = 5, kKindYellow = 6, kKindBlack = 7,
  kKindGrey = 8,
  kKindBitmap = 9,
  kKindLightness = 10, kKindA = 11, kKindB = 12,
};

#pragma pack(push, 1)
struct ChannelTable {
  std::uint16_t count;               // the file's normalised channel count
  ChannelDescriptor* descriptors;    // count entries, owned by the caller
};
#pragma pack(pop)

// Gives the colour channels of `mode` an empty name and their kind.  Never
// writes at or beyond the table's count.  Returns 1.
std::int32_t SetDefaultChannelKinds(std::uint16_t mode, ChannelTable& table);

// Finds the first alpha channel names block of the file's image resources
// and names the descriptors after the colour channels.  The file position is
// restored on success.  1, kNoMemory, kShortRead (malformed section), or
// kSeekFailed where the section lies past what a reader of the document's
// `format` reaches.
std::int32_t FindAlphaChannelNames(std::int32_t fd, ChannelTable& table,
                                   std::uint16_t mode, const FileFormat& format = kPsdFormat);

// Reads the names of a block of `paddedSize` bytes at the current position.
// Names longer than a descriptor's field are cut; names beyond the last
// descriptor are ignored; a count reaching past the block is cut to it.
std::int32_t ReadAlphaChannelNames(std::int32_t fd, std::uint32_t paddedSize,
                                   ChannelTable* table, std::uint16_t mode);

}  // namespace qf

// The two forms of the document: PSD (version 1) and the large document
// format, PSB (version 2).  They differ in the version, the largest side and
// the widths of a few length and count fields, nothing else.  Each filter
// module is built with one description; readers of an open file take it from
// the file's header (the module's header check has made sure it is the
// module's own), writers from the module.
#pragma once

#include <cstdint>

namespace qf {

struct FileFormat {
  std::uint16_t version;
  std::uint32_t maxDimension;       // the largest width and height
  std::uint8_t sectionLengthBytes;  // the layer and mask section and its layer info
  std::uint8_t channelLengthBytes;  // a channel's data length in a layer record
  std::uint8_t wideBlockLengthBytes;  // the tagged blocks HasWideBlockLength names
  std::uint8_t rowCountBytes;       // a run-length row's byte count
};

inline constexpr FileFormat kPsdFormat{1, 30000, 4, 4, 4, 2};
inline constexpr FileFormat kPsbFormat{2, 300000, 8, 8, 8, 4};

inline bool operator==(const FileFormat& a, const FileFormat& b) { return a.version == b.version; }

// Whether a writer of the format may put bytes up to offset `pos`: a PSD
// ends by 2 GiB (its readers have always stopped there); a large document
// goes as far as the kernel writes, its lengths being 8 bytes wide.
inline bool ReachesPosition(const FileFormat& format, std::int64_t pos) {
  return pos >= 0 && (format.sectionLengthBytes == 8 || pos <= INT32_MAX);
}

// The description of a header's version; any version but 2 reads as PSD
// (the header check refuses what the module does not take).
inline const FileFormat& FormatOfVersion(std::uint16_t version) {
  return version == kPsbFormat.version ? kPsbFormat : kPsdFormat;
}

// The tagged blocks whose length is of wideBlockLengthBytes: in a large
// document these carry 8-byte lengths, every other block 4.
bool HasWideBlockLength(const std::uint8_t* key);

// A run-length row count at p, `countBytes` (a format's rowCountBytes) wide.
inline std::uint32_t LoadRowCountNoBoundsCheck(std::uint32_t countBytes, const std::uint8_t* p) {
  if (countBytes == 2) return static_cast<std::uint32_t>((p[0] << 8) | p[1]);
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace qf

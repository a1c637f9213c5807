// The PSD file header and the outer sections.
#pragma once

#include <cstdint>

#include "Format/file_format.h"

namespace qf {

// The readers always take the 26-byte header and the 4-byte colour mode
// data length in one read.
inline constexpr std::uint32_t kHeaderReadSize = 30;
inline constexpr std::int64_t kColorModeLengthOffset = 26;
// The format's largest width and height: a document larger than this on a
// side is a large document (version 2), never a PSD.
inline constexpr std::uint32_t kMaxPsdDimension = kPsdFormat.maxDimension;

enum ColorMode : std::uint16_t {
  kModeBitmap = 0,
  kModeGrey = 1,
  kModeIndexed = 2,
  kModeRgb = 3,
  kModeCmyk = 4,
  kModeMultichannel = 7,
  kModeDuotone = 8,
  kModeLab = 9,
};

// The header fields, converted from big-endian.
struct PsdHeader {
  std::uint8_t signature[4];
  std::uint16_t version;
  std::int16_t channels;  // as stored; compared as signed 16-bit
  std::uint32_t height;
  std::uint32_t width;
  std::uint16_t depth;
  std::uint16_t mode;
  std::uint32_t colorModeDataLength;
};

void DecodePsdHeader(const std::uint8_t raw[kHeaderReadSize], PsdHeader* header);
// Seeks to 0, reads the 30 bytes and decodes them: 1, kShortRead, kSeekFailed.
std::int32_t ReadPsdHeader(std::int32_t fd, PsdHeader* header);
// The format the header's version names (see FormatOfVersion).
inline const FileFormat& FormatOf(const PsdHeader& header) { return FormatOfVersion(header.version); }

// The checks of the file information query: signature "8BPS" and the
// version of `format` (else kNotPsd), width and height within its limits
// (else kBadDimensions), and no multichannel document (kUnsupportedMode).
std::int32_t CheckPsdHeader(const PsdHeader& header, const FileFormat& format);
// Width and height from 1 to the format's largest: kOk, else kBadDimensions.
std::int32_t CheckPsdDimensions(const PsdHeader& header, const FileFormat& format);

// The two channel-count rules.  A count with its top bit set is negative and
// stays as it is.
std::int16_t NormaliseChannelsForInfo(std::int16_t channels, std::uint16_t mode);
// CMYK with exactly 5 channels becomes 4 and sets *extraChannel (the fifth is
// its transparency); otherwise *extraChannel is cleared.
std::int16_t NormaliseChannelsForLoad(std::int16_t channels, std::uint16_t mode,
                                      bool* extraChannel);

// Reads a section's u32 length at the current position and seeks past the
// section (SeekBy of the document's `format`: in a large document a
// section may pass 2 GiB).  *length (optional) receives the length.
std::int32_t SkipSection(std::int32_t fd, std::uint32_t* length,
                         const FileFormat& format = kPsdFormat);
// The same for the layer and mask section, whose length is of the format's
// section width.
std::int32_t SkipLayerSection(std::int32_t fd, const FileFormat& format);

// Seeks past the header and the colour mode data, the image resources and,
// with `layers`, the layer and mask section of a document of `format`; the
// file then stands at the length field of the next section (or at the
// compression method).
std::int32_t SeekPastSections(std::int32_t fd, bool layers, const FileFormat& format);

}  // namespace qf

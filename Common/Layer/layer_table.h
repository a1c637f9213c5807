// The layer and mask information section: finding it, counting its layers,
// reading the layer records, and the two scanners that find a layer's name
// in its extra data.  FindLayerSection and the scanners are defined with the
// section's reader (layer_section.cpp), the one code that walks the records.
#pragma once

#include <cstdint>

#include "Format/file_format.h"

namespace qf {

// What the readers keep of one layer record.
struct LayerRecord {
  // Offset of the record's first byte (its top field); 64-bit: a large
  // document's records may lie past 2 GiB.
  std::int64_t filePos;
  std::int32_t top;
  std::int32_t left;
  std::int32_t bottom;
  std::int32_t right;
  std::uint16_t channelCount;
  std::int32_t maskTop;  // user mask rectangle; all 0 without mask data
  std::int32_t maskLeft;
  std::int32_t maskBottom;
  std::int32_t maskRight;
  // The real user mask of a layer that also has a vector mask: its
  // rectangle sizes channel -3.  False (and the rectangle 0) otherwise.
  bool hasRealMask = false;
  std::int32_t realMaskTop = 0;
  std::int32_t realMaskLeft = 0;
  std::int32_t realMaskBottom = 0;
  std::int32_t realMaskRight = 0;
};

// Mask data flags.
inline constexpr std::uint8_t kMaskRelativeToLayer = 0x01;
inline constexpr std::uint8_t kMaskDisabled = 0x02;
inline constexpr std::uint8_t kMaskHasParameters = 0x10;
// No form of the mask data is longer: rectangle, colour and flags (18),
// the real fields (18), the parameters byte and its four fields (19), and
// the padding to a multiple of 4.
inline constexpr std::uint32_t kLongestMaskData = 56;

// A layer's mask data, parsed.
struct LayerMaskData {
  std::int32_t top, left, bottom, right;
  std::uint8_t defaultColor;
  std::uint8_t flags;
  bool hasReal;  // the real flags, background and rectangle are present
  std::uint8_t realFlags;
  std::uint8_t realDefaultColor;
  std::int32_t realTop, realLeft, realBottom, realRight;
  // From the parameters block; 255 and false without one.
  std::uint8_t userDensity;
  std::uint8_t vectorDensity;
  bool feathered;  // a user or vector feather other than 0
  double userFeather;    // radius in pixels; 0 without one
  double vectorFeather;
};

// Parses `length` bytes of mask data (after its length field).  The forms
// writers use: 20 bytes (rectangle, colour, flags and 2 bytes that may hold
// a short parameters block); 36 (with the real flags, background and
// rectangle); and with flag bit 4 a parameters byte and the densities (1
// byte each) and feathers (8 bytes each) it announces, after the real
// fields where those are present (28 and 56 in practice).  The rest is
// padding.  1, or kNotPsd for a length of 1 to 19, beyond
// kLongestMaskData, or parameters the length cannot hold.  Pure.
std::int32_t ParseLayerMaskData(const std::uint8_t* data, std::uint32_t length,
                                LayerMaskData* mask);

struct LayerTable {
  std::uint16_t layerCount;  // absolute value of the stored count
  LayerRecord* records;      // null until the caller allocates layerCount
  // Set by the section header pass: the offset of the first record, and
  // the end of what holds the layer info (the layer and mask section, cut
  // at the end of the file).  No channel data is read at or past `end`.
  std::int64_t firstRecord = 0;
  std::int64_t end = 0;
  // The document's format (FormatOf its header), set by the caller before
  // the first ReadLayerTable: the widths every reader of the table uses.
  FileFormat format = kPsdFormat;
};

// A record is counted as a layer a host sees when its bottom and right are
// both non-zero.
inline bool IsNonEmptyRecord(const LayerRecord& r) {
  return r.bottom != 0 && r.right != 0;
}

// The readers move the file position only within the call and put it back
// before returning success.

// Offset of the layer and mask section's length field in a document of
// `format`: 1, kShortRead, or kSeekFailed where the kernel, or the format's
// readers, do not reach it (a PSD's stop at 2 GiB; a large document's go
// as far as the kernel's files do).
std::int32_t FindLayerSection(std::int32_t fd, std::int64_t* offset,
                              const FileFormat& format = kPsdFormat);

// The section length and the stored, signed layer count (both 0 when the
// section length is 0) of a document of `format`.
std::int32_t ReadLayerSectionHeader(std::int32_t fd, std::uint64_t* sectionLength,
                                    std::int16_t* count, const FileFormat& format = kPsdFormat);

// Fills all table.layerCount records and counts the non-empty ones.
std::int32_t ReadLayerRecords(std::int32_t fd, LayerTable& table,
                              std::int32_t* nonEmptyCount);

// With table->records null: sets layerCount, firstRecord and end from the
// section header.  With records set: reads the records and stores the
// non-empty count.
std::int32_t ReadLayerTable(std::int32_t fd, LayerTable* table,
                            std::int32_t* nonEmptyCount);

// Scans a layer's additional layer information for its "luni" block.  On
// finding it writes the name, cut to fit `nameUnits` units with the
// terminator and to the units that lie within both the block and the data,
// and returns 1; otherwise returns 0 and leaves `name` alone.  Blocks are
// walked with the lengths of the document's `format`.
std::int32_t FindUnicodeLayerName(const std::uint8_t* data, std::uint32_t length,
                                  char16_t* name, std::uint32_t nameUnits,
                                  const FileFormat& format = kPsdFormat);

// Index of the first "8BIM" in `text`, which ends at its first zero byte or
// after `length` bytes, whichever comes first; the text's length when there
// is none.
std::uint32_t FindBlockSignature(const std::uint8_t* text, std::uint32_t length);

}  // namespace qf

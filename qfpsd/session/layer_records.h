// What a host needs to know about a document's layer records that the
// module's interface does not tell: whether each layer is visible, and
// where groups open and close (the section dividers of the records'
// additional information).  Read host-side from the file, every field
// bounds-checked; nothing here trusts a length the file has not shown it
// holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qfpsd {

enum class SectionKind : std::uint8_t {
  kLayer = 0,       // an ordinary layer (no divider, or divider type 0)
  kOpenGroup = 1,   // a group's own record, shown expanded
  kClosedGroup = 2, // a group's own record, shown collapsed
  kGroupEnd = 3,    // the bounding divider below a group's layers
};

struct LayerRecordInfo {
  std::int32_t top = 0, left = 0, bottom = 0, right = 0;
  char blendKey[4] = {'n', 'o', 'r', 'm'};
  // A group's blend key from its divider ("pass" for pass-through).
  char sectionBlendKey[4] = {0, 0, 0, 0};
  std::uint8_t opacity = 255;
  std::uint8_t clipping = 0;
  bool visible = true;  // flag bit 1 clear
  SectionKind kind = SectionKind::kLayer;
  std::string name;  // UTF-8: the Unicode name where stored, else the 8-bit one
  // The layer effects that show (enabled, the master switch on), in
  // Photoshop's stacking order, lowest first: "drop shadow", "stroke"...
  // An effects block the reader cannot parse gives "effects".
  std::vector<std::string> effects;
};

struct LayerRecordList {
  // 1, or a status for a file whose records cannot be read (the list is
  // then empty).  A document without layers gives 1 and no records.
  std::int32_t status = 1;
  std::vector<LayerRecordInfo> records;  // in file order: the bottom layer first
  std::uint32_t width = 0;  // the document's, from the header
  std::uint32_t height = 0;
};

// Reads the layer records of the PSD file at `path` (UTF-8).
LayerRecordList ReadLayerRecords(const std::string& path);

// The same from the file's bytes (for tests and callers that hold them).
LayerRecordList ParseLayerRecords(const std::uint8_t* data, std::size_t size);

}  // namespace qfpsd

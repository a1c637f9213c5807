// The viewer page `qfpsd layers` writes beside the layer files: one static
// HTML file, its script and style inline, no network.  It stacks the layer
// PNGs at their positions with their opacity and, where CSS has the mode,
// their blend mode; lists them in their groups with visibility checkboxes;
// and shows the stored composite beside for comparison.  Names from the
// document reach the page only as JSON data that the script puts in
// through textContent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "layer_records.h"

namespace qfpsd {

// One layer as `qfpsd layers` wrote it.
struct ViewerLayer {
  std::int32_t layer = -1;        // the host's layer number
  std::int32_t recordIndex = -1;  // its record in the file
  std::string file;               // its PNG in the folder; empty: none
  std::string name;
  std::int32_t left = 0, top = 0, width = 0, height = 0;
  std::uint8_t opacity = 255;
  std::uint8_t clipping = 0;
  std::string blendKey;  // the 4 characters, printable
  std::string error;     // why it has no file, when it failed
};

struct ViewerNode {
  bool group = false;
  std::string key;  // "layer-N" or "group-R": what ?toggle=KEY names
  std::string name;
  std::uint8_t opacity = 255;
  std::string blendKey;
  bool visible = true;
  bool open = true;     // groups: shown expanded
  std::vector<std::string> effects;  // the layer effects the record shows
  ViewerLayer layer;    // layers only
  std::vector<ViewerNode> children;  // groups only, bottom first
};

// The layers in their groups, bottom first, from the file's records (group
// structure, visibility) and the layers that were loaded (matched by
// record index).  Records without a loaded layer (empty ones) are left
// out; unbalanced dividers never fail: a group end without its group
// record closes an unnamed group, and groups still open at the top close
// there.  Without records (they could not be read) the layers stand alone,
// all visible.
std::vector<ViewerNode> BuildLayerTree(const std::vector<LayerRecordInfo>& records,
                                       const std::vector<ViewerLayer>& layers);

// The CSS mix-blend-mode value of a blend key, or an empty string where
// CSS has no such mode (dissolve, linear burn, vivid light...).
std::string CssBlendMode(const std::string& key);

// A picture shown beside the stacked layers for comparison.
struct ViewerReference {
  std::string file;   // in the folder
  std::string label;  // "stored composite", "rendering"
};

struct ViewerDocument {
  std::string title;  // the document's file name
  std::uint32_t width = 0, height = 0;
  std::vector<ViewerReference> references;
  std::vector<ViewerNode> nodes;
};

std::string ViewerPage(const ViewerDocument& document);

}  // namespace qfpsd

// The layers a host hands to fltSave beside the composite: a kernel list of
// layer bitmaps and a record of attributes for each, both owned here and
// freed on destruction.  Each layer becomes a bitmap the module splits by
// colour: 32-bit RGBA for a picture with transparency (its alpha becomes
// the layer's transparency channel), 24-bit RGB otherwise (the module
// writes it opaque).  Every layer is saved at full opacity, blended
// "norm", as a base layer (not clipped).  No libraries here, so that every
// build and its tests reach it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qf_records.h"
#include "save_pixels.h"

namespace qfpsd {

// The longest layer name, in UTF-16 units: the record keeps a terminator.
inline constexpr std::size_t kMaxLayerNameUnits = kLayerNameUnits - 1;

struct LayerPlacement {
  std::int32_t left = 0;  // document position of the layer's top left pixel
  std::int32_t top = 0;
  std::u16string name;    // empty: the module makes one up
};

class SaveLayerSet {
 public:
  SaveLayerSet() = default;
  SaveLayerSet(const SaveLayerSet&) = delete;
  SaveLayerSet& operator=(const SaveLayerSet&) = delete;
  ~SaveLayerSet();

  // Appends `picture` as the next layer (the first one added is layer 0,
  // the bottom of the stack).  Returns an error message, or an empty
  // string; `*status` receives the kernel's status when a kernel call
  // failed (else 1).  After a failure the set is as it was.
  std::string Add(const RgbaImage& picture, const LayerPlacement& placement,
                  std::int32_t* status);

  // What goes into the save request: null and 0 while the set is empty.
  BitmapList* list() { return list_; }
  LayerInfoRecord* info() { return info_.empty() ? nullptr : info_.data(); }
  std::int32_t count() const { return static_cast<std::int32_t>(info_.size()); }
  // Layer i's bitmap, for the tool's report.
  struct Shape {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bitsPerPixel = 0;  // 24 or 32
  };
  const Shape& shapeOf(std::size_t i) const { return shapes_[i]; }

 private:
  BitmapList* list_ = nullptr;
  std::vector<LayerInfoRecord> info_;
  std::vector<Shape> shapes_;
};

}  // namespace qfpsd

// What qfpsd.save hands the host's save: numpy arrays read into the tool's
// pictures (save_pixels.h), converted to the saved depth, and the layers
// as the kernel list the module takes (save_layers.h).  Bad arguments
// raise ValueError or TypeError before anything is written.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "save_host.h"
#include "save_layers.h"
#include "save_pixels.h"

namespace qfpsd_python {

struct SaveInput {
  qfpsd::SavePixels pixels;
  std::int32_t depth = 24;
  std::unique_ptr<qfpsd::SaveLayerSet> layers;
};

// Needs the GIL.  `layers` holds tuples (array[, x, y[, name]]).
SaveInput ReadSaveInput(const pybind11::array& image, std::int32_t depth,
                        std::uint32_t resolution, const pybind11::list& layers);

// Runs without the GIL.
qfpsd::SaveOutcome RunSave(const std::u16string& path, SaveInput& input);

}  // namespace qfpsd_python

#include "save_input.h"

#include <cstring>
#include <optional>
#include <vector>

#include "failure.h"
#include "qf_status.h"
#include "save_convert.h"
#include "utf.h"

namespace py = pybind11;

namespace qfpsd_python {
namespace {

// (height, width) or (height, width, channels) of uint8: 1 grey, 2 grey
// and alpha, 3 RGB, 4 RGBA.
qfpsd::RgbaImage PictureOf(const py::array& array, const std::string& what) {
  if (array.dtype().kind() != 'u' || array.itemsize() != 1) {
    throw py::type_error(what + " must be a uint8 array, not " +
                         std::string(py::str(array.dtype())));
  }
  if (array.ndim() != 2 && array.ndim() != 3) {
    throw py::value_error(what + " must be shaped (height, width) or (height, width, channels)");
  }
  const py::ssize_t height = array.shape(0);
  const py::ssize_t width = array.shape(1);
  const py::ssize_t channels = array.ndim() == 3 ? array.shape(2) : 1;
  if (channels < 1 || channels > 4) {
    throw py::value_error(what + " must have 1 to 4 channels, not " + std::to_string(channels));
  }
  if (height <= 0 || width <= 0 || height > 0x7fffffff || width > 0x7fffffff / 4) {
    throw py::value_error(what + " is empty or too large");
  }
  const auto contiguous =
      py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(array);
  if (!contiguous) throw py::error_already_set();
  const std::uint8_t* from = contiguous.data();

  qfpsd::RgbaImage picture;
  picture.width = static_cast<std::uint32_t>(width);
  picture.height = static_cast<std::uint32_t>(height);
  picture.kind = channels <= 2 ? qfpsd::PictureKind::kGrey : qfpsd::PictureKind::kColour;
  picture.hasAlpha = channels == 2 || channels == 4;
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  picture.pixels.resize(count * 4);
  std::uint8_t* to = picture.pixels.data();
  const auto c = static_cast<std::size_t>(channels);
  for (std::size_t i = 0; i < count; ++i, from += c, to += 4) {
    const bool grey = c <= 2;
    to[0] = from[0];
    to[1] = grey ? from[0] : from[1];
    to[2] = grey ? from[0] : from[2];
    to[3] = picture.hasAlpha ? from[c - 1] : 255;
  }
  return picture;
}

qfpsd::LayerPlacement PlacementOf(const py::tuple& item, std::size_t index) {
  qfpsd::LayerPlacement placement;
  if (item.size() == 2 || item.size() > 4) {
    throw py::value_error("layer " + std::to_string(index) +
                          " must be (array,), (array, x, y) or (array, x, y, name)");
  }
  if (item.size() >= 3) {
    placement.left = item[1].cast<std::int32_t>();
    placement.top = item[2].cast<std::int32_t>();
  }
  if (item.size() == 4 && !item[3].is_none()) {
    const std::string name = item[3].cast<std::string>();
    const std::optional<std::u16string> name16 = qfpsd::Utf8ToUtf16(name);
    if (!name16 || name16->size() > qfpsd::kMaxLayerNameUnits ||
        name16->find(u'\0') != std::u16string::npos) {
      throw py::value_error("layer " + std::to_string(index) + ": the name must be at most " +
                            std::to_string(qfpsd::kMaxLayerNameUnits) +
                            " UTF-16 units without a NUL");
    }
    placement.name = *name16;
  }
  return placement;
}

}  // namespace

SaveInput ReadSaveInput(const py::array& image, std::int32_t depth, std::uint32_t resolution,
                        const py::list& layers) {
  if (resolution < 1 || resolution > 65535) {
    throw py::value_error("resolution must be 1 to 65535 dots per inch, not " +
                          std::to_string(resolution));
  }
  // An 8-bit document's layers would be indices into its palette, and a
  // bitmap document has none: the host makes only colour layers.
  if (layers.size() > 0 && depth != 24 && depth != 32) {
    throw py::value_error("layers need depth 24 or 32, not " + std::to_string(depth));
  }
  SaveInput input;
  input.depth = depth;
  {
    const qfpsd::RgbaImage picture = PictureOf(image, "image");
    qfpsd::ConvertOptions convert;
    convert.bitsPerPixel = depth;
    convert.dotsPerInch = resolution;
    if (const std::string error = qfpsd::ToSavePixels(picture, convert, &input.pixels);
        !error.empty()) {
      throw py::value_error(error);
    }
  }
  input.layers = std::make_unique<qfpsd::SaveLayerSet>();
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const py::tuple item = py::tuple(layers[i]);
    if (item.size() == 0) throw py::value_error("layer " + std::to_string(i) + " is empty");
    const qfpsd::RgbaImage picture =
        PictureOf(item[0].cast<py::array>(), "layer " + std::to_string(i));
    const qfpsd::LayerPlacement placement = PlacementOf(item, i);
    std::int32_t status = qf::kOk;
    if (const std::string error = input.layers->Add(picture, placement, &status);
        !error.empty()) {
      if (status != qf::kOk) throw StatusFailure(status, "layer " + std::to_string(i), error);
      throw py::value_error("layer " + std::to_string(i) + ": " + error);
    }
  }
  return input;
}

qfpsd::SaveOutcome RunSave(const std::u16string& path, SaveInput& input) {
  qfpsd::SaveOptions options;
  options.bitsPerPixel = input.depth;
  options.layers = input.layers.get();
  return qfpsd::SaveDocument(path, input.pixels, options);
}

}  // namespace qfpsd_python

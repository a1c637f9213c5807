// qfpsd._qfpsd: the extension under the qfpsd package.  It plays the
// imaging host through the tool's host libraries (load_session.h,
// document_info.h, save_host.h) and only converts: paths in, numpy arrays
// out.  Every decode and save runs with the GIL released; arrays own the
// rows the load delivered, without a copy where the layout allows.
//
// Paths arrive as bytes (os.fsencode) and must be UTF-8: the kernel opens
// UTF-16 names.  The Python side (qfpsd/__init__.py) holds the public
// signatures and docstrings.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrays.h"
#include "composite_picture.h"
#include "document_facts.h"
#include "document_info.h"
#include "failure.h"
#include "layer_records.h"
#include "load_session.h"
#include "qf_status.h"
#include "render_session.h"
#include "save_input.h"
#include "utf.h"

#if defined(QFPSD_HAVE_PNG)
#include "png_file_output.h"
#include "png_writer.h"
#endif

namespace py = pybind11;

namespace qfpsd_python {

void FailWithStatus(std::int32_t status, const std::string& file) {
  throw StatusFailure(status, file, qf::StatusText(status));
}

namespace {

std::u16string PathOf(const std::string& file) {
  const std::optional<std::u16string> path = qfpsd::Utf8ToUtf16(file);
  if (!path) throw StatusFailure(qf::kCannotOpen, file, "the path is not valid UTF-8");
  if (path->empty() || path->find(u'\0') != std::u16string::npos) {
    // A NUL would end the name early and open another file.
    throw StatusFailure(qf::kCannotOpen, file, "the path is empty or holds a NUL");
  }
  return *path;
}

// Words and paths as str, whatever bytes they hold.
py::str Text(const std::string& text) {
  return py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<py::ssize_t>(text.size()), "replace"));
}

void Check(const qfpsd::LoadOutcome& outcome, const std::string& file) {
  if (!outcome.fault.empty()) throw StatusFailure(outcome.status, file, outcome.fault);
  if (outcome.status != qf::kOk) FailWithStatus(outcome.status, file);
}

// The array takes the samples over; the capsule frees them with it.
py::array ToNumpy(ArrayImage&& image) {
  auto holder = std::make_unique<qfpsd::ImageBytes>(std::move(image.samples));
  std::uint8_t* data = holder->data();
  py::capsule owner(holder.get(), [](void* p) { delete static_cast<qfpsd::ImageBytes*>(p); });
  holder.release();
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(image.height),
                                       static_cast<py::ssize_t>(image.width),
                                       static_cast<py::ssize_t>(image.channels)};
  if (image.sixteenBit) {
    return py::array_t<std::uint16_t>(shape, reinterpret_cast<std::uint16_t*>(data), owner);
  }
  return py::array_t<std::uint8_t>(shape, data, owner);
}

// Runs without the GIL; *error receives why the delivered layout cannot
// become an array.
ArrayImage Convert(qfpsd::DeliveredImage&& delivered, std::string* error) {
  ArrayImage image;
  *error = ToArrayImage(std::move(delivered), &image);
  return image;
}

qfpsd::PictureOptions Picture(bool matte, bool toSrgb) {
  qfpsd::PictureOptions options;
  options.keepMatte = matte;
  options.toSrgb = toSrgb;
  return options;
}

// The composite as a picture (composite_picture.h), or one channel as
// delivered.
py::array Load(const std::string& file, std::optional<std::int32_t> channel, bool matte,
               bool toSrgb) {
  const std::u16string path = PathOf(file);
  qfpsd::LoadOutcome outcome;
  ArrayImage image;
  std::string error;
  {
    py::gil_scoped_release release;
    qfpsd::LoadOptions options;
    options.channel = channel;
    qfpsd::DeliveredImage delivered;
    outcome = channel ? qfpsd::LoadDocument(path, options, &delivered)
                      : qfpsd::LoadCompositePicture(path, Picture(matte, toSrgb), &delivered);
    if (outcome.ok()) image = Convert(std::move(delivered), &error);
  }
  Check(outcome, file);
  if (!error.empty()) throw StatusFailure(qf::kBadDepth, file, error);
  return ToNumpy(std::move(image));
}

py::dict LoadLayer(const std::string& file, std::int32_t layer, bool wantMask, bool keepRows) {
  const std::u16string path = PathOf(file);
  qfpsd::LoadOutcome outcome;
  qfpsd::DeliveredLayer attributes;
  std::int32_t width = 0, height = 0, bits = 0;
  ArrayImage pixels, mask;
  std::string error;
  {
    py::gil_scoped_release release;
    qfpsd::DeliveredImage delivered;
    outcome = qfpsd::LoadLayer(path, layer, wantMask, keepRows, &delivered, &attributes);
    width = delivered.width;
    height = delivered.height;
    bits = delivered.bitsPerPixel;
    if (outcome.ok() && attributes.loaded && keepRows) {
      pixels = Convert(std::move(delivered), &error);
      if (error.empty() && attributes.hasMask) mask = Convert(std::move(attributes.mask), &error);
    }
  }
  Check(outcome, file);
  if (!error.empty()) throw StatusFailure(qf::kBadDepth, file, error);
  py::dict d;
  d["layer"] = layer;
  d["recordIndex"] = attributes.recordIndex;
  d["loaded"] = attributes.loaded;
  d["left"] = attributes.left;
  d["top"] = attributes.top;
  d["width"] = width;
  d["height"] = height;
  d["bitsPerPixel"] = bits;
  py::object none = py::none();
  d["name"] = attributes.loaded ? py::object(Text(attributes.name)) : none;
  d["opacity"] = attributes.loaded ? py::object(py::int_(attributes.opacity)) : none;
  d["clipping"] = attributes.loaded ? py::object(py::int_(attributes.clipping)) : none;
  // The key as stored: four bytes, shown one character per byte.
  d["blendMode"] = attributes.loaded
                       ? py::object(py::reinterpret_steal<py::object>(PyUnicode_DecodeLatin1(
                             attributes.blendKey.data(),
                             static_cast<py::ssize_t>(attributes.blendKey.size()), nullptr)))
                       : none;
  d["hasMask"] = attributes.hasMask;
  d["pixels"] = pixels.samples.empty() ? none : py::object(ToNumpy(std::move(pixels)));
  d["mask"] = mask.samples.empty() ? none : py::object(ToNumpy(std::move(mask)));
  return d;
}

py::dict Describe(const std::string& file, std::optional<std::int32_t> layer,
                  std::optional<std::int32_t> channel) {
  const std::u16string path = PathOf(file);
  qfpsd::InfoQuery query;
  query.layer = layer;
  query.channel = channel;
  qfpsd::DocumentInfo info;
  {
    py::gil_scoped_release release;
    info = qfpsd::DescribeDocument(path, query);
  }
  if (info.status != qf::kOk) FailWithStatus(info.status, file);
  py::dict d;
  for (const qfpsd::InfoField& field : info.fields) {
    if (field.isText) {
      d[field.name] = py::str(field.text);
    } else {
      d[field.name] = field.number;
    }
  }
  d["status"] = info.status;
  return d;
}

// The document's colour profile as stored (resource 1039), or None.
py::object IccProfile(const std::string& file) {
  const std::u16string path = PathOf(file);
  qfpsd::DocumentFacts facts;
  {
    py::gil_scoped_release release;
    facts = qfpsd::ReadDocumentFacts(path);
  }
  if (facts.status != qf::kOk || facts.iccProfile.empty()) return py::none();
  return py::bytes(reinterpret_cast<const char*>(facts.iccProfile.data()),
                   static_cast<py::ssize_t>(facts.iccProfile.size()));
}

std::int32_t CountLayers(const std::string& file) {
  const std::u16string path = PathOf(file);
  std::int32_t count = 0;
  std::int32_t status = 0;
  {
    py::gil_scoped_release release;
    status = qfpsd::CountLayers(path, &count);
  }
  if (status != qf::kOk) FailWithStatus(status, file);
  return count;
}

// Per layer record, whether it is hidden; None where the layer records
// cannot be read (a visibility the host cannot learn is no failure).
py::object HiddenLayers(const std::string& file) {
  qfpsd::LayerRecordList records;
  {
    py::gil_scoped_release release;
    records = qfpsd::ReadLayerRecords(file);
  }
  if (records.status != qf::kOk) return py::none();
  py::list list;
  for (const qfpsd::LayerRecordInfo& record : records.records) list.append(py::bool_(!record.visible));
  return list;
}

#if defined(QFPSD_HAVE_PNG)
// What a PNG write tells the caller, added to `d`.
void AddWritten(const qfpsd::PngImage& png, const qfpsd::PngWriteResult& written, py::dict& d) {
  d["width"] = png.width;
  d["height"] = png.height;
  d["description"] = qfpsd::DescribePng(png);
  d["bytes"] = written.fileSize;
}
#else
[[noreturn]] void NoPngWriter(const std::string& out) {
  throw StatusFailure(qf::kCannotCreate, out, "this build has no libpng and writes no PNG files");
}
#endif

// zlib's levels; the writers refuse others, but the caller hears it first.
qfpsd::PngWriteOptions PngLevel(int level, const std::string& out) {
  if (level < 0 || level > 9) {
    throw StatusFailure(qf::kCannotCreate, out, "a PNG level is 0 to 9, not " + std::to_string(level));
  }
  qfpsd::PngWriteOptions options;
  options.level = level;
  return options;
}

// The composite as `qfpsd load DOC OUT.png` writes it: the same rows, the
// same PNG layout, the same streaming writer.
py::dict ConvertToPng(const std::string& file, const std::string& out, bool matte, bool toSrgb,
                      int level) {
#if defined(QFPSD_HAVE_PNG)
  const qfpsd::PngWriteOptions pngOptions = PngLevel(level, out);
  const std::u16string path = PathOf(file);
  qfpsd::LoadOutcome outcome;
  std::string layoutError, writeError;
  qfpsd::PngWriteResult written;
  qfpsd::PngImage layout;
  {
    py::gil_scoped_release release;
    // Rows go to the file as they arrive, as `qfpsd load` writes them;
    // the output is destroyed here, with the GIL released, so that an
    // unfinished file is removed before the caller hears of it.
    qfpsd::PngFileOutput png(out, pngOptions);
    outcome = qfpsd::SendCompositePicture(path, Picture(matte, toSrgb), png, &layoutError);
    writeError = png.error();
    if (writeError.empty() && outcome.ok() && layoutError.empty()) {
      written = png.Commit();
      layout = png.layout();
    }
  }
  // In the order the tool reports them: the file's own failure first (a
  // sink's error also ends the load as its fault).
  if (!writeError.empty()) throw StatusFailure(qf::kCannotCreate, out, writeError);
  Check(outcome, file);
  if (!layoutError.empty()) throw StatusFailure(qf::kBadDepth, file, layoutError);
  if (!written.error.empty()) throw StatusFailure(qf::kCannotCreate, out, written.error);
  py::dict d;
  AddWritten(layout, written, d);
  return d;
#else
  (void)file;
  (void)matte;
  (void)toSrgb;
  (void)level;
  NoPngWriter(out);
#endif
}

// What a render did besides the pixels.
py::dict RenderReport(const qfpsd::RenderOutcome& outcome) {
  py::list skipped;
  for (const qfpsd::SkippedLayer& s : outcome.skipped) {
    py::dict entry;
    entry["recordIndex"] = s.recordIndex;
    entry["name"] = Text(s.name);
    entry["reasons"] = s.reasons;
    entry["why"] = Text(s.why);
    skipped.append(entry);
  }
  py::dict d;
  d["fromLayers"] = outcome.fromLayers;
  d["storesComposite"] = outcome.storesComposite;
  d["skipped"] = skipped;
  return d;
}

// The picture `qfpsd render` writes: drawn from the layers (with `force`
// whenever there are any), or the stored composite.
py::tuple Render(const std::string& file, bool force, bool matte, bool toSrgb) {
  const std::u16string path = PathOf(file);
  qfpsd::RenderOutcome outcome;
  ArrayImage image;
  std::string error;
  {
    py::gil_scoped_release release;
    qfpsd::PngImage png;
    outcome = qfpsd::RenderDocument(path, force, &png, Picture(matte, toSrgb));
    if (outcome.ok()) error = FromPngImage(std::move(png), &image);
  }
  if (!outcome.fault.empty()) throw StatusFailure(outcome.status, file, outcome.fault);
  if (outcome.status != qf::kOk) FailWithStatus(outcome.status, file);
  if (!error.empty()) throw StatusFailure(qf::kBadDepth, file, error);
  return py::make_tuple(ToNumpy(std::move(image)), RenderReport(outcome));
}

// The same written as `qfpsd render DOC OUT.png` writes it.
py::dict RenderToPng(const std::string& file, const std::string& out, bool force, bool matte,
                     bool toSrgb, int level) {
#if defined(QFPSD_HAVE_PNG)
  const qfpsd::PngWriteOptions pngOptions = PngLevel(level, out);
  const std::u16string path = PathOf(file);
  qfpsd::RenderOutcome outcome;
  std::string layoutError, writeError;
  qfpsd::PngWriteResult written;
  qfpsd::PngImage layout;
  {
    py::gil_scoped_release release;
    // Drawn rows go to the file as they come, as `qfpsd render` writes them.
    qfpsd::PngFileOutput png(out, pngOptions);
    png.ReserveHelpers(qfpsd::kRenderPngShare);
    outcome = qfpsd::RenderDocumentRows(path, force, png, Picture(matte, toSrgb), &layoutError);
    writeError = png.error();
    if (writeError.empty() && outcome.ok() && layoutError.empty()) {
      written = png.Commit();
      layout = png.layout();
    }
  }
  if (!writeError.empty()) throw StatusFailure(qf::kCannotCreate, out, writeError);
  if (!outcome.fault.empty()) throw StatusFailure(outcome.status, file, outcome.fault);
  if (outcome.status != qf::kOk) FailWithStatus(outcome.status, file);
  // As render() reports a stored composite PNG cannot show.
  if (!layoutError.empty()) throw StatusFailure(outcome.status, file, layoutError);
  if (!written.error.empty()) throw StatusFailure(qf::kCannotCreate, out, written.error);
  py::dict d = RenderReport(outcome);
  AddWritten(layout, written, d);
  return d;
#else
  (void)file;
  (void)force;
  (void)matte;
  (void)toSrgb;
  (void)level;
  NoPngWriter(out);
#endif
}

void Save(const std::string& file, const py::array& image, std::int32_t depth,
          std::uint32_t resolution, const py::list& layers) {
  const std::u16string path = PathOf(file);
  SaveInput input = ReadSaveInput(image, depth, resolution, layers);
  qfpsd::SaveOutcome outcome;
  {
    py::gil_scoped_release release;
    outcome = RunSave(path, input);
  }
  if (!outcome.ok() && outcome.status != qf::kCannotCreate) {
    // The module leaves what it wrote; a failed save leaves no file.
    std::remove(file.c_str());
  }
  if (!outcome.fault.empty()) throw StatusFailure(outcome.status, file, outcome.fault);
  if (outcome.status != qf::kOk) FailWithStatus(outcome.status, file);
}

void TranslateFailures(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const StatusFailure& f) {
    // The classes live in Python; sys.modules has them once qfpsd is imported.
    py::object make = py::module_::import("qfpsd._errors").attr("error_for");
    py::object error = make(f.status, Text(f.file), Text(f.words));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  }
}

}  // namespace

void AddKernelHooks(py::module_& m);  // kernel_hooks.cpp

}  // namespace qfpsd_python

PYBIND11_MODULE(_qfpsd, m) {
  using namespace qfpsd_python;
  m.doc() = "The host side of the PSD module: loads, information and saves (use the qfpsd package).";
  py::register_exception_translator(&TranslateFailures);
  m.def("describe", &Describe, py::arg("path"), py::arg("layer") = py::none(),
        py::arg("channel") = py::none(),
        "fltInfo's fields for a document (bytes path), as `qfpsd info --json` prints them.");
  m.def("count_layers", &CountLayers, py::arg("path"), "The number of non-empty layers.");
  m.def("hidden_layers", &HiddenLayers, py::arg("path"),
        "Per layer record, whether it is hidden; None when the records cannot be read.");
  m.def("load", &Load, py::arg("path"), py::arg("channel") = py::none(),
        py::arg("matte") = false, py::arg("to_srgb") = false,
        "The composite (or one channel) as a (height, width, channels) array.");
  m.def("icc_profile", &IccProfile, py::arg("path"),
        "The document's ICC profile (resource 1039) as bytes, or None.");
  m.def("load_layer", &LoadLayer, py::arg("path"), py::arg("layer"), py::arg("mask"),
        py::arg("keep_rows"), "One layer's attributes, pixels and user mask.");
  m.def("convert", &ConvertToPng, py::arg("path"), py::arg("out"), py::arg("matte") = false,
        py::arg("to_srgb") = false, py::arg("level") = qfpsd::kDefaultPngLevel,
        "Writes the composite to OUT as `qfpsd load` does.");
  m.def("save", &Save, py::arg("path"), py::arg("image"), py::arg("depth"),
        py::arg("resolution"), py::arg("layers"), "Saves an array (and layers) through fltSave.");
  m.def("render", &Render, py::arg("path"), py::arg("force"), py::arg("matte") = false,
        py::arg("to_srgb") = false,
        "The document drawn from its layers, and what the render did.");
  m.def("render_png", &RenderToPng, py::arg("path"), py::arg("out"), py::arg("force"),
        py::arg("matte") = false, py::arg("to_srgb") = false,
        py::arg("level") = qfpsd::kDefaultPngLevel,
        "Writes the rendered document to OUT as `qfpsd render` does.");
  m.def("status_text", &qf::StatusText, py::arg("status"), "The words for a status.");
  AddKernelHooks(m);
}

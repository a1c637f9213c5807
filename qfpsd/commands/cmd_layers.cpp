// qfpsd layers: loads every non-empty layer of a document through the
// module as a host does, writes each with its user mask as PNG files and
// lists them in an index.  A layer the module refuses is listed with its
// status and the command goes on to the next.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "args.h"
#include "commands.h"
#include "json.h"
#include "layer_records.h"
#include "layer_output.h"
#include "load_session.h"
#include "qf_status.h"
#include "session/render_session.h"
#include "utf.h"
#include "viewer_page.h"

#if defined(QFPSD_HAVE_PNG)
#include "png_writer.h"
#endif

namespace qfpsd {

// The last line is a macro that joins the text by string literal concatenation, so
// QFPSD_PICTURE_OPTIONS_HELP has to expand to string literals.
const char kLayersHelp[] =
    "qfpsd layers FILE.psd OUTDIR [--keep-matte] [--to-srgb]\n"
    "  Loads every layer of FILE.psd that a host counts (the non-empty\n"
    "  layers, N = 0 .. layerCount - 1) as `qfpsd load --layer N --mask`\n"
    "  does, and writes into OUTDIR (created when missing):\n"
    "    layer-NNN.png       the layer's pixels, with alpha where it has\n"
    "                        transparency;\n"
    "    layer-NNN-mask.png  its user mask (8-bit grey), where it has one;\n"
    "    index.json          a JSON array, one object per layer: layer,\n"
    "                        recordIndex, file, mask (file names in OUTDIR,\n"
    "                        or null), name, left, top, width, height,\n"
    "                        bitsPerPixel, opacity, clipping, blendMode (the\n"
    "                        4-character key), status (the module's, 1 on\n"
    "                        success) and error (null, or why no file was\n"
    "                        written).  A layer without pixels has file null\n"
    "                        and status 1; one that was not loaded has name,\n"
    "                        opacity, clipping and blendMode null;\n"
    "    composite.png       the stored composite, as `qfpsd load` writes it;\n"
    "    rendering.png       the layers drawn as `qfpsd render --force` draws\n"
    "                        them, where the renderer draws them;\n"
    "    index.html          a page to open in a browser: the layers stacked\n"
    "                        with their opacity and blend modes, in their\n"
    "                        groups, with checkboxes to hide them, beside the\n"
    "                        pictures above (no network; ?view=stage shows\n"
    "                        the stack alone, ?toggle=layer-N clicks a box).\n"
    "  Prints one line per layer and a summary.  A layer that fails (the\n"
    "  module refuses it, e.g. data the file does not hold, or its file cannot be\n"
    "  written) is listed and the others are still loaded; the exit status is\n"
    "  then 1, else 0.  Every PNG but the masks (data, not colour) carries the\n"
    "  document's colour profile, as `qfpsd load` writes them; the options\n"
    "  concern composite.png (and --to-srgb rendering.png):\n"
    QFPSD_PICTURE_OPTIONS_HELP;

namespace {

// One layer's result, used for the printed line, index.json and the page. status is the load's
// answer while error also covers file output, so a layer that loaded but could not be written has
// status 1 and a non-empty error.
struct LayerEntry {
  std::int32_t layer = 0;
  DeliveredLayer attributes;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t bitsPerPixel = 0;
  std::int32_t status = 1;
  std::string file;   // empty: none written
  std::string mask;   // empty: none written
  std::string error;  // empty: nothing went wrong
};

// The number is padded to at least three digits, not cut to three: 7 gives layer-007.png and 1234
// gives layer-1234.png. The longest result, an 11-character number with "-mask", takes 26
// characters plus the terminator, well within the buffer.
std::string LayerFileName(std::int32_t layer, const char* suffix) {
  char name[48];
  std::snprintf(name, sizeof name, "layer-%03d%s.png", static_cast<int>(layer), suffix);
  return name;
}

// An empty dir yields the bare name, and a trailing slash is not doubled: "out" and "out/" both
// give out/index.json.
std::string PathIn(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Loads one layer and writes its files. It returns early at the first problem with error set, so
// the caller can go on to the next layer; a layer without pixels returns early too, but with error
// empty.
LayerEntry LoadEntry(const std::u16string& path16, const std::string& outDir,
                     std::int32_t layer, const ColourTag& colour) {
  LayerEntry entry;
  entry.layer = layer;
  DeliveredImage image;
  const LoadOutcome outcome = LoadLayer(path16, layer, true, true, &image, &entry.attributes);
  // The size is copied before any check, so failed and empty layers are listed with whatever the
  // load filled in, and before image is moved into the PNG writer.
  entry.width = image.width;
  entry.height = image.height;
  entry.bitsPerPixel = image.bitsPerPixel;
  entry.status = outcome.status;
  // A fault is looked at before the status, so its text wins over the general status text when
  // both are present.
  if (!outcome.fault.empty()) {
    entry.error = outcome.fault;
    return entry;
  }
  if (outcome.status != 1) {
    entry.error = qf::StatusText(outcome.status);
    return entry;
  }
  if (!entry.attributes.loaded) return entry;  // no pixels: nothing to write

  const std::string file = LayerFileName(layer, "");
  // Only the layer's picture gets the document's colour tag; the mask below is written without one
  // because it holds data, not colour.
  image.colour = colour;
  WrittenFile written = WriteDeliveredPng(PathIn(outDir, file), std::move(image));
  if (!written.error.empty()) {
    entry.error = written.error;
    return entry;
  }
  // The name is stored only after the write succeeded, so a non-empty file means the PNG was
  // written. If the mask then fails, file stays set beside the error: the index still names the
  // picture, but the layer counts as failed.
  entry.file = file;
  if (!entry.attributes.hasMask) return entry;
  const std::string mask = LayerFileName(layer, "-mask");
  // The mask image is moved out of the attributes here, so code working on the finished entry must
  // use the mask file name and not attributes.mask.
  written = WriteDeliveredPng(PathIn(outDir, mask), std::move(entry.attributes.mask));
  if (!written.error.empty()) {
    entry.error = written.error;
    return entry;
  }
  entry.mask = mask;
  return entry;
}

// The error text decides, not the status, because a failed PNG write leaves status at 1.
bool Failed(const LayerEntry& entry) { return !entry.error.empty(); }

// Builds one object of index.json. Empty file, mask and error strings become null, while name,
// opacity, clipping and blendMode depend on loaded, so a loaded layer with an empty name keeps ""
// and is not mistaken for an unloaded one.
std::string EntryJson(const LayerEntry& e) {
  const DeliveredLayer& a = e.attributes;
  JsonMembers m;
  m.Number("layer", e.layer);
  m.Number("recordIndex", a.recordIndex);
  m.TextOrNull("file", e.file, !e.file.empty());
  m.TextOrNull("mask", e.mask, !e.mask.empty());
  m.TextOrNull("name", a.name, a.loaded);
  m.Number("left", a.left);
  m.Number("top", a.top);
  m.Number("width", e.width);
  m.Number("height", e.height);
  m.Number("bitsPerPixel", e.bitsPerPixel);
  if (a.loaded) {
    m.Number("opacity", a.opacity);
    m.Number("clipping", a.clipping);
  } else {
    m.Raw("opacity", "null");
    m.Raw("clipping", "null");
  }
  m.TextOrNull("blendMode", PrintableBlendKey(a.blendKey), a.loaded);
  m.Number("status", e.status);
  m.TextOrNull("error", e.error, !e.error.empty());
  return m.Object();
}

// Writes a whole text file; returns an error message or an empty string.
std::string WriteText(const std::string& path, const std::string& text) {
  // Binary mode keeps the bytes as built, with no newline translation on platforms that do it.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return path + ": cannot be created";
  const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose stands first in the condition so that the file is closed even after a short write. Its
  // result matters as well, since buffered data may only reach the disk at that point. A partial
  // file is removed.
  if (std::fclose(f) != 0 || !wrote) {
    std::remove(path.c_str());
    return path + ": cannot be written";
  }
  return {};
}

std::string IndexJson(const std::vector<LayerEntry>& entries) {
  std::string text = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The separator goes before each entry, so no comma follows the last one. Without entries the
    // result is "[]" and a newline, still a valid array.
    text += i == 0 ? "\n  " : ",\n  ";
    text += EntryJson(entries[i]);
  }
  text += entries.empty() ? "]\n" : "\n]\n";
  return text;
}

// The stored composite beside the layers, for the page to compare with.
// A document whose composite cannot be loaded gets a page without it.
std::string WriteReference(const std::u16string& path16, const std::string& outDir,
                           const PictureOptions& picture, std::uint32_t* width,
                           std::uint32_t* height) {
  DeliveredImage composite;
  const LoadOutcome outcome = LoadCompositePicture(path16, picture, &composite);
  // On this return width and height are untouched, so the caller keeps the size it had put there.
  if (!outcome.ok()) return {};
  *width = static_cast<std::uint32_t>(composite.width);
  *height = static_cast<std::uint32_t>(composite.height);
  const std::string name = "composite.png";
  // The size has been replaced by now, so the page uses the composite's size even when its PNG
  // cannot be written. Such a failure only drops the picture from the page.
  if (!WriteDeliveredPng(PathIn(outDir, name), std::move(composite)).error.empty()) return {};
  return name;
}

// The document drawn from its layers, for the page to compare with too;
// none when the renderer draws nothing (no layers: it would be the
// composite again) or fails.
std::string WriteRendering(const std::u16string& path16, const std::string& outDir,
                           const PictureOptions& picture) {
#if !defined(QFPSD_HAVE_PNG)
  (void)path16;
  (void)outDir;
  (void)picture;
  // An empty name tells ViewerHtml to leave the picture out, the same answer as for a rendering
  // that failed.
  return {};
#else
  PngImage image;
  const RenderOutcome outcome = RenderDocument(path16, true, &image, picture);
  if (!outcome.ok() || !outcome.fromLayers) return {};
  const std::string name = "rendering.png";
  if (!WritePng(PathIn(outDir, name), image).error.empty()) return {};
  return name;
#endif
}

// Builds the page text and, on the way, writes composite.png and rendering.png into outDir, so it
// needs the folder to exist already.
std::string ViewerHtml(const std::string& file, const std::u16string& path16,
                       const std::string& outDir, const std::vector<LayerEntry>& entries,
                       const PictureOptions& picture) {
  ViewerDocument page;
  // Only the last path component becomes the title: a/b.psd gives b.psd.
  page.title = std::filesystem::path(file).filename().string();
  const LayerRecordList records = ReadLayerRecords(file);
  // The size from the layer records goes in first as a fallback; WriteReference overwrites it when
  // the composite loads, so this order must stay.
  page.width = records.width;
  page.height = records.height;
  const std::string composite =
      WriteReference(path16, outDir, picture, &page.width, &page.height);
  if (!composite.empty()) page.references.push_back({composite, "stored composite"});
  const std::string rendering = WriteRendering(path16, outDir, picture);
  if (!rendering.empty()) page.references.push_back({rendering, "drawn from the layers (qfpsd render)"});
  std::vector<ViewerLayer> layers;
  // Failed and empty layers are passed on too, with an empty file and any error text, so the page
  // can still account for them.
  for (const LayerEntry& e : entries) {
    ViewerLayer l;
    l.layer = e.layer;
    // Both numbers are needed: layer counts only the non-empty layers, recordIndex refers to the
    // raw layer records that are handed to BuildLayerTree below.
    l.recordIndex = e.attributes.recordIndex;
    l.file = e.file;
    l.name = e.attributes.name;
    l.left = e.attributes.left;
    l.top = e.attributes.top;
    l.width = e.width;
    l.height = e.height;
    // The page needs usable values where index.json has null, so a layer that was not loaded gets
    // opacity 255 and the blend key "norm".
    l.opacity = e.attributes.loaded ? e.attributes.opacity : 255;
    l.clipping = e.attributes.clipping;
    l.blendKey = e.attributes.loaded ? PrintableBlendKey(e.attributes.blendKey) : "norm";
    l.error = e.error;
    layers.push_back(std::move(l));
  }
  page.nodes = BuildLayerTree(records.records, layers);
  return ViewerPage(page);
}

// The error is tested first because a layer whose mask failed still has a file name and would
// otherwise be printed as a success.
void PrintEntry(const LayerEntry& e) {
  std::string line = "layer " + std::to_string(e.layer) + ": ";
  if (Failed(e)) {
    line += "not written: " + e.error + " (status " + std::to_string(e.status) + ")";
  } else if (e.file.empty()) {
    line += "no pixels (" + std::to_string(e.width) + " x " + std::to_string(e.height) + ")";
  } else {
    line += e.file + " " + std::to_string(e.width) + " x " + std::to_string(e.height) + " at (" +
            std::to_string(e.attributes.left) + ", " + std::to_string(e.attributes.top) + ")";
    if (!e.mask.empty()) line += ", mask " + e.mask;
    line += ", \"" + e.attributes.name + "\"";
  }
  std::printf("%s\n", line.c_str());
}

// Returns the exit code so that callers can report and leave in one statement.
int Report(const std::string& subject, const std::string& message) {
  const std::string line = "qfpsd layers: " + subject + ": " + message + "\n";
  std::fputs(line.c_str(), stderr);
  return kExitFailed;
}

}  // namespace

// Problems with single layers are only counted in failed and firstFailure, while status and error
// describe what stopped the whole run. Either index.json or index.html failing to be written sets
// qf::kShortWrite.
LayerFolder WriteLayerFolder(const std::string& file, const std::u16string& path16,
                             const std::string& outDir, bool printEntries,
                             const PictureOptions& picture) {
  LayerFolder folder;
  std::int32_t count = 0;
  // Counting comes before the folder is created, so a document that cannot be read leaves no empty
  // folder behind.
  folder.status = CountLayers(path16, &count);
  if (folder.status != 1) {
    folder.error = qf::StatusText(folder.status);
    return folder;
  }
  std::error_code ec;
  // A folder that already exists is no error here, and the error_code overload reports failures
  // through ec instead of throwing.
  std::filesystem::create_directories(std::filesystem::path(outDir), ec);
  if (ec) {
    folder.status = qf::kCannotCreate;
    folder.error = "cannot create the folder: " + ec.message();
    return folder;
  }
  const DocumentFacts facts = ReadDocumentFacts(path16);
  // The colour tag is worked out once for all layers. When the facts cannot be read the layers are
  // still written, with a default tag.
  const ColourTag colour = facts.status == 1 ? ColourTagFor(facts) : ColourTag{};
  std::vector<LayerEntry> entries;
  for (std::int32_t layer = 0; layer < count; ++layer) {
    entries.push_back(LoadEntry(path16, outDir, layer, colour));
    // This reference is used only within the current pass, since the next push_back may move the
    // entries.
    const LayerEntry& e = entries.back();
    if (printEntries) PrintEntry(e);
    if (Failed(e)) {
      // The old value is compared before the increment, so only the first failure is kept as text:
      // with layers 2 and 5 failing, failed ends at 2 and firstFailure describes layer 2.
      if (folder.failed++ == 0) {
        folder.firstFailure = "layer " + std::to_string(e.layer) + ": " + e.error + " (status " +
                              std::to_string(e.status) + ")";
      }
    } else if (!e.file.empty()) {
      ++folder.written;
    }
  }
  folder.count = count;
  // The path is set before the write, so a non-empty index means the layer loop was completed,
  // even if writing the index then fails. RunLayers relies on this.
  folder.index = PathIn(outDir, "index.json");
  if (std::string error = WriteText(folder.index, IndexJson(entries)); !error.empty()) {
    folder.status = qf::kShortWrite;
    folder.error = std::move(error);
    return folder;
  }
  // The page comes after index.json, so a failure here leaves a complete index and the PNG files
  // in place.
  const std::string page = ViewerHtml(file, path16, outDir, entries, picture);
  if (std::string error = WriteText(PathIn(outDir, "index.html"), page); !error.empty()) {
    folder.status = qf::kShortWrite;
    folder.error = std::move(error);
  }
  return folder;
}

int RunLayers(CommandArgs args) {
  constexpr OptionDef kLayersOptions[] = {kKeepMatteOption, kToSrgbOption};
  const ParsedArgs parsed = ParseArgs(args, kLayersOptions);
  if (!parsed.error.empty()) return ReportUsageError("layers", parsed.error);
  PictureOptions picture;
  if (std::string error = TakePictureOptions(parsed, &picture); !error.empty()) {
    return ReportUsageError("layers", error);
  }
  // Options are checked before operands, so a bad option is reported even when the file or folder
  // is missing too.
  if (parsed.operands.size() != 2) {
    return ReportUsageError("layers", parsed.operands.empty()       ? "no file given"
                                      : parsed.operands.size() == 1 ? "no output folder given"
                                                                    : "more than two operands given");
  }
  const std::string& file = parsed.operands[0];
  const std::string& outDir = parsed.operands[1];
  if (outDir.empty()) return ReportUsageError("layers", "the output folder name is empty");
  const std::optional<std::u16string> path16 = Utf8ToUtf16(file);
  if (!path16) return ReportUsageError("layers", file + ": the path is not valid UTF-8");
  if (path16->empty()) return ReportUsageError("layers", "the file name is empty");
  // Tested before WriteLayerFolder, so a build without PNG output creates no folder.
  if (!kWritesPng) {
    return Report(outDir, "this qfpsd was built without libpng and writes no PNG files");
  }
  const LayerFolder folder = WriteLayerFolder(file, *path16, outDir, true, picture);
  // An empty index means the run stopped before any layer was loaded. A folder that could not be
  // created is reported against outDir; other statuses concern the document and go through
  // ReportStatusFailure.
  if (folder.index.empty() && folder.status != 1) {
    if (folder.status == qf::kCannotCreate) return Report(outDir, folder.error);
    return ReportStatusFailure("layers", file, folder.status);
  }
  // Reached with an error when the layers were processed but index.json or index.html could not be
  // written; no summary is printed then.
  if (!folder.error.empty()) return Report(file, folder.error);
  // Each layer is failed, written or without pixels, so the last group is what remains: 10 layers
  // with 7 written and 1 failed leave 2 without pixels.
  std::printf("%d layers: %d written, %d without pixels, %d failed; index %s\n",
              static_cast<int>(folder.count), folder.written,
              static_cast<int>(folder.count) - folder.written - folder.failed, folder.failed,
              folder.index.c_str());
  // One failed layer is enough for a failing exit code, although the other layers and the index
  // were written.
  return folder.failed != 0 ? kExitFailed : kExitOk;
}

}  // namespace qfpsd

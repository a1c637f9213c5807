// qfpsd save: reads a PNG picture and saves it through the module as an
// imaging host does: the pixels in the chosen depth, handed over by the
// save callbacks (save_host.h), and the layers read from further PNG
// pictures, handed over as a kernel list of bitmaps (save_layers.h).
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "qf_status.h"
#include "save_convert.h"
#include "save_host.h"
#include "save_layers.h"
#include "utf.h"

#if defined(QFPSD_HAVE_PNG)
#include "png_reader.h"
#endif

namespace qfpsd {

// Reads the main PNG, converts it to rows of the chosen depth, gathers the layer pictures into a
// SaveLayerSet and hands both to SaveDocument. Parsing settles what can be judged from the command
// line alone, including each layer's position and name, before a file is read. The helpers that
// read pictures report their own failures and pass back an exit code, so RunSave just returns it.
// The report is printed only after the save has succeeded.
const char kSaveHelp[] =
    "qfpsd save IN.png OUT.psd [--depth 1|8|24|32] [--resolution DPI]\n"
    "                          [--layer LAYER.png[@X,Y][:NAME] ...]\n"
    "  Reads IN.png (any PNG: palette, grey, RGB, with or without alpha, 1 to\n"
    "  16 bits) and saves it to OUT.psd through the module (fltSave), whose\n"
    "  callbacks fetch the rows in the depth asked for; an OUT.psb is a\n"
    "  large document (PSB), written by Qfpsbu, which takes images up to\n"
    "  300,000 pixels a side (Qfpsdu: 30,000):\n"
    "    24  RGB (the default);\n"
    "    32  RGBA, the alpha saved with the composite (with layers only:\n"
    "        without them the module refuses the depth);\n"
    "    8   indexed: the PNG's own palette, the grey ramp for a grey PNG,\n"
    "        the exact colours when there are 256 or fewer, else a\n"
    "        quantised palette;\n"
    "    1   bitmap: black where 0.299 R + 0.587 G + 0.114 B is below 128.\n"
    "  Other depths are passed to the module as they are (it refuses them).\n"
    "  Below 32 bits the alpha of IN.png is not saved.  Prints the file\n"
    "  written, the image size, the depth (for 8 bits, where the palette came\n"
    "  from), the number of layers, the file size, then a line per layer.\n"
    "  --depth N         bits per pixel of the document (default 24).\n"
    "  --resolution DPI  dots per inch to record, 1 to 65535 (default: the\n"
    "                    PNG's pHYs, else 72).\n"
    "  --layer LAYER     adds a layer, repeatable: the first is the bottom\n"
    "                    layer.  LAYER is the layer's PNG, then optionally\n"
    "                    @X,Y, the document position of its top left pixel\n"
    "                    (default 0,0; negative and outside the document\n"
    "                    allowed), then optionally :NAME, its name in UTF-8\n"
    "                    (at most 259 UTF-16 units; without one the module\n"
    "                    names the layer).  The path ends at the first ':'\n"
    "                    and a path holding '@' needs the position.  A PNG\n"
    "                    with transparency (alpha channel, or palette tRNS)\n"
    "                    keeps it as the layer's transparency; others are\n"
    "                    opaque.  Layers are saved at full opacity, blend\n"
    "                    \"norm\", not clipped, with --depth 24 or 32 only\n"
    "                    (the tool does not index layers into a palette).\n"
    "  A failure prints one line with the file, the reason and the status to\n"
    "  stderr and exits 1; a failed save leaves no file.\n";

namespace {

// Each of these takes a value, and "layer" may be given more than once.
constexpr OptionDef kSaveOptions[] = {
    {"depth", true}, {"resolution", true}, {"layer", true}};

// The name is held twice: here as UTF-8 for the report, and in placement as UTF-16 for the saved
// layer. ParseLayerArgument sets both from the same text.
struct LayerArg {
  std::string path;
  std::string name;  // UTF-8
  LayerPlacement placement;
};

// The layers stay in command line order, which is their stacking order from the bottom up.
struct SaveCommand {
  std::string in;
  std::string out;
  std::int32_t depth = 24;
  std::uint32_t dotsPerInch = 0;  // 0: from the PNG
  std::vector<LayerArg> layers;
};

// PATH[@X,Y][:NAME]: the name starts after the first ':', the position
// after the last '@' before it.
std::string ParseLayerArgument(const std::string& argument, LayerArg* out) {
  const std::size_t colon = argument.find(':');
  // Without a colon find gives npos, and substr then takes the whole argument.
  std::string head = argument.substr(0, colon);
  // Only the first colon splits, so "a.png:b:c" names the layer "b:c".
  if (colon != std::string::npos) out->name = argument.substr(colon + 1);
  if (const std::size_t at = head.rfind('@'); at != std::string::npos) {
    const std::string position = head.substr(at + 1);
    const std::size_t comma = position.find(',');
    // Without a comma both numbers are left unset, so a single test below covers a missing comma
    // and a malformed number. The signs are not checked, since a layer may start left of or above
    // the document.
    const std::optional<std::int32_t> x =
        comma == std::string::npos ? std::nullopt : ParseInt32(position.substr(0, comma));
    const std::optional<std::int32_t> y =
        comma == std::string::npos ? std::nullopt : ParseInt32(position.substr(comma + 1));
    if (!x || !y) {
      return "option '--layer " + argument + "': the position after '@' must be X,Y (integers), not '" +
             position + "'";
    }
    out->placement.left = *x;
    out->placement.top = *y;
    // Cuts the '@' and the position off, leaving the path. It has to follow the rfind, whose index
    // refers to the uncut text.
    head.resize(at);
  }
  // Catches "", ":Sky" and "@1,2", which hold no path.
  if (head.empty()) return "option '--layer " + argument + "': no layer file given";
  out->path = std::move(head);
  // No name is an empty string, which converts to an empty one and passes both tests below.
  const std::optional<std::u16string> name16 = Utf8ToUtf16(out->name);
  if (!name16) return "option '--layer " + argument + "': the name is not valid UTF-8";
  // The limit counts UTF-16 units and not characters, so a character outside the basic plane, such
  // as an emoji, uses up two.
  if (name16->size() > kMaxLayerNameUnits) {
    return "option '--layer " + argument + "': the name is longer than " +
           std::to_string(kMaxLayerNameUnits) + " UTF-16 units";
  }
  out->placement.name = *name16;
  return {};
}

// Returns an empty string on success, else the text for the usage error, with the command possibly
// half filled.
std::string ParseSaveCommand(CommandArgs args, SaveCommand* out) {
  const ParsedArgs parsed = ParseArgs(args, kSaveOptions);
  if (!parsed.error.empty()) return parsed.error;
  if (parsed.operands.empty()) return "no input file given";
  if (parsed.operands.size() == 1) return "no output file given (OUT.psd)";
  if (parsed.operands.size() > 2) return "more than two files given";
  out->in = parsed.operands[0];
  out->out = parsed.operands[1];
  if (out->in.empty()) return "the input file name is empty";
  if (out->out.empty()) return "the output file name is empty";
  if (const std::string* text = parsed.Value("depth")) {
    // Only the syntax is checked, so that a depth such as 16 goes on and is refused further down
    // the line.
    const std::optional<std::int32_t> depth = ParseInt32(*text);
    if (!depth) return "option '--depth' needs an integer, not '" + *text + "'";
    out->depth = *depth;
  }
  if (const std::string* text = parsed.Value("resolution")) {
    const std::optional<std::int32_t> dpi = ParseInt32(*text);
    // Zero must not get through, as dotsPerInch uses it to mean that the PNG decides. The unsigned
    // cast below also relies on this range.
    if (!dpi || *dpi < 1 || *dpi > 65535) {
      return "option '--resolution' needs dots per inch from 1 to 65535, not '" + *text + "'";
    }
    out->dotsPerInch = static_cast<std::uint32_t>(*dpi);
  }
  // Walks the options themselves, because a repeated --layer has several values and their order
  // must be kept.
  for (const ParsedOption& option : parsed.options) {
    if (option.name != "layer") continue;
    LayerArg layer;
    if (std::string error = ParseLayerArgument(option.value, &layer); !error.empty()) return error;
    out->layers.push_back(std::move(layer));
  }
  // The depths the tool converts to but whose layers it cannot make: an
  // 8-bit document's layers are indices into its palette, and a bitmap
  // document has no layers.
  if (!out->layers.empty() && (out->depth == 1 || out->depth == 8)) {
    return "option '--layer' needs --depth 24 or 32 (the tool does not index layers into the "
           "document's palette), not " + std::to_string(out->depth);
  }
  return {};
}

int ReportLine(const std::string& subject, const std::string& message) {
  const std::string line = "qfpsd save: " + subject + ": " + message + "\n";
  std::fputs(line.c_str(), stderr);
  return kExitFailed;
}

// Reads a PNG picture; on failure reports it and returns false.
bool ReadPicture(const std::string& path, RgbaImage* picture, int* code) {
#if defined(QFPSD_HAVE_PNG)
  // The exit code is set only on failure. A file that cannot be opened is reported by its status,
  // other failures by the reader's own text.
  const PngReadResult read = ReadPng(path, picture);
  if (read.error.empty()) return true;
  *code = read.cannotOpen ? ReportStatusFailure("save", path, qf::kCannotOpen)
                          : ReportLine(path, read.error);
  return false;
#else
  (void)picture;
  *code = ReportLine(path, "this qfpsd was built without libpng and cannot read PNG files");
  return false;
#endif
}

// Reads every layer into the set, one picture at a time (the kernel list
// keeps its own copy).  On failure reports it and returns false.
bool ReadLayers(const SaveCommand& command, SaveLayerSet* layers, int* code) {
  for (const LayerArg& layer : command.layers) {
    // Declared inside the loop so that each decoded picture is freed before the next one is read;
    // only the copies in the layer set add up.
    RgbaImage picture;
    if (!ReadPicture(layer.path, &picture, code)) return false;
    // Starts as success so that an error found without a status can be told apart: its message is
    // then printed without a status number.
    std::int32_t status = qf::kOk;
    if (const std::string error = layers->Add(picture, layer.placement, &status);
        !error.empty()) {
      *code = ReportLine(layer.path, status == qf::kOk
                                         ? error
                                         : error + " (status " + std::to_string(status) + ")");
      return false;
    }
  }
  return true;
}

// The index counts from 0 at the bottom layer. A 32-bit bitmap prints as RGBA, any other as RGB,
// giving for example "layer 0: a.png, 16 x 8 at (10, -5), RGBA, named "Sky"".
std::string DescribeLayer(const LayerArg& layer, const SaveLayerSet::Shape& shape,
                          std::size_t i) {
  std::string text = "  layer " + std::to_string(i) + ": " + layer.path + ", " +
                     std::to_string(shape.width) + " x " + std::to_string(shape.height) +
                     " at (" + std::to_string(layer.placement.left) + ", " +
                     std::to_string(layer.placement.top) + "), " +
                     (shape.bitsPerPixel == 32 ? "RGBA" : "RGB") + ", ";
  text += layer.name.empty() ? "unnamed" : "named \"" + layer.name + "\"";
  return text + "\n";
}

}  // namespace

int RunSave(CommandArgs args) {
  SaveCommand command;
  if (const std::string error = ParseSaveCommand(args, &command); !error.empty()) {
    return ReportUsageError("save", error);
  }
  // Checked before any picture is read, so a bad output name costs no decoding. An empty name
  // needs no test, as the parser has refused it.
  const std::optional<std::u16string> out16 = Utf8ToUtf16(command.out);
  if (!out16) return ReportUsageError("save", command.out + ": the path is not valid UTF-8");

  int code = kExitFailed;
  RgbaImage picture;
  if (!ReadPicture(command.in, &picture, &code)) return code;

  ConvertOptions convert;
  convert.bitsPerPixel = command.depth;
  convert.dotsPerInch = command.dotsPerInch;
  SavePixels pixels;
  // Makes the rows at the depth asked for and settles the resolution, where 0 leaves the choice to
  // the PNG. An error here concerns the input picture and so names that file.
  if (const std::string error = ToSavePixels(picture, convert, &pixels); !error.empty()) {
    return ReportLine(command.in, error);
  }
  // Frees the decoded picture before the layers are read, so that it does not sit in memory beside
  // them and the converted rows.
  picture = RgbaImage{};  // the rows are all the save needs

  // options keeps only a pointer to this set, so it has to live until SaveDocument has returned.
  // With no --layer it is passed empty.
  SaveLayerSet layers;
  if (!ReadLayers(command, &layers, &code)) return code;

  SaveOptions options;
  options.bitsPerPixel = command.depth;
  options.layers = &layers;
  const SaveOutcome outcome = SaveDocument(*out16, pixels, options);
  // A fault brings its own reason and is tested before the status, which would give only a number.
  if (!outcome.fault.empty()) {
    return ReportLine(command.out,
                      outcome.fault + " (status " + std::to_string(outcome.status) + ")");
  }
  if (outcome.status != qf::kOk) return ReportStatusFailure("save", command.out, outcome.status);

  struct stat written {};
  // The size serves the report alone. The save has already succeeded, so a failing stat shows as
  // -1 and does not change the exit code.
  const long long size = stat(command.out.c_str(), &written) == 0 ? written.st_size : -1;
  std::string report = "wrote " + command.out + ": " + std::to_string(pixels.width) + " x " +
                       std::to_string(pixels.height) + ", " + pixels.description + ", ";
  if (layers.count() > 0) {
    report += std::to_string(layers.count()) + (layers.count() == 1 ? " layer, " : " layers, ");
  }
  report += std::to_string(size) + " bytes\n";
  // The same index fits both lists, because ReadLayers adds one bitmap per argument in order and
  // gives up at the first that fails.
  for (std::size_t i = 0; i < command.layers.size(); ++i) {
    report += DescribeLayer(command.layers[i], layers.shapeOf(i), i);
  }
  std::fputs(report.c_str(), stdout);
  return kExitOk;
}

}  // namespace qfpsd

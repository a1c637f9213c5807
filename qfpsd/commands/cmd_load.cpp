// qfpsd load: loads a document's composite image (or one channel, or one
// layer with its user mask) through the module as an imaging host does and
// writes it as a PNG file, or drops the rows (--null) to measure the
// decoding alone.
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "args.h"
#include "commands.h"
#include "layer_output.h"
#include "load_session.h"
#include "paths.h"
#include "png_layout.h"
#include "utf.h"

#if defined(QFPSD_HAVE_PNG)
#include "png_writer.h"
#endif

namespace qfpsd {

// Turns the arguments into one LoadCommand and then takes one of three routes. A layer is
// collected by LoadOneLayer, described on stdout and then written, together with its mask if one
// was asked for. A composite or channel bound for a PNG goes through StreamOutput, which hands the
// rows to the writer as they arrive. A composite or channel with --null is loaded with its rows
// dropped and only counted. In all three a fault in the delivery is tested before the status,
// where 1 means success, and usage errors are reported before the document is opened.
const char kLoadHelp[] =
    "qfpsd load FILE.psd [OUT.png] [--keep-matte] [--to-srgb] [--png-level N]\n"
    "qfpsd load FILE.psd [OUT.png] --channel N\n"
    "qfpsd load FILE.psd [OUT.png] --layer N [--mask MASK.png]\n"
    "qfpsd load FILE.psd --null [--channel N | --layer N]\n"
    "  Loads the composite image of FILE.psd as an imaging host does: asks\n"
    "  fltInfo about it, then runs fltLoad, whose rows arrive one at a time\n"
    "  top first, and writes them to OUT.png: 1-bit documents as black and\n"
    "  white, 8-bit ones as grey (a grey ramp palette) or with their palette,\n"
    "  16-bit grey as 16-bit grey, 24/32 bits per pixel as RGB/RGBA and\n"
    "  48/64 as 16-bit RGB/RGBA.  Prints the file written, its size and depth.\n"
    "  Without OUT.png the file goes beside FILE.psd: FILE.png, or\n"
    "  FILE-channel-N.png and FILE-layer-N.png for one channel or layer.\n"
    "  --channel N  load channel N alone (8- or 16-bit grey).\n"
    "  --layer N    load layer N alone, counting non-empty layers from 0 as\n"
    "               a host does (fltInfo maps N onto the layer record):\n"
    "               RGBA when the layer has transparency, else RGB (grey\n"
    "               layers grey), 16-bit documents' layers at 16 bits.\n"
    "               Prints the layer's name, recordIndex, left, top, width,\n"
    "               height, bitsPerPixel, opacity, clipping and blendMode\n"
    "               (the 4-character key) before the file written.  A layer\n"
    "               without pixels (an empty rectangle) writes nothing and\n"
    "               exits 1.\n"
    "  --mask MASK.png  with --layer: also ask for the layer's user mask and\n"
    "               write it as 8-bit grey; a layer without one says so and\n"
    "               writes no MASK.png.\n"
    "  --null       decode and drop the rows (for measuring); prints the\n"
    "               rows delivered.\n"
    "  The composite's PNG has alpha where the document stores a transparency\n"
    "  (grey documents too) and carries the document's ICC profile (grey and\n"
    "  RGB documents; CMYK and Lab ones say sRGB); so do layers.  A channel\n"
    "  or a mask is data (ink, coverage, a selection), not colour: its PNG\n"
    "  carries no profile and no sRGB chunk.\n"
    QFPSD_PICTURE_OPTIONS_HELP
    QFPSD_PNG_LEVEL_HELP
    "  A load that fails, or rows that break the row contract (out of order,\n"
    "  wrong flags, missing), print one line with the file, the reason and\n"
    "  the status to stderr and exit 1.\n";

namespace {

// The flag says whether the option takes a value: "channel" is followed by one, "null" stands
// alone.
constexpr OptionDef kLoadOptions[] = {{"channel", true}, {"null", false},   {"layer", true},
                                      {"mask", true},    kKeepMatteOption, kToSrgbOption,
                                      kPngLevelOption};

// After a successful parse, channel and layer are not both set, layer is 0 or more, and out is
// empty only with --null. A mask name implies that layer is set and null is false. LoadOneLayer
// dereferences layer on the strength of RunLoad's test, and the code below relies on these rules
// without checking them again.
struct LoadCommand {
  std::string file;
  std::string out;  // empty with --null
  bool null = false;
  std::optional<std::int32_t> channel;
  std::optional<std::int32_t> layer;
  std::string mask;  // empty: no mask asked for
  PictureOptions picture;
  PngWriteOptions png;
};

// Beside the input, as converters do; a channel or layer gets a name of
// its own so that it never replaces the composite's file.
std::string DefaultOutput(const LoadCommand& command) {
  // With FILE.psd and --layer 2 this starts as "FILE.png" (8 characters), and inserting at 8 - 4 =
  // 4 gives "FILE-layer-2.png". The name must end in the four characters ".png": with a shorter
  // one the unsigned subtraction would wrap round.
  std::string out = PngBesideInput(command.file);
  // The composite gets an empty suffix, so the insert leaves its name as it was.
  const std::string suffix = command.channel ? "-channel-" + std::to_string(*command.channel)
                             : command.layer ? "-layer-" + std::to_string(*command.layer)
                                             : std::string();
  out.insert(out.size() - 4, suffix);  // before ".png"
  return out;
}

// Returns an empty string on success, else the text for the usage error. The fields are filled as
// the checks go along, so after an error the command may be half set and must not be used.
std::string ParseLoadCommand(CommandArgs args, LoadCommand* out) {
  const ParsedArgs parsed = ParseArgs(args, kLoadOptions);
  if (!parsed.error.empty()) return parsed.error;
  // Read before the operands are counted, because the limit depends on it: one file with --null,
  // two without.
  out->null = parsed.Has("null");
  if (parsed.operands.empty()) return "no file given";
  if (parsed.operands.size() > (out->null ? 1u : 2u)) {
    return out->null ? "--null writes no file; give OUT.png or --null" : "more than two files given";
  }
  out->file = parsed.operands[0];
  if (!out->null && parsed.operands.size() == 2) {
    out->out = parsed.operands[1];
    // An OUT.png given as "" has to be refused here. Left empty, it would look like no name at all
    // to the last step, which would put the default name in its place.
    if (out->out.empty()) return "the output file name is empty";
  }
  if (const std::string* text = parsed.Value("channel")) {
    // Only the syntax is checked: a negative or too large channel number goes on to the load like
    // any other integer.
    out->channel = ParseInt32(*text);
    if (!out->channel) return "option '--channel' needs an integer, not '" + *text + "'";
  }
  if (const std::string* text = parsed.Value("layer")) {
    out->layer = ParseInt32(*text);
    if (!out->layer) return "option '--layer' needs an integer, not '" + *text + "'";
    // Hosts count layers from 0; the module would take a negative index
    // for the first layer.
    if (*out->layer < 0) return "option '--layer' needs 0 or more, not " + *text;
    // Works because the channel was parsed above; moved before that block, the test would miss the
    // combination.
    if (out->channel) return "--channel and --layer cannot be combined";
  }
  if (const std::string* text = parsed.Value("mask")) {
    // Needs the layer already parsed, so this block has to stay after the one for --layer.
    if (!out->layer) return "--mask needs --layer";
    if (out->null) return "--null writes no file; --mask cannot be combined with it";
    if (text->empty()) return "the mask file name is empty";
    out->mask = *text;
  }
  if (std::string error = TakePictureOptions(parsed, &out->picture); !error.empty()) return error;
  if (std::string error = TakePngLevel(parsed, &out->png); !error.empty()) return error;
  // The level's own value was checked just above, so a malformed level is reported before the
  // conflict with --null.
  if (out->null && parsed.Has("png-level")) {
    return "--null writes no file; --png-level cannot be combined with it";
  }
  // StreamOutput passes the picture options to the composite alone and LoadOneLayer does not use
  // them, so without this test they would be ignored in silence.
  if ((out->picture.keepMatte || out->picture.toSrgb) && (out->channel || out->layer)) {
    return "--keep-matte and --to-srgb apply to the composite, not to --channel or --layer";
  }
  // Comes last because the default name is built from the channel or layer parsed above. With
  // --null the name stays empty.
  if (!out->null && out->out.empty()) out->out = DefaultOutput(*out);
  return {};
}

// Returns the exit code so that a caller can report and leave in one statement. The line is put
// together first and written with a single call.
int ReportLine(const std::string& subject, const std::string& message) {
  const std::string line = "qfpsd load: " + subject + ": " + message + "\n";
  std::fputs(line.c_str(), stderr);
  return kExitFailed;
}

#if defined(QFPSD_HAVE_PNG)
// The composite as a picture, or a channel as delivered, written as its
// rows arrive.
int StreamOutput(const LoadCommand& command, const std::u16string& path16) {
  // The rows collect in this object's file, and the picture is finished only by Commit. Each
  // failure below returns before that call, so a load that breaks off halfway is not committed
  // under the name asked for.
  PngFileOutput out(command.out, command.png);
  std::string layoutError;
  LoadOptions options;
  options.channel = command.channel;
  // A channel is sent with its values as delivered, selected through options. The composite takes
  // the picture options instead, and options is not used for it.
  const LoadOutcome outcome = command.channel
                                  ? SendDelivered(path16, options, out, &layoutError)
                                  : SendCompositePicture(path16, command.picture, out, &layoutError);
  // The writer's own error is tested first and names the output file. Tested later, trouble with
  // the output that also upsets the load would be blamed on the document.
  if (!out.error().empty()) return ReportLine(command.out, out.error());
  // A fault is a break in how the rows came, such as one out of order. It is tested before the
  // status because it carries its own reason, which the status alone would not give.
  if (!outcome.fault.empty()) {
    return ReportLine(command.file,
                      outcome.fault + " (status " + std::to_string(outcome.status) + ")");
  }
  if (outcome.status != 1) return ReportStatusFailure("load", command.file, outcome.status);
  // Reached only when the load itself succeeded, so what is left to report is that its layout
  // could not be used for the PNG.
  if (!layoutError.empty()) return ReportLine(command.file, layoutError);
  // Commit can still fail, so the "wrote" line is printed only after its result has been checked.
  const PngWriteResult written = out.Commit();
  if (!written.error.empty()) return ReportLine(command.out, written.error);
  const PngImage& png = out.layout();
  std::printf("wrote %s: %u x %u, %s, %llu bytes\n", command.out.c_str(), png.width,
              png.height, DescribePng(png).c_str(),
              static_cast<unsigned long long>(written.fileSize));
  return kExitOk;
}
#endif

int LoadOneLayer(const LoadCommand& command, const std::u16string& path16) {
  DeliveredImage delivered;
  DeliveredLayer layer;
  // The two flags ask for the user mask only when a file for it was named, and for the rows to be
  // kept only when there is a PNG to write.
  const LoadOutcome outcome = LoadLayer(path16, *command.layer, !command.mask.empty(),
                                        !command.null, &delivered, &layer);
  // The facts supply the colour tag for the PNG. Failing to read them is not an error of the
  // command: the layer then keeps the tag it was delivered with.
  if (const DocumentFacts facts = ReadDocumentFacts(path16); facts.status == 1) {
    delivered.colour = ColourTagFor(facts);
  }
  if (!outcome.fault.empty()) {
    return ReportLine(command.file,
                      outcome.fault + " (status " + std::to_string(outcome.status) + ")");
  }
  if (outcome.status != 1) return ReportStatusFailure("load", command.file, outcome.status);
  // A load can succeed and still bring no pixels, as for an empty rectangle. This stands before
  // the --null branch, so such a layer exits with the failure code there too.
  if (!layer.loaded) {
    return ReportLine(command.file, "layer " + std::to_string(*command.layer) + " is " +
                                        std::to_string(delivered.width) + " x " +
                                        std::to_string(delivered.height) +
                                        ": it has no pixels to write");
  }
  // Has to come before the write, which moves the image away. It also means that the layer's
  // details are already on stdout if the write then fails.
  std::fputs(DescribeLayer(*command.layer, layer, delivered).c_str(), stdout);
  if (command.null) {
    std::printf("%d rows delivered\n", static_cast<int>(outcome.rowsDelivered));
    return kExitOk;
  }
  const WrittenFile written = WriteDeliveredPng(command.out, std::move(delivered), command.png);
  if (!written.error.empty()) return ReportLine(command.file, written.error);
  std::printf("wrote %s: %s\n", command.out.c_str(), written.description.c_str());
  if (command.mask.empty()) return kExitOk;
  // A missing mask is an answer and not a failure: the layer's PNG is already written and the exit
  // code stays that of success.
  if (!layer.hasMask) {
    std::printf("no user mask: %s not written\n", command.mask.c_str());
    return kExitOk;
  }
  // The layer's PNG is written by now, so a failure here exits with the failure code but does not
  // take that file back.
  const WrittenFile mask = WriteDeliveredPng(command.mask, std::move(layer.mask), command.png);
  if (!mask.error.empty()) return ReportLine(command.file, mask.error);
  std::printf("wrote %s: %s\n", command.mask.c_str(), mask.description.c_str());
  return kExitOk;
}

}  // namespace

int RunLoad(CommandArgs args) {
  LoadCommand command;
  if (const std::string error = ParseLoadCommand(args, &command); !error.empty()) {
    return ReportUsageError("load", error);
  }
  // The load functions take the path in UTF-16, while the command line is read as UTF-8. No value
  // means malformed UTF-8; an empty path is told apart below.
  const std::optional<std::u16string> path16 = Utf8ToUtf16(command.file);
  if (!path16) return ReportUsageError("load", command.file + ": the path is not valid UTF-8");
  if (path16->empty()) return ReportUsageError("load", "the file name is empty");
#if !defined(QFPSD_HAVE_PNG)
  // Tested before any loading, so the document is not decoded for a file that cannot be written.
  // The parser has filled in out whenever --null is absent, so the message has a name to show.
  if (!command.null) {
    return ReportLine(command.out, "this qfpsd was built without libpng; only --null is available");
  }
#endif
  // Comes before the tests that split off --null, because LoadOneLayer deals with that option
  // itself.
  if (command.layer) return LoadOneLayer(command, *path16);
#if defined(QFPSD_HAVE_PNG)
  // The composite goes out as a picture; a channel as delivered.
  if (!command.null) return StreamOutput(command, *path16);
#endif

  // Only --null for the composite or a channel gets this far: with libpng other commands went to
  // StreamOutput, and without it they were refused above.
  LoadOptions options;
  options.channel = command.channel;
  // The rows are decoded and counted but not kept, so memory for the picture does not distort the
  // measurement. The size and depth printed below still come from delivered.
  options.keepRows = false;
  DeliveredImage delivered;
  const LoadOutcome outcome = LoadDocument(*path16, options, &delivered);
  if (!outcome.fault.empty()) {
    return ReportLine(command.file,
                      outcome.fault + " (status " + std::to_string(outcome.status) + ")");
  }
  if (outcome.status != 1) return ReportStatusFailure("load", command.file, outcome.status);
  std::printf("%s: %d rows delivered, %d x %d at %d bits per pixel\n", command.file.c_str(),
              static_cast<int>(outcome.rowsDelivered), static_cast<int>(delivered.width),
              static_cast<int>(delivered.height), static_cast<int>(delivered.bitsPerPixel));
  return kExitOk;
}

}  // namespace qfpsd

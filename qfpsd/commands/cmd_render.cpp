// qfpsd render: draws a document from its layers and writes the picture as
// a PNG file, listing the layers it left out.
#include <cstdio>
#include <string>

#include "args.h"
#include "commands.h"
#include "json.h"
#include "layer_output.h"
#include "session/render_session.h"
#include "utf.h"

#if defined(QFPSD_HAVE_PNG)
#include "png_writer.h"
#endif

namespace qfpsd {

// Checks the arguments, then lets RenderDocumentRows send rows straight to a PNG writer, either
// drawn from the layers or taken from the stored composite. The outcome says which of the two
// happened and which layers were left out. The order matters: the helper threads are reserved
// before the drawing starts, every error is tested before the report, and Commit comes last to
// complete the file.
const char kRenderHelp[] =
    "qfpsd render FILE.psd OUT.png [--force] [--keep-matte] [--to-srgb]\n"
    "             [--png-level N]\n"
    "  Draws the document from its layers (blend modes, opacity and fill,\n"
    "  masks and their feathers, clipping, groups, layer effects) when the\n"
    "  file stores no real composite, or always with --force, and writes\n"
    "  RGBA (grey with alpha for grey documents) at the document's 8 or 16\n"
    "  bits.  Otherwise, and for documents without layers or in other modes,\n"
    "  writes the stored composite as `qfpsd load` does.  Prints what was\n"
    "  drawn, one line per layer left out or drawn without a part of it\n"
    "  (\"skipped: N NAME: WHY\", the name as a JSON string), and the file\n"
    "  written.  A drawing is never blended with white; --keep-matte\n"
    "  concerns a stored composite.\n"
    QFPSD_PICTURE_OPTIONS_HELP
    QFPSD_PNG_LEVEL_HELP;

namespace {

// The flag says whether the option takes a value; "force" stands alone.
constexpr OptionDef kRenderOptions[] = {{"force", false}, kKeepMatteOption, kToSrgbOption,
                                        kPngLevelOption};

int ReportLine(const std::string& subject, const std::string& message) {
  const std::string line = "qfpsd render: " + subject + ": " + message + "\n";
  std::fputs(line.c_str(), stderr);
  return kExitFailed;
}

}  // namespace

int RunRender(CommandArgs args) {
  const ParsedArgs parsed = ParseArgs(args, kRenderOptions);
  if (!parsed.error.empty()) return ReportUsageError("render", parsed.error);
  // Both names are required: unlike load, this command makes up no default for the output.
  if (parsed.operands.size() != 2) return ReportUsageError("render", "give FILE.psd and OUT.png");
  const std::string& file = parsed.operands[0];
  const std::string& out = parsed.operands[1];
  if (out.empty()) return ReportUsageError("render", "the output file name is empty");
  const std::optional<std::u16string> path16 = Utf8ToUtf16(file);
  // Malformed UTF-8 and an empty path share one message here.
  if (!path16 || path16->empty()) return ReportUsageError("render", file + ": not a usable path");
#if defined(QFPSD_HAVE_PNG)
  PictureOptions picture;
  if (std::string error = TakePictureOptions(parsed, &picture); !error.empty()) {
    return ReportUsageError("render", error);
  }
  PngWriteOptions png;
  if (std::string error = TakePngLevel(parsed, &png); !error.empty()) {
    return ReportUsageError("render", error);
  }
  // Written as the rows come, under a temporary name until complete.
  PngFileOutput written(out, png);
  // The drawing takes every thread the pool has left when it starts; a
  // third stays with the writer, about what deflating takes of a drawing
  // of a dozen layers.
  written.ReserveHelpers(kRenderPngShare);
  // Filled by the call below when the picture's layout cannot be used for the PNG. It is separate
  // from the status, which tells how the document fared.
  std::string layoutError;
  const RenderOutcome outcome =
      RenderDocumentRows(*path16, parsed.Has("force"), written, picture, &layoutError);
  // The writer's error goes first and names the output file, so that trouble there is not blamed
  // on the document. Each of these returns skips Commit, leaving the picture uncommitted.
  if (!written.error().empty()) return ReportLine(out, written.error());
  if (!outcome.fault.empty()) return ReportLine(file, outcome.fault);
  if (outcome.status != 1) return ReportStatusFailure("render", file, outcome.status);
  if (!layoutError.empty()) return ReportLine(file, layoutError);
  std::printf("%s: %s\n", file.c_str(),
              outcome.fromLayers ? "drawn from its layers" : "the stored composite");
  // A skipped layer does not change the exit code. The name is quoted as JSON so that a line break
  // or quote in it cannot split or blur the line.
  for (const SkippedLayer& s : outcome.skipped) {
    std::printf("skipped: %d %s: %s\n", static_cast<int>(s.recordIndex),
                JsonQuote(s.name).c_str(), s.why.c_str());
  }
  // The lines above are already on stdout when this runs, so a failed Commit can follow a full
  // list of skipped layers; only the "wrote" line proves that the file is there.
  const PngWriteResult result = written.Commit();
  if (!result.error.empty()) return ReportLine(out, result.error);
  const PngImage& image = written.layout();
  std::printf("wrote %s: %u x %u, %s, %llu bytes\n", out.c_str(), image.width, image.height,
              DescribePng(image).c_str(), static_cast<unsigned long long>(result.fileSize));
  return kExitOk;
#else
  return ReportLine(out, "this qfpsd was built without libpng");
#endif
}

}  // namespace qfpsd

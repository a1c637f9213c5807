// qfpsd save: reads a PNG picture and saves it through the module as an
// imaging host does: the pixels in the chosen depth, handed over by the
// save callbacks (save_host.h).
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>

#include "args.h"
#include "commands.h"
#include "qf_status.h"
#include "save_convert.h"
#include "save_host.h"
#include "utf.h"

#if defined(QFPSD_HAVE_PNG)
#include "png_reader.h"
#endif

namespace qfpsd {

const char kSaveHelp[] =
    "qfpsd save IN.png OUT.psd [--depth 1|8|24] [--resolution DPI]\n"
    "  Reads IN.png (any PNG: palette, grey, RGB, with or without alpha, 1 to\n"
    "  16 bits) and saves it to OUT.psd through the module (fltSave), whose\n"
    "  callbacks fetch the rows in the depth asked for:\n"
    "    24  RGB (the default);\n"
    "    8   indexed: the PNG's own palette, the grey ramp for a grey PNG,\n"
    "        the exact colours when there are 256 or fewer, else a\n"
    "        quantised palette;\n"
    "    1   bitmap: black where 0.299 R + 0.587 G + 0.114 B is below 128.\n"
    "  Other depths are passed to the module as they are (it refuses them).\n"
    "  The alpha is not saved.  Prints the file written, the image size, the\n"
    "  depth (for 8 bits, where the palette came from) and the file size.\n"
    "  --depth N         bits per pixel of the document (default 24).\n"
    "  --resolution DPI  dots per inch to record, 1 to 65535 (default: the\n"
    "                    PNG's pHYs, else 72).\n"
    "  A failure prints one line with the file, the reason and the status to\n"
    "  stderr and exits 1; a failed save leaves no file.\n";

namespace {

constexpr OptionDef kSaveOptions[] = {{"depth", true}, {"resolution", true}};

struct SaveCommand {
  std::string in;
  std::string out;
  std::int32_t depth = 24;
  std::uint32_t dotsPerInch = 0;  // 0: from the PNG
};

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
    const std::optional<std::int32_t> depth = ParseInt32(*text);
    if (!depth) return "option '--depth' needs an integer, not '" + *text + "'";
    out->depth = *depth;
  }
  if (const std::string* text = parsed.Value("resolution")) {
    const std::optional<std::int32_t> dpi = ParseInt32(*text);
    if (!dpi || *dpi < 1 || *dpi > 65535) {
      return "option '--resolution' needs dots per inch from 1 to 65535, not '" + *text + "'";
    }
    out->dotsPerInch = static_cast<std::uint32_t>(*dpi);
  }
  return {};
}

int ReportLine(const std::string& subject, const std::string& message) {
  const std::string line = "qfpsd save: " + subject + ": " + message + "\n";
  std::fputs(line.c_str(), stderr);
  return kExitFailed;
}

// Reads the picture; on failure reports it and returns false.
bool ReadPicture(const SaveCommand& command, RgbaImage* picture, int* code) {
#if defined(QFPSD_HAVE_PNG)
  const PngReadResult read = ReadPng(command.in, picture);
  if (read.error.empty()) return true;
  *code = read.cannotOpen ? ReportStatusFailure("save", command.in, qf::kCannotOpen)
                          : ReportLine(command.in, read.error);
  return false;
#else
  (void)picture;
  *code = ReportLine(command.in, "this qfpsd was built without libpng and cannot read PNG files");
  return false;
#endif
}

}  // namespace

int RunSave(CommandArgs args) {
  SaveCommand command;
  if (const std::string error = ParseSaveCommand(args, &command); !error.empty()) {
    return ReportUsageError("save", error);
  }
  const std::optional<std::u16string> out16 = Utf8ToUtf16(command.out);
  if (!out16) return ReportUsageError("save", command.out + ": the path is not valid UTF-8");

  int code = kExitFailed;
  RgbaImage picture;
  if (!ReadPicture(command, &picture, &code)) return code;

  ConvertOptions convert;
  convert.bitsPerPixel = command.depth;
  convert.dotsPerInch = command.dotsPerInch;
  SavePixels pixels;
  if (const std::string error = ToSavePixels(picture, convert, &pixels); !error.empty()) {
    return ReportLine(command.in, error);
  }
  picture = RgbaImage{};  // the rows are all the save needs

  SaveOptions options;
  options.bitsPerPixel = command.depth;
  const SaveOutcome outcome = SaveDocument(*out16, pixels, options);
  if (!outcome.fault.empty()) {
    return ReportLine(command.out,
                      outcome.fault + " (status " + std::to_string(outcome.status) + ")");
  }
  if (outcome.status != qf::kOk) return ReportStatusFailure("save", command.out, outcome.status);

  struct stat written {};
  const long long size = stat(command.out.c_str(), &written) == 0 ? written.st_size : -1;
  std::printf("wrote %s: %d x %d, %s, %lld bytes\n", command.out.c_str(),
              static_cast<int>(pixels.width), static_cast<int>(pixels.height),
              pixels.description.c_str(), size);
  return kExitOk;
}

}  // namespace qfpsd

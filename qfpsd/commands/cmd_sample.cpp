// qfpsd sample: writes the embedded sample document through the kernel.
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "kernel_file.h"
#include "qf_kernel.h"
#include "qf_status.h"
#include "sample.h"
#include "utf.h"

namespace qfpsd {

// Builds the sample document in memory and writes it with one call through the kernel file
// functions. Arguments and path are checked first, because opening the file empties one that
// already exists.
const char kSampleHelp[] =
    "qfpsd sample OUT.psd\n"
    "  Writes the project's own sample document to OUT.psd (replacing it):\n"
    "  64 x 48, 8-bit RGB, 72 dpi, an RLE composite, and three layer records:\n"
    "  \"Raw square\" (16 x 16 at 6,4, raw channels), an empty layer, and\n"
    "  \"RLE disc\" (30 x 30 at 28,14, RLE channels, a Unicode name).  A host\n"
    "  sees two layers; its layer 1 is record 2.\n"
    "  Example: qfpsd sample /tmp/x.psd && qfpsd info /tmp/x.psd\n";

int RunSample(CommandArgs args) {
  // The empty table means that the command defines no options of its own.
  const ParsedArgs parsed = ParseArgs(args, {});
  if (!parsed.error.empty()) return ReportUsageError("sample", parsed.error);
  if (parsed.operands.size() != 1) {
    return ReportUsageError("sample", parsed.operands.empty() ? "no output file given"
                                                              : "more than one output file given");
  }
  const std::string& out = parsed.operands[0];
  const std::optional<std::u16string> path16 = Utf8ToUtf16(out);
  if (!path16) return ReportUsageError("sample", out + ": the path is not valid UTF-8");
  if (path16->empty()) return ReportUsageError("sample", "the file name is empty");

  const std::vector<std::uint8_t> document = BuildSampleDocument();
  KernelFile file(path16->c_str(), kFileOpenCreateTruncate, kFilePermRead | kFilePermWrite);
  if (!file.IsOpen()) return ReportStatusFailure("sample", out, qf::kCannotCreate);
  const auto size = static_cast<std::uint32_t>(document.size());
  // The count written comes back signed, so both sides are compared as signed 32-bit numbers. A
  // smaller count or a negative result differs from the size and is reported as a short write.
  if (FileWrite(file.fd(), document.data(), size) != static_cast<std::int32_t>(size)) {
    return ReportStatusFailure("sample", out, qf::kShortWrite);
  }
  // Closed by hand rather than left to the destructor, because an error may show only at the close
  // and would otherwise go unreported.
  if (file.Close() != qf::kOk) return ReportStatusFailure("sample", out, qf::kShortWrite);
  return kExitOk;
}

}  // namespace qfpsd

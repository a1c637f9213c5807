// qfpsd info: asks fltInfo about a file the way an imaging host does
// (session/document_info.h) and prints what it answered.
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "commands.h"
#include "document_info.h"
#include "json.h"
#include "qf_status.h"
#include "utf.h"

namespace qfpsd {

// The option names and the default record size are written out by hand in this text, so a change
// to kInfoOptions, to the default of structSize or to the lower bound in ParseInfoOptions has to
// be carried over here as well.
const char kInfoHelp[] =
    "qfpsd info FILE.psd [--layer N] [--channel N] [--json] [--struct-size N]\n"
    "  Opens FILE.psd through the kernel and asks the module (fltInfo) about\n"
    "  it, then prints each field the module filled as \"field: value\":\n"
    "  format, width, height, bitsPerPixel, imageSize, compression, order,\n"
    "  xResolution and yResolution (only when the file has a resolution),\n"
    "  layerCount (non-empty layers), colorSpace (2 CMYK, 3 Lab, 0 others),\n"
    "  channelCount, realComposite (1 when the file says it stores a real\n"
    "  composite, 0 when it stores none and loads draw the layers),\n"
    "  iccProfile (the size of the document's colour profile, when it has one)\n"
    "  and iccDescription (the profile's description, where lcms2 reads it),\n"
    "  and status.\n"
    "  --layer N       also describe layer N, counting non-empty layers from\n"
    "                  0 as a host does: prints layerIndex (the module\n"
    "                  rewrites it into the raw layer record index), the\n"
    "                  layer's left and top; width, height, bitsPerPixel and\n"
    "                  imageSize then describe the layer.\n"
    "  --channel N     also describe channel N: channelName and channelKind.\n"
    "  --json          print one JSON object instead, keyed by the record\n"
    "                  field names, with \"status\" always present.\n"
    "  --struct-size N the FileInfoRecord size the host claims (default 2176;\n"
    "                  below that the module leaves channelCount and\n"
    "                  --channel alone).\n"
    "  On failure prints one line with the file, the reason and the status to\n"
    "  stderr (with --json also {\"status\": N} to stdout) and exits 1.\n";

namespace {

// The flag tells whether an option takes a value: json is only tested with Has(), the other three
// are read with Value() as integers.
constexpr OptionDef kInfoOptions[] = {
    {"layer", true}, {"channel", true}, {"json", false}, {"struct-size", true}};

// layer and channel are optional because 0 is a valid index: an unset value means the question was
// not asked, which a plain 0 could not express.
struct InfoOptions {
  std::string file;
  std::optional<std::int32_t> layer;
  std::optional<std::int32_t> channel;
  bool json = false;
  std::uint32_t structSize = kFileInfoExtendedSize;
};

// Parses the arguments; returns an error message or an empty string.
std::string ParseInfoOptions(CommandArgs args, InfoOptions* out) {
  const ParsedArgs parsed = ParseArgs(args, kInfoOptions);
  if (!parsed.error.empty()) return parsed.error;
  // Exactly one operand is accepted. Errors from ParseArgs come first, so an unknown option is
  // reported before a missing file.
  if (parsed.operands.size() != 1) {
    return parsed.operands.empty() ? "no file given" : "more than one file given";
  }
  out->file = parsed.operands[0];
  out->json = parsed.Has("json");
  // The three integer options share one conversion and one error message; "--layer x" gives
  // "option '--layer' needs an integer, not 'x'".
  for (const char* name : {"layer", "channel", "struct-size"}) {
    const std::string* text = parsed.Value(name);
    // An option that was not given keeps the default from InfoOptions.
    if (text == nullptr) continue;
    const std::optional<std::int32_t> value = ParseInt32(*text);
    if (!value) return "option '--" + std::string(name) + "' needs an integer, not '" + *text + "'";
    if (std::strcmp(name, "layer") == 0) {
      out->layer = value;
    } else if (std::strcmp(name, "channel") == 0) {
      out->channel = value;
    } else {
      // The bound is tested on the signed value, before the cast: -1 would otherwise become
      // 4294967295 and pass as a huge record size. Layer and channel numbers have no range check
      // here and go into the query as parsed.
      if (*value < 8) return "option '--struct-size' needs at least 8";
      out->structSize = static_cast<std::uint32_t>(*value);
    }
  }
  return {};
}

// Fields come out in the order of the vector, with status after them in both formats. The caller
// has already dealt with failures, so the status printed here is qf::kOk.
void PrintFields(const std::vector<InfoField>& fields, std::int32_t status, bool json) {
  if (json) {
    JsonObject object;
    for (const InfoField& field : fields) {
      if (field.isText) {
        object.Add(field.name, std::string_view(field.text));
      } else {
        object.Add(field.name, field.number);
      }
    }
    object.Add("status", status);
    std::printf("%s\n", object.Text().c_str());
    return;
  }
  for (const InfoField& field : fields) {
    if (field.isText) {
      std::printf("%s: %s\n", field.name, field.text.c_str());
    } else {
      // The cast makes the argument match %lld whatever integer type the field uses.
      std::printf("%s: %lld\n", field.name, static_cast<long long>(field.number));
    }
  }
  std::printf("status: %d\n", static_cast<int>(status));
}

// With --json the status object still goes to stdout, so a reader of stdout gets an object on
// failure too; ReportStatusFailure then reports the failure and supplies the exit code.
int Fail(const InfoOptions& options, std::int32_t status) {
  if (options.json) {
    JsonObject object;
    object.Add("status", status);
    std::printf("%s\n", object.Text().c_str());
  }
  return ReportStatusFailure("info", options.file, status);
}

}  // namespace

int RunInfo(CommandArgs args) {
  InfoOptions options;
  if (const std::string error = ParseInfoOptions(args, &options); !error.empty()) {
    return ReportUsageError("info", error);
  }
  // A path that cannot be converted and a path that converts to nothing are separate usage errors,
  // both caught before the document is opened.
  const std::optional<std::u16string> path16 = Utf8ToUtf16(options.file);
  if (!path16) return ReportUsageError("info", options.file + ": the path is not valid UTF-8");
  if (path16->empty()) return ReportUsageError("info", "the file name is empty");

  InfoQuery query;
  query.layer = options.layer;
  query.channel = options.channel;
  query.structSize = options.structSize;
  const DocumentInfo info = DescribeDocument(*path16, query);
  // Fields gathered before a failure are not printed: any status but qf::kOk goes to Fail, which
  // shows the status alone.
  if (info.status != qf::kOk) return Fail(options, info.status);

  PrintFields(info.fields, info.status, options.json);
  return kExitOk;
}

}  // namespace qfpsd

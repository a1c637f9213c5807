// qfpsd info: asks fltInfo about a file the way an imaging host does and
// prints what it answered.
//
// Every output field is set to a sentinel before the call, so that the
// fields fltInfo left alone can be told from the ones it wrote: several are
// written only in some cases (the resolution only with a resolution
// resource, channelCount only for the extended record size, layerCount not
// after a channel request that ends early).
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "commands.h"
#include "json.h"
#include "kernel_file.h"
#include "qf_kernel.h"
#include "qf_records.h"
#include "qf_status.h"
#include "session/render_session.h"
#include "utf.h"

namespace qfpsd {

const char kInfoHelp[] =
    "qfpsd info FILE.psd [--layer N] [--channel N] [--json] [--struct-size N]\n"
    "  Opens FILE.psd through the kernel and asks the module (fltInfo) about\n"
    "  it, then prints each field the module filled as \"field: value\":\n"
    "  format, width, height, bitsPerPixel, imageSize, compression, order,\n"
    "  xResolution and yResolution (only when the file has a resolution),\n"
    "  layerCount (non-empty layers), colorSpace (2 CMYK, 3 Lab, 0 others),\n"
    "  channelCount, realComposite (1 when the file says it stores a real\n"
    "  composite, 0 when it stores none and loads draw the layers), and status.\n"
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

constexpr std::uint8_t kSentinel = 0xA5;
constexpr std::size_t kCopiedChannelNameUnits = 32;  // the module copies 64 bytes

constexpr OptionDef kInfoOptions[] = {
    {"layer", true}, {"channel", true}, {"json", false}, {"struct-size", true}};

template <typename T>
void FillSentinel(T& record) {
  std::memset(static_cast<void*>(&record), kSentinel, sizeof record);
}

// True when any byte of the `size` bytes at `p` differs from the sentinel.
bool Written(const void* p, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != kSentinel) return true;
  }
  return false;
}
// By value: the records are packed, and a reference to one of their fields
// could be misaligned.
template <typename T>
bool Written(T field) {
  return Written(&field, sizeof field);
}

// A UTF-16 field of a packed record, copied out before it is read as
// char16_t (its address need not be aligned).
template <std::size_t N>
std::string WideFieldText(const char16_t (&field)[N], std::size_t units) {
  char16_t copy[N];
  std::memcpy(copy, field, sizeof copy);
  return Utf16ToUtf8(copy, units < N ? units : N);
}

struct Field {
  const char* name;
  bool isText;
  std::int64_t number;
  std::string text;
};

class FieldList {
 public:
  void Number(const char* name, std::int64_t value) { fields_.push_back({name, false, value, {}}); }
  void Text(const char* name, std::string value) {
    fields_.push_back({name, true, 0, std::move(value)});
  }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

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
  if (parsed.operands.size() != 1) {
    return parsed.operands.empty() ? "no file given" : "more than one file given";
  }
  out->file = parsed.operands[0];
  out->json = parsed.Has("json");
  for (const char* name : {"layer", "channel", "struct-size"}) {
    const std::string* text = parsed.Value(name);
    if (text == nullptr) continue;
    const std::optional<std::int32_t> value = ParseInt32(*text);
    if (!value) return "option '--" + std::string(name) + "' needs an integer, not '" + *text + "'";
    if (std::strcmp(name, "layer") == 0) {
      out->layer = value;
    } else if (std::strcmp(name, "channel") == 0) {
      out->channel = value;
    } else {
      if (*value < 8) return "option '--struct-size' needs at least 8";
      out->structSize = static_cast<std::uint32_t>(*value);
    }
  }
  return {};
}

// The records of one info request, wired to each other as a host does.
struct InfoRecords {
  FileInfoRecord fileInfo;
  LoadRequest load;
  LayerInfoRecord layerInfo;
  ChannelInfoRecord channelInfo;
  InfoRequest request;
};

void PrepareRecords(const InfoOptions& options, const std::u16string& path16,
                    std::int32_t fd, InfoRecords& r) {
  FillSentinel(r.fileInfo);
  FillSentinel(r.load);
  FillSentinel(r.layerInfo);
  FillSentinel(r.channelInfo);
  FillSentinel(r.request);

  r.fileInfo.structSize = options.structSize;
  r.request.file = fd;
  r.request.fileInfo = &r.fileInfo;
  r.request.loadRequest = nullptr;
  if (!options.layer && !options.channel) return;

  r.request.loadRequest = &r.load;
  r.load.fileName = path16.c_str();
  r.load.bitmap = nullptr;
  r.load.rowCallback = nullptr;
  r.load.callbackData = 0;
  r.load.fileInfo = &r.fileInfo;
  r.load.layerInfo = nullptr;
  r.load.channelInfo = nullptr;
  if (options.layer) {
    r.layerInfo.structSize = kLayerInfoRecordSize;
    r.layerInfo.maskBitmap = nullptr;
    r.load.layerIndex = *options.layer;
    r.load.layerInfo = &r.layerInfo;
  }
  if (options.channel) {
    r.load.channelIndex = *options.channel;
    r.load.channelInfo = &r.channelInfo;
  }
}

FieldList CollectFields(const InfoOptions& options, const InfoRecords& r) {
  const FileInfoRecord& f = r.fileInfo;
  constexpr std::size_t kCompressionUnits = sizeof f.compression / sizeof f.compression[0];
  FieldList list;
  auto numberIfWritten = [&](const char* name, auto field) {
    if (Written(field)) list.Number(name, static_cast<std::int64_t>(field));
  };
  // The fields fltInfo writes on every success are shown whatever they hold.
  list.Number("format", f.format);
  list.Number("width", f.width);
  list.Number("height", f.height);
  list.Number("bitsPerPixel", f.bitsPerPixel);
  list.Number("imageSize", f.imageSize);
  list.Text("compression", WideFieldText(f.compression, kCompressionUnits));
  list.Number("order", f.order);
  numberIfWritten("xResolution", f.xResolution);
  numberIfWritten("yResolution", f.yResolution);
  numberIfWritten("layerCount", f.layerCount);
  list.Number("colorSpace", f.colorSpace);
  numberIfWritten("channelCount", f.channelCount);
  if (options.layer) {
    // An in-out field: the host's index goes in, the record index comes out.
    list.Number("layerIndex", r.load.layerIndex);
    numberIfWritten("left", r.layerInfo.left);
    numberIfWritten("top", r.layerInfo.top);
  }
  if (options.channel) {
    const ChannelInfoRecord& c = r.channelInfo;
    if (Written(c.name, kCopiedChannelNameUnits * sizeof c.name[0])) {
      list.Text("channelName", WideFieldText(c.name, kCopiedChannelNameUnits));
    }
    numberIfWritten("channelKind", c.kind);
  }
  return list;
}

void PrintFields(const FieldList& list, std::int32_t status, bool json) {
  if (json) {
    JsonObject object;
    for (const Field& field : list.fields()) {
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
  for (const Field& field : list.fields()) {
    if (field.isText) {
      std::printf("%s: %s\n", field.name, field.text.c_str());
    } else {
      std::printf("%s: %lld\n", field.name, static_cast<long long>(field.number));
    }
  }
  std::printf("status: %d\n", static_cast<int>(status));
}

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
  const std::optional<std::u16string> path16 = Utf8ToUtf16(options.file);
  if (!path16) return ReportUsageError("info", options.file + ": the path is not valid UTF-8");
  if (path16->empty()) return ReportUsageError("info", "the file name is empty");

  KernelFile file(path16->c_str(), kFileOpenRead, kFilePermRead);
  if (!file.IsOpen()) return Fail(options, qf::kCannotOpen);

  // The records are large; they live on the heap, not the stack.
  auto records = std::make_unique<InfoRecords>();
  PrepareRecords(options, *path16, file.fd(), *records);
  const std::int32_t status = fltInfo(&records->request);
  file.Close();
  if (status != qf::kOk) return Fail(options, status);

  FieldList fields = CollectFields(options, *records);
  // 1 when the file says it stores a real composite, 0 when it stores none
  // (the load then draws the layers); absent when the file says neither.
  bool known = false, stores = true;
  if (ReadStoresComposite(*path16, &known, &stores) == qf::kOk && known) {
    fields.Number("realComposite", stores ? 1 : 0);
  }
  PrintFields(fields, status, options.json);
  return kExitOk;
}

}  // namespace qfpsd

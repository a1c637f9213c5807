// Every output field is set to a sentinel before the call, so that the
// fields fltInfo left alone can be told from the ones it wrote: several are
// written only in some cases (the resolution only with a resolution
// resource, channelCount only for the extended record size, layerCount not
// after a channel request that ends early).
#include "document_info.h"

#include <cstddef>
#include <cstring>
#include <memory>

#include "colour_profile.h"
#include "document_facts.h"
#include "filter_module.h"
#include "kernel_file.h"
#include "qf_kernel.h"
#include "qf_status.h"
#include "render_session.h"
#include "utf.h"

namespace qfpsd {
namespace {

constexpr std::uint8_t kSentinel = 0xA5;
constexpr std::size_t kCopiedChannelNameUnits = 32;  // the module copies 64 bytes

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

// The records of one info request, wired to each other as a host does.
struct InfoRecords {
  FileInfoRecord fileInfo;
  LoadRequest load;
  LayerInfoRecord layerInfo;
  ChannelInfoRecord channelInfo;
  InfoRequest request;
};

void PrepareRecords(const InfoQuery& query, const std::u16string& path, std::int32_t fd,
                    InfoRecords& r) {
  FillSentinel(r.fileInfo);
  FillSentinel(r.load);
  FillSentinel(r.layerInfo);
  FillSentinel(r.channelInfo);
  FillSentinel(r.request);

  r.fileInfo.structSize = query.structSize;
  r.request.file = fd;
  r.request.fileInfo = &r.fileInfo;
  r.request.loadRequest = nullptr;
  if (!query.layer && !query.channel) return;

  r.request.loadRequest = &r.load;
  r.load.fileName = path.c_str();
  r.load.bitmap = nullptr;
  r.load.rowCallback = nullptr;
  r.load.callbackData = 0;
  r.load.fileInfo = &r.fileInfo;
  r.load.layerInfo = nullptr;
  r.load.channelInfo = nullptr;
  if (query.layer) {
    r.layerInfo.structSize = kLayerInfoRecordSize;
    r.layerInfo.maskBitmap = nullptr;
    r.load.layerIndex = *query.layer;
    r.load.layerInfo = &r.layerInfo;
  }
  if (query.channel) {
    r.load.channelIndex = *query.channel;
    r.load.channelInfo = &r.channelInfo;
  }
}

class FieldList {
 public:
  void Number(const char* name, std::int64_t value) { fields_.push_back({name, false, value, {}}); }
  void Text(const char* name, std::string value) {
    fields_.push_back({name, true, 0, std::move(value)});
  }
  std::vector<InfoField> Take() { return std::move(fields_); }

 private:
  std::vector<InfoField> fields_;
};

std::vector<InfoField> CollectFields(const InfoQuery& query, const InfoRecords& r) {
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
  if (query.layer) {
    // An in-out field: the host's index goes in, the record index comes out.
    list.Number("layerIndex", r.load.layerIndex);
    numberIfWritten("left", r.layerInfo.left);
    numberIfWritten("top", r.layerInfo.top);
  }
  if (query.channel) {
    const ChannelInfoRecord& c = r.channelInfo;
    if (Written(c.name, kCopiedChannelNameUnits * sizeof c.name[0])) {
      list.Text("channelName", WideFieldText(c.name, kCopiedChannelNameUnits));
    }
    numberIfWritten("channelKind", c.kind);
  }
  return list.Take();
}

}  // namespace

DocumentInfo DescribeDocument(const std::u16string& path, const InfoQuery& query) {
  DocumentInfo info;
  KernelFile file(path.c_str(), kFileOpenRead, kFilePermRead);
  if (!file.IsOpen()) {
    info.status = qf::kCannotOpen;
    return info;
  }
  // The records are large; they live on the heap, not the stack.
  auto records = std::make_unique<InfoRecords>();
  PrepareRecords(query, path, file.fd(), *records);
  info.status = FilterInfo(path, &records->request);
  file.Close();
  if (info.status != qf::kOk) return info;
  info.fields = CollectFields(query, *records);
  // 1 when the file says it stores a real composite, 0 when it stores none
  // (the load then draws the layers); absent when the file says neither.
  bool known = false, stores = true;
  if (ReadStoresComposite(path, &known, &stores) == qf::kOk && known) {
    info.fields.push_back({"realComposite", false, stores ? 1 : 0, {}});
  }
  // The colour profile (resource 1039): its size in bytes and, where lcms2
  // reads one, its description; neither when the document has none.
  if (const DocumentFacts facts = ReadDocumentFacts(path);
      facts.status == qf::kOk && !facts.iccProfile.empty()) {
    info.fields.push_back(
        {"iccProfile", false, static_cast<std::int64_t>(facts.iccProfile.size()), {}});
    if (std::string description = DescribeProfile(facts.iccProfile); !description.empty()) {
      info.fields.push_back({"iccDescription", true, 0, std::move(description)});
    }
  }
  return info;
}

}  // namespace qfpsd

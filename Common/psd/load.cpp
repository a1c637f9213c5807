#include "psd/load.h"

#include "Format/data_budget.h"
#include "Format/guards.h"
#include "Format/psd_io.h"
#include "Format/psd_tags.h"
#include "psd/render_load.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qf {
namespace {

bool AcceptedHostDepth(std::int32_t bits) {
  switch (bits) {
    case 1: case 4: case 8: case 16: case 24: case 32: case 48: case 64: return true;
    default: return false;
  }
}

// The copy of the file name the load works on, and the staged copy if any,
// which is deleted when the load ends.
struct SourceFile {
  char16_t path[kPathUnits] = {};
  bool staged = false;
  ScopedFile file;

  SourceFile() = default;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile() {
    file.Close();
    if (staged) DeleteStagedFile(path);
  }
};

// Copies `name` into the path buffer; false when it does not fit.
bool CopyPath(const char16_t* name, char16_t (&path)[kPathUnits]) {
  for (int i = 0; i < kPathUnits; ++i) {
    path[i] = name[i];
    if (name[i] == 0) return true;
  }
  return false;
}

std::int32_t OpenSource(const char16_t* name, SourceFile* source) {
  if (!CopyPath(name, source->path)) return kCannotOpen;
  const std::int32_t media = QueryDriveMedia(source->path);
  if (media > 0 && media != kDriveFixed && IsUncPath(source->path) == 0) {
    std::int32_t fd = -1;
    bool named = false;
    const std::int32_t status = StageToTempFile(source->path, &fd, &named);
    source->staged = named;
    if (status != kOk) return kShortRead;
    source->file.Reset(fd);
    return SeekTo(fd, 0);
  }
  const std::int32_t fd = FileOpen(source->path, kFileOpenRead, kFilePermRead);
  if (fd == -1) return kCannotOpen;
  source->file.Reset(fd);
  return kOk;
}

// Header, section lengths and compression method.  A large document is not
// a PSD module's, nor anything else a large-document module's: its lengths
// would be read at the wrong widths.  (A PSD module has always loaded other
// versions as PSDs; the information query refuses them.)
std::int32_t ReadDocument(std::int32_t fd, const FileFormat& format, LoadDocument* doc) {
  std::int32_t status = ReadPsdHeader(fd, &doc->header);
  if (status != kOk) return status;
  const std::uint16_t version = doc->header.version;
  if (version != format.version &&
      (version == kPsbFormat.version || format.version == kPsbFormat.version)) {
    return kNotPsd;
  }
  status = CheckPsdDimensions(doc->header, format);
  if (status != kOk) return status;
  doc->channels = NormaliseChannelsForLoad(doc->header.channels, doc->header.mode,
                                           &doc->extraChannel);
  if (doc->header.colorModeDataLength != 0) {
    status = SeekBy(fd, doc->header.colorModeDataLength, format);
    if (status != kOk) return status;
  }
  status = SkipSection(fd, nullptr, format);  // image resources
  if (status == kOk) status = SkipLayerSection(fd, format);  // layers and masks
  if (status == kOk) status = ReadBeU16(fd, &doc->compression);
  std::int64_t start = 0;
  if (status == kOk) status = Tell64(fd, &start);
  doc->dataStart = start;
  if (status == kOk) status = FileSize(fd, &doc->fileSize);
  return status;
}

}  // namespace

std::int32_t CheckImageDataFits(const LoadDocument& doc, std::uint32_t rowBytes,
                                std::uint32_t channels) {
  return CheckImageDataHolds(doc.header, doc.compression, doc.fileSize - doc.dataStart, rowBytes,
                             channels);
}

std::int32_t LoadFile(LoadRequest* request, const FileFormat& format) {
  BitmapHandle* host = request->bitmap;
  if (host == nullptr || !AcceptedHostDepth(host->bitsPerPixel)) return kBadDepth;
  if (request->fileName == nullptr) return kNoFileName;

  SourceFile source;
  std::int32_t status = OpenSource(request->fileName, &source);
  if (status != kOk) return status;
  LoadDocument doc;
  doc.fd = source.file.get();
  doc.path = source.path;
  status = ReadDocument(doc.fd, format, &doc);
  if (status != kOk) return status;

  status = PrepareHostBitmap(doc.fd, doc.header.mode, host);
  if (status != kOk) {
    BitmapFree(host);
    return status;
  }
  // A host with an older information record, or none, knows nothing of
  // layer and channel requests: it gets the composite.
  const FileInfoRecord* info = request->fileInfo;
  const bool extended = info != nullptr && info->structSize >= kFileInfoExtendedSize;
  const bool composite =
      !extended || (request->layerInfo == nullptr && request->channelInfo == nullptr);
  // The composite makes its converter when it knows on which threads it
  // converts (LoadComposite); the other paths have theirs made first.
  LoadConverter converter;
  if (!composite && (doc.header.mode == kModeCmyk || doc.header.mode == kModeLab)) {
    status = CreateLoadConverter(doc.header.mode, &converter);
    if (status != kOk) return status;
  }
  if (extended && request->layerInfo != nullptr) {
    // The layer path releases the host bitmap only where it says so.
    bool releaseHost = false;
    status = LoadLayerRequest(request, doc, &releaseHost);
    if (releaseHost) BitmapFree(host);
    return status;
  }
  if (extended && request->channelInfo != nullptr) {
    status = LoadSingleChannel(request, doc);
  } else {
    bool converterFailed = false;
    status = LoadRenderedOrStoredComposite(request, doc, &converter, &converterFailed);
    if (converterFailed) return status;
  }
  BitmapFree(host);
  return status;
}

}  // namespace qf

// Fuzz target: arbitrary bytes as a PSD file through fltInfo, with and
// without layer and channel requests.  The first input byte chooses the
// request; the rest is the file.  A large document (version 2) goes to
// Qfpsbu's info too, with the same request, after Qfpsdu's.  Any crash,
// sanitizer report or kernel block left allocated is a failure.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "qf_kernel.h"
#include "qf_records.h"
#include "fuzz_support.h"
#include "qvkrnu_testing.h"

namespace {

std::u16string ToU16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  if (!qffuzz::WriteScratch(data + 1, size - 1)) return 0;

  KernelMemoryStats before{};
  KernelGetMemoryStats(&before);
  const std::u16string path = ToU16(qffuzz::ScratchPath());
  const bool large = qffuzz::IsLargeDocument(data + 1, size - 1);
  for (int module = 0; module < (large ? 2 : 1); ++module) {
    const std::int32_t fd = FileOpen(path.c_str(), kFileOpenRead, kFilePermRead);
    if (fd == -1) return 0;

    static FileInfoRecord info;
    static LoadRequest load;
    static LayerInfoRecord layer;
    static ChannelInfoRecord channel;
    std::memset(&info, 0, sizeof info);
    std::memset(&load, 0, sizeof load);
    std::memset(&layer, 0, sizeof layer);
    std::memset(&channel, 0, sizeof channel);
    info.structSize = (mode & 0x80) ? kFileInfoExtendedSize - 1 : kFileInfoExtendedSize;
    layer.structSize = kLayerInfoRecordSize;
    load.fileName = path.c_str();
    load.fileInfo = &info;
    load.layerIndex = static_cast<std::int8_t>(mode << 4) >> 4;  // -8..7
    load.channelIndex = (mode >> 4) & 0x7;
    InfoRequest request{};
    request.file = fd;
    request.fileInfo = &info;
    switch (mode & 0x3) {
      case 1: load.layerInfo = &layer; request.loadRequest = &load; break;
      case 2: load.channelInfo = &channel; request.loadRequest = &load; break;
      case 3:
        load.layerInfo = &layer;
        load.channelInfo = &channel;
        request.loadRequest = &load;
        break;
      default: break;
    }
    if (module == 0) {
      fltInfo(&request);
    } else {
      qf::QueryFileInfo(&request, qf::kPsbFormat);
    }
    FileClose(fd);
  }
  qffuzz::CheckNothingLive(before);
  return 0;
}

// Fuzz target: arbitrary bytes as a PSD file through fltInfo and fltLoad,
// as a host drives them: the composite, the first channels and the first
// layers (with and without a mask bitmap).  The first input byte chooses the
// host's target depth (0: what fltInfo reports), whether channel and layer
// loads use it too, whether the composite is gathered on worker threads,
// and (0x20) whether the file goes to the large document module (PSB).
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

// fltInfo for the request as a host makes it, then fltLoad into a bitmap of
// the reported size and depth (or of `forcedBits`).
// `channel` and `layer` (counted among non-empty layers, as a host counts)
// are -1 for none.
void Load(const std::u16string& path, std::int32_t forcedBits, std::int32_t channel,
          std::int32_t layer, bool large) {
  FileInfoRecord info{};
  info.structSize = kFileInfoExtendedSize;
  ChannelInfoRecord channelInfo{};
  LayerInfoRecord layerInfo{};
  layerInfo.structSize = kLayerInfoRecordSize;
  BitmapHandle mask{};
  LoadRequest load{};
  load.fileName = path.c_str();
  load.fileInfo = &info;
  if (channel >= 0) {
    load.channelIndex = channel;
    load.channelInfo = &channelInfo;
  }
  if (layer >= 0) {
    load.layerIndex = layer;
    load.layerInfo = &layerInfo;
    if (layer & 1) layerInfo.maskBitmap = &mask;
  }
  qffuzz::InfoThenLoad(path, &load, forcedBits, std::int64_t{1} << 22, large);
  BitmapFree(&mask);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const std::int32_t kDepths[] = {0, 1, 8, 16, 24, 32, 48, 64};
  const std::int32_t forced = kDepths[data[0] & 7];
  qffuzz::UseLoadThreads((data[0] & 0x10) != 0);
  if (!qffuzz::WriteScratch(data + 1, size - 1)) return 0;
  const std::u16string path(qffuzz::ScratchPath().begin(), qffuzz::ScratchPath().end());

  KernelMemoryStats before{};
  KernelGetMemoryStats(&before);
  const bool large = (data[0] & 0x20) != 0;
  Load(path, forced, -1, -1, large);
  for (std::int32_t c = 0; c < 6; ++c) Load(path, (data[0] & 8) ? forced : 0, c, -1, large);
  for (std::int32_t l = 0; l < 4; ++l) Load(path, (data[0] & 8) ? forced : 0, -1, l, large);
  qffuzz::CheckNothingLive(before);
  return 0;
}

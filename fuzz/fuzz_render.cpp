// Fuzz target: arbitrary bytes as a PSD file drawn from its layers, by the
// renderer directly and through fltLoad's forced render as a host asks for
// it.  The first input byte chooses the host's bitmap depth (0: what
// fltInfo reports).
#include <cstdint>
#include <string>

#include "Format/header.h"
#include "Render/render.h"
#include "fuzz_support.h"
#include "psd/render_load.h"
#include "qf_kernel.h"
#include "qf_records.h"
#include "qvkrnu_testing.h"

namespace {

// Sizes beyond a megapixel only make a run slow.
constexpr std::int64_t kMaxPixels = 1 << 20;

struct Sink {
  std::uint32_t rows = 0;
  std::uint32_t width = 0, nc = 0;
  float sum = 0;
};

std::int32_t TakeRenderedRow(void* context, std::uint32_t, float* pixels) {
  auto* sink = static_cast<Sink*>(context);
  // Read every value, so that a short row shows.
  for (std::uint32_t i = 0; i < sink->width * (sink->nc + 1); ++i) sink->sum += pixels[i];
  return ++sink->rows < 4096 ? 1 : 0;
}

void NoteSkip(void* context, std::uint32_t, std::uint32_t reasons, const char16_t* name) {
  auto* sink = static_cast<Sink*>(context);
  for (int i = 0; i < 64 && name[i] != 0; ++i) sink->sum += name[i];
  sink->sum += static_cast<float>(reasons);
}

void RenderDirectly(const std::u16string& path) {
  const std::int32_t fd = FileOpen(path.c_str(), kFileOpenRead, kFilePermRead);
  if (fd == -1) return;
  qf::PsdHeader header{};
  if (qf::ReadPsdHeader(fd, &header) == 1 &&
      static_cast<std::uint64_t>(header.width) * header.height <= static_cast<std::uint64_t>(kMaxPixels)) {
    Sink sink;
    sink.width = header.width;
    sink.nc = qf::RenderColourCount(header);
    const qf::RenderRowSink rows{&sink, TakeRenderedRow};
    const qf::RenderSkipSink skips{&sink, NoteSkip};
    qf::RenderDocument(fd, header, rows, &skips);
  }
  FileClose(fd);
}

void RenderThroughLoad(const std::u16string& path, std::int32_t forcedBits) {
  FileInfoRecord info{};
  info.structSize = kFileInfoExtendedSize;
  LoadRequest load{};
  load.fileName = path.c_str();
  load.fileInfo = &info;
  load.channelIndex = kLoadRenderFromLayers;
  qffuzz::InfoThenLoad(path, &load, forcedBits, kMaxPixels);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const std::int32_t kDepths[] = {0, 8, 16, 24, 32, 48, 64, 0};
  if (!qffuzz::WriteScratch(data + 1, size - 1)) return 0;
  const std::u16string path(qffuzz::ScratchPath().begin(), qffuzz::ScratchPath().end());
  KernelMemoryStats before{};
  KernelGetMemoryStats(&before);
  RenderDirectly(path);
  RenderThroughLoad(path, kDepths[data[0] & 7]);
  qffuzz::CheckNothingLive(before);
  return 0;
}

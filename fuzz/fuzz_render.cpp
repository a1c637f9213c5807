// Fuzz target: arbitrary bytes as a PSD file drawn from its layers, by the
// renderer directly and through fltLoad's forced render as a host asks for
// it.  The first input byte chooses the host's bitmap depth (0: what
// fltInfo reports).  A large document (version 2) is drawn through
// Qfpsbu's load as well, after Qfpsdu has refused it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  float sum = 0;      // of the rows, in the order they came
  float skipSum = 0;  // of what the skip sink was told
};

std::int32_t TakeRenderedRow(void* context, std::uint32_t, float* pixels) {
  auto* sink = static_cast<Sink*>(context);
  // Read every value, so that a short row shows.
  for (std::uint32_t i = 0; i < sink->width * (sink->nc + 1); ++i) sink->sum += pixels[i];
  return ++sink->rows < 4096 ? 1 : 0;
}

void NoteSkip(void* context, std::uint32_t, std::uint32_t reasons, const char16_t* name) {
  auto* sink = static_cast<Sink*>(context);
  for (int i = 0; i < 64 && name[i] != 0; ++i) sink->skipSum += name[i];
  sink->skipSum += static_cast<float>(reasons);
}

// Renders on the calling thread and then in bands on three workers: the
// two must deliver the same rows and end with the same status.
void RenderDirectly(const std::u16string& path) {
  Sink sinks[2];
  std::int32_t statuses[2] = {};
  for (int threaded = 0; threaded < 2; ++threaded) {
    const std::int32_t fd = FileOpen(path.c_str(), kFileOpenRead, kFilePermRead);
    if (fd == -1) return;
    qf::PsdHeader header{};
    if (qf::ReadPsdHeader(fd, &header) != 1 ||
        static_cast<std::uint64_t>(header.width) * header.height > static_cast<std::uint64_t>(kMaxPixels)) {
      FileClose(fd);
      return;
    }
    Sink& sink = sinks[threaded];
    sink.width = header.width;
    sink.nc = qf::RenderColourCount(header);
    const qf::RenderRowSink rows{&sink, TakeRenderedRow};
    const qf::RenderSkipSink skips{&sink, NoteSkip};
    qffuzz::UseLoadThreads(threaded != 0);
    statuses[threaded] = qf::RenderDocument(fd, header, rows, &skips, path.c_str());
    FileClose(fd);
  }
  std::uint32_t one = 0, banded = 0;
  std::memcpy(&one, &sinks[0].sum, sizeof one);
  std::memcpy(&banded, &sinks[1].sum, sizeof banded);
  if (statuses[0] != statuses[1] || sinks[0].rows != sinks[1].rows || one != banded) {
    std::fprintf(stderr, "bands: status %d, %u rows; one thread: status %d, %u rows\n",
                 static_cast<int>(statuses[1]), sinks[1].rows, static_cast<int>(statuses[0]),
                 sinks[0].rows);
    std::abort();
  }
}

void RenderThroughLoad(const std::u16string& path, std::int32_t forcedBits, bool large) {
  FileInfoRecord info{};
  info.structSize = kFileInfoExtendedSize;
  LoadRequest load{};
  load.fileName = path.c_str();
  load.fileInfo = &info;
  load.channelIndex = kLoadRenderFromLayers;
  qffuzz::InfoThenLoad(path, &load, forcedBits, kMaxPixels, large);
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
  qffuzz::UseLoadThreads(false);
  RenderThroughLoad(path, kDepths[data[0] & 7], false);
  if (qffuzz::IsLargeDocument(data + 1, size - 1)) RenderThroughLoad(path, kDepths[data[0] & 7], true);
  qffuzz::CheckNothingLive(before);
  return 0;
}

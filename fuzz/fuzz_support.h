// What the fuzz targets share: the scratch file an input is written to, the
// host's side of a load, and the check that a run left no kernel resource
// behind.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "Format/file_format.h"
#include "psd/info.h"
#include "psd/load.h"
#include "qf_abi.h"
#include "qf_kernel.h"
#include "qf_records.h"
#include "qvkrnu_testing.h"

namespace qffuzz {

// A file of this process for the current input, removed at exit.
inline const std::string& ScratchPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/qf-fuzz-" +
           std::to_string(getpid()) + ".psd";
  }();
  static const bool removedAtExit = [] {
    std::atexit([] { std::remove(ScratchPath().c_str()); });
    return true;
  }();
  (void)removedAtExit;
  return path;
}

// Writes the input's file; false when it cannot be written.
// Whether the file's header names a large document (version 2): the targets
// whose request byte has no bit to spare send such a file to Qfpsbu as
// well, after Qfpsdu has refused it as it always did.
inline bool IsLargeDocument(const std::uint8_t* file, std::size_t size) {
  return size >= 6 && file[4] == 0 && file[5] == 2;
}

inline bool WriteScratch(const std::uint8_t* data, std::size_t size) {
  FILE* f = std::fopen(ScratchPath().c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && written;
}

struct RowChecksum {
  std::uint32_t rows = 0;
  std::uint32_t checksum = 0;
  std::int32_t rowBytes = 0;
};

inline std::int32_t QF_CALL TakeCheckedRow(FileInfoRecord*, BitmapHandle*, std::uint8_t* row,
                                           std::int32_t, std::int32_t, std::int32_t,
                                           QfPassThrough data) {
  auto* sink = reinterpret_cast<RowChecksum*>(data);
  // Touch every byte the host may read, so that a short buffer shows.
  for (std::int32_t i = 0; i < sink->rowBytes; ++i) sink->checksum += row[i];
  return ++sink->rows < 4096 ? 1 : 0;
}

// A load as a host makes it: fltInfo with `load` attached (its fileInfo
// set by the caller), then fltLoad into a bitmap of the reported size and
// depth, or of `forcedBits`.  Documents of more than `maxPixels` are left
// out: they only make a run slow.  With `large` the calls are Qfpsbu's
// (the drivers with the large document format), else Qfpsdu's exports.
inline void InfoThenLoad(const std::u16string& path, LoadRequest* load, std::int32_t forcedBits,
                         std::int64_t maxPixels, bool large = false) {
  FileInfoRecord& info = *load->fileInfo;
  const std::int32_t fd = FileOpen(path.c_str(), kFileOpenRead, kFilePermRead);
  if (fd == -1) return;
  InfoRequest request{};
  request.file = fd;
  request.fileInfo = &info;
  request.loadRequest = load;
  const std::int32_t status =
      large ? qf::QueryFileInfo(&request, qf::kPsbFormat) : fltInfo(&request);
  FileClose(fd);
  const std::int64_t pixels = static_cast<std::int64_t>(info.width) * info.height;
  if (status != 1 || info.width <= 0 || info.height <= 0 || pixels > maxPixels) return;
  const std::int32_t bits = forcedBits != 0 ? forcedBits : info.bitsPerPixel;
  BitmapHandle bitmap{};
  if (BitmapInit(&bitmap, kBitmapHandleSize, info.width, info.height, bits) != 1) return;
  RowChecksum sink;
  sink.rowBytes = static_cast<std::int32_t>((static_cast<std::int64_t>(info.width) * bits + 7) / 8);
  load->bitmap = &bitmap;
  load->rowCallback = TakeCheckedRow;
  load->callbackData = reinterpret_cast<QfPassThrough>(&sink);
  if (large) {
    qf::LoadFile(load, qf::kPsbFormat);
  } else {
    fltLoad(load);
  }
  load->bitmap = nullptr;
  BitmapFree(&bitmap);
}

// Aborts, listing what is live, when the kernel holds more than `before`.
// Whether composites are gathered on worker threads (three, whatever their
// size) or on the calling thread alone, as QFPSD_LOAD_THREADS tells the
// module at every load.
inline void UseLoadThreads(bool threads) {
#if defined(_WIN32)
  _putenv_s("QFPSD_LOAD_THREADS", threads ? "3" : "1");
#else
  setenv("QFPSD_LOAD_THREADS", threads ? "3" : "1", 1);
#endif
}

inline void CheckNothingLive(const KernelMemoryStats& before) {
  KernelMemoryStats after{};
  KernelGetMemoryStats(&after);
  if (after.liveBlocks != before.liveBlocks || after.openFiles != before.openFiles ||
      after.badFrees != before.badFrees) {
    char text[4096];
    KernelDescribeLiveBlocks(text, sizeof text);
    std::fprintf(stderr, "kernel resources left behind:\n%s\n", text);
    std::abort();
  }
}

}  // namespace qffuzz

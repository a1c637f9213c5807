#include "psd/staging.h"

#include "Format/guards.h"
#include "Format/psd_tags.h"
#include "qf_kernel.h"
#include "qf_platform.h"
#include "qf_status.h"

namespace qf {
namespace {

// The copy goes through one buffer of at most this size, so that staging
// a large file does not take memory in proportion to it.
constexpr std::uint32_t kCopyChunk = 256 * 1024;

// The size of the open file, leaving it positioned at its start; -1 when a
// seek fails.
std::int32_t MeasureFile(std::int32_t fd) {
  if (FileSeek(fd, 0, kSeekSet) != 0) return -1;
  const std::int32_t size = FileSeek(fd, 0, kSeekEnd);
  if (size < 0) return -1;
  if (FileSeek(fd, 0, kSeekSet) != 0) return -1;
  return size;
}

// Copies `size` bytes from the position of `from` to that of `to`.
bool CopyBytes(std::int32_t from, std::int32_t to, std::uint32_t size, std::uint8_t* buffer,
               std::uint32_t bufferSize) {
  std::uint32_t left = size;
  while (left > 0) {
    const std::uint32_t n = left < bufferSize ? left : bufferSize;
    const std::int32_t got = FileRead(from, buffer, n);
    if (got < 0 || static_cast<std::uint32_t>(got) != n) return false;
    const std::int32_t put = FileWrite(to, buffer, n);
    if (put < 0 || static_cast<std::uint32_t>(put) != n) return false;
    left -= n;
  }
  return true;
}

}  // namespace

std::int32_t QueryDriveMedia(const char16_t* path) {
  // The Windows build asks for the type of the drive the path lies on
  // (its root, "X:\" or "\\server\share\"); the POSIX stand-in asks the
  // device of the file itself, which is the whole job here.
  return PlatformQueryMedia(path);
}

std::int32_t IsUncPath(const char16_t* path) {
  if (path == nullptr) return 0;
  std::int32_t length = 0;
  while (path[length] != 0) ++length;
  // The first non-blank, unless it is the last character: a share name
  // needs its two backslashes.
  std::int32_t i = 0;
  while (i < length - 1 && path[i] == u' ') ++i;
  if (i >= length - 1) return 0;
  return path[i] == u'\\' && path[i + 1] == u'\\' ? 1 : 0;
}

std::int32_t StageToTempFile(char16_t* pathBuffer, std::int32_t* fd, bool* named) {
  *fd = -1;
  *named = false;
  ScopedFile source(FileOpen(pathBuffer, kFileOpenRead, kFilePermRead));
  if (!source.valid()) return kCannotOpen;

  const std::int32_t size = MeasureFile(source.get());
  if (size < 0) return 0;
  const auto bytes = static_cast<std::uint32_t>(size);

  // An empty source needs no buffer: its copy is an empty file.
  KernelArray<std::uint8_t> buffer(kTagPsd);
  const std::uint32_t bufferSize = bytes < kCopyChunk ? bytes : kCopyChunk;
  if (!buffer.Allocate(bufferSize, __LINE__)) return 0;

  if (PlatformTempFileName(pathBuffer) != 1) return 0;
  *named = true;
  // Held by hand rather than by a guard: on success it goes to the caller.
  const std::int32_t copy = FileOpen(pathBuffer, kFileOpenCreateTruncate, kFilePermWrite);
  if (copy < 0) return 0;
  if (!CopyBytes(source.get(), copy, bytes, buffer.get(), bufferSize)) {
    FileClose(copy);
    return 0;
  }
  *fd = copy;
  return kOk;
}

std::int32_t DeleteStagedFile(const char16_t* path) { return PlatformDeleteFile(path); }

}  // namespace qf

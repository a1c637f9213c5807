// What kind of media a file lies on, asked of the drive its path names: the
// volume "\\.\" + the path's first two characters ("C:"), opened without
// access rights, answers IOCTL_DISK_GET_DRIVE_GEOMETRY.  Only a fixed disk
// is fixed media; a path that names no drive (relative, UNC) or a drive
// that does not answer cannot be told.
#include <windows.h>
#include <winioctl.h>

#include <atomic>
#include <cstdint>

#include "qf_platform.h"
#include "win32_internal.h"

static_assert(IOCTL_DISK_GET_DRIVE_GEOMETRY == 0x70000);
static_assert(sizeof(DISK_GEOMETRY) == 24);
static_assert(FixedMedia == 12);

namespace {

// 0: real answers.  Only tests set it.
std::atomic<std::int32_t> forcedAnswer{0};

std::int32_t QueryDrive(const char16_t* path) {
  if (path == nullptr || path[0] == 0 || path[1] == 0) return kMediaUnknown;
  const wchar_t volume[] = {L'\\', L'\\', L'.', L'\\', static_cast<wchar_t>(path[0]),
                            static_cast<wchar_t>(path[1]), 0};
  HANDLE device = ::CreateFileW(volume, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) return kMediaUnknown;
  DISK_GEOMETRY geometry{};
  DWORD returned = 0;
  const BOOL answered = ::DeviceIoControl(device, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0,
                                          &geometry, sizeof geometry, &returned, nullptr);
  ::CloseHandle(device);
  if (!answered || returned < sizeof geometry) return kMediaUnknown;
  return geometry.MediaType == FixedMedia ? kMediaFixed : kMediaOther;
}

}  // namespace

extern "C" {

QFPLATFORM_API std::int32_t QF_CALL PlatformQueryMedia(const char16_t* path) {
  const std::int32_t forced = forcedAnswer.load(std::memory_order_relaxed);
  if (forced != 0) return forced;
  return QueryDrive(path);
}

QFPLATFORM_API void QF_CALL PlatformForceMediaAnswer(std::int32_t answer) {
  forcedAnswer.store(answer, std::memory_order_relaxed);
}

}  // extern "C"

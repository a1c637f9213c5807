// Temporary files: GetTempPathW (TMP, TEMP, USERPROFILE or the Windows
// folder) and GetTempFileNameW with the prefix "PSD", which creates the
// file; DeleteFileW.
#include <windows.h>

#include <cstdint>

#include "qf_platform.h"
#include "win32_internal.h"

static_assert(kPlatformPathUnits == MAX_PATH);

extern "C" {

QFPLATFORM_API std::int32_t QF_CALL PlatformTempFileName(char16_t* buffer) {
  if (buffer == nullptr) return 0;
  wchar_t dir[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, dir);
  if (length == 0 || length > MAX_PATH) return 0;
  wchar_t name[MAX_PATH];
  if (::GetTempFileNameW(dir, L"PSD", 0, name) == 0) return 0;
  for (int i = 0; i < MAX_PATH; ++i) {
    buffer[i] = static_cast<char16_t>(name[i]);
    if (name[i] == 0) break;
  }
  return 1;
}

QFPLATFORM_API std::int32_t QF_CALL PlatformDeleteFile(const char16_t* path) {
  if (path == nullptr || path[0] == 0) return 0;
  return ::DeleteFileW(qfp::Wide(path)) ? 1 : 0;
}

}  // extern "C"

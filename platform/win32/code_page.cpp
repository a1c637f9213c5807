// The ANSI code page is the system's (CP_ACP); the conversions are the
// system's own.
#include <windows.h>

#include <cstdint>

#include "qf_platform.h"
#include "win32_internal.h"

extern "C" {

QFPLATFORM_API std::int32_t QF_CALL PlatformAnsiToWide(const char* bytes, std::int32_t n,
                                                       char16_t* out, std::int32_t outUnits) {
  if (bytes == nullptr || n <= 0 || outUnits < 0) return 0;
  if (out == nullptr) outUnits = 0;
  return ::MultiByteToWideChar(CP_ACP, 0, bytes, n, qfp::Wide(out), outUnits);
}

QFPLATFORM_API std::int32_t QF_CALL PlatformWideToAnsi(const char16_t* units, std::int32_t n,
                                                       char* out, std::int32_t outBytes) {
  if (units == nullptr || n <= 0 || outBytes < 0) return 0;
  if (out == nullptr) outBytes = 0;
  return ::WideCharToMultiByte(CP_ACP, 0, qfp::Wide(units), n, out, outBytes, nullptr,
                               nullptr);
}

}  // extern "C"

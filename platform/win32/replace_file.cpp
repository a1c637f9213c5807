// Replacing a file whole: a fresh file beside the target (GetTempFileNameW
// in the target's folder) to write into, and MoveFileExW over the target,
// written through to the disk before it returns.
#include <windows.h>

#include <cstdint>

#include "qf_platform.h"
#include "win32_internal.h"

namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

std::int32_t CreateSibling(const char16_t* target, char16_t* out) {
  std::size_t length = 0;
  std::size_t nameStart = 0;
  while (target[length] != 0) {
    if (IsSeparator(target[length]) || (length == 1 && target[1] == u':')) {
      nameStart = length + 1;
    }
    ++length;
  }
  if (nameStart == length) return 0;  // empty, or a folder
  if (nameStart >= MAX_PATH) return 0;

  wchar_t folder[MAX_PATH];
  if (nameStart == 0) {
    folder[0] = L'.';
    folder[1] = 0;
  } else {
    for (std::size_t i = 0; i < nameStart; ++i) folder[i] = static_cast<wchar_t>(target[i]);
    folder[nameStart] = 0;
  }
  wchar_t name[MAX_PATH];
  if (::GetTempFileNameW(folder, L"PSD", 0, name) == 0) return 0;
  for (int i = 0; i < MAX_PATH; ++i) {
    out[i] = static_cast<char16_t>(name[i]);
    if (name[i] == 0) break;
  }
  return 1;
}

}  // namespace

extern "C" {

QFPLATFORM_API std::int32_t QF_CALL PlatformSiblingTempName(const char16_t* target,
                                                            char16_t* out) {
  if (target == nullptr || out == nullptr) return 0;
  return CreateSibling(target, out);
}

QFPLATFORM_API std::int32_t QF_CALL PlatformReplaceFile(const char16_t* from,
                                                        const char16_t* to) {
  if (from == nullptr || to == nullptr || from[0] == 0 || to[0] == 0) return 0;
  const DWORD source = ::GetFileAttributesW(qfp::Wide(from));
  if (source == INVALID_FILE_ATTRIBUTES || (source & FILE_ATTRIBUTE_DIRECTORY)) return 0;
  // A read-only document stays as it is; Windows refuses the move itself,
  // but not every implementation of these calls does.
  const DWORD target = ::GetFileAttributesW(qfp::Wide(to));
  if (target != INVALID_FILE_ATTRIBUTES &&
      (target & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))) {
    return 0;
  }
  return ::MoveFileExW(qfp::Wide(from), qfp::Wide(to),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? 1
             : 0;
}

}  // extern "C"

// The kernel's file calls over Win32: CreateFileW, ReadFile and WriteFile
// at an offset (OVERLAPPED on a synchronous handle), GetFileSizeEx,
// CloseHandle.  Sharing includes delete, so that a file may be renamed or
// removed while open, as on POSIX.
#include <windows.h>

#include "file_os.h"
#include "qf_kernel.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t expected on Windows");

namespace qvk {
namespace {

HANDLE ToHandle(OsFile file) { return reinterpret_cast<HANDLE>(file); }

OVERLAPPED At(std::int64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return at;
}

// Whole calls of at most this many bytes.
constexpr std::size_t kMaxTransfer = 1u << 30;

}  // namespace

OsFile OsOpen(const char16_t* path, std::int32_t flags, std::int32_t permission) {
  DWORD access = 0;
  switch (flags & 0x3) {
    case kFileReadOnly: access = GENERIC_READ; break;
    case kFileWriteOnly: access = GENERIC_WRITE; break;
    case kFileReadWrite: access = GENERIC_READ | GENERIC_WRITE; break;
    default: return kNoOsFile;
  }
  const bool create = (flags & kFileCreate) != 0;
  const bool truncate = (flags & kFileTruncate) != 0;
  DWORD disposition = OPEN_EXISTING;
  if (create && (flags & kFileExclusive)) {
    disposition = CREATE_NEW;
  } else if (create && truncate) {
    disposition = CREATE_ALWAYS;
  } else if (create) {
    disposition = OPEN_ALWAYS;
  } else if (truncate) {
    disposition = TRUNCATE_EXISTING;
    access |= GENERIC_WRITE;  // truncation needs it; the kernel still refuses writes
  }
  // A created file without the write permission is read-only.
  const DWORD attributes =
      (permission & kFilePermWrite) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened.
  HANDLE handle = ::CreateFileW(reinterpret_cast<const wchar_t*>(path), access,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, disposition, attributes, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return kNoOsFile;
  return reinterpret_cast<OsFile>(handle);
}

std::int64_t OsReadAt(OsFile file, std::uint8_t* buffer, std::size_t n, std::int64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    const std::size_t want = n - done < kMaxTransfer ? n - done : kMaxTransfer;
    OVERLAPPED at = At(offset + static_cast<std::int64_t>(done));
    DWORD got = 0;
    if (!::ReadFile(ToHandle(file), buffer + done, static_cast<DWORD>(want), &got, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return done > 0 ? static_cast<std::int64_t>(done) : -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<std::int64_t>(done);
}

std::size_t OsWriteAt(OsFile file, const std::uint8_t* buffer, std::size_t n,
                      std::int64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    const std::size_t want = n - done < kMaxTransfer ? n - done : kMaxTransfer;
    OVERLAPPED at = At(offset + static_cast<std::int64_t>(done));
    DWORD put = 0;
    if (!::WriteFile(ToHandle(file), buffer + done, static_cast<DWORD>(want), &put, &at)) break;
    if (put == 0) break;
    done += put;
  }
  return done;
}

bool OsSize(OsFile file, std::int64_t* size) {
  LARGE_INTEGER bytes{};
  if (!::GetFileSizeEx(ToHandle(file), &bytes)) return false;
  *size = static_cast<std::int64_t>(bytes.QuadPart);
  return true;
}

bool OsClose(OsFile file) { return ::CloseHandle(ToHandle(file)) != 0; }

}  // namespace qvk

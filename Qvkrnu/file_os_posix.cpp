// The kernel's file calls over POSIX: open, pread, pwrite, fstat, close.
#define _FILE_OFFSET_BITS 64

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "file_os.h"
#include "qf_kernel.h"

namespace qvk {
namespace {

// UTF-16 to UTF-8; false for an unpaired surrogate.
bool ToUtf8(const char16_t* path, std::string* out) {
  for (std::size_t i = 0; path[i] != 0; ++i) {
    std::uint32_t c = path[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      std::uint32_t low = path[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

}  // namespace

OsFile OsOpen(const char16_t* path, std::int32_t flags, std::int32_t permission) {
  std::string utf8;
  try {
    if (!ToUtf8(path, &utf8)) return kNoOsFile;
  } catch (const std::bad_alloc&) {
    return kNoOsFile;
  }
  int osFlags = O_CLOEXEC;
  switch (flags & 0x3) {
    case kFileReadOnly: osFlags |= O_RDONLY; break;
    case kFileWriteOnly: osFlags |= O_WRONLY; break;
    case kFileReadWrite: osFlags |= O_RDWR; break;
    default: return kNoOsFile;
  }
  if (flags & kFileCreate) osFlags |= O_CREAT;
  if (flags & kFileTruncate) osFlags |= O_TRUNC;
  if (flags & kFileExclusive) osFlags |= O_EXCL;
  // A created file is always readable by its owner; the write bit adds
  // owner write.  The umask applies as usual.
  mode_t mode = (permission & kFilePermWrite) ? 0644 : 0444;
  int osFd = ::open(utf8.c_str(), osFlags, mode);
  if (osFd < 0) return kNoOsFile;
  struct stat st {};
  if (::fstat(osFd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(osFd);
    return kNoOsFile;
  }
  return osFd;
}

std::int64_t OsReadAt(OsFile file, std::uint8_t* buffer, std::size_t n, std::int64_t offset) {
  const int osFd = static_cast<int>(file);
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(osFd, buffer + done, n - done,
                          static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (got < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<std::int64_t>(done) : -1;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

std::size_t OsWriteAt(OsFile file, const std::uint8_t* buffer, std::size_t n,
                      std::int64_t offset) {
  const int osFd = static_cast<int>(file);
  std::size_t done = 0;
  while (done < n) {
    ssize_t put = ::pwrite(osFd, buffer + done, n - done,
                           static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (put < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (put == 0) break;
    done += static_cast<std::size_t>(put);
  }
  return done;
}

bool OsSize(OsFile file, std::int64_t* size) {
  struct stat st {};
  if (::fstat(static_cast<int>(file), &st) != 0) return false;
  *size = static_cast<std::int64_t>(st.st_size);
  return true;
}

bool OsClose(OsFile file) { return ::close(static_cast<int>(file)) == 0; }

}  // namespace qvk

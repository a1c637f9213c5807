// Replacing a file whole: a fresh file beside the target to write into, and
// the move of that file over the target (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH on Windows).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include "platform_internal.h"
#include "qf_platform.h"

namespace {

constexpr int kNameAttempts = 100;
constexpr char16_t kSeparator = u'/';

std::int32_t CreateSibling(const char16_t* target, char16_t* out) {
  std::size_t length = 0;
  std::size_t nameStart = 0;
  while (target[length] != 0) {
    if (target[length] == kSeparator) nameStart = length + 1;
    ++length;
  }
  if (nameStart == length) return 0;  // empty, or a folder

  // folder + "." + name + ".PSD" + 8 digits + ".tmp"
  constexpr std::size_t kAddedUnits = 1 + 4 + 8 + 4;
  if (length + kAddedUnits + 1 > static_cast<std::size_t>(kPlatformPathUnits)) return 0;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    char16_t name[kPlatformPathUnits];
    std::size_t n = 0;
    for (std::size_t i = 0; i < nameStart; ++i) name[n++] = target[i];
    name[n++] = u'.';
    for (std::size_t i = nameStart; i < length; ++i) name[n++] = target[i];
    char suffix[18];
    std::snprintf(suffix, sizeof suffix, ".PSD%08X.tmp", static_cast<unsigned>(qfp::RandomNameBits()));
    for (std::size_t i = 0; suffix[i] != 0; ++i) name[n++] = static_cast<char16_t>(suffix[i]);
    name[n] = 0;

    std::string path;
    if (!qfp::PathToUtf8(name, &path)) return 0;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return 0;
    }
    ::close(fd);
    for (std::size_t i = 0; i <= n; ++i) out[i] = name[i];
    return 1;
  }
  return 0;
}

// The folder part of a path ("." when it has none), for syncing the entry.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool SyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

std::int32_t Replace(const char16_t* from, const char16_t* to) {
  std::string source;
  std::string target;
  if (!qfp::PathToUtf8(from, &source) || !qfp::PathToUtf8(to, &target)) return 0;
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (::stat(target.c_str(), &st) == 0) {
    // Writing in place would have needed write access to the old file; a
    // read-only document stays as it is.
    if (!S_ISREG(st.st_mode) || ::access(target.c_str(), W_OK) != 0) return 0;
    ::chmod(source.c_str(), st.st_mode & 07777);
  }
  // The data first, then the name: after a crash the target is the old
  // file or the complete new one, never a file without its data.
  if (!SyncFile(source)) return 0;
  if (::rename(source.c_str(), target.c_str()) != 0) return 0;
  const int dir = ::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);  // best effort: the move itself has happened
    ::close(dir);
  }
  return 1;
}

}  // namespace

extern "C" {

QFPLATFORM_API std::int32_t QF_CALL PlatformSiblingTempName(const char16_t* target,
                                                            char16_t* out) {
  if (target == nullptr || out == nullptr) return 0;
  try {
    return CreateSibling(target, out);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

QFPLATFORM_API std::int32_t QF_CALL PlatformReplaceFile(const char16_t* from,
                                                        const char16_t* to) {
  if (from == nullptr || to == nullptr) return 0;
  try {
    return Replace(from, to);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

}  // extern "C"

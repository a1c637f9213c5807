// What kind of media a file lies on.  Windows answers this per drive letter
// (GetDriveTypeW); here the file's own device is asked: a network file
// system is "other" media, and for a block device the kernel's `removable`
// attribute in sysfs decides.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include "platform_internal.h"
#include "qf_platform.h"

namespace {

// 0: real answers.  Only tests set it.
std::atomic<std::int32_t> forcedAnswer{0};

// statfs f_type values of file systems whose files live on another machine.
constexpr std::uint32_t kNetworkFileSystems[] = {
    0x00006969,  // NFS
    0x0000517B,  // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x0000564C,  // NCP
    0x73757245,  // Coda
    0x5346414F,  // AFS
    0x6B414653,  // kAFS
    0x01021997,  // 9P
    0x00C36400,  // Ceph
    0x0BD00BD0,  // Lustre
};

bool IsNetworkFileSystem(const char* path) {
  struct statfs fs {};
  if (::statfs(path, &fs) != 0) return false;
  const auto type = static_cast<std::uint32_t>(fs.f_type);
  for (std::uint32_t network : kNetworkFileSystems) {
    if (type == network) return true;
  }
  return false;
}

bool Exists(const char* path) { return ::access(path, F_OK) == 0; }

// The first byte of a small sysfs attribute, or 0 when it cannot be read.
char ReadAttribute(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char c = 0;
  const ssize_t got = ::read(fd, &c, 1);
  ::close(fd);
  return got == 1 ? c : 0;
}

std::int32_t QueryBlockDevice(dev_t device) {
  const unsigned devMajor = major(device);
  const unsigned devMinor = minor(device);
  // Major 0 is the kernel's anonymous devices (tmpfs, overlay, proc ...):
  // no media behind them.
  if (devMajor == 0) return kMediaUnknown;
  char entry[64];
  std::snprintf(entry, sizeof entry, "/sys/dev/block/%u:%u", devMajor, devMinor);
  const std::string base(entry);
  // A partition has no `removable` of its own; its disk, the directory
  // above it in sysfs (the kernel resolves ".." after the link), has.
  std::string attribute = base + "/removable";
  if (!Exists(attribute.c_str()) && Exists((base + "/partition").c_str())) {
    attribute = base + "/../removable";
  }
  switch (ReadAttribute(attribute.c_str())) {
    case '0':
      return kMediaFixed;
    case '1':
      return kMediaOther;
    default:
      return kMediaUnknown;
  }
}

}  // namespace

extern "C" {

QFPLATFORM_API std::int32_t QF_CALL PlatformQueryMedia(const char16_t* path) {
  const std::int32_t forced = forcedAnswer.load(std::memory_order_relaxed);
  if (forced != 0) return forced;
  try {
    std::string utf8;
    if (!qfp::PathToUtf8(path, &utf8)) return kMediaUnknown;
    struct stat st {};
    if (::stat(utf8.c_str(), &st) != 0) return kMediaUnknown;
    if (IsNetworkFileSystem(utf8.c_str())) return kMediaOther;
    return QueryBlockDevice(st.st_dev);
  } catch (const std::bad_alloc&) {
    return kMediaUnknown;
  }
}

QFPLATFORM_API void QF_CALL PlatformForceMediaAnswer(std::int32_t answer) {
  forcedAnswer.store(answer, std::memory_order_relaxed);
}

}  // extern "C"

// The few operating-system calls under the kernel's files (files.cpp keeps
// the descriptor table and the buffer windows): open, read and write at an
// offset, size and close.  One implementation per OS.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvk {

// A descriptor (POSIX) or a HANDLE (Windows); kNoOsFile when none.
using OsFile = std::intptr_t;
constexpr OsFile kNoOsFile = -1;

// Opens `path` (NUL-terminated UTF-16) with the kernel's open flags and
// permission (qf_kernel.h).  kNoOsFile when it cannot be opened, names a
// directory, or the access bits are not one of the three modes.
OsFile OsOpen(const char16_t* path, std::int32_t flags, std::int32_t permission);
// Reads up to n bytes at offset; fewer only at the end of the file.  -1
// when nothing could be read because of an error.
std::int64_t OsReadAt(OsFile file, std::uint8_t* buffer, std::size_t n, std::int64_t offset);
// Writes all n bytes at offset (a gap before it reads as zeros); returns
// the bytes written.
std::size_t OsWriteAt(OsFile file, const std::uint8_t* buffer, std::size_t n,
                      std::int64_t offset);
bool OsSize(OsFile file, std::int64_t* size);
bool OsClose(OsFile file);

}  // namespace qvk

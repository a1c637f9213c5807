// Stand-in for the operating-system calls the module makes: the kind of
// media a file lies on, temporary files, and the conversions between the
// ANSI code page and UTF-16 that file names and Pascal strings go through,
// and replacing a file whole.  On Windows (win32/) these are the system's
// calls: the drive geometry of "\\.\" + the path's first two characters
// (CreateFileW + DeviceIoControl), GetTempPathW + GetTempFileNameW (also
// for the sibling, named "PSDxxxx.tmp" in the target's folder),
// DeleteFileW, MoveFileExW, and MultiByteToWideChar / WideCharToMultiByte
// with the system's code page.  The comments below describe the stand-ins
// over POSIX.
#pragma once

#include <cstdint>

#include "qf_abi.h"

#if defined(QFPLATFORM_BUILDING)
#define QFPLATFORM_API QF_API_EXPORT
#else
#define QFPLATFORM_API
#endif

extern "C" {

// Answers of PlatformQueryMedia.
constexpr std::int32_t kMediaOther = 11;    // removable or network media
constexpr std::int32_t kMediaFixed = 12;    // a fixed disk
constexpr std::int32_t kMediaUnknown = -7;  // cannot tell

// The kind of media the file at `path` (NUL-terminated UTF-16) lies on:
// kMediaFixed, kMediaOther or kMediaUnknown.  Network file systems are
// "other"; so is a block device the kernel reports as removable.  A file
// without a block device behind it (tmpfs, overlay) or that cannot be
// examined gives kMediaUnknown.
QFPLATFORM_API std::int32_t QF_CALL PlatformQueryMedia(const char16_t* path);

// Test hook: every later PlatformQueryMedia returns `answer` for any path;
// 0 restores the real answers.
QFPLATFORM_API void QF_CALL PlatformForceMediaAnswer(std::int32_t answer);

// Size of a path buffer in UTF-16 units, terminator included.
constexpr std::int32_t kPlatformPathUnits = 260;

// Creates an empty file with a new name beginning "PSD" in the temporary
// directory ($TMPDIR when it is an absolute path, else /tmp), readable and
// writable by the owner only, and writes its full path, NUL-terminated, into
// `buffer` (kPlatformPathUnits units).  Returns 1, or 0 (buffer untouched)
// when no file could be created or its path does not fit.
QFPLATFORM_API std::int32_t QF_CALL PlatformTempFileName(char16_t* buffer);

// Removes the file at `path`.  Returns 1, or 0 on failure.
QFPLATFORM_API std::int32_t QF_CALL PlatformDeleteFile(const char16_t* path);

// Creates an empty file with a new name in the folder of `target` (which
// need not exist): "." + the target's file name + ".PSD" + 8 hexadecimal
// digits + ".tmp", readable and writable by the owner and readable by
// others (less the umask), as the kernel creates a file.  A save writes
// into it and then moves it over the target, so that the target is
// replaced whole or not at all.  Writes the full path, NUL-terminated, into
// `out` (kPlatformPathUnits units).  Returns 1, or 0 (out untouched) when
// the folder does not take a new file, the target names no file (null,
// empty, or ending in a separator) or the name does not fit.
QFPLATFORM_API std::int32_t QF_CALL PlatformSiblingTempName(const char16_t* target,
                                                            char16_t* out);

// Moves the file `from` over `to` in one step (rename), after its data has
// reached the disk.  An existing `to` must be a file the caller may write;
// `from` takes over its permission bits.  Returns 1, or 0 when nothing was
// moved (`from` is then still in place, and `to` untouched).
QFPLATFORM_API std::int32_t QF_CALL PlatformReplaceFile(const char16_t* from,
                                                        const char16_t* to);

// Converts `n` bytes of the ANSI code page to UTF-16.  Bytes that form valid
// UTF-8 as a whole are read as UTF-8; anything else as Windows-1252.  No
// terminator is added.  Returns the units written; with `out` null or
// `outUnits` 0, the units needed.  Returns 0 when n <= 0, when the input is
// null, or when the result does not fit `outUnits`.
QFPLATFORM_API std::int32_t QF_CALL PlatformAnsiToWide(const char* bytes, std::int32_t n,
                                                       char16_t* out, std::int32_t outUnits);

// Converts `n` UTF-16 units to the ANSI code page, which here is UTF-8
// (an unpaired surrogate becomes '?').  Same conventions as
// PlatformAnsiToWide, counted in bytes.
QFPLATFORM_API std::int32_t QF_CALL PlatformWideToAnsi(const char16_t* units, std::int32_t n,
                                                       char* out, std::int32_t outBytes);

// --- Threads -----------------------------------------------------------------
// Worker threads for decoding a large image on several processors, and the
// locks with their conditions through which they hand rows over.  Nothing
// here allocates through the toolkit kernel; every handle is released by
// the call that made it.

// The body of a worker thread.
typedef void(QF_CALL* PlatformThreadBody)(void* argument);

// Starts a thread running body(argument).  Returns its handle, or null when
// the system refuses a thread (the caller then does the work itself).
QFPLATFORM_API void* QF_CALL PlatformThreadStart(PlatformThreadBody body, void* argument);

// Waits for the thread to end and releases its handle.  Null does nothing.
QFPLATFORM_API void QF_CALL PlatformThreadJoin(void* thread);

// How many threads a load may decode on: the value of QFPSD_LOAD_THREADS
// when it is a number from 1 to 64, else 0 (the module chooses).
QFPLATFORM_API std::int32_t QF_CALL PlatformThreadSetting();

// The processors this process may run on (at least 1).
QFPLATFORM_API std::int32_t QF_CALL PlatformProcessorCount();

// The worker threads all loads of the process share, like a system thread
// pool: one fewer than the processors, so that loads running side by side
// (a host's own threads) do not start more threads than there are
// processors.  Take grants up to `wanted` of those not taken (0 when none
// are left); Give returns what was granted.
QFPLATFORM_API std::int32_t QF_CALL PlatformThreadsTake(std::int32_t wanted);
QFPLATFORM_API void QF_CALL PlatformThreadsGive(std::int32_t count);

// A lock and its condition.  Create returns null when out of memory.  Wait
// is called with the lock held; it releases the lock while it sleeps and
// may return without a wake-up, so callers wait in a loop on their state.
QFPLATFORM_API void* QF_CALL PlatformSignalCreate();
QFPLATFORM_API void QF_CALL PlatformSignalFree(void* signal);
QFPLATFORM_API void QF_CALL PlatformSignalLock(void* signal);
QFPLATFORM_API void QF_CALL PlatformSignalUnlock(void* signal);
QFPLATFORM_API void QF_CALL PlatformSignalWait(void* signal);
QFPLATFORM_API void QF_CALL PlatformSignalWakeAll(void* signal);

}  // extern "C"

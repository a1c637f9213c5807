// Files: descriptors of our own table over the OS's files (file_os.h), with
// a small set of buffer windows per descriptor.
//
// The module reads in many small pieces with a seek before each, and its
// reads alternate between a few places of the file (the row byte counts of
// each channel and the packed rows of each channel), so every descriptor
// keeps up to kWindowCount windows of up to 64 KiB each.  A window is a
// contiguous range [start, start + length) whose bytes are exactly what the
// file holds there (read from it, or written by us and maybe not yet
// flushed); [dirtyLow, dirtyHigh) within it still has to reach the file.
// Windows never overlap, so every byte of the file has at most one copy.
// The logical position is ours; the OS position is never used (reads and
// writes at an offset only: OsReadAt/OsWriteAt), so a seek costs nothing.
// With that invariant every call behaves as the unbuffered call would:
//   - a read copies from the window holding the position; otherwise every
//     dirty window is flushed (so that the file holds what was written,
//     gaps included) and the least recently used window is refilled at the
//     position, up to the next window (a short refill is the end of the
//     file);
//   - a write lands in the window holding the position, or extends one that
//     ends right there, within its 64 KiB and short of the next window;
//     otherwise the least recently used window is flushed and restarted at
//     the position; a seek past the end followed by a write leaves the gap
//     to the OS, which fills it with zeros when the window is flushed;
//   - transfers of a whole window or more bypass the windows (flushing and
//     dropping those they overlap).
// Append mode is emulated (every write goes to the current end) because
// pwrite on an O_APPEND descriptor ignores its offset.  The windows are only
// coherent with writes made through the same descriptor, as with stdio.
// Text mode is accepted and means nothing here: no newline translation;
// flag bits other than those of qf_kernel.h are ignored.  Positions stop at
// INT32_MAX (reads and writes there are clipped).
// A flush that fails (disk full) loses the buffered bytes: later writes on
// the descriptor give -1 and FileClose gives -5 instead of 1.
// The buffers are not kernel blocks: a file is not memory a caller can
// leak, and an allocation fault meant for a bitmap must not hit an open.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <new>
#include <vector>

#include "file_os.h"
#include "kernel_internal.h"
#include "thread_slots.h"

namespace qvk {
namespace {

constexpr std::size_t kWindowSize = 64 * 1024;
constexpr std::size_t kWindowCount = 12;
// Positions the kernel's files reach through FileSeek64 (FileSeek stops at
// INT32_MAX, the largest its result carries).
constexpr std::int64_t kMaxPosition = INT64_MAX / 4;
// KernelLimitFileOffsets: 0, or the largest position FileSeek64 reaches.
std::atomic<std::int64_t> g_offsetLimit{0};
// KernelShiftFilePositions: where the files opened now tell their first byte.
std::atomic<std::int64_t> g_positionShift{0};

struct Window {
  std::int64_t start = 0;
  std::size_t length = 0;  // 0: holds nothing
  std::size_t dirtyLow = 0;
  std::size_t dirtyHigh = 0;
  std::uint64_t lastUse = 0;
  std::unique_ptr<std::uint8_t[]> bytes;  // allocated on first use

  std::int64_t end() const { return start + static_cast<std::int64_t>(length); }
  bool dirty() const { return dirtyHigh > dirtyLow; }
  bool Holds(std::int64_t position) const {
    return length != 0 && position >= start && position < end();
  }
};

struct OpenFile {
  std::mutex mutex;
  OsFile osFile = kNoOsFile;
  bool readable = false;
  bool writable = false;
  bool append = false;
  bool failed = false;  // a deferred write was lost
  std::int64_t position = 0;
  // Told positions are `shift` further on than the bytes' (a test's file
  // standing for one far larger): FileSeek and FileSeek64 add it to what
  // they tell and take it from what they are asked.
  std::int64_t shift = 0;
  std::uint64_t clock = 0;  // for least-recently-used choice
  Window windows[kWindowCount];
};

// Every read, write and seek looks its descriptor up: shared for that, so
// that threads working on their own files do not wait for each other;
// exclusive to open and close.
struct FileTable {
  ReadMostlyMutex mutex;
  std::vector<std::shared_ptr<OpenFile>> slots;  // descriptor = index + 1
  std::uint32_t open = 0;
};

FileTable& Table() {
  static FileTable* table = new FileTable;
  return *table;
}

std::shared_ptr<OpenFile> Lookup(std::int32_t fd) {
  FileTable& table = Table();
  std::shared_lock<ReadMostlyMutex> lock(table.mutex);
  if (fd < 1 || static_cast<std::size_t>(fd) > table.slots.size()) return {};
  return table.slots[static_cast<std::size_t>(fd) - 1];
}

bool Flush(OpenFile& file, Window& w) {
  if (!w.dirty()) return true;
  const std::size_t n = w.dirtyHigh - w.dirtyLow;
  const std::size_t put = OsWriteAt(file.osFile, w.bytes.get() + w.dirtyLow, n,
                                  w.start + static_cast<std::int64_t>(w.dirtyLow));
  w.dirtyLow = w.dirtyHigh = 0;
  if (put != n) {
    file.failed = true;
    return false;
  }
  return true;
}

bool FlushAll(OpenFile& file) {
  bool ok = true;
  for (Window& w : file.windows) ok = Flush(file, w) && ok;
  return ok;
}

void Drop(Window& w) {
  w.length = 0;
  w.dirtyLow = w.dirtyHigh = 0;
}

Window* Holding(OpenFile& file, std::int64_t position) {
  for (Window& w : file.windows) {
    if (w.Holds(position)) return &w;
  }
  return nullptr;
}

// The start of the first window after `position`, or kMaxPosition + 1.
std::int64_t NextWindowStart(const OpenFile& file, std::int64_t position) {
  std::int64_t next = kMaxPosition + 1;
  for (const Window& w : file.windows) {
    if (w.length != 0 && w.start > position && w.start < next) next = w.start;
  }
  return next;
}

// The least recently used window (an empty one first), with its buffer.
Window* Victim(OpenFile& file) {
  Window* victim = &file.windows[0];
  for (Window& w : file.windows) {
    if (w.length == 0) {
      victim = &w;
      break;
    }
    if (w.lastUse < victim->lastUse) victim = &w;
  }
  if (!victim->bytes) victim->bytes.reset(new (std::nothrow) std::uint8_t[kWindowSize]);
  return victim->bytes ? victim : nullptr;
}

// Flushes and drops every window overlapping [from, to).
bool DropOverlapping(OpenFile& file, std::int64_t from, std::int64_t to) {
  bool ok = true;
  for (Window& w : file.windows) {
    if (w.length != 0 && w.start < to && w.end() > from) {
      ok = Flush(file, w) && ok;
      Drop(w);
    }
  }
  return ok;
}

// Size of the file including bytes not yet flushed.
bool FileSize(OpenFile& file, std::int64_t* size) {
  if (!FlushAll(file)) return false;
  return OsSize(file.osFile, size);
}

std::int32_t ReadLocked(OpenFile& file, std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const std::int64_t pos = file.position;
    const std::size_t want = n - done;
    if (Window* w = Holding(file, pos)) {
      const std::size_t offset = static_cast<std::size_t>(pos - w->start);
      const std::size_t take = std::min(want, w->length - offset);
      std::memcpy(out + done, w->bytes.get() + offset, take);
      w->lastUse = ++file.clock;
      done += take;
      file.position += static_cast<std::int64_t>(take);
      continue;
    }
    // The file must hold everything written before it is read from.
    if (!FlushAll(file)) return done > 0 ? static_cast<std::int32_t>(done) : -1;
    const std::int64_t room = NextWindowStart(file, pos) - pos;
    if (want >= kWindowSize || room < static_cast<std::int64_t>(want)) {
      // Large, or reaching into a window: read directly up to the window,
      // then go on from it.
      const std::size_t direct =
          std::min(want, static_cast<std::size_t>(std::min<std::int64_t>(room, INT32_MAX)));
      const std::int64_t got = OsReadAt(file.osFile, out + done, direct, pos);
      if (got < 0) return done > 0 ? static_cast<std::int32_t>(done) : -1;
      done += static_cast<std::size_t>(got);
      file.position += got;
      if (static_cast<std::size_t>(got) < direct) break;  // end of file
      continue;
    }
    Window* w = Victim(file);
    if (w == nullptr) return done > 0 ? static_cast<std::int32_t>(done) : -1;
    Drop(*w);
    const std::size_t fill =
        static_cast<std::size_t>(std::min<std::int64_t>(room, kWindowSize));
    const std::int64_t got = OsReadAt(file.osFile, w->bytes.get(), fill, pos);
    if (got < 0) return done > 0 ? static_cast<std::int32_t>(done) : -1;
    if (got == 0) break;  // end of file
    w->start = pos;
    w->length = static_cast<std::size_t>(got);
    w->lastUse = ++file.clock;
  }
  return static_cast<std::int32_t>(done);
}

// The window a write at `pos` can go into: one holding it, or one ending
// right there with room; else none.
Window* WritableAt(OpenFile& file, std::int64_t pos) {
  if (Window* w = Holding(file, pos)) return w;
  for (Window& w : file.windows) {
    if (w.length != 0 && w.end() == pos && w.length < kWindowSize) return &w;
  }
  return nullptr;
}

std::int32_t WriteLocked(OpenFile& file, const std::uint8_t* in, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const std::int64_t pos = file.position;
    const std::size_t want = n - done;
    Window* w = WritableAt(file, pos);
    if (w == nullptr && want >= kWindowSize) {
      if (!DropOverlapping(file, pos, pos + static_cast<std::int64_t>(want))) {
        return done > 0 ? static_cast<std::int32_t>(done) : -1;
      }
      const std::size_t put = OsWriteAt(file.osFile, in + done, want, pos);
      done += put;
      file.position += static_cast<std::int64_t>(put);
      if (put != want) return done > 0 ? static_cast<std::int32_t>(done) : -1;
      break;
    }
    if (w == nullptr) {
      // Start a new, empty window at the position.
      w = Victim(file);
      if (w == nullptr || !Flush(file, *w)) return done > 0 ? static_cast<std::int32_t>(done) : -1;
      Drop(*w);
      w->start = pos;
    }
    // Within 64 KiB of the window's start and short of the next window.
    const std::size_t offset = static_cast<std::size_t>(pos - w->start);
    const std::int64_t limit =
        std::min<std::int64_t>(NextWindowStart(file, w->start) - w->start, kWindowSize);
    const std::size_t take = std::min(want, static_cast<std::size_t>(limit) - offset);
    std::memcpy(w->bytes.get() + offset, in + done, take);
    if (!w->dirty()) {
      w->dirtyLow = offset;
      w->dirtyHigh = offset + take;
    } else {
      w->dirtyLow = std::min(w->dirtyLow, offset);
      w->dirtyHigh = std::max(w->dirtyHigh, offset + take);
    }
    w->length = std::max(w->length, offset + take);
    w->lastUse = ++file.clock;
    done += take;
    file.position += static_cast<std::int64_t>(take);
  }
  return static_cast<std::int32_t>(done);
}

std::int32_t Write(std::int32_t fd, const void* buffer, std::uint32_t n) {
  bool shorten = CountOperation(kFaultWrite);
  std::shared_ptr<OpenFile> file = Lookup(fd);
  if (!file) return -1;
  std::lock_guard<std::mutex> lock(file->mutex);
  if (!file->writable || file->failed) return -1;
  if (n == 0) return 0;
  if (buffer == nullptr) return -1;
  if (file->append) {
    std::int64_t size = 0;
    if (!FileSize(*file, &size)) return -1;
    file->position = size;
  }
  std::size_t count = n;
  if (count > static_cast<std::size_t>(INT32_MAX)) count = INT32_MAX;
  if (shorten) count /= 2;
  std::int64_t room = kMaxPosition - file->position;
  if (room <= 0) return count == 0 ? 0 : -1;
  if (static_cast<std::int64_t>(count) > room) count = static_cast<std::size_t>(room);
  return WriteLocked(*file, static_cast<const std::uint8_t*>(buffer), count);
}

}  // namespace

std::uint32_t OpenFileCount() {
  FileTable& table = Table();
  std::shared_lock<ReadMostlyMutex> lock(table.mutex);
  return table.open;
}

}  // namespace qvk

extern "C" {

QVKRNU_API std::int32_t QF_CALL FileOpen(const char16_t* path,
                                         std::int32_t flags,
                                         std::int32_t permission) {
  if (path == nullptr || path[0] == 0) return -1;
  bool readable = false;
  bool writable = false;
  switch (flags & 0x3) {
    case kFileReadOnly: readable = true; break;
    case kFileWriteOnly: writable = true; break;
    case kFileReadWrite: readable = writable = true; break;
    default: return -1;
  }

  auto file = std::shared_ptr<qvk::OpenFile>(new (std::nothrow) qvk::OpenFile);
  if (!file) return -1;
  const qvk::OsFile osFile = qvk::OsOpen(path, flags, permission);
  if (osFile == qvk::kNoOsFile) return -1;
  file->osFile = osFile;
  file->readable = readable;
  file->writable = writable;
  file->append = (flags & kFileAppend) != 0;
  file->shift = qvk::g_positionShift.load();

  qvk::FileTable& table = qvk::Table();
  std::lock_guard<qvk::ReadMostlyMutex> lock(table.mutex);
  std::size_t slot = 0;
  while (slot < table.slots.size() && table.slots[slot]) ++slot;
  try {
    if (slot == table.slots.size()) table.slots.push_back(nullptr);
  } catch (const std::bad_alloc&) {
    qvk::OsClose(osFile);
    return -1;
  }
  if (slot >= static_cast<std::size_t>(INT32_MAX)) {
    qvk::OsClose(osFile);
    return -1;
  }
  table.slots[slot] = std::move(file);
  ++table.open;
  return static_cast<std::int32_t>(slot + 1);
}

QVKRNU_API std::int32_t QF_CALL FileClose(std::int32_t fd) {
  std::shared_ptr<qvk::OpenFile> file;
  {
    qvk::FileTable& table = qvk::Table();
    std::lock_guard<qvk::ReadMostlyMutex> lock(table.mutex);
    if (fd < 1 || static_cast<std::size_t>(fd) > table.slots.size()) return -1;
    file = std::move(table.slots[static_cast<std::size_t>(fd) - 1]);
    table.slots[static_cast<std::size_t>(fd) - 1] = nullptr;
    if (!file) return -1;
    --table.open;
  }
  std::lock_guard<std::mutex> lock(file->mutex);
  bool flushed = qvk::FlushAll(*file);
  bool closed = qvk::OsClose(file->osFile);
  file->osFile = qvk::kNoOsFile;
  if (!flushed || file->failed) return qvk::kStatusShortWrite;
  return closed ? 1 : -1;
}

QVKRNU_API std::int32_t QF_CALL FileRead(std::int32_t fd, void* buffer,
                                         std::uint32_t n) {
  bool shorten = qvk::CountOperation(kFaultRead);
  std::shared_ptr<qvk::OpenFile> file = qvk::Lookup(fd);
  if (!file) return -1;
  std::lock_guard<std::mutex> lock(file->mutex);
  if (!file->readable) return -1;
  if (n == 0) return 0;
  if (buffer == nullptr) return -1;
  std::size_t count = n;
  if (count > static_cast<std::size_t>(INT32_MAX)) count = INT32_MAX;
  if (shorten) count /= 2;
  std::int64_t room = qvk::kMaxPosition - file->position;
  if (room <= 0) return 0;
  if (static_cast<std::int64_t>(count) > room) count = static_cast<std::size_t>(room);
  return qvk::ReadLocked(*file, static_cast<std::uint8_t*>(buffer), count);
}

QVKRNU_API std::int32_t QF_CALL FileSeek(std::int32_t fd, std::int32_t offset,
                                         std::int32_t origin) {
  if (qvk::CountOperation(kFaultSeek)) return -1;
  std::shared_ptr<qvk::OpenFile> file = qvk::Lookup(fd);
  if (!file) return -1;
  std::lock_guard<std::mutex> lock(file->mutex);
  std::int64_t base = 0;
  switch (origin) {
    case kSeekSet: base = 0; break;
    case kSeekCur: base = file->position + file->shift; break;
    case kSeekEnd:
      if (!qvk::FileSize(*file, &base)) return -1;
      base += file->shift;
      break;
    default: return -1;
  }
  std::int64_t target = base + offset;
  if (target < file->shift || target > INT32_MAX) return -1;
  file->position = target - file->shift;
  return static_cast<std::int32_t>(target);
}

QVKRNU_API std::int64_t QF_CALL FileSeek64(std::int32_t fd, std::int64_t offset,
                                           std::int32_t origin) {
  if (qvk::CountOperation(kFaultSeek)) return -1;
  std::shared_ptr<qvk::OpenFile> file = qvk::Lookup(fd);
  if (!file) return -1;
  std::lock_guard<std::mutex> lock(file->mutex);
  const std::int64_t limit = qvk::g_offsetLimit.load();
  const std::int64_t largest = limit > 0 ? limit : qvk::kMaxPosition;
  const std::int64_t shift = file->shift;
  std::int64_t base = 0;
  std::int64_t size = -1;  // as told: the bytes' size plus the shift
  switch (origin) {
    case kSeekSet: base = 0; break;
    case kSeekCur: base = file->position + shift; break;
    case kSeekEnd:
      if (!qvk::FileSize(*file, &size)) return -1;
      size += shift;
      base = size;
      break;
    default: return -1;
  }
  if (offset > 0 && base > largest - offset) return -1;
  const std::int64_t target = base + offset;  // base >= 0: no overflow below
  if (target > largest || target < shift) return -1;
  if (target > INT32_MAX) {
    if (size < 0) {
      if (!qvk::FileSize(*file, &size)) return -1;
      size += shift;
    }
    if (target > size) return -1;
  }
  file->position = target - shift;
  return target;
}

QVKRNU_API void KernelLimitFileOffsets(std::int64_t largest) {
  qvk::g_offsetLimit.store(largest > 0 ? largest : 0);
}

QVKRNU_API void KernelShiftFilePositions(std::int64_t base) {
  qvk::g_positionShift.store(base > 0 && base < qvk::kMaxPosition / 2 ? base : 0);
}

QVKRNU_API std::int32_t QF_CALL FileWrite(std::int32_t fd, const void* buffer,
                                          std::uint32_t n) {
  return qvk::Write(fd, buffer, n);
}

QVKRNU_API std::int32_t QF_CALL FileWriteBlock(std::int32_t fd,
                                               const void* buffer,
                                               std::uint32_t n) {
  return qvk::Write(fd, buffer, n);
}

}  // extern "C"

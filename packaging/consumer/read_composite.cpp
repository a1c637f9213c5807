// A host of the installed module: describes a document through fltInfo,
// checks its size, then reads its composite through fltLoad and counts the
// rows, as an imaging host does (qfpsd's session/load_session.cpp is the
// full one).  Built against an installed tree only: it includes the host
// interface from include/qfpsd and links the module and the kernel.
//
//   read_composite FILE.psd WIDTH HEIGHT BITS
//
// Exits 0 when the document is WIDTH x HEIGHT at BITS per pixel and all its
// rows arrived in order, 77 when FILE.psd does not exist, 1 otherwise.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "qf_kernel.h"
#include "qf_records.h"
#include "qf_status.h"

namespace {

constexpr int kSkipped = 77;

// What the row callback checks: each row once, in order, with its flags.
struct Rows {
  const BitmapHandle* bitmap = nullptr;
  std::int32_t height = 0;
  std::int32_t next = 0;
  std::string fault;
};

std::int32_t QF_CALL OnRow(FileInfoRecord*, BitmapHandle* bitmap, std::uint8_t* row,
                           std::int32_t flags, std::int32_t index, std::int32_t count,
                           QfPassThrough data) {
  Rows& rows = *reinterpret_cast<Rows*>(data);
  std::int32_t expected = kRowFlagsEvery;
  if (index == 0) expected |= kRowFlagFirst;
  if (index == rows.height - 1) expected |= kRowFlagLast;
  if (bitmap != rows.bitmap || row == nullptr || count != 1 || index != rows.next ||
      flags != expected) {
    rows.fault = "row " + std::to_string(index) + " (flags " + std::to_string(flags) +
                 ", count " + std::to_string(count) + ") where row " +
                 std::to_string(rows.next) + " was due";
    return 0;  // stops the load
  }
  ++rows.next;
  return qf::kOk;
}

// The kernel takes UTF-16 paths.
bool Utf8ToUtf16(const char* in, std::u16string* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(in);
  while (*s != 0) {
    std::uint32_t c = *s++;
    int more = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2 : (c >> 3) == 0x1e ? 3 : -1;
    if (more < 0) return false;
    if (more > 0) c &= 0x3fu >> more;
    for (; more > 0; --more) {
      if ((*s & 0xc0) != 0x80) return false;
      c = (c << 6) | (*s++ & 0x3f);
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out->push_back(static_cast<char16_t>(0xd800 + (c >> 10)));
      c = 0xdc00 + (c & 0x3ff);
    }
    out->push_back(static_cast<char16_t>(c));
  }
  return true;
}

int Fail(const char* file, const std::string& what) {
  std::fprintf(stderr, "read_composite: %s: %s\n", file, what.c_str());
  return 1;
}

int FailStatus(const char* file, const char* call, std::int32_t status) {
  return Fail(file, std::string(call) + " failed: " + qf::StatusText(status) + " (" +
                        std::to_string(status) + ")");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: read_composite FILE.psd WIDTH HEIGHT BITS\n", stderr);
    return 2;
  }
  const char* file = argv[1];
  const std::int32_t want[3] = {std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4])};
  struct stat st {};
  if (stat(file, &st) != 0 && errno == ENOENT) {
    std::printf("read_composite: %s: no such file; skipped\n", file);
    return kSkipped;
  }
  std::u16string path;
  if (!Utf8ToUtf16(file, &path)) return Fail(file, "the path is not UTF-8");

  // The records, wired to each other as a host does; packed, each starts
  // 8-aligned.
  alignas(8) FileInfoRecord info{};
  alignas(8) InfoRequest infoRequest{};
  alignas(8) LoadRequest load{};
  alignas(8) BitmapHandle bitmap{};
  Rows rows;
  info.structSize = kFileInfoExtendedSize;
  load.fileName = path.c_str();
  load.bitmap = &bitmap;
  load.rowCallback = OnRow;
  load.callbackData = reinterpret_cast<QfPassThrough>(&rows);
  load.fileInfo = &info;  // layerInfo and channelInfo null: the composite

  // fltInfo reads an open file; fltLoad opens it again by name.
  const std::int32_t fd = FileOpen(path.c_str(), kFileOpenRead, kFilePermRead);
  if (fd < 0) return Fail(file, "the kernel cannot open it");
  infoRequest.file = fd;
  infoRequest.fileInfo = &info;
  infoRequest.loadRequest = &load;
  const std::int32_t infoStatus = fltInfo(&infoRequest);
  FileClose(fd);
  if (infoStatus != qf::kOk) return FailStatus(file, "fltInfo", infoStatus);
  if (info.format != kPsdFormatNumber || info.width != want[0] || info.height != want[1] ||
      info.bitsPerPixel != want[2]) {
    return Fail(file, "fltInfo says format " + std::to_string(info.format) + ", " +
                          std::to_string(info.width) + " x " + std::to_string(info.height) +
                          " at " + std::to_string(info.bitsPerPixel) + " bits, not " +
                          argv[2] + " x " + argv[3] + " at " + argv[4]);
  }

  std::int32_t status = BitmapInit(&bitmap, kBitmapHandleSize, info.width, info.height,
                                   info.bitsPerPixel);
  if (status != qf::kOk) return FailStatus(file, "BitmapInit", status);
  rows.bitmap = &bitmap;
  rows.height = info.height;
  status = fltLoad(&load);
  BitmapFree(&bitmap);
  if (!rows.fault.empty()) return Fail(file, "fltLoad delivered " + rows.fault);
  if (status != qf::kOk) return FailStatus(file, "fltLoad", status);
  if (rows.next != info.height) {
    return Fail(file, "fltLoad succeeded after " + std::to_string(rows.next) + " of " +
                          std::to_string(info.height) + " rows");
  }
  std::printf("read_composite: %s: %d x %d at %d bits, %d rows read\n", file, info.width,
              info.height, info.bitsPerPixel, rows.next);
  return 0;
}

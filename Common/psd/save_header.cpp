#include "psd/save_header.h"

#include "Format/guards.h"
#include "Format/psd_io.h"
#include "Format/psd_tags.h"
#include "Layer/layer_writer.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qf {
namespace {

constexpr std::uint32_t kHeaderBytes = 30;  // header and colour mode data length
constexpr std::uint32_t kPaletteBytes = 768;
constexpr std::uint32_t kPaletteEntries = 256;
constexpr std::uint32_t kPaletteRecordHeader = 8;
constexpr std::uint16_t kResolutionId = 1005;
constexpr std::uint32_t kResolutionBodyBytes = 16;
// Signature, id, empty name, size and body of the one block.
constexpr std::uint32_t kResourceSectionBytes = 4 + 2 + 2 + 4 + kResolutionBodyBytes;
constexpr std::uint16_t kModeBitmap = 0;
constexpr std::uint16_t kModeIndexed = 2;
constexpr std::uint16_t kModeRgb = 3;
constexpr std::uint16_t kRunLength = 1;

std::int32_t WriteAll(std::int32_t fd, const void* bytes, std::uint32_t n) {
  return FileWrite(fd, bytes, n) == static_cast<std::int32_t>(n) ? kOk : kShortWrite;
}

std::uint16_t ModeFor(std::int32_t bitsPerPixel) {
  if (bitsPerPixel == 1) return kModeBitmap;
  if (bitsPerPixel == 8) return kModeIndexed;
  return kModeRgb;
}

// The palette as three planes of 256 reds, greens and blues.
std::int32_t WritePalette(std::int32_t fd, const std::uint8_t* paletteRecord) {
  KernelArray<std::uint8_t> table(kTagPsd);
  if (!table.Allocate(kPaletteBytes, __LINE__)) return kNoMemory;
  if (SeekTo(fd, kHeaderBytes) != kOk) return kSeekFailed;
  const std::uint8_t* entries = paletteRecord + kPaletteRecordHeader;
  for (std::uint32_t i = 0; i < kPaletteEntries; ++i) {
    table[i] = entries[4 * i + 2];
    table[kPaletteEntries + i] = entries[4 * i + 1];
    table[2 * kPaletteEntries + i] = entries[4 * i];
  }
  return WriteAll(fd, table.get(), kPaletteBytes);
}

// A 16.16 fixed resolution of whole dots per inch, its unit (1, per inch)
// and its display unit (1, inches).
void StoreResolution(std::uint8_t* p, std::uint16_t dotsPerInch) {
  StoreBe32NoBoundsCheck(p, static_cast<std::uint32_t>(dotsPerInch) << 16);
  StoreBe16NoBoundsCheck(p + 4, 1);
  StoreBe16NoBoundsCheck(p + 6, 1);
}

}  // namespace

std::int32_t WriteResourceBlockBody(std::int32_t fd, const std::uint8_t* body) {
  std::uint8_t head[8] = {};
  StoreBe16NoBoundsCheck(head, kResolutionId);
  // head[2..3]: an empty name, padded to two bytes.
  StoreBe32NoBoundsCheck(head + 4, kResolutionBodyBytes);
  const std::int32_t status = WriteAll(fd, head, sizeof head);
  if (status != kOk) return status;
  return FileWriteBlock(fd, body, kResolutionBodyBytes) ==
                 static_cast<std::int32_t>(kResolutionBodyBytes)
             ? kOk
             : kShortWrite;
}

std::int32_t WriteResolutionResources(const BitmapHandle* prepared, std::int32_t fd) {
  std::uint8_t body[kResolutionBodyBytes];
  StoreResolution(body, prepared->xResolution);
  StoreResolution(body + 8, prepared->yResolution);
  std::uint8_t head[8];
  StoreBe32NoBoundsCheck(head, kResourceSectionBytes);
  head[4] = '8';
  head[5] = 'B';
  head[6] = 'I';
  head[7] = 'M';
  const std::int32_t status = WriteAll(fd, head, sizeof head);
  if (status != kOk) return status;
  return WriteResourceBlockBody(fd, body);
}

std::int32_t WriteHeaderAndSections(SaveRequest* request, std::int32_t bitsPerPixel,
                                    std::int32_t fd, const BitmapHandle* prepared,
                                    std::int32_t layerCount,
                                    const std::uint8_t* paletteRecord,
                                    const FileFormat& format) {
  const std::uint16_t mode = ModeFor(bitsPerPixel);
  if (mode == kModeIndexed && paletteRecord == nullptr) return kBadDepth;

  std::uint8_t header[kHeaderBytes] = {};
  header[0] = '8';
  header[1] = 'B';
  header[2] = 'P';
  header[3] = 'S';
  StoreBe16NoBoundsCheck(header + 4, format.version);  // six reserved zeros follow
  StoreBe16NoBoundsCheck(header + 12, static_cast<std::uint16_t>((bitsPerPixel + 7) / 8));
  StoreBe32NoBoundsCheck(header + 14, static_cast<std::uint32_t>(prepared->height));
  StoreBe32NoBoundsCheck(header + 18, static_cast<std::uint32_t>(prepared->width));
  StoreBe16NoBoundsCheck(header + 22, bitsPerPixel == 1 ? 1 : 8);
  StoreBe16NoBoundsCheck(header + 24, mode);
  StoreBe32NoBoundsCheck(header + 26, mode == kModeIndexed ? kPaletteBytes : 0);
  std::int32_t status = WriteAll(fd, header, kHeaderBytes);
  if (status != kOk) return status;

  if (mode == kModeIndexed) {
    status = WritePalette(fd, paletteRecord);
    if (status != kOk) return status;
  }
  status = WriteResolutionResources(prepared, fd);
  if (status != kOk) return status;

  if (layerCount == 0) {
    const std::uint8_t emptyLength[8] = {};
    status = WriteAll(fd, emptyLength, format.sectionLengthBytes);
  } else {
    status = WriteLayerSection(request, fd, format);
  }
  if (status != kOk) return status;

  std::uint8_t compression[2];
  StoreBe16NoBoundsCheck(compression, kRunLength);
  return WriteAll(fd, compression, sizeof compression);
}

}  // namespace qf

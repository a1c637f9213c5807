#include "Format/load_color.h"

#include "Format/header.h"
#include "Format/psd_io.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qf {
namespace {

constexpr std::uint32_t kColorTableSize = 768;
constexpr std::int64_t kColorTableOffset = 30;

std::int32_t InstallIndexedPalette(std::int32_t fd, BitmapHandle* host) {
  std::int32_t status = SeekTo(fd, kColorTableOffset);
  if (status != kOk) return kSeekFailed;
  std::uint8_t table[kColorTableSize];
  status = ReadExact(fd, table, sizeof table);
  if (status != kOk) return status;
  std::uint8_t palette[256 * 4] = {};
  for (int i = 0; i < 256; ++i) {
    palette[4 * i] = table[512 + i];      // blue
    palette[4 * i + 1] = table[256 + i];  // green
    palette[4 * i + 2] = table[i];        // red
  }
  host->colorCount = 256;
  return BitmapSetPalette(host, palette, 256);
}

// The converter reads `inBytes` per pixel and writes 3: a row that holds
// fewer bytes than the pixels need (a document whose channel count leaves
// it short of the mode's samples) is refused rather than read past.
std::int32_t ConvertInPlace(std::uint8_t* row, std::uint32_t n, std::uint32_t pixels,
                            std::uint32_t inBytes, ColorConverter* converter) {
  if (static_cast<std::uint64_t>(inBytes) * pixels > n ||
      3 * static_cast<std::uint64_t>(pixels) > n) {
    return kBadDepth;
  }
  KernelArray<std::uint8_t> scratch(kTagPsd);
  if (!scratch.Allocate(n, __LINE__)) return kNoMemory;
  ColorConvertRow(converter, row, scratch.get(), static_cast<std::int32_t>(pixels), 1, 0, 0);
  MemCopy(row, scratch.get(), n);
  return kOk;
}

}  // namespace

LoadConverter::~LoadConverter() {
  // The blocks go first, then the converter made from them.
  common.Reset();
  modeBlock.Reset();
  if (handle != nullptr) ColorConverterFree(handle);
  handle = nullptr;
}

std::int32_t CreateLoadConverter(std::uint16_t mode, LoadConverter* c) {
  MemSet(&c->options, 0, sizeof c->options);
  c->options.structSize = kColorOptionsSize;
  if (!c->common.Allocate(5, __LINE__)) return kNoMemory;
  MemSet(c->common.get(), 0, 5 * sizeof(std::uint32_t));
  c->common[0] = 50;
  c->options.commonBlock = c->common.get();
  c->options.bitsPerSample = 8;
  std::int32_t space = 0;
  if (mode == kModeCmyk) {
    static constexpr std::uint32_t kCmyk[] = {12, 250, 1};
    if (!c->modeBlock.Allocate(3, __LINE__)) return kNoMemory;
    MemCopy(c->modeBlock.get(), kCmyk, sizeof kCmyk);
    c->options.sourceKind = c->options.sourceKindAgain = 2;
    c->options.cmykBlock = c->modeBlock.get();
    space = kColorSpaceSourceCmyk;
  } else {
    static constexpr std::uint32_t kLab[] = {32, 16, 0, 100, 130, 260, 130, 260};
    if (!c->modeBlock.Allocate(8, __LINE__)) return kNoMemory;
    MemCopy(c->modeBlock.get(), kLab, sizeof kLab);
    c->options.sourceKind = c->options.sourceKindAgain = 1;
    c->options.labBlock = c->modeBlock.get();
    space = kColorSpaceSourceLab;
  }
  ColorConverter* handle = nullptr;
  const std::int32_t status = ColorConverterCreate(&handle, space, 0, &c->options);
  if (status != kOk) return status;
  c->handle = handle;
  return kOk;
}

std::int32_t PrepareHostBitmap(std::int32_t fd, std::uint16_t mode, BitmapHandle* host) {
  host->orientation = 1;
  host->colorOrder = 0;
  host->colorCount = 0;
  std::int32_t status = kOk;
  if (mode == kModeIndexed) {
    status = InstallIndexedPalette(fd, host);
  } else if (mode == kModeBitmap) {
    static constexpr std::uint8_t kWhiteBlack[8] = {255, 255, 255, 0, 0, 0, 0, 0};
    host->colorCount = 2;
    status = BitmapSetPalette(host, kWhiteBlack, 2);
  } else if ((mode == kModeGrey || mode == kModeDuotone) && host->bitsPerPixel != 16) {
    host->colorCount = 256;
    status = BitmapGreyPalette(host);
  }
  if (status != kOk) return status;
  if (host->bitsPerPixel == 16) {
    host->sampleLowBit = 0;
    host->sampleHighBit = 15;
    host->sampleMin = 0;
    host->sampleMax = 65535;
  }
  return kOk;
}

std::int32_t InvertAndConvertRow(std::uint8_t* row, std::uint32_t n, std::uint32_t pixels,
                                 ColorConverter* converter) {
  for (std::uint32_t i = 0; i < n; ++i) row[i] = static_cast<std::uint8_t>(255 - row[i]);
  return ConvertInPlace(row, n, pixels, 4, converter);
}

std::int32_t ConvertRow(std::uint8_t* row, std::uint32_t n, std::uint32_t pixels,
                        ColorConverter* converter) {
  return ConvertInPlace(row, n, pixels, 3, converter);
}

}  // namespace qf

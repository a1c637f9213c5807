// Colour on load: the palettes and 16-bit fields of the host bitmap, and the
// conversion of CMYK and Lab rows to 24-bit colour through the colour
// library.
#pragma once

#include <cstdint>

#include "Format/guards.h"
#include "Format/psd_tags.h"
#include "qf_color.h"
#include "qf_records.h"

namespace qf {

// The colour library's converter with the options record and blocks it was
// created from; all of it belongs to one load.
struct LoadConverter {
  ColorConverterOptions options{};
  KernelArray<std::uint32_t> common{kTagPsd};
  KernelArray<std::uint32_t> modeBlock{kTagPsd};
  ColorConverter* handle = nullptr;

  LoadConverter() = default;
  LoadConverter(const LoadConverter&) = delete;
  LoadConverter& operator=(const LoadConverter&) = delete;
  ~LoadConverter();
};

// Creates the converter of a CMYK or Lab document.  1, kNoMemory, or the
// colour library's status.
std::int32_t CreateLoadConverter(std::uint16_t mode, LoadConverter* converter);

// Orientation top row first, colour order 0, then the palette the mode
// needs and, for a 16-bit bitmap, the sample-range fields.  Indexed
// documents read their colour table at offset 30: kSeekFailed or
// kShortRead when that fails.
std::int32_t PrepareHostBitmap(std::int32_t fd, std::uint16_t mode, BitmapHandle* host);

// CMYK rows: every byte inverted (0 is full ink in the file), then
// converted into 3 bytes per pixel at the start of the row.  `n` is the
// row's size; kBadDepth when it holds fewer than 4 bytes per pixel.
std::int32_t InvertAndConvertRow(std::uint8_t* row, std::uint32_t n, std::uint32_t pixels,
                                 ColorConverter* converter);
// Lab rows: converted without inversion; kBadDepth when the row holds
// fewer than 3 bytes per pixel.
std::int32_t ConvertRow(std::uint8_t* row, std::uint32_t n, std::uint32_t pixels,
                        ColorConverter* converter);

}  // namespace qf

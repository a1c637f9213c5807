#include "png_reader.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "png_errors.h"

namespace qfpsd {
namespace {

constexpr std::size_t kSignatureBytes = 8;

// What the first pass learns from the file, in plain data: the functions
// that call setjmp hold nothing a longjmp could leave undestroyed.
struct PngHeader {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bitDepth = 0;
  int colorType = 0;
  png_color palette[256] = {};
  int paletteEntries = 0;
  png_byte paletteAlpha[256] = {};
  int alphaEntries = 0;
  png_uint_32 xPerUnit = 0;
  png_uint_32 yPerUnit = 0;
  int unit = -1;  // PNG_RESOLUTION_METER when the file gives dots per metre
  std::size_t rowBytes = 0;  // after the transforms
  int channels = 0;          // after the transforms
};

// libpng reports an error by calling OnPngError, which jumps back to the
// setjmp of ReadHeader or ReadRows.  The handles and the message live
// here, outside those frames; the destructor frees them on every exit.
struct ReadSession {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::FILE* file = nullptr;
  PngMessage message;

  ReadSession() = default;
  ReadSession(const ReadSession&) = delete;
  ReadSession& operator=(const ReadSession&) = delete;
  ~ReadSession() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    if (file != nullptr) std::fclose(file);
  }
};

bool ReadHeader(ReadSession* s, PngHeader* h) {
  if (setjmp(png_jmpbuf(s->png)) != 0) return false;
  png_init_io(s->png, s->file);
  png_set_sig_bytes(s->png, static_cast<int>(kSignatureBytes));
  png_read_info(s->png, s->info);
  h->width = png_get_image_width(s->png, s->info);
  h->height = png_get_image_height(s->png, s->info);
  h->bitDepth = png_get_bit_depth(s->png, s->info);
  h->colorType = png_get_color_type(s->png, s->info);
  png_colorp palette = nullptr;
  if (png_get_PLTE(s->png, s->info, &palette, &h->paletteEntries) != 0 && palette != nullptr) {
    if (h->paletteEntries > 256) h->paletteEntries = 256;
    std::memcpy(h->palette, palette, sizeof(png_color) * static_cast<std::size_t>(h->paletteEntries));
  }
  png_bytep alpha = nullptr;
  if (h->colorType == PNG_COLOR_TYPE_PALETTE &&
      png_get_tRNS(s->png, s->info, &alpha, &h->alphaEntries, nullptr) != 0 && alpha != nullptr) {
    if (h->alphaEntries > 256) h->alphaEntries = 256;
    std::memcpy(h->paletteAlpha, alpha, static_cast<std::size_t>(h->alphaEntries));
  } else {
    h->alphaEntries = 0;
  }
  png_get_pHYs(s->png, s->info, &h->xPerUnit, &h->yPerUnit, &h->unit);

  // Eight bits a sample, one byte a pixel for palette images (indices),
  // grey levels spread over 0..255.
  if (h->bitDepth == 16) png_set_strip_16(s->png);
  if (h->bitDepth < 8) {
    if (h->colorType == PNG_COLOR_TYPE_PALETTE) {
      png_set_packing(s->png);
    } else {
      png_set_expand_gray_1_2_4_to_8(s->png);
    }
  }
  png_set_interlace_handling(s->png);
  png_read_update_info(s->png, s->info);
  h->rowBytes = png_get_rowbytes(s->png, s->info);
  h->channels = png_get_channels(s->png, s->info);
  return true;
}

bool ReadRows(ReadSession* s, png_bytepp rows) {
  if (setjmp(png_jmpbuf(s->png)) != 0) return false;
  png_read_image(s->png, rows);
  png_read_end(s->png, nullptr);
  return true;
}

std::uint32_t DotsPerInch(png_uint_32 perMetre) {
  const double dpi = std::round(static_cast<double>(perMetre) * 0.0254);
  return dpi >= 1.0 ? static_cast<std::uint32_t>(std::min(dpi, 1e9)) : 0;
}

// Fills the picture from the rows as the transforms left them.
void ToRgba(const PngHeader& h, const std::vector<png_byte>& raw, RgbaImage* out) {
  const std::size_t count = std::size_t{h.width} * h.height;
  out->pixels.resize(count * 4);
  const bool paletted = h.colorType == PNG_COLOR_TYPE_PALETTE;
  if (paletted) {
    out->kind = PictureKind::kPalette;
    for (int i = 0; i < h.paletteEntries; ++i) {
      out->palette.push_back({h.palette[i].red, h.palette[i].green, h.palette[i].blue});
    }
    out->indices.resize(count);
  } else if ((h.colorType & PNG_COLOR_MASK_COLOR) == 0) {
    out->kind = PictureKind::kGrey;
  }
  out->hasAlpha = (h.colorType & PNG_COLOR_MASK_ALPHA) != 0 || (paletted && h.alphaEntries > 0);
  const auto channels = static_cast<std::size_t>(h.channels);
  std::uint8_t* to = out->pixels.data();
  for (png_uint_32 y = 0; y < h.height; ++y) {
    const png_byte* from = raw.data() + h.rowBytes * y;
    for (png_uint_32 x = 0; x < h.width; ++x, from += channels, to += 4) {
      if (paletted) {
        const png_byte index = from[0];
        out->indices[std::size_t{y} * h.width + x] = index;
        // An index past the palette shows black, as in the saved colour
        // table, which is padded with black.
        const bool known = index < h.paletteEntries;
        to[0] = known ? h.palette[index].red : 0;
        to[1] = known ? h.palette[index].green : 0;
        to[2] = known ? h.palette[index].blue : 0;
        to[3] = index < h.alphaEntries ? h.paletteAlpha[index] : 255;
      } else if (channels <= 2) {
        to[0] = to[1] = to[2] = from[0];
        to[3] = channels == 2 ? from[1] : 255;
      } else {
        to[0] = from[0];
        to[1] = from[1];
        to[2] = from[2];
        to[3] = channels == 4 ? from[3] : 255;
      }
    }
  }
}

}  // namespace

PngReadResult ReadPng(const std::string& path, RgbaImage* out) {
  PngReadResult result;
  *out = RgbaImage{};
  ReadSession session;
  session.file = std::fopen(path.c_str(), "rb");
  if (session.file == nullptr) {
    result.error = std::string("cannot open: ") + std::strerror(errno);
    result.cannotOpen = true;
    return result;
  }
  png_byte signature[kSignatureBytes] = {};
  if (std::fread(signature, 1, sizeof signature, session.file) != sizeof signature ||
      png_sig_cmp(signature, 0, sizeof signature) != 0) {
    result.error = "not a PNG file";
    return result;
  }
  session.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &session.message, OnPngError,
                                       OnPngWarning);
  if (session.png != nullptr) session.info = png_create_info_struct(session.png);
  if (session.png == nullptr || session.info == nullptr) {
    result.error = "libpng could not start";
    return result;
  }
  auto header = std::make_unique<PngHeader>();
  if (!ReadHeader(&session, header.get())) {
    result.error = session.message.text;
    return result;
  }
  const PngHeader& h = *header;
  const std::uint64_t rawBytes = std::uint64_t{h.rowBytes} * h.height;
  const std::uint64_t rgbaBytes = std::uint64_t{h.width} * h.height * 4;
  if (h.width == 0 || h.height == 0 || h.channels < 1 || h.channels > 4 ||
      h.rowBytes < std::size_t{h.width} * static_cast<std::size_t>(h.channels)) {
    result.error = "unexpected row layout from libpng";
    return result;
  }
  if (rawBytes > std::numeric_limits<std::size_t>::max() / 2 ||
      rgbaBytes > std::numeric_limits<std::size_t>::max() / 2) {
    result.error = "the image is too large (" + std::to_string(h.width) + " x " +
                   std::to_string(h.height) + ")";
    return result;
  }
  try {
    std::vector<png_byte> raw(static_cast<std::size_t>(rawBytes));
    std::vector<png_bytep> rows(h.height);
    for (png_uint_32 y = 0; y < h.height; ++y) rows[y] = raw.data() + h.rowBytes * y;
    if (!ReadRows(&session, rows.data())) {
      result.error = session.message.text;
      return result;
    }
    out->width = h.width;
    out->height = h.height;
    ToRgba(h, raw, out);
  } catch (const std::bad_alloc&) {
    *out = RgbaImage{};
    result.error = "not enough memory for an image of " + std::to_string(h.width) + " x " +
                   std::to_string(h.height);
    return result;
  }
  if (h.unit == PNG_RESOLUTION_METER) {
    out->xDotsPerInch = DotsPerInch(h.xPerUnit);
    out->yDotsPerInch = DotsPerInch(h.yPerUnit);
  }
  return result;
}

}  // namespace qfpsd

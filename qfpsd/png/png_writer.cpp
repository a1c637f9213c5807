#include "png_writer.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "png_errors.h"

namespace qfpsd {
namespace {

// libpng reports an error by calling OnPngError, which jumps back to the
// setjmp in WriteWithLibpng.  Everything that jump crosses or that lives in
// that function is plain data, so nothing is left undestroyed; the handles
// live here, outside the jumping frame, so that no local is clobbered.
struct PngSession {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngMessage message;
};

int ColorType(PngColor color) {
  switch (color) {
    case PngColor::kGrey: return PNG_COLOR_TYPE_GRAY;
    case PngColor::kPalette: return PNG_COLOR_TYPE_PALETTE;
    case PngColor::kRgb: return PNG_COLOR_TYPE_RGB;
    case PngColor::kRgba: return PNG_COLOR_TYPE_RGB_ALPHA;
    case PngColor::kGreyAlpha: return PNG_COLOR_TYPE_GRAY_ALPHA;
  }
  return PNG_COLOR_TYPE_GRAY;
}

bool WriteWithLibpng(std::FILE* file, const PngImage* image, const png_color* palette,
                     int paletteSize, PngSession* session) {
  session->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &session->message, OnPngError,
                                         OnPngWarning);
  if (session->png == nullptr) {
    std::snprintf(session->message.text, sizeof session->message.text, "libpng could not start");
    return false;
  }
  session->info = png_create_info_struct(session->png);
  if (session->info == nullptr) {
    png_destroy_write_struct(&session->png, nullptr);
    std::snprintf(session->message.text, sizeof session->message.text, "libpng could not start");
    return false;
  }
  if (setjmp(png_jmpbuf(session->png)) != 0) {
    png_destroy_write_struct(&session->png, &session->info);
    return false;
  }
  png_init_io(session->png, file);
  png_set_IHDR(session->png, session->info, image->width, image->height, image->bitDepth,
               ColorType(image->color), PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (paletteSize > 0) png_set_PLTE(session->png, session->info, palette, paletteSize);
  // A profile libpng finds fault with is left out with a warning rather
  // than failing the file.
  png_set_benign_errors(session->png, 1);
  // A profile of another colour space than the PNG's would make the file
  // wrong: such pixels go untagged.
  if (ProfileFitsPng(image->colour.iccProfile, image->color)) {
    png_set_iCCP(session->png, session->info, "ICC profile", PNG_COMPRESSION_TYPE_BASE,
                 image->colour.iccProfile.data(),
                 static_cast<png_uint_32>(image->colour.iccProfile.size()));
  } else if (image->colour.srgb) {
    png_set_sRGB_gAMA_and_cHRM(session->png, session->info, PNG_sRGB_INTENT_PERCEPTUAL);
  }
  png_write_info(session->png, session->info);
  for (std::uint32_t y = 0; y < image->height; ++y) {
    png_write_row(session->png, image->rows.data() + std::size_t{y} * image->stride);
  }
  png_write_end(session->png, nullptr);
  png_destroy_write_struct(&session->png, &session->info);
  return true;
}

}  // namespace

PngWriteResult WritePng(const std::string& path, const PngImage& image) {
  PngWriteResult result;

  if (image.rows.size() < std::size_t{image.height} * image.stride) {
    result.error = "the image has fewer rows than its height";
    return result;
  }
  std::vector<png_color> palette;
  for (const PngRgb& entry : image.palette) palette.push_back({entry.red, entry.green, entry.blue});

  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    result.error = "cannot create " + path + ": " + std::strerror(errno);
    return result;
  }
  PngSession session;
  const bool written = WriteWithLibpng(file, &image, palette.data(),
                                       static_cast<int>(palette.size()), &session);
  if (!written) result.error = session.message.text;
  if (written && std::fflush(file) == 0) {
    const long size = std::ftell(file);
    if (size >= 0) result.fileSize = static_cast<std::uint64_t>(size);
  } else if (written) {
    result.error = "cannot write " + path + ": " + std::strerror(errno);
  }
  if (std::fclose(file) != 0 && result.error.empty()) {
    result.error = "cannot write " + path + ": " + std::strerror(errno);
  }
  if (!result.error.empty()) std::remove(path.c_str());
  return result;
}

}  // namespace qfpsd

/*
 * Test helper that decodes a PNG with libpng and keeps the samples as the file stores them.
 * ReadStoredPng opens the file and hands a ReadSession to ReadWithLibpng, which fills the result
 * through the session's out pointer. libpng reports a failure through OnError, which saves the
 * text and jumps back, so the session is the only state both sides share. Sample and Channels then
 * index the raw rows without calling libpng.
 */
#include "png_read.h"

#include <png.h>

#include <cstdio>

namespace qfpsd_test {
namespace {

// An error longjmps back into ReadWithLibpng; everything it touches after
// setjmp lives here, outside that frame.
struct ReadSession {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::FILE* file = nullptr;
  StoredPng* out = nullptr;
  char message[256] = {};
};

void OnError(png_structp png, png_const_charp message) {
  auto* session = static_cast<ReadSession*>(png_get_error_ptr(png));
  // The text must be copied before the jump. A message of more than 255 characters is cut to fit.
  std::snprintf(session->message, sizeof session->message, "%s", message);
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

bool ReadWithLibpng(ReadSession* s) {
  s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, s, OnError, OnWarning);
  if (s->png == nullptr) return false;
  s->info = png_create_info_struct(s->png);
  // setjmp returns 0 when it is armed and nonzero after OnError jumps, so a missing info struct
  // and any later libpng error share this cleanup.
  if (s->info == nullptr || setjmp(png_jmpbuf(s->png)) != 0) {
    png_destroy_read_struct(&s->png, &s->info, nullptr);
    return false;
  }
  png_init_io(s->png, s->file);
  png_read_info(s->png, s->info);
  s->out->width = png_get_image_width(s->png, s->info);
  s->out->height = png_get_image_height(s->png, s->info);
  s->out->bitDepth = png_get_bit_depth(s->png, s->info);
  s->out->colorType = png_get_color_type(s->png, s->info);
  png_colorp palette = nullptr;
  int entries = 0;
  if (png_get_PLTE(s->png, s->info, &palette, &entries) != 0) {
    for (int i = 0; i < entries; ++i) {
      s->out->palette.push_back({palette[i].red, palette[i].green, palette[i].blue});
    }
  }
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profileBytes = 0;
  if (png_get_iCCP(s->png, s->info, &name, &compression, &profile, &profileBytes) != 0) {
    s->out->iccProfile.assign(profile, profile + profileBytes);
  }
  int intent = 0;
  s->out->srgb = png_get_sRGB(s->png, s->info, &intent) != 0;
  s->out->rowBytes = png_get_rowbytes(s->png, s->info);
  s->out->rows.resize(s->out->rowBytes * s->out->height);
  for (std::uint32_t y = 0; y < s->out->height; ++y) {
    png_read_row(s->png, s->out->rows.data() + y * s->out->rowBytes, nullptr);
  }
  png_read_end(s->png, nullptr);
  png_destroy_read_struct(&s->png, &s->info, nullptr);
  return true;
}

}  // namespace

int StoredPng::Channels() const {
  switch (colorType) {
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    default: return 1;
  }
}

std::uint32_t StoredPng::Sample(std::uint32_t x, std::uint32_t y, int channel) const {
  const std::uint8_t* row = rows.data() + y * rowBytes;
  // The leftmost pixel is the highest bit: x = 9 reads bit 6 of row[1].
  if (bitDepth == 1) return (row[x / 8] >> (7 - x % 8)) & 1u;
  // Index counts samples, not bytes: channel 2 of pixel 1 in RGB is sample 5, which at 16 bits is
  // bytes 10 and 11.
  const std::size_t index = std::size_t{x} * static_cast<std::size_t>(Channels()) +
                            static_cast<std::size_t>(channel);
  if (bitDepth == 16) return (std::uint32_t{row[2 * index]} << 8) | row[2 * index + 1];
  return row[index];
}

StoredPng ReadStoredPng(const std::string& path) {
  StoredPng out;
  ReadSession session;
  session.out = &out;
  session.file = std::fopen(path.c_str(), "rb");
  if (session.file == nullptr) {
    out.error = "cannot open " + path;
    return out;
  }
  if (!ReadWithLibpng(&session)) {
    // Drops whatever was filled in before the error, so a failed read carries nothing but its
    // message.
    out = StoredPng{};
    out.error = std::string("libpng: ") + session.message;
  }
  std::fclose(session.file);
  return out;
}

}  // namespace qfpsd_test

/*
 * Encodes a described image to a PNG file through libpng and reports the outcome as a string,
 * empty on success. WriteTestPng checks the rows and palette against the description, fills a
 * WriteSession with row pointers, colours and the open file, and hands it to WriteWithLibpng. A
 * libpng error goes to OnError, which leaves its text in the session and jumps back. WriteTestPng
 * then closes the file on either outcome before it builds the result.
 */
#include "png_write.h"

#include <png.h>

#include <cstdio>

namespace qfpsd_test {
namespace {

// An error longjmps back into WriteWithLibpng; everything it touches after
// setjmp lives here, outside that frame.
struct WriteSession {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::FILE* file = nullptr;
  const PngSpec* spec = nullptr;
  png_color palette[256] = {};
  std::vector<png_bytep>* rows = nullptr;
  char message[256] = {};
};

void OnError(png_structp png, png_const_charp message) {
  auto* session = static_cast<WriteSession*>(png_get_error_ptr(png));
  // A longer message is cut to 255 characters and stays terminated.
  std::snprintf(session->message, sizeof session->message, "%s", message);
  // libpng does not allow an error handler to return, so control must leave by this jump.
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

int Channels(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    default: return 1;
  }
}

bool WriteWithLibpng(WriteSession* s) {
  s->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, s, OnError, OnWarning);
  if (s->png == nullptr) return false;
  s->info = png_create_info_struct(s->png);
  // The null test comes first, so the jump target is set just when both structs exist. A later
  // libpng error returns here with a nonzero value and shares the cleanup.
  if (s->info == nullptr || setjmp(png_jmpbuf(s->png)) != 0) {
    png_destroy_write_struct(&s->png, &s->info);
    return false;
  }
  const PngSpec& spec = *s->spec;
  png_init_io(s->png, s->file);
  png_set_IHDR(s->png, s->info, spec.width, spec.height, spec.bitDepth, spec.colorType,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty()) {
    png_set_PLTE(s->png, s->info, s->palette, static_cast<int>(spec.palette.size()));
  }
  if (!spec.paletteAlpha.empty()) {
    png_set_tRNS(s->png, s->info, spec.paletteAlpha.data(),
                 static_cast<int>(spec.paletteAlpha.size()), nullptr);
  }
  if (spec.pixelsPerMetre != 0) {
    png_set_pHYs(s->png, s->info, spec.pixelsPerMetre, spec.pixelsPerMetre,
                 PNG_RESOLUTION_METER);
  }
  // The header, palette, transparency and resolution must be set before this call, which writes
  // them ahead of the pixels.
  png_write_info(s->png, s->info);
  png_write_image(s->png, s->rows->data());
  png_write_end(s->png, nullptr);
  png_destroy_write_struct(&s->png, &s->info);
  return true;
}

}  // namespace

std::size_t PngRowBytes(const PngSpec& spec) {
  // Adding 7 rounds a partial byte up: 10 one-bit grey pixels give (10 + 7) / 8 = 2 bytes.
  return (std::size_t{spec.width} * static_cast<std::size_t>(Channels(spec.colorType)) *
              static_cast<std::size_t>(spec.bitDepth) + 7) / 8;
}

std::string WriteTestPng(const std::string& path, const PngSpec& spec) {
  const std::size_t rowBytes = PngRowBytes(spec);
  if (spec.rows.size() != rowBytes * spec.height) return "the rows do not fit the size";
  // The session's palette array has 256 entries, so this bounds the copy loop below.
  if (spec.palette.size() > 256) return "more than 256 palette entries";
  // libpng takes the rows as non-const pointers but only reads them.
  std::vector<std::uint8_t> copy = spec.rows;
  std::vector<png_bytep> rows(spec.height);
  for (std::uint32_t y = 0; y < spec.height; ++y) rows[y] = copy.data() + rowBytes * y;
  WriteSession session;
  session.spec = &spec;
  session.rows = &rows;
  for (std::size_t i = 0; i < spec.palette.size(); ++i) {
    session.palette[i] = {spec.palette[i][0], spec.palette[i][1], spec.palette[i][2]};
  }
  session.file = std::fopen(path.c_str(), "wb");
  if (session.file == nullptr) return "cannot create " + path;
  const bool written = WriteWithLibpng(&session);
  // Buffered bytes may reach the disk only at the close, so its result counts as part of the
  // write.
  const bool closed = std::fclose(session.file) == 0;
  if (!written) return std::string("libpng: ") + session.message;
  return closed ? std::string() : "cannot write " + path;
}

}  // namespace qfpsd_test

/*
 * Test helper that encodes a PngSpec into a PNG file with libpng. WriteTestPng checks the sizes,
 * prepares row pointers and a palette in libpng's own type, opens the file and passes all of it to
 * WriteWithLibpng in a WriteSession. A libpng error goes through OnError, which stores the message
 * in that session and jumps back. The buffers behind the session belong to WriteTestPng and
 * outlive the libpng calls.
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
  const PngSpec* recipe = nullptr;
  png_color palette[256] = {};
  std::vector<png_bytep>* rows = nullptr;
  char message[256] = {};
};

void OnError(png_structp png, png_const_charp message) {
  auto* session = static_cast<WriteSession*>(png_get_error_ptr(png));
  std::snprintf(session->message, sizeof session->message, "%s", message);
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// Samples per pixel; grey and palette images both fall to the default of one.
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
  // Reached a second time, with a nonzero value, when OnError jumps; the caller still closes the
  // file.
  if (s->info == nullptr || setjmp(png_jmpbuf(s->png)) != 0) {
    png_destroy_write_struct(&s->png, &s->info);
    return false;
  }
  const PngSpec& recipe = *s->recipe;
  png_init_io(s->png, s->file);
  // The header comes first because libpng checks the palette against its colour type. Everything
  // set up to png_write_info goes out with that call.
  png_set_IHDR(s->png, s->info, recipe.width, recipe.height, recipe.bitDepth, recipe.colorType,
               recipe.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!recipe.palette.empty()) {
    png_set_PLTE(s->png, s->info, s->palette, static_cast<int>(recipe.palette.size()));
  }
  if (!recipe.paletteAlpha.empty()) {
    png_set_tRNS(s->png, s->info, recipe.paletteAlpha.data(),
                 static_cast<int>(recipe.paletteAlpha.size()), nullptr);
  }
  if (recipe.pixelsPerMetre != 0) {
    png_set_pHYs(s->png, s->info, recipe.pixelsPerMetre, recipe.pixelsPerMetre,
                 PNG_RESOLUTION_METER);
  }
  png_write_info(s->png, s->info);
  // Takes all row pointers at once, since for an interlaced image libpng goes over the rows in
  // several passes.
  png_write_image(s->png, s->rows->data());
  png_write_end(s->png, nullptr);
  png_destroy_write_struct(&s->png, &s->info);
  return true;
}

}  // namespace

std::size_t PngRowBytes(const PngSpec& recipe) {
  // Rounds the bits up to whole bytes: 10 grey pixels at 1 bit take 2 bytes, 3 RGB pixels at 16
  // bits take 144 / 8 = 18.
  return (std::size_t{recipe.width} * static_cast<std::size_t>(Channels(recipe.colorType)) *
              static_cast<std::size_t>(recipe.bitDepth) + 7) / 8;
}

std::string WriteTestPng(const std::string& path, const PngSpec& recipe) {
  const std::size_t rowBytes = PngRowBytes(recipe);
  // Keeps every row pointer made below inside the copied data.
  if (recipe.rows.size() != rowBytes * recipe.height) return "the rows do not fit the size";
  if (recipe.palette.size() > 256) return "more than 256 palette entries";
  // libpng takes the rows as non-const pointers but only reads them.
  std::vector<std::uint8_t> copy = recipe.rows;
  std::vector<png_bytep> rows(recipe.height);
  for (std::uint32_t y = 0; y < recipe.height; ++y) rows[y] = copy.data() + rowBytes * y;
  WriteSession session;
  session.recipe = &recipe;
  session.rows = &rows;
  for (std::size_t i = 0; i < recipe.palette.size(); ++i) {
    session.palette[i] = {recipe.palette[i][0], recipe.palette[i][1], recipe.palette[i][2]};
  }
  session.file = std::fopen(path.c_str(), "wb");
  if (session.file == nullptr) return "cannot create " + path;
  const bool written = WriteWithLibpng(&session);
  // Buffered bytes may reach the disk only on closing, so a failure here counts as a failed write.
  const bool closed = std::fclose(session.file) == 0;
  if (!written) return std::string("libpng: ") + session.message;
  return closed ? std::string() : "cannot write " + path;
}

}  // namespace qfpsd_test

// libpng's error and warning callbacks, shared by the reader and the writer:
// an error is kept as "libpng: ..." in the session's message and libpng then
// jumps back to the caller's setjmp; warnings are dropped.  The error pointer
// given to png_create_*_struct is the message buffer itself.
#pragma once

#include <png.h>

#include <cstdio>

namespace qfpsd {

struct PngMessage {
  char text[256] = {};
};

inline void OnPngError(png_structp png, png_const_charp message) {
  auto* out = static_cast<PngMessage*>(png_get_error_ptr(png));
  std::snprintf(out->text, sizeof out->text, "libpng: %s",
                message != nullptr ? message : "unknown error");
  png_longjmp(png, 1);
}

inline void OnPngWarning(png_structp, png_const_charp) {}

}  // namespace qfpsd

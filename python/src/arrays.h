// From the rows a load delivered to the samples of a numpy array: the
// delivered image goes through the tool's PNG layout (png_layout.h), so
// that an array holds what `qfpsd load` writes into its PNG file, decoded
// as a PNG reader decodes it:
//   1 bit   grey 0 or 255, or the two palette colours as RGB;
//   8 bits  grey, or palette colours as RGB;
//   16      16-bit grey;  24, 32  RGB, RGBA;  48, 64  16-bit RGB, RGBA.
// A rendered image (render_session.h) comes as its PNG layout says: grey
// and alpha, or RGBA, at 8 or 16 bits.
// No Python here: the conversion runs without the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "png_layout.h"

namespace qfpsd_python {

struct ArrayImage {
  std::size_t height = 0;
  std::size_t width = 0;
  std::size_t channels = 0;
  bool sixteenBit = false;  // samples are native-endian uint16
  qfpsd::ImageBytes samples;  // height × width × channels samples
};

// Takes the rows over.  Returns an error message, or an empty string.
std::string ToArrayImage(qfpsd::DeliveredImage&& delivered, ArrayImage* out);

// The same from an image already in PNG layout.  Takes the rows over.
std::string FromPngImage(qfpsd::PngImage&& png, ArrayImage* out);

}  // namespace qfpsd_python

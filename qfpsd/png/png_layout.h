// From the rows a load delivered to the rows a PNG file stores: picks the
// PNG colour type and depth for the delivered bits per pixel and puts the
// samples into PNG's order.  No libpng here, so that tests reach it in every
// build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace qfpsd {

// Leaves the bytes a vector grows by uninitialised: an image's rows are
// written whole by the load, and zeroing tens of MiB first would cost as
// much as decoding them.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The rows of a whole image.
using ImageBytes = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

// What a PNG file says about the colour of its pixels: the document's ICC
// profile (an iCCP chunk), or sRGB (an sRGB chunk), or nothing.
struct ColourTag {
  std::vector<std::uint8_t> iccProfile;  // empty: none
  bool srgb = false;
};

// What a load handed to the host: rows of exactly `stride` bytes,
// ceil(width × bitsPerPixel / 8), top row first.
struct DeliveredImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t bitsPerPixel = 0;
  // A --channel load: its 16-bit samples come least significant byte first
  // (the composite's 16-bit grey comes most significant byte first).
  bool channelLoad = false;
  // Grey with alpha, put together by the host (the module delivers grey
  // composites without their transparency): 16 bits per pixel are 8-bit
  // grey and alpha, 32 are 16-bit ones, most significant byte first.
  bool greyAlpha = false;
  ColourTag colour;
  std::vector<std::uint8_t> palette;  // entries of 4 bytes: blue, green, red, 0
  std::size_t stride = 0;
  ImageBytes rows;  // height × stride
};

enum class PngColor { kGrey, kPalette, kRgb, kRgba, kGreyAlpha };

struct PngRgb {
  std::uint8_t red = 0, green = 0, blue = 0;
  bool operator==(const PngRgb&) const = default;
};

struct PngImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bitDepth = 8;  // 1, 8 or 16
  PngColor color = PngColor::kGrey;
  std::vector<PngRgb> palette;  // kPalette only
  ColourTag colour;
  std::size_t stride = 0;
  ImageBytes rows;  // height × stride; 16-bit samples big-endian
};

// 1 bpp: grey (bit 1 black, inverted from the delivered "1 is black"
// palette) when the palette is black and white, else a two-entry PNG
// palette.  No palette counts as the bitmap document's white 0, black 1.
// 8 bpp: grey when there is no palette or it is the 256-entry grey ramp,
// else a PNG palette (extended with black entries when a pixel indexes past
// its end).  16: 16-bit grey.  24, 32: RGB, RGBA.  48, 64: 16-bit RGB,
// RGBA; with greyAlpha 16 and 32 are 8- and 16-bit grey and alpha.  The
// colour tag goes with the pixels.  Takes the rows over (`delivered.rows`
// is left empty).  Returns an error message for a depth PNG cannot show,
// else an empty string.
std::string ToPngImage(DeliveredImage&& delivered, PngImage* out);

// Delivered rows made PNG rows one at a time, each as ToPngImage makes it
// in a whole image.
class PngRowConverter {
 public:
  // `delivered` describes the rows (its rows are not read).  Fills
  // *layout (no rows) and returns true, or returns false where the layout
  // depends on rows not yet seen (an 8-bit palette of fewer than 256
  // entries, which a whole image extends to its highest index) or, with
  // *error set, where PNG cannot show the depth.
  bool Start(const DeliveredImage& delivered, PngImage* layout, std::string* error);
  // The row as the PNG stores it; valid until the next call.
  const std::uint8_t* Convert(const std::uint8_t* row);

 private:
  std::size_t stride_ = 0;
  std::uint32_t width_ = 0;
  bool oneBit_ = false;  // bits past the last pixel cleared
  bool invert_ = false;  // 1-bit black and white: PNG's 0 is black
  bool swap_ = false;    // 16-bit samples least significant byte first
  std::vector<std::uint8_t> row_;
};

// Takes a picture's rows as the PNG stores them, top first, as they come.
class PngRowSink {
 public:
  // Before the first row: the picture (its rows are not read).  Returns an
  // error message, else empty.
  virtual std::string Begin(const PngImage& layout) = 0;
  virtual std::string Row(const std::uint8_t* row) = 0;

 protected:
  ~PngRowSink() = default;
};

// Hands a held image to `sink`, row by row.  Returns the sink's error, or
// empty.
std::string SendPngImage(const PngImage& image, PngRowSink& sink);

// Whether a PNG of `color` may carry `profile`: its header is whole, its
// stated size is its length and its data colour space is grey for grey
// PNGs and RGB for the others.
bool ProfileFitsPng(const std::vector<std::uint8_t>& profile, PngColor color);

// "8-bit grey", "1-bit palette (2 entries)", "16-bit RGBA" and the like.
std::string DescribePng(const PngImage& image);

}  // namespace qfpsd

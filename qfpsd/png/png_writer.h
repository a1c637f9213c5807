// Writes a PngImage to a file: the chunks around the image data (IHDR,
// PLTE, iCCP or sRGB, IEND) through libpng, the image data deflated in
// chunks of rows on several threads (png_deflate.h) and handed to libpng as
// ready IDAT chunks, since libpng deflates what it is given itself.  Built
// only where libpng is found for the target (QFPSD_HAVE_PNG).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "png_deflate.h"
#include "png_layout.h"

namespace qfpsd {

struct PngWriteResult {
  std::string error;  // empty on success
  std::uint64_t fileSize = 0;
};

// Creates or replaces `path` (a UTF-8 path for the C library).  On failure
// the partial file is removed.  The file is the same on any number of
// threads.
PngWriteResult WritePng(const std::string& path, const PngImage& image,
                        const PngWriteOptions& options = {});

// The same file as WritePng from rows given one at a time, top first: the
// chunks before the image data at Begin, the rows deflated as they come
// (png_deflate.h), so that only the chunks in progress are held.  A write
// not finished (an error, or the writer destroyed first) removes its file.
class PngStreamWriter {
 public:
  PngStreamWriter();
  PngStreamWriter(const PngStreamWriter&) = delete;
  PngStreamWriter& operator=(const PngStreamWriter&) = delete;
  ~PngStreamWriter();

  // Creates or replaces `path` for a picture of `layout` (its rows are not
  // read).  Every call returns an error message, else empty; after an
  // error every later call returns it.
  std::string Begin(const std::string& path, const PngImage& layout,
                    const PngWriteOptions& options = {});
  // The next row, PngRowBytes(layout) bytes as the PNG stores them.
  std::string Row(const std::uint8_t* row);
  // After the last row: the file completed and closed.
  PngWriteResult Finish();

  // The name messages give the file, when it is written under another
  // (a temporary name renamed later).
  void ShowAs(std::string name) { shown_ = std::move(name); }

  const PngImage& layout() const { return layout_; }

 private:
  struct Open;
  void Abandon();
  std::string Fail(std::string error);

  std::unique_ptr<Open> open_;
  PngImage layout_;
  bool finished_ = false;
  std::string error_;
  std::string shown_;
};

}  // namespace qfpsd

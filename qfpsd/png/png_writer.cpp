#include "png_writer.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "png_errors.h"

namespace qfpsd {
namespace {

// libpng reports an error by calling OnPngError, which jumps back to the
// setjmp of the step that called it (StartPng, WriteChunk).  Everything
// that jump crosses or that lives in those functions is plain data, so
// nothing is left undestroyed; the handles live here, outside the jumping
// frames, so that no local is clobbered.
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

// Each step that calls libpng sets its own jump: a jump never crosses a
// frame that holds more than plain data (the helpers' threads and buffers
// live in DeflatePngRows, which calls WriteChunk for each piece).
bool StartPng(std::FILE* file, const PngImage* image, const png_color* palette,
              int paletteSize, PngSession* session) {
  session->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &session->message, OnPngError,
                                         OnPngWarning);
  if (session->png == nullptr) {
    std::snprintf(session->message.text, sizeof session->message.text, "libpng could not start");
    return false;
  }
  session->info = png_create_info_struct(session->png);
  if (session->info == nullptr) {
    std::snprintf(session->message.text, sizeof session->message.text, "libpng could not start");
    return false;
  }
  if (setjmp(png_jmpbuf(session->png)) != 0) return false;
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
  return true;
}

bool WriteChunk(PngSession* session, const char* name, const std::uint8_t* data,
                std::size_t size) {
  if (setjmp(png_jmpbuf(session->png)) != 0) return false;
  png_write_chunk(session->png, reinterpret_cast<png_const_bytep>(name), data, size);
  return true;
}

// The zlib stream as IDAT chunks, a chunk for each piece (no chunk may
// hold 2 GiB).
class IdatSink final : public PngDataSink {
 public:
  explicit IdatSink(PngSession* session) : session_(session) {}
  bool Write(const std::uint8_t* data, std::size_t size) override {
    constexpr std::size_t kMostPerChunk = std::size_t{1} << 30;
    while (size > 0) {
      const std::size_t piece = size < kMostPerChunk ? size : kMostPerChunk;
      if (!WriteChunk(session_, "IDAT", data, piece)) return false;
      data += piece;
      size -= piece;
    }
    return true;
  }

 private:
  PngSession* session_;
};

bool WriteWithLibpng(std::FILE* file, const PngImage* image, const png_color* palette,
                     int paletteSize, const PngWriteOptions& options, PngSession* session) {
  bool written = StartPng(file, image, palette, paletteSize, session);
  if (written) {
    IdatSink sink(session);
    const std::string error = DeflatePngRows(*image, options, sink);
    // libpng's own words, when it failed a write, say more.
    if (!error.empty() && session->message.text[0] == '\0') {
      std::snprintf(session->message.text, sizeof session->message.text, "%s", error.c_str());
    }
    written = error.empty();
  }
  if (written) written = WriteChunk(session, "IEND", nullptr, 0);
  png_destroy_write_struct(&session->png, &session->info);
  return written;
}

std::vector<png_color> PngPalette(const PngImage& image) {
  std::vector<png_color> palette;
  for (const PngRgb& entry : image.palette) palette.push_back({entry.red, entry.green, entry.blue});
  return palette;
}

// Flushes and closes `file`, filling result->fileSize on success; a
// failure after `written` sets result->error.
void CloseWritten(std::FILE* file, const std::string& path, bool written,
                  PngWriteResult* result) {
  if (written && std::fflush(file) == 0) {
    const long size = std::ftell(file);
    if (size >= 0) result->fileSize = static_cast<std::uint64_t>(size);
  } else if (written) {
    result->error = "cannot write " + path + ": " + std::strerror(errno);
  }
  if (std::fclose(file) != 0 && result->error.empty()) {
    result->error = "cannot write " + path + ": " + std::strerror(errno);
  }
}

}  // namespace

PngWriteResult WritePng(const std::string& path, const PngImage& image,
                        const PngWriteOptions& options) {
  PngWriteResult result;

  if (image.rows.size() < std::size_t{image.height} * image.stride) {
    result.error = "the image has fewer rows than its height";
    return result;
  }
  const std::vector<png_color> palette = PngPalette(image);

  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    result.error = "cannot create " + path + ": " + std::strerror(errno);
    return result;
  }
  PngSession session;
  const bool written = WriteWithLibpng(file, &image, palette.data(),
                                       static_cast<int>(palette.size()), options, &session);
  if (!written) result.error = session.message.text;
  CloseWritten(file, path, written, &result);
  if (!result.error.empty()) std::remove(path.c_str());
  return result;
}

// libpng's state and the deflater of a write in progress.
struct PngStreamWriter::Open {
  std::string path;
  std::FILE* file = nullptr;
  PngSession session;
  std::unique_ptr<IdatSink> sink;
  PngRowDeflater deflater;
};

PngStreamWriter::PngStreamWriter() = default;

PngStreamWriter::~PngStreamWriter() { Abandon(); }

void PngStreamWriter::Abandon() {
  if (open_ == nullptr) return;
  if (open_->session.png != nullptr) png_destroy_write_struct(&open_->session.png, &open_->session.info);
  if (open_->file != nullptr) {
    std::fclose(open_->file);
    std::remove(open_->path.c_str());
  }
  open_.reset();
}

std::string PngStreamWriter::Fail(std::string error) {
  Abandon();
  error_ = std::move(error);
  return error_;
}

std::string PngStreamWriter::Begin(const std::string& path, const PngImage& layout,
                                   const PngWriteOptions& options) {
  if (!error_.empty()) return error_;
  if (open_ != nullptr || finished_) return Fail("the PNG was already begun");
  layout_ = layout;
  layout_.rows.clear();
  const std::vector<png_color> palette = PngPalette(layout_);
  open_ = std::make_unique<Open>();
  open_->path = path;
  open_->file = std::fopen(path.c_str(), "wb");
  if (open_->file == nullptr) {
    open_.reset();
    return Fail("cannot create " + (shown_.empty() ? path : shown_) + ": " + std::strerror(errno));
  }
  if (!StartPng(open_->file, &layout_, palette.data(), static_cast<int>(palette.size()),
                &open_->session)) {
    return Fail(open_->session.message.text);
  }
  open_->sink = std::make_unique<IdatSink>(&open_->session);
  if (std::string error = open_->deflater.Start(layout_, options, *open_->sink); !error.empty()) {
    return Fail(std::move(error));
  }
  return {};
}

std::string PngStreamWriter::Row(const std::uint8_t* row) {
  if (!error_.empty()) return error_;
  if (open_ == nullptr) return Fail("the PNG was not begun");
  if (std::string error = open_->deflater.Push(row); !error.empty()) {
    // libpng's own words, when it failed a write, say more.
    return Fail(open_->session.message.text[0] != '\0' ? std::string(open_->session.message.text)
                                                        : error);
  }
  return {};
}

PngWriteResult PngStreamWriter::Finish() {
  PngWriteResult result;
  if (!error_.empty() || open_ == nullptr) {
    result.error = error_.empty() ? "the PNG was not begun" : error_;
    return result;
  }
  std::string error = open_->deflater.Finish();
  if (!error.empty() && open_->session.message.text[0] != '\0') error = open_->session.message.text;
  if (error.empty() && !WriteChunk(&open_->session, "IEND", nullptr, 0)) {
    error = open_->session.message.text;
  }
  if (!error.empty()) {
    result.error = Fail(std::move(error));
    return result;
  }
  png_destroy_write_struct(&open_->session.png, &open_->session.info);
  std::FILE* file = std::exchange(open_->file, nullptr);
  CloseWritten(file, shown_.empty() ? open_->path : shown_, true, &result);
  if (!result.error.empty()) {
    std::remove(open_->path.c_str());
    error_ = result.error;
  }
  open_.reset();
  finished_ = true;
  return result;
}

}  // namespace qfpsd

// What `qfpsd load --layer` and `qfpsd layers` share: the PNG files of a
// delivered layer and its mask, and the layer's attributes as text.
#pragma once

#include <cstdint>
#include <string>

#include "args.h"
#include "composite_picture.h"
#include "load_session.h"
#include "png_deflate.h"
#include "png_layout.h"
#include "output_file.h"
#if defined(QFPSD_HAVE_PNG)
#include "png_file_output.h"
#include "png_writer.h"
#endif

namespace qfpsd {

// Whether this build writes PNG files at all (libpng found for the target).
#if defined(QFPSD_HAVE_PNG)
inline constexpr bool kWritesPng = true;
#else
inline constexpr bool kWritesPng = false;
#endif

// --keep-matte and --to-srgb, which load, convert, layers and render take
// for the stored composite they write, and the lines of help that say so
// (a literal, so that each command's help text takes it in).
inline constexpr OptionDef kKeepMatteOption = {"keep-matte", false};
inline constexpr OptionDef kToSrgbOption = {"to-srgb", false};
#define QFPSD_PICTURE_OPTIONS_HELP                                                   \
  "  --keep-matte the stored composite's colours as stored: those of a\n"           \
  "               transparent document are blended with white where it is\n"        \
  "               transparent, which is otherwise taken out (grey documents\n"      \
  "               get their transparency either way).\n"                            \
  "  --to-srgb    grey and RGB pixels converted from the document's colour\n"      \
  "               profile to sRGB (lcms2; refused by builds without it)\n"          \
  "               instead of carrying the profile.\n"
// Fills *out from the parsed options; returns a usage error (--to-srgb in
// a build without lcms2), else an empty string.
std::string TakePictureOptions(const ParsedArgs& parsed, PictureOptions* out);

// --png-level, which load, convert and render take for the PNG they write.
inline constexpr OptionDef kPngLevelOption = {"png-level", true};
#define QFPSD_PNG_LEVEL_HELP                                                        \
  "  --png-level N deflate level of the PNG: 0 (stored, fastest) to 9\n"           \
  "               (smallest); 6 unless given, libpng's and zlib's default.\n"
// Fills *out's level from --png-level; returns a usage error, else empty.
std::string TakePngLevel(const ParsedArgs& parsed, PngWriteOptions* out);

struct WrittenFile {
  std::string error;        // empty on success
  std::string description;  // "3 x 2, 8-bit RGBA, 91 bytes"
};

// Writes the delivered rows to `path` as PNG (see ToPngImage); takes the
// rows over.  In a build without libpng every call fails with a message.
WrittenFile WriteDeliveredPng(const std::string& path, DeliveredImage&& image,
                              const PngWriteOptions& options = {});


// The blend key as printable text: bytes outside printable ASCII become
// '?', so that the key can be shown and put in JSON as it is.
std::string PrintableBlendKey(const std::string& key);

// "name: ...", "left: ..." and the rest, one line each, for a loaded layer.
std::string DescribeLayer(std::int32_t layer, const DeliveredLayer& attributes,
                          const DeliveredImage& image);

// What `qfpsd layers` writes into a folder, as `qfpsd layers` and
// `qfpsd convert --layers` both write it.
struct LayerFolder {
  // 1, or the status that stopped the folder being written (fltInfo's,
  // or kCannotCreate / kShortWrite for the folder or its index) with
  // `error` saying why.
  std::int32_t status = 1;
  std::string error;
  std::int32_t count = 0;  // layers a host counts
  int written = 0;         // layer files written
  int failed = 0;          // layers not written for a failure
  std::string firstFailure;  // "layer N: why (status S)" of the first
  std::string index;         // the index file's path, once it is written
};

// Loads every counted layer of `file` (UTF-8; `path16` the same in UTF-16)
// into `outDir` (created when missing) with its mask, then writes the
// index, the stored composite (as a picture with `picture`) and the viewer
// page; with `printEntries` one line per layer on stdout.  A layer that
// fails does not stop the others.  Layers carry the document's colour tag.
LayerFolder WriteLayerFolder(const std::string& file, const std::u16string& path16,
                             const std::string& outDir, bool printEntries,
                             const PictureOptions& picture = {});

}  // namespace qfpsd

// The load driver behind fltLoad and the state its three paths share.
#pragma once

#include <cstdint>

#include "Format/header.h"
#include "Format/load_color.h"
#include "psd/staging.h"
#include "qf_records.h"

namespace qf {

// What the composite, layer and channel paths know of the open document.
struct LoadDocument {
  std::int32_t fd = -1;
  PsdHeader header{};
  std::int16_t channels = 0;  // normalised by the composite-load rule
  bool extraChannel = false;  // a fifth CMYK channel is its transparency
  std::int64_t dataStart = 0; // right after the compression method
  std::uint16_t compression = 0;
  std::int64_t fileSize = 0;
  // The name fd was opened by (a staged copy's), for further descriptors of
  // the same file; null when there is none.
  const char16_t* path = nullptr;
};

// Whether the image data after dataStart can hold the first `channels` of
// the document's header channels, `rowBytes` a row: kOk, or kShortRead
// before anything is sized from the header.
std::int32_t CheckImageDataFits(const LoadDocument& doc, std::uint32_t rowBytes,
                                std::uint32_t channels);

// The load of a module built with `format`.
std::int32_t LoadFile(LoadRequest* request, const FileFormat& format);

// The composite image (image data section) into the host's rows.  A CMYK
// or Lab document's `converter` is created here, once the composite is
// known to be read, and converts every row on whichever threads gather
// them (a converter's tables take long to build).  *converterFailed tells
// that the load ended because it could not be made (the host bitmap is
// then left alone, as before any row).
std::int32_t LoadComposite(LoadRequest* request, const LoadDocument& doc,
                           LoadConverter* converter, bool* converterFailed);
// One layer (the request's layerInfo is set).  *releaseHost tells the
// driver whether the host bitmap goes to BitmapFree: not on the exits
// before the layer is loaded (bad record size, no layers, bad index, table
// read failures, an empty layer) nor on success; on every failure from the
// layer load on.
std::int32_t LoadLayerRequest(LoadRequest* request, const LoadDocument& doc, bool* releaseHost);
// One channel of the image data as a grey image.
std::int32_t LoadSingleChannel(LoadRequest* request, const LoadDocument& doc);

// Row flags of row y of an image of `height` rows.
inline std::int32_t RowFlags(std::int32_t y, std::int32_t height) {
  std::int32_t flags = kRowFlagsEvery;
  if (y == 0) flags |= kRowFlagFirst;
  if (y == height - 1) flags |= kRowFlagLast;
  return flags;
}

}  // namespace qf

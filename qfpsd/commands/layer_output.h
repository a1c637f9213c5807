// What `qfpsd load --layer` and `qfpsd layers` share: the PNG files of a
// delivered layer and its mask, and the layer's attributes as text.
#pragma once

#include <cstdint>
#include <string>

#include "load_session.h"
#include "png_layout.h"

namespace qfpsd {

struct WrittenFile {
  std::string error;        // empty on success
  std::string description;  // "3 x 2, 8-bit RGBA, 91 bytes"
};

// Writes the delivered rows to `path` as PNG (see ToPngImage); takes the
// rows over.  In a build without libpng every call fails with a message.
WrittenFile WriteDeliveredPng(const std::string& path, DeliveredImage&& image);

// The blend key as printable text: bytes outside printable ASCII become
// '?', so that the key can be shown and put in JSON as it is.
std::string PrintableBlendKey(const std::string& key);

// "name: ...", "left: ..." and the rest, one line each, for a loaded layer.
std::string DescribeLayer(std::int32_t layer, const DeliveredLayer& attributes,
                          const DeliveredImage& image);

}  // namespace qfpsd

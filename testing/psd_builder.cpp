#include "psd_builder.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "packbits.h"

namespace qft {
namespace {

// Zero-filled fixtures larger than this are surely a recipe mistake; tests
// of huge dimensions give raw image data instead.
constexpr std::uint64_t kLargestZeroFill = 256u << 20;
constexpr std::uint32_t kLargestMaskData = 1u << 20;

void AppendChars(Bytes& out, const char (&chars)[4]) {
  out.insert(out.end(), chars, chars + 4);
}

void AppendBe32Signed(Bytes& out, std::int32_t v) {
  AppendBe32(out, static_cast<std::uint32_t>(v));
}

// Length byte + bytes, zero-padded so that the whole is a multiple of `unit`.
void AppendPascal(Bytes& out, const std::string& text, std::size_t unit) {
  if (text.size() > 255) throw std::invalid_argument("name longer than 255 bytes");
  const std::size_t start = out.size();
  out.push_back(static_cast<std::uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  while ((out.size() - start) % unit != 0) out.push_back(0);
}

std::uint64_t Extent(std::int32_t from, std::int32_t to) {
  const std::int64_t d = static_cast<std::int64_t>(to) - from;
  return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

// Row-major samples of `height` rows of `rowBytes` as PackBits with a u16
// count per row (u32 in a large document); `counts` and `rows` receive the
// two parts.
void EncodeRows(const Bytes& samples, std::size_t rowBytes, std::size_t height,
                Bytes& counts, Bytes& rows, bool large = false) {
  for (std::size_t y = 0; y < height; ++y) {
    const Bytes packed = PackBitsEncode(samples.data() + y * rowBytes, rowBytes);
    if (large) {
      AppendBe32(counts, static_cast<std::uint32_t>(packed.size()));
    } else {
      if (packed.size() > 0xffff) throw std::invalid_argument("packed row too long");
      AppendBe16(counts, static_cast<std::uint16_t>(packed.size()));
    }
    AppendBytes(rows, packed);
  }
}

// A length of 4 bytes, or of 8 in a large document.
void AppendLength(Bytes& out, std::uint64_t v, bool large) {
  if (large) AppendBe32(out, static_cast<std::uint32_t>(v >> 32));
  AppendBe32(out, static_cast<std::uint32_t>(v));
}

// Rows delta-coded as compression 3 stores them.  32-bit rows are first
// split into byte planes.
void PredictRow(std::uint8_t* row, std::size_t rowBytes, std::uint16_t depth) {
  if (depth == 16) {
    for (std::size_t i = rowBytes / 2; i-- > 1;) {
      StoreBe16(row + 2 * i,
                static_cast<std::uint16_t>(LoadBe16(row + 2 * i) - LoadBe16(row + 2 * i - 2)));
    }
    return;
  }
  if (depth == 32) {
    const std::size_t width = rowBytes / 4;
    const Bytes copy(row, row + 4 * width);
    for (std::size_t x = 0; x < width; ++x) {
      for (std::size_t k = 0; k < 4; ++k) row[k * width + x] = copy[4 * x + k];
    }
  }
  for (std::size_t i = rowBytes; i >= 2; --i) {
    row[i - 1] = static_cast<std::uint8_t>(row[i - 1] - row[i - 2]);
  }
}

}  // namespace

Bytes ZipEncodeRows(const Bytes& samples, std::size_t rowBytes, std::uint16_t depth,
                    bool predicted) {
  Bytes data = samples;
  if (predicted && rowBytes != 0) {
    for (std::size_t y = 0; y + rowBytes <= data.size(); y += rowBytes) {
      PredictRow(data.data() + y, rowBytes, depth);
    }
  }
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9) != Z_OK) {
    throw std::invalid_argument("zlib could not compress");
  }
  out.resize(size);
  return out;
}

namespace {

// The compression word and the data of one layer channel.
Bytes EncodeLayerChannel(const LayerSpec& layer, const LayerChannelSpec& channel,
                         std::uint16_t depth, bool large) {
  Bytes out;
  AppendBe16(out, channel.compression);
  if (channel.rawData) {
    AppendBytes(out, *channel.rawData);
    return out;
  }
  const bool userMask = channel.id == -2;
  const std::uint64_t width = userMask ? Extent(layer.maskLeft, layer.maskRight)
                                       : Extent(layer.left, layer.right);
  const std::uint64_t height = userMask ? Extent(layer.maskTop, layer.maskBottom)
                                        : Extent(layer.top, layer.bottom);
  const std::uint64_t rowBytes = (depth * width + 7) / 8;
  const std::uint64_t size = rowBytes * height;
  Bytes zeros;
  const Bytes* samples = &channel.samples;
  if (channel.samples.empty() && size != 0) {
    if (size > kLargestZeroFill) throw std::invalid_argument("layer channel too large");
    zeros.assign(size, 0);
    samples = &zeros;
  }
  if (channel.compression == 2 || channel.compression == 3) {
    AppendBytes(out, ZipEncodeRows(*samples, rowBytes, depth, channel.compression == 3));
    return out;
  }
  if (channel.compression != 1) {
    AppendBytes(out, *samples);
    return out;
  }
  if (samples->size() != size) {
    throw std::invalid_argument("layer channel samples do not fit the rectangle");
  }
  Bytes counts;
  Bytes rows;
  EncodeRows(*samples, rowBytes, height, counts, rows, large);
  AppendBytes(out, counts);
  AppendBytes(out, rows);
  return out;
}

Bytes BuildMaskData(const LayerSpec& layer) {
  if (layer.maskLength > kLargestMaskData) {
    throw std::invalid_argument("mask data too long; use rawExtraData");
  }
  Bytes rect;
  AppendBe32Signed(rect, layer.maskTop);
  AppendBe32Signed(rect, layer.maskLeft);
  AppendBe32Signed(rect, layer.maskBottom);
  AppendBe32Signed(rect, layer.maskRight);
  Bytes full = rect;
  full.push_back(layer.maskDefault);
  full.push_back(layer.maskFlags);
  if (layer.realMask || layer.maskParameters) {
    if (layer.realMask) {
      const LayerSpec::RealMask& real = *layer.realMask;
      full.push_back(real.flags);
      full.push_back(real.defaultColor);
      AppendBe32Signed(full, real.top);
      AppendBe32Signed(full, real.left);
      AppendBe32Signed(full, real.bottom);
      AppendBe32Signed(full, real.right);
    }
    if (layer.maskParameters) AppendBytes(full, *layer.maskParameters);
    while (full.size() < 20 || full.size() % 4 != 0) full.push_back(0);
    return full;
  }
  full.push_back(0);  // 20: padding; 36: real flags
  full.push_back(0);  // 20: padding; 36: real default colour
  AppendBytes(full, rect);
  full.resize(std::max<std::size_t>(full.size(), layer.maskLength), 0);
  full.resize(layer.maskLength);
  return full;
}

Bytes BuildLuni(const std::u16string& text) {
  Bytes data;
  AppendBe32(data, static_cast<std::uint32_t>(text.size()));
  for (char16_t unit : text) AppendBe16(data, static_cast<std::uint16_t>(unit));
  while (data.size() % 4 != 0) data.push_back(0);
  Bytes out;
  AppendBytes(out, "8BIMluni", 8);
  AppendBe32(out, static_cast<std::uint32_t>(data.size()));
  AppendBytes(out, data);
  return out;
}

Bytes BuildResourceSection(const PsdSpec& recipe) {
  Bytes blocks;
  if (recipe.rawResourceSection) {
    blocks = *recipe.rawResourceSection;
  } else {
    for (const ResourceSpec& r : recipe.resources) AppendBytes(blocks, BuildResourceBlock(r));
  }
  Bytes out;
  AppendBe32(out, recipe.resourceLengthOverride.value_or(
                      static_cast<std::uint32_t>(blocks.size())));
  AppendBytes(out, blocks);
  return out;
}

Bytes BuildColorModeSection(const PsdSpec& recipe) {
  Bytes out;
  AppendBe32(out, static_cast<std::uint32_t>(recipe.colorModeData.size()));
  AppendBytes(out, recipe.colorModeData);
  return out;
}

Bytes BuildHeader(const PsdSpec& recipe) {
  Bytes out;
  AppendChars(out, recipe.signature);
  AppendBe16(out, recipe.version);
  out.insert(out.end(), 6, 0);
  AppendBe16(out, static_cast<std::uint16_t>(recipe.channels));
  AppendBe32(out, recipe.height);
  AppendBe32(out, recipe.width);
  AppendBe16(out, recipe.depth);
  AppendBe16(out, recipe.mode);
  return out;
}

}  // namespace

void AppendBe16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void AppendBe32(Bytes& out, std::uint32_t v) {
  AppendBe16(out, static_cast<std::uint16_t>(v >> 16));
  AppendBe16(out, static_cast<std::uint16_t>(v));
}

void AppendBytes(Bytes& out, const Bytes& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void AppendBytes(Bytes& out, const char* text, std::size_t n) {
  out.insert(out.end(), text, text + n);
}

void StoreBe16At(Bytes& out, std::size_t offset, std::uint16_t v) {
  if (offset > out.size() || out.size() - offset < 2) throw std::out_of_range("StoreBe16At");
  StoreBe16(out.data() + offset, v);
}

void StoreBe32At(Bytes& out, std::size_t offset, std::uint32_t v) {
  if (offset > out.size() || out.size() - offset < 4) throw std::out_of_range("StoreBe32At");
  StoreBe32(out.data() + offset, v);
}

ResourceSpec ResolutionResource(std::uint32_t hRes16_16, std::uint16_t hUnit,
                                std::uint32_t vRes16_16, std::uint16_t vUnit) {
  ResourceSpec r;
  r.id = 1005;
  AppendBe32(r.data, hRes16_16);
  AppendBe16(r.data, hUnit);
  AppendBe16(r.data, 1);
  AppendBe32(r.data, vRes16_16);
  AppendBe16(r.data, vUnit);
  AppendBe16(r.data, 1);
  return r;
}

ResourceSpec AlphaNamesResource(const std::vector<std::u16string>& names) {
  ResourceSpec r;
  r.id = 1045;
  for (const std::u16string& name : names) {
    AppendBe32(r.data, static_cast<std::uint32_t>(name.size()));
    for (char16_t unit : name) AppendBe16(r.data, static_cast<std::uint16_t>(unit));
  }
  return r;
}

Bytes BuildResourceBlock(const ResourceSpec& resource) {
  Bytes out;
  AppendChars(out, resource.signature);
  AppendBe16(out, resource.id);
  AppendPascal(out, resource.name, 2);
  AppendBe32(out, resource.sizeOverride.value_or(
                      static_cast<std::uint32_t>(resource.data.size())));
  AppendBytes(out, resource.data);
  if (resource.data.size() % 2 != 0) out.push_back(0);
  return out;
}

std::size_t PlaneRowBytes(std::uint16_t depth, std::uint32_t width) {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(depth) * width + 7) / 8);
}

Bytes BuildLayerRecord(const LayerSpec& layer, std::uint16_t depth, bool large) {
  Bytes out;
  AppendBe32Signed(out, layer.top);
  AppendBe32Signed(out, layer.left);
  AppendBe32Signed(out, layer.bottom);
  AppendBe32Signed(out, layer.right);
  AppendBe16(out, static_cast<std::uint16_t>(layer.channels.size()));
  for (const LayerChannelSpec& channel : layer.channels) {
    AppendBe16(out, static_cast<std::uint16_t>(channel.id));
    const std::uint64_t length = channel.lengthOverride
                                     ? *channel.lengthOverride
                                     : EncodeLayerChannel(layer, channel, depth, large).size();
    AppendLength(out, length, large);
  }
  AppendChars(out, layer.blendSignature);
  AppendChars(out, layer.blendKey);
  out.push_back(layer.opacity);
  out.push_back(layer.clipping);
  out.push_back(layer.flags);
  out.push_back(0);  // filler

  Bytes extra;
  if (layer.rawExtraData) {
    extra = *layer.rawExtraData;
  } else {
    const Bytes mask = BuildMaskData(layer);
    AppendBe32(extra, layer.realMask || layer.maskParameters
                          ? static_cast<std::uint32_t>(mask.size())
                          : layer.maskLength);
    AppendBytes(extra, mask);
    AppendBe32(extra, static_cast<std::uint32_t>(layer.blendingRanges.size()));
    AppendBytes(extra, layer.blendingRanges);
    AppendPascal(extra, layer.name, 4);
    if (layer.luni) AppendBytes(extra, BuildLuni(*layer.luni));
    AppendBytes(extra, layer.extraInfo);
  }
  AppendBe32(out, layer.extraLengthOverride.value_or(
                      static_cast<std::uint32_t>(extra.size())));
  AppendBytes(out, extra);
  return out;
}

Bytes BuildLayerChannelData(const LayerSpec& layer, std::uint16_t depth, bool large) {
  Bytes out;
  for (const LayerChannelSpec& channel : layer.channels) {
    AppendBytes(out, EncodeLayerChannel(layer, channel, depth, large));
  }
  return out;
}

Bytes BuildLayerSection(const PsdSpec& recipe) {
  const bool large = recipe.version == 2;
  Bytes body;
  if (recipe.rawLayerSection) {
    body = *recipe.rawLayerSection;
  } else if (recipe.hasLayerSection) {
    Bytes info;
    if (!recipe.layers.empty() || recipe.storedLayerCount) {
      AppendBe16(info, static_cast<std::uint16_t>(recipe.storedLayerCount.value_or(
                           static_cast<std::int16_t>(recipe.layers.size()))));
      for (const LayerSpec& layer : recipe.layers) {
        AppendBytes(info, BuildLayerRecord(layer, recipe.depth, large));
      }
      for (const LayerSpec& layer : recipe.layers) {
        AppendBytes(info, BuildLayerChannelData(layer, recipe.depth, large));
      }
      if (recipe.padLayerInfo && !recipe.deepLayerKey && info.size() % 2 != 0) info.push_back(0);
    }
    if (recipe.deepLayerKey) {
      if (recipe.deepLayerKey->size() != 4) throw std::invalid_argument("block key of 4 bytes");
      AppendLength(body, recipe.layerInfoLengthOverride.value_or(0), large);
      AppendBe32(body, static_cast<std::uint32_t>(recipe.globalMaskInfo.size()));
      AppendBytes(body, recipe.globalMaskInfo);
      AppendBytes(body, recipe.sectionBlocks);
      AppendBytes(body, "8BIM", 4);
      AppendBytes(body, recipe.deepLayerKey->data(), 4);
      AppendLength(body, recipe.deepBlockLengthOverride.value_or(static_cast<std::uint32_t>(info.size())),
                   large);
      AppendBytes(body, info);
      while (body.size() % 4 != 0) body.push_back(0);
    } else {
      AppendLength(body, recipe.layerInfoLengthOverride.value_or(
                             static_cast<std::uint32_t>(info.size())), large);
      AppendBytes(body, info);
      if (!recipe.globalMaskInfo.empty() || !recipe.sectionBlocks.empty()) {
        AppendBe32(body, static_cast<std::uint32_t>(recipe.globalMaskInfo.size()));
        AppendBytes(body, recipe.globalMaskInfo);
        AppendBytes(body, recipe.sectionBlocks);
      }
    }
  }
  Bytes out;
  AppendLength(out, recipe.layerSectionLengthOverride.value_or(
                        static_cast<std::uint32_t>(body.size())), large);
  AppendBytes(out, body);
  return out;
}

Bytes BuildImageData(const PsdSpec& recipe) {
  Bytes out;
  AppendBe16(out, recipe.compression);
  if (recipe.rawImageData) {
    AppendBytes(out, *recipe.rawImageData);
    return out;
  }
  const std::size_t rowBytes = PlaneRowBytes(recipe.depth, recipe.width);
  const std::uint64_t planeSize = static_cast<std::uint64_t>(rowBytes) * recipe.height;
  std::vector<Bytes> zeroPlanes;
  const std::vector<Bytes>* planes = &recipe.planes;
  if (recipe.planes.empty()) {
    const std::size_t count = recipe.channels > 0 ? static_cast<std::size_t>(recipe.channels) : 0;
    if (planeSize * count > kLargestZeroFill) {
      throw std::invalid_argument("image too large to zero-fill; use rawImageData");
    }
    zeroPlanes.assign(count, Bytes(planeSize, 0));
    planes = &zeroPlanes;
  }
  for (const Bytes& plane : *planes) {
    if (plane.size() != planeSize) throw std::invalid_argument("plane of the wrong size");
  }
  if (recipe.compression == 2 || recipe.compression == 3) {
    Bytes all;
    for (const Bytes& plane : *planes) AppendBytes(all, plane);
    AppendBytes(out, ZipEncodeRows(all, rowBytes, recipe.depth, recipe.compression == 3));
    return out;
  }
  if (recipe.compression != 1) {
    for (const Bytes& plane : *planes) AppendBytes(out, plane);
    return out;
  }
  Bytes counts;
  Bytes rows;
  for (const Bytes& plane : *planes) {
    EncodeRows(plane, rowBytes, recipe.height, counts, rows, recipe.version == 2);
  }
  AppendBytes(out, counts);
  AppendBytes(out, rows);
  return out;
}

Bytes BuildPsd(const PsdSpec& recipe) {
  Bytes out = BuildHeader(recipe);
  AppendBytes(out, BuildColorModeSection(recipe));
  AppendBytes(out, BuildResourceSection(recipe));
  AppendBytes(out, BuildLayerSection(recipe));
  AppendBytes(out, BuildImageData(recipe));
  AppendBytes(out, recipe.trailing);
  return out;
}

PsdLayout LayoutOf(const PsdSpec& recipe) {
  PsdLayout layout;
  layout.colorModeLength = 26;
  layout.resourcesLength = layout.colorModeLength + 4 + recipe.colorModeData.size();
  layout.layerSectionLength = layout.resourcesLength + BuildResourceSection(recipe).size();
  layout.imageData = layout.layerSectionLength + BuildLayerSection(recipe).size();
  layout.end = layout.imageData + BuildImageData(recipe).size();
  return layout;
}

Bytes Hex(const std::string& text) {
  Bytes b;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ' || text[i] == '|') {
      ++i;
      continue;
    }
    b.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return b;
}

}  // namespace qft

/*
 * Builds a small layered RGB PSD document in memory, with no input. MakeLayers describes the
 * layers as planes of samples, MakeComposite flattens the same layers over a background, and the
 * Put functions append everything big-endian to one growing buffer. Sections whose size is not
 * known beforehand open with StartLength and are closed by EndLength once their content is
 * written. PackBitsEncode compresses the rows of both the RLE layer and the composite.
 */
#include "sample.h"

#include <array>
#include <string>
#include <string_view>

namespace qfpsd {
namespace {

using Bytes = std::vector<std::uint8_t>;

// --- Big-endian writing -------------------------------------------------------
void Put8(Bytes& out, std::uint8_t v) { out.push_back(v); }
// High byte first: 0x1234 is written as 12 34.
void Put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void Put32(Bytes& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v >> 16));
  Put16(out, static_cast<std::uint16_t>(v));
}
// Negative values go out as their two's complement bits.
void PutI32(Bytes& out, std::int32_t v) { Put32(out, static_cast<std::uint32_t>(v)); }
void PutText(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void PutBytes(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
// The padding is counted from `start`, not from the beginning of the buffer, so alignment is
// relative to the field or block being padded.
void PadTo(Bytes& out, std::size_t start, std::size_t multiple) {
  while ((out.size() - start) % multiple != 0) out.push_back(0);
}
// Writes a u32 length placeholder and returns its offset.
std::size_t StartLength(Bytes& out) {
  // An offset is kept rather than a pointer, because later appends may reallocate the vector.
  const std::size_t at = out.size();
  Put32(out, 0);
  return at;
}
// Fills a placeholder with the bytes written since it.
void EndLength(Bytes& out, std::size_t at) {
  // The four bytes of the length field itself are not counted. Everything appended so far is, so
  // this must run right after the last byte that belongs to the block.
  const auto n = static_cast<std::uint32_t>(out.size() - at - 4);
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
}

// --- Pixels -------------------------------------------------------------------
constexpr std::int16_t kTransparency = -1;

// A plane of one channel, row-major, one byte per sample.
struct Plane {
  // -1 is transparency; 0, 1 and 2 are red, green and blue.
  std::int16_t id;
  Bytes samples;
};

struct SampleLayer {
  // Bottom and right are exclusive, so width and height are plain differences.
  std::int32_t top, left, bottom, right;
  std::uint16_t compression;  // 0 raw, 1 RLE
  std::string_view name;
  std::u16string_view unicodeName;  // empty: no "luni" block
  std::vector<Plane> planes;        // empty samples for an empty layer
};

std::int32_t Width(const SampleLayer& l) { return l.right - l.left; }
std::int32_t Height(const SampleLayer& l) { return l.bottom - l.top; }

template <typename SampleAt>
Bytes MakePlane(std::int32_t width, std::int32_t height, SampleAt sampleAt) {
  Bytes plane;
  plane.reserve(static_cast<std::size_t>(width * height));
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) plane.push_back(sampleAt(x, y));
  }
  return plane;
}

bool InDisc(std::int32_t x, std::int32_t y) {
  // Centre (14.5, 14.5), radius 14: doubled coordinates keep it integral.
  const std::int32_t dx = 2 * x - 29;
  // On row 14, x = 0 gives 841 + 1 = 842, above 784 and outside; x = 1 gives 729 + 1 = 730 and is
  // inside.
  const std::int32_t dy = 2 * y - 29;
  return dx * dx + dy * dy <= 28 * 28;
}

// Layers are listed bottom first, the order in which they are both stored and painted. Each one's
// planes must be transparency, red, green, blue, because MakeComposite picks them by position and
// not by id. Rectangles must lie inside the canvas, since nothing clips them there.
std::vector<SampleLayer> MakeLayers() {
  auto u8 = [](std::int32_t v) { return static_cast<std::uint8_t>(v); };
  std::vector<SampleLayer> layers;

  SampleLayer square{4, 6, 20, 22, 0, "Raw square", u"", {}};
  const std::int32_t sw = Width(square), sh = Height(square);
  square.planes.push_back({kTransparency, MakePlane(sw, sh, [](auto, auto) { return 0xFF; })});
  square.planes.push_back({0, MakePlane(sw, sh, [](auto, auto) { return 0xFF; })});
  // The layer is 16 pixels wide, so this runs from 0 to 240 without wrapping.
  square.planes.push_back({1, MakePlane(sw, sh, [&](std::int32_t x, auto) { return u8(x * 16); })});
  square.planes.push_back({2, MakePlane(sw, sh, [&](auto, std::int32_t y) { return u8(0x40 + y * 4); })});
  layers.push_back(std::move(square));

  // An empty layer, as an editor writes one: a zero rectangle whose channels
  // hold only their compression word.
  SampleLayer empty{0, 0, 0, 0, 0, "Empty", u"", {}};
  for (std::int16_t id : {kTransparency, std::int16_t{0}, std::int16_t{1}, std::int16_t{2}}) {
    empty.planes.push_back({id, {}});
  }
  layers.push_back(std::move(empty));

  // The 30 by 30 rectangle matches the fixed centre and radius in InDisc; changing its size means
  // changing that test too.
  SampleLayer disc{14, 28, 44, 58, 1, "RLE disc", u"RLE disc \u2013 \u00e9t\u00e9", {}};
  const std::int32_t dw = Width(disc), dh = Height(disc);
  disc.planes.push_back({kTransparency, MakePlane(dw, dh, [](std::int32_t x, std::int32_t y) {
                           return InDisc(x, y) ? 0xFF : 0x00;
                         })});
  disc.planes.push_back({0, MakePlane(dw, dh, [](auto, auto) { return 0x20; })});
  disc.planes.push_back({1, MakePlane(dw, dh, [&](auto, std::int32_t y) { return u8(y * 8); })});
  disc.planes.push_back({2, MakePlane(dw, dh, [](auto, auto) { return 0xE0; })});
  layers.push_back(std::move(disc));
  return layers;
}

// The composite: the gradient background with the layers drawn over it
// (full alpha where a layer's transparency is 255, none elsewhere).
std::array<Bytes, 3> MakeComposite(const std::vector<SampleLayer>& layers) {
  std::array<Bytes, 3> rgb;
  rgb[0] = MakePlane(kSampleWidth, kSampleHeight,
                     [](std::int32_t x, auto) { return static_cast<std::uint8_t>(x * 4); });
  rgb[1] = MakePlane(kSampleWidth, kSampleHeight,
                     [](auto, std::int32_t y) { return static_cast<std::uint8_t>(y * 5); });
  // A checkerboard of 8-pixel squares: (0, 0) gives 0x40 and (8, 0) gives 0xC0.
  rgb[2] = MakePlane(kSampleWidth, kSampleHeight, [](std::int32_t x, std::int32_t y) {
    return static_cast<std::uint8_t>(((x / 8 + y / 8) % 2) != 0 ? 0xC0 : 0x40);
  });
  for (const SampleLayer& layer : layers) {
    const std::int32_t w = Width(layer);
    if (w == 0 || Height(layer) == 0) continue;
    const Bytes& alpha = layer.planes[0].samples;
    for (std::int32_t y = 0; y < Height(layer); ++y) {
      for (std::int32_t x = 0; x < w; ++x) {
        const auto src = static_cast<std::size_t>(y * w + x);
        if (alpha[src] != 0xFF) continue;
        // Layer coordinates are shifted to the canvas here: the disc's pixel (0, 0) lands in row
        // 14, column 28.
        const auto dst = static_cast<std::size_t>((layer.top + y) * kSampleWidth + layer.left + x);
        for (std::size_t c = 0; c < 3; ++c) rgb[c][dst] = layer.planes[c + 1].samples[src];
      }
    }
  }
  return rgb;
}

// RLE image data of planes of `height` rows: the u16 byte counts of every
// row of every plane first, then the packed rows in the same order.
Bytes EncodeRlePlanes(const std::vector<const Bytes*>& planes, std::int32_t width,
                      std::int32_t height) {
  // Counts and rows are gathered apart because every count must precede the first packed row.
  Bytes counts;
  Bytes rows;
  for (const Bytes* plane : planes) {
    for (std::int32_t y = 0; y < height; ++y) {
      // Each row is packed by itself, so no run crosses into the next row and the count describes
      // exactly one row.
      const Bytes packed =
          PackBitsEncode(plane->data() + static_cast<std::size_t>(y * width),
                         static_cast<std::size_t>(width));
      Put16(counts, static_cast<std::uint16_t>(packed.size()));
      PutBytes(rows, packed);
    }
  }
  PutBytes(counts, rows);
  return counts;
}

// One channel's image data, compression word included.
Bytes EncodeChannel(const SampleLayer& layer, const Plane& plane) {
  Bytes out;
  Put16(out, layer.compression);
  // An empty layer's channel is just the compression word, two bytes long.
  if (plane.samples.empty()) return out;
  if (layer.compression == 1) {
    PutBytes(out, EncodeRlePlanes({&plane.samples}, Width(layer), Height(layer)));
  } else {
    PutBytes(out, plane.samples);
  }
  return out;
}

// Writes a layer's description without its pixels. `channelData` must run parallel to the layer's
// planes, already encoded, since only the sizes are taken from it.
void PutLayerRecord(Bytes& out, const SampleLayer& layer,
                    const std::vector<Bytes>& channelData) {
  PutI32(out, layer.top);
  PutI32(out, layer.left);
  PutI32(out, layer.bottom);
  PutI32(out, layer.right);
  Put16(out, static_cast<std::uint16_t>(layer.planes.size()));
  for (std::size_t c = 0; c < layer.planes.size(); ++c) {
    Put16(out, static_cast<std::uint16_t>(layer.planes[c].id));
    // The size includes the compression word, so an empty channel is listed with 2, not 0.
    Put32(out, static_cast<std::uint32_t>(channelData[c].size()));
  }
  PutText(out, "8BIMnorm");
  Put8(out, 255);  // opacity
  Put8(out, 0);    // clipping: base
  Put8(out, 0);    // flags: visible
  Put8(out, 0);
  // This length covers the mask, the blending ranges, both names and their padding.
  const std::size_t extra = StartLength(out);
  Put32(out, 0);  // no layer mask
  Put32(out, 0);  // no blending ranges
  const std::size_t nameStart = out.size();
  // The length is one byte, so names must stay within 255 bytes. It counts towards the padding:
  // "Raw square" takes 1 + 10 bytes and one zero to reach 12.
  Put8(out, static_cast<std::uint8_t>(layer.name.size()));
  PutText(out, layer.name);
  PadTo(out, nameStart, 4);
  if (!layer.unicodeName.empty()) {
    PutText(out, "8BIMluni");
    const std::size_t block = StartLength(out);
    // Counts UTF-16 units, not bytes. The disc's name has 14 units, so the block holds 4 + 28 = 32
    // bytes and needs no padding.
    Put32(out, static_cast<std::uint32_t>(layer.unicodeName.size()));
    for (char16_t unit : layer.unicodeName) Put16(out, unit);
    // Padding comes before EndLength, so the block's length includes it.
    PadTo(out, block + 4, 4);
    EndLength(out, block);
  }
  EndLength(out, extra);
}

void PutLayerSection(Bytes& out, const std::vector<SampleLayer>& layers) {
  const std::size_t section = StartLength(out);
  const std::size_t info = StartLength(out);
  Put16(out, static_cast<std::uint16_t>(layers.size()));
  // Channels are encoded before their record is written, because the record needs their sizes, and
  // kept until all records are out, because the pixel data follows the last record in the same
  // layer and channel order.
  std::vector<std::vector<Bytes>> data;
  for (const SampleLayer& layer : layers) {
    std::vector<Bytes>& channels = data.emplace_back();
    for (const Plane& plane : layer.planes) channels.push_back(EncodeChannel(layer, plane));
    PutLayerRecord(out, layer, channels);
  }
  for (const std::vector<Bytes>& channels : data) {
    for (const Bytes& channel : channels) PutBytes(out, channel);
  }
  PadTo(out, info + 4, 2);
  // The inner length closes before the global mask field and the outer one after it, so only the
  // section's length includes those four bytes.
  EndLength(out, info);
  Put32(out, 0);  // no global layer mask
  EndLength(out, section);
}

void PutResolutionResource(Bytes& out, std::uint32_t dpi) {
  PutText(out, "8BIM");
  Put16(out, 1005);
  Put16(out, 0);  // empty name: length byte and pad byte
  // Two axes of 4 + 2 + 2 bytes each.
  Put32(out, 16);
  for (int axis = 0; axis < 2; ++axis) {
    // 72 becomes 0x00480000; the value must fit in 16 bits to survive the shift.
    Put32(out, dpi << 16);  // 16.16 fixed
    Put16(out, 1);          // pixels per inch
    Put16(out, 1);          // shown in inches
  }
}

}  // namespace

// Alternates between repeats and literals, each with a one-byte header. For example, 5 5 5 1 2
// becomes FE 05 for the repeat, then 01 01 02 for the literal. Empty input gives empty output.
std::vector<std::uint8_t> PackBitsEncode(const std::uint8_t* data, std::size_t n) {
  constexpr std::size_t kMaxRun = 128;
  auto repeatLength = [&](std::size_t at) {
    std::size_t run = 1;
    while (at + run < n && run < kMaxRun && data[at + run] == data[at]) ++run;
    return run;
  };
  Bytes out;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = repeatLength(i);
    if (run >= 2) {
      // Headers run from 255 for a run of 2 down to 129 for a run of 128.
      out.push_back(static_cast<std::uint8_t>(257 - run));
      out.push_back(data[i]);
      i += run;
      continue;
    }
    // A literal ends where a run of three begins: shorter runs cost more as
    // a run of their own than inside the literal.
    const std::size_t start = i;
    while (i < n && i - start < kMaxRun && (i == start || repeatLength(i) < 3)) ++i;
    // The header is the length less one, 0 to 127. With 1 7 7 2 the pair stays inside the literal,
    // giving 03 01 07 07 02.
    out.push_back(static_cast<std::uint8_t>(i - start - 1));
    out.insert(out.end(), data + start, data + i);
  }
  return out;
}

// The sections must come in this order, since a reader finds each one by passing over the one
// before: header, colour mode data, resources, layers, composite.
std::vector<std::uint8_t> BuildSampleDocument() {
  const std::vector<SampleLayer> layers = MakeLayers();
  Bytes out;
  PutText(out, "8BPS");
  Put16(out, 1);  // version
  for (int i = 0; i < 6; ++i) Put8(out, 0);
  Put16(out, 3);  // channels
  // Height comes before width in the header.
  Put32(out, static_cast<std::uint32_t>(kSampleHeight));
  Put32(out, static_cast<std::uint32_t>(kSampleWidth));
  Put16(out, 8);  // depth
  Put16(out, 3);  // RGB
  Put32(out, 0);  // no colour mode data

  const std::size_t resources = StartLength(out);
  PutResolutionResource(out, 72);
  EndLength(out, resources);

  PutLayerSection(out, layers);

  const std::array<Bytes, 3> composite = MakeComposite(layers);
  Put16(out, 1);  // RLE
  // The three planes share one compression word and one table of row counts, unlike layer
  // channels, which each carry their own.
  PutBytes(out, EncodeRlePlanes({&composite[0], &composite[1], &composite[2]},
                                kSampleWidth, kSampleHeight));
  return out;
}

}  // namespace qfpsd

// Writes byte-exact PSD documents from a recipe, so that tests can state
// their fixtures as tables of fields.  Every field has the value a plain
// well-formed file would carry; the *Override and raw* members replace the
// computed bytes for malformed cases.  Nothing here validates the recipe
// beyond what is needed to write it: writing nonsense is the point of a
// malformed fixture.  Contradictions the builder cannot write (a plane of
// the wrong size, a name longer than 255 bytes) throw std::invalid_argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qft {

using Bytes = std::vector<std::uint8_t>;

// --- Big-endian helpers --------------------------------------------------
inline void StoreBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void StoreBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline std::uint16_t LoadBe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t LoadBe32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) |
         (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
// Bytes from hexadecimal text such as "38 42 50 53 | 00 01"; blanks and
// bars separate groups and are ignored.
Bytes Hex(const std::string& text);

// Appending forms.
void AppendBe16(Bytes& out, std::uint16_t v);
void AppendBe32(Bytes& out, std::uint32_t v);
void AppendBytes(Bytes& out, const Bytes& bytes);
void AppendBytes(Bytes& out, const char* text, std::size_t n);
// Overwrites 2 or 4 bytes at `offset` (throws std::out_of_range past the end).
void StoreBe16At(Bytes& out, std::size_t offset, std::uint16_t v);
void StoreBe32At(Bytes& out, std::size_t offset, std::uint32_t v);

// --- Image resources -------------------------------------------------------
struct ResourceSpec {
  char signature[4] = {'8', 'B', 'I', 'M'};
  std::uint16_t id = 0;
  std::string name;  // 8-bit; length byte + bytes, padded to an even total
  Bytes data;        // written as given, plus one zero byte when its size is odd
  // The size field when it must differ from data.size() (the bytes written
  // and their padding still follow data.size()).
  std::optional<std::uint32_t> sizeOverride;
};

// Block 1005: 16.16 fixed resolutions with their units (1 per inch, 2 per
// centimetre); the display units are 1.
ResourceSpec ResolutionResource(std::uint32_t hRes16_16, std::uint16_t hUnit,
                                std::uint32_t vRes16_16, std::uint16_t vUnit);
// Block 1045: per name a u32 unit count and the big-endian UTF-16 units.
ResourceSpec AlphaNamesResource(const std::vector<std::u16string>& names);

// One block's bytes.
Bytes BuildResourceBlock(const ResourceSpec& resource);

// --- Layers ----------------------------------------------------------------
struct LayerChannelSpec {
  std::int16_t id = 0;  // 0.. colour, -1 transparency, -2 user mask
  std::uint16_t compression = 0;  // 1 is PackBits-encoded here, 2 and 3
                                  // deflated (3 with prediction); any other
                                  // value writes `samples` as they are
  // Row-major samples, rows of (depth * width + 7) / 8 bytes (16-bit samples
  // big-endian).  Empty: zeros of the size the rectangle needs.
  Bytes samples;
  // Written verbatim after the compression word, replacing `samples`.
  std::optional<Bytes> rawData;
  // The channel information's data length; by default the bytes written,
  // compression word included.
  std::optional<std::uint32_t> lengthOverride;
};

struct LayerSpec {
  std::int32_t top = 0, left = 0, bottom = 0, right = 0;
  std::vector<LayerChannelSpec> channels;
  char blendSignature[4] = {'8', 'B', 'I', 'M'};
  char blendKey[4] = {'n', 'o', 'r', 'm'};
  std::uint8_t opacity = 255, clipping = 0, flags = 0;
  // Mask data length: 0 none, 20 (rectangle, default colour, flags, two
  // padding bytes), 36 (those 18 bytes, real flags 0, real default 0 and the
  // rectangle again).  Any other length writes that many bytes of the
  // 36-byte layout, zeros beyond it.
  std::uint32_t maskLength = 0;
  std::int32_t maskTop = 0, maskLeft = 0, maskBottom = 0, maskRight = 0;
  std::uint8_t maskDefault = 0;
  std::uint8_t maskFlags = 0;
  // The variable forms: with either set, the mask data is the rectangle,
  // default colour and flags, then the real fields (when set), then the
  // parameters bytes (when set: the parameters byte and its fields, as
  // given), padded to a multiple of 4 (at least 20); maskLength is ignored.
  struct RealMask {
    std::uint8_t flags = 0, defaultColor = 0;
    std::int32_t top = 0, left = 0, bottom = 0, right = 0;
  };
  std::optional<RealMask> realMask;
  std::optional<Bytes> maskParameters;
  Bytes blendingRanges;  // written as u32 length + bytes
  std::string name;      // 8-bit; length byte + bytes, padded to a multiple of 4
  // "8BIM" "luni": u32 data length, u32 unit count, big-endian units, the
  // data padded to a multiple of 4 (the length counts the padding).
  std::optional<std::u16string> luni;
  Bytes extraInfo;  // raw additional-information blocks after luni
  std::optional<std::uint32_t> extraLengthOverride;
  // Replaces everything after the extra data length field.
  std::optional<Bytes> rawExtraData;
};

// --- The document -----------------------------------------------------------
// A recipe of version 2 is written as a large document (PSB): the layer and
// mask section, the layer info, the Lr16/Lr32 block and the channel lengths
// take 8 bytes, the run-length row counts 4.
struct PsdSpec {
  char signature[4] = {'8', 'B', 'P', 'S'};
  std::uint16_t version = 1;
  std::int16_t channels = 3;
  std::uint32_t height = 1, width = 1;
  std::uint16_t depth = 8, mode = 3;

  Bytes colorModeData;  // indexed: 768 bytes, 256 red, 256 green, 256 blue

  std::vector<ResourceSpec> resources;
  // The section's bytes after its length field, replacing `resources`.
  std::optional<Bytes> rawResourceSection;
  std::optional<std::uint32_t> resourceLengthOverride;

  // false: the layer and mask section is a zero length.  true with no
  // layers and no storedLayerCount: the layer info length is 0.
  bool hasLayerSection = false;
  std::vector<LayerSpec> layers;
  std::optional<std::int16_t> storedLayerCount;  // default: layers.size()
  std::optional<std::uint32_t> layerSectionLengthOverride;
  std::optional<std::uint32_t> layerInfoLengthOverride;
  bool padLayerInfo = true;  // pad the layer info to an even length (counted)
  Bytes globalMaskInfo;      // written as length + bytes when not empty
  // "Lr16" or "Lr32": the layers (count, records, channel data) go into that
  // additional-information block, padded to 4, after a zero layer info
  // length, the global mask info (its length always written) and
  // `sectionBlocks`; the block's length field may be overridden.  Without
  // one, `sectionBlocks` (the document's own blocks, patterns among them)
  // follow the global mask info, whose length is then always written.
  std::optional<std::string> deepLayerKey;
  std::optional<std::uint32_t> deepBlockLengthOverride;
  Bytes sectionBlocks;
  // The layer section's bytes after its length field, replacing all of the
  // above but hasLayerSection and layerSectionLengthOverride.
  std::optional<Bytes> rawLayerSection;

  // 0 raw, 1 PackBits, 2 and 3 one deflate stream of every plane (3 with
  // each row predicted); others write raw planes.
  std::uint16_t compression = 0;
  // One plane per header channel: height rows of (depth * width + 7) / 8
  // bytes, top row first, 16-bit samples big-endian.  Empty: zero planes for
  // every header channel.
  std::vector<Bytes> planes;
  // The bytes after the compression word, replacing the planes.
  std::optional<Bytes> rawImageData;
  Bytes trailing;  // appended at the very end
};

// A zlib stream of `samples` (rows of `rowBytes`), each row delta-coded
// first when `predicted`, as compression 3 does at `depth` bits.
Bytes ZipEncodeRows(const Bytes& samples, std::size_t rowBytes, std::uint16_t depth,
                    bool predicted);

// Bytes per row of a plane.
std::size_t PlaneRowBytes(std::uint16_t depth, std::uint32_t width);

// Layer record bytes (as in the layer info) for a document of `depth` bits;
// the depth sizes the channel data whose lengths the record states.  With
// `large` (a version-2 document) the channel lengths take 8 bytes and the
// run-length row counts 4.
Bytes BuildLayerRecord(const LayerSpec& layer, std::uint16_t depth, bool large = false);
// The channel image data of one layer, every channel in order.
Bytes BuildLayerChannelData(const LayerSpec& layer, std::uint16_t depth, bool large = false);
// The layer and mask section including its length field.
Bytes BuildLayerSection(const PsdSpec& recipe);
// The compression word and the image data.
Bytes BuildImageData(const PsdSpec& recipe);

Bytes BuildPsd(const PsdSpec& recipe);

// Offsets of the sections of a document built from `recipe`, for tests that
// corrupt or cut a file at a known field.
struct PsdLayout {
  std::size_t colorModeLength = 26;  // offset of the u32 length
  std::size_t resourcesLength = 0;
  std::size_t layerSectionLength = 0;
  std::size_t imageData = 0;  // offset of the compression word
  std::size_t end = 0;        // before `trailing`
};
PsdLayout LayoutOf(const PsdSpec& recipe);

}  // namespace qft

// The one reader of the layer and mask section's records.  It walks a
// record's fixed fields, its channel information and the parts of its extra
// data (mask data, blending ranges, the Pascal name, the tagged blocks of
// additional layer information), and hands out where each part lies as an
// offset and a length that are known to lie within the record.  It reads
// only what it must to find the parts; the users (the layer table and its
// channel lists, the renderer, the host's record list) read the parts they
// need through the same source and decide what a malformed record means to
// them.
//
// The bytes come from a ByteSource: a kernel file or a buffer in memory.
// Every read is checked against what the source holds first, so a read that
// fails is the kernel's failure, never a field past the end.
#pragma once

#include <cstdint>

#include "Format/file_format.h"
#include "Layer/layer_table.h"

namespace qf {

// --- Where the bytes come from ---------------------------------------------
struct ByteSource {
  std::int32_t fd = -1;                 // a kernel file, or
  const std::uint8_t* data = nullptr;   // bytes in memory (fd -1)
  std::int64_t size = 0;                // bytes the source holds
};

// A source over the open file; asks the kernel for the file's size.
std::int32_t FileByteSource(std::int32_t fd, ByteSource* source);
inline ByteSource MemoryByteSource(const std::uint8_t* data, std::int64_t size) {
  return ByteSource{-1, data, size};
}

// Whether the source holds `length` bytes from `offset`.
bool SourceHolds(const ByteSource& source, std::int64_t offset, std::uint64_t length);

// Reads n bytes at `offset`: 1, or kShortRead where the source does not hold
// them (nothing asked of the kernel); the kernel's failures are kSeekFailed
// and kShortRead.  A file source leaves the position after the bytes.
std::int32_t ReadAt(const ByteSource& source, std::int64_t offset, void* out, std::uint32_t n);

// The bytes of a memory source from `offset`, or null where it is a file or
// does not hold `length` bytes there.
const std::uint8_t* MemoryView(const ByteSource& source, std::int64_t offset,
                               std::uint64_t length);

// --- How wide the lengths are ------------------------------------------------
// The length fields of the section.  Every reader asks LengthFieldBytes for
// their widths, so that a document whose lengths are wider changes only that
// one place.
enum class LengthField : std::uint8_t {
  kSection,      // the layer and mask section
  kLayerInfo,    // the layer info
  kGlobalMask,   // the global layer mask info
  kChannelData,  // one channel's data, in a record's channel information
  kExtraData,    // a record's extra data
  kMaskData,     // the mask data, first in the extra data
  kRanges,       // the blending ranges, after the mask data
  kTaggedBlock,  // one block of additional layer information (by its key)
};

// The section's widths are those of the document's format: the section,
// the layer info, the channel lengths and the listed tagged blocks are 8
// bytes in a large document, 4 in a PSD; every other length is 4 in both.
using LayerSectionFormat = FileFormat;
inline constexpr LayerSectionFormat kPsdLayerFormat = kPsdFormat;

// Bytes of the length field; `key` is the tagged block's key, for
// kTaggedBlock.
std::uint32_t LengthFieldBytes(const LayerSectionFormat& format, LengthField field,
                               const std::uint8_t* key = nullptr);

// Reads the length field `field` at `offset`; *width is its width.
std::int32_t ReadLength(const ByteSource& source, const LayerSectionFormat& format,
                        LengthField field, std::int64_t offset, std::uint64_t* value,
                        std::uint32_t* width, const std::uint8_t* key = nullptr);

// One entry of the channel information: the id and the data length.
std::uint32_t ChannelInfoBytes(const LayerSectionFormat& format);
// The least a record takes: rectangle, channel count, blend signature and
// key, opacity, clipping, flags, filler and the extra data length.
std::uint32_t MinRecordBytes(const LayerSectionFormat& format);

// --- The section's head ------------------------------------------------------
// The fields at the section's start; each `has` flag says whether the source
// holds the field (nothing past the section length is read otherwise).
struct LayerSectionHead {
  std::int64_t offset = 0;        // of the section length field
  std::uint64_t sectionLength = 0;
  std::int64_t sectionEnd = 0;    // offset + field + sectionLength (may pass the source)
  bool hasInfoLength = false;
  std::uint64_t infoLength = 0;
  std::int64_t info = 0;          // first byte of the layer info (its count)
  bool hasCount = false;
  std::int16_t storedCount = 0;   // as stored: negative says the first alpha is the merged transparency
};

// Reads the section length at `offset`, and where it is not 0 the layer info
// length and the count that follows it.  1, or the read's status for the
// section length.
std::int32_t ReadLayerSectionHead(const ByteSource& source, const LayerSectionFormat& format,
                                  std::int64_t offset, LayerSectionHead* head);

// The absolute value of a stored count; -32768 still fits.
inline std::uint32_t LayerCountOf(std::int16_t stored) {
  const std::int32_t wide = stored;
  return static_cast<std::uint32_t>(wide < 0 ? -wide : wide);
}

// --- Tagged blocks -------------------------------------------------------------
// What a block's key says the block is, for the keys some reader acts on.
enum class BlockKind : std::uint8_t {
  kOther,
  kDivider,       // lsct, lsdk: a group's start or end
  kUnicodeName,   // luni
  kFillOpacity,   // iOpa
  kKnockout,      // knko
  kEffects,       // lrFX, lfx2, lmfx
  kAdjustment,    // an adjustment layer's settings
  kFill,          // SoCo, GdFl, PtFl: a fill layer's settings
  kSmartObject,   // SoLd, PlLd, SoLE
  kVectorMask,    // vmsk, vsms
  kDeepLayers,    // Lr16, Lr32: the layer info of a 16- or 32-bit document
};

BlockKind BlockKindOf(const std::uint8_t* key);
bool IsBlockSignature(const std::uint8_t* p);  // "8BIM", "8B64" or "8ELE"
bool KeyIs(const std::uint8_t* key, const char (&name)[5]);

// How the next block is found after one: writers differ in the padding they
// leave, and each reader keeps the tolerance it has always had.
enum class BlockPadding : std::uint8_t {
  kNone,          // right after the stated length
  kOddByte,       // an odd length may be followed by one byte it does not count
  kFourOrStated,  // padded to 4; at the stated length where no signature is at the padded one
  kStrayBytes,    // up to three stray bytes before the next signature
};

struct TaggedBlock {
  std::int64_t offset = 0;  // of its signature
  std::uint8_t signature[4] = {};
  std::uint8_t key[4] = {};
  BlockKind kind = BlockKind::kOther;
  std::int64_t data = 0;    // first byte after the length field
  std::uint64_t length = 0; // as stored
  bool fits = false;        // data + length lies within the cursor's end
};

// Blocks from `pos` to `end`.
struct TaggedBlockCursor {
  ByteSource source;
  LayerSectionFormat format;
  std::int64_t pos = 0;
  std::int64_t end = 0;
  BlockPadding padding = BlockPadding::kNone;
};

// The block at the cursor: *found is false where its head does not lie
// before the end or no signature starts there.  The cursor stays.
std::int32_t PeekTaggedBlock(const TaggedBlockCursor& cursor, TaggedBlock* block, bool* found);
// Moves the cursor past `block` (the one PeekTaggedBlock found there).
std::int32_t StepPastBlock(TaggedBlockCursor* cursor, const TaggedBlock& block);

// --- Layer records ---------------------------------------------------------------
// One record, as far as its fixed fields and the lengths of its extra data's
// parts.  Offsets are of the source.
struct LayerRecordView {
  std::int64_t offset = 0;  // of the record's first byte
  std::int32_t top = 0, left = 0, bottom = 0, right = 0;
  std::uint16_t channelCount = 0;
  std::int64_t channelInfo = 0;     // first entry of the channel information
  std::uint64_t channelBytes = 0;   // the channels' stored lengths, summed
  std::uint8_t blendSignature[4] = {};
  std::uint8_t blendKey[4] = {};
  std::uint8_t opacity = 0;
  std::uint8_t clipping = 0;
  std::uint8_t flags = 0;           // bit 1: hidden
  std::uint8_t filler = 0;
  std::uint64_t extraLength = 0;
  std::int64_t extraStart = 0;      // of the extra data (its mask data length)
  std::int64_t extraEnd = 0;        // extraStart + extraLength

  // The parts of the extra data, each within it.  `partsFit`: both lengths
  // and their bytes lie within the extra data; otherwise what follows them
  // is unknown and the name fields are empty.  With PartLengths::kWithinSource
  // the two lengths are also found past the extra data; partsFit and the
  // name fields do not change.
  bool hasMaskLength = false;       // the mask data length lies within the extra data
  std::uint64_t maskLength = 0;
  std::int64_t maskData = 0;
  bool partsFit = false;
  bool hasRangesLength = false;     // the blending ranges length lies within the extra data
  std::uint64_t rangesLength = 0;
  std::int64_t ranges = 0;
  // Where the name's text begins as the two lengths place it (after the
  // ranges and the Pascal length byte), even past the extra data; set with
  // hasRangesLength.
  std::int64_t nameText = 0;
  // The Pascal name: its length byte at `name` (extraEnd where the extra
  // data ends before it), its text from name + 1.
  std::int64_t name = 0;
  bool hasName = false;             // the length byte lies within the extra data
  std::uint8_t nameLength = 0;
  bool nameFits = false;            // the text lies within the extra data
  bool paddedNameFits = false;      // and its padding to a multiple of 4
  // The first tagged block: after the padded name, or extraEnd.
  std::int64_t blocks = 0;
};

// How far the mask data and blending ranges lengths are looked for.
enum class PartLengths : std::uint8_t {
  kWithinExtraData,  // only within an extra data the source holds whole
  // Wherever the source holds them, even where the extra data is shorter
  // than the lengths before them or the file ends inside it: the layer
  // loader has always read them there and refused the layer from what it
  // found.
  kWithinSource,
};

// Reads the record at `offset`.  1, kShortRead where the source does not
// hold its fixed fields and channel information, or the kernel's failure.
// Nothing past the extra data is read, but for the two lengths with
// kWithinSource; the extra data itself need not lie within the source (the
// users bound it).
std::int32_t ReadLayerRecordAt(const ByteSource& source, const LayerSectionFormat& format,
                               std::int64_t offset, LayerRecordView* record,
                               PartLengths reach = PartLengths::kWithinExtraData);

// Finds the parts of an extra data of `length` bytes at `start`, as
// ReadLayerRecordAt does after the fixed fields: sets the extra data's and
// the parts' fields of *record and leaves the rest.  1 or the kernel's
// failure.
std::int32_t ReadExtraDataParts(const ByteSource& source, const LayerSectionFormat& format,
                                std::int64_t start, std::uint64_t length, PartLengths reach,
                                LayerRecordView* record);

// The record's tagged blocks.
TaggedBlockCursor RecordBlocks(const ByteSource& source, const LayerSectionFormat& format,
                               const LayerRecordView& record, BlockPadding padding);

// One entry of the channel information.
struct LayerChannelEntry {
  std::int16_t id = 0;
  std::uint64_t length = 0;  // as stored: compression word and data
};

// The record's channel entries in order.
struct LayerChannelCursor {
  ByteSource source;
  LayerSectionFormat format;
  std::int64_t pos = 0;
  std::uint32_t left = 0;
};
inline LayerChannelCursor RecordChannels(const ByteSource& source,
                                         const LayerSectionFormat& format,
                                         const LayerRecordView& record) {
  return LayerChannelCursor{source, format, record.channelInfo, record.channelCount};
}
// Reads the next entry; the caller stops when `left` is 0.
std::int32_t NextChannelEntry(LayerChannelCursor* cursor, LayerChannelEntry* entry);

// Reads the record's mask data and parses it with ParseLayerMaskData:
// *parsed is false (and *mask empty) for a form it refuses, a length past
// kLongestMaskData included, and for a record without a mask data length.
// A length of 0 parses as no mask.  1 or the read's status.
std::int32_t ReadRecordMask(const ByteSource& source, const LayerRecordView& record,
                            LayerMaskData* mask, bool* parsed);

}  // namespace qf

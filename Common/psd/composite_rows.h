// Gathering one row of the composite: each placed channel's row read (raw,
// run-length or ZIP) and put into the pixel row, before any colour
// conversion.  Shared by the load's own loop and its worker threads, each
// of which holds its own reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qf_records.h"

#include "Format/image_data.h"
#include "Format/zip_rows.h"
#include "qf_color.h"

namespace qf {

// The most channels a composite's row is gathered from: RGBA, or CMYK and
// its transparency.
inline constexpr std::uint32_t kMaxGatheredChannels = 5;

// Run-length rows a worker has read ahead, a group of them at once: channel
// c's packed rows from file offset from[c] up to end[c] lie at data[c]
// (null: none held).
struct HeldRows {
  const std::uint8_t* data[kMaxGatheredChannels] = {};
  std::int64_t from[kMaxGatheredChannels] = {};
  std::int64_t end[kMaxGatheredChannels] = {};
};

// One channel's row y, decoded into `row` (rowBytes bytes as stored).  Rows
// of a channel are asked for top first.  Float rows are then brought to
// 16-bit samples in the row's first half.
struct ChannelReader {
  std::int32_t fd;
  std::int64_t dataStart;
  std::uint16_t compression;
  std::uint32_t height;
  std::uint32_t rowBytes;
  RleChannelCursor* cursors;
  std::uint8_t* packed;
  std::uint32_t packedCapacity;
  ZipRowReader* zip;
  std::uint16_t mode;
  bool floats;
  std::uint32_t countBytes;  // of a run-length row count: the format's
  // Run-length data: the row counts of the channels read, big-endian, row
  // y of channel c at countBytes * (c * height + y), when they are in
  // memory; null: each row's count is read from the file at its cursor.
  const std::uint8_t* counts = nullptr;
  // With `counts`: rows held in memory are decoded from there, the others
  // read from the file as ever.
  const HeldRows* held = nullptr;

  std::int32_t Read(std::uint32_t channel, std::uint32_t y, std::uint8_t* row) const;
};

// Where the channels of a row go.
struct RowLayout {
  Placement placement;
  std::uint32_t placedChannels;
  // 8-bit RGB or RGBA: the channel rows side by side, interleaved at once.
  bool interleave;
  std::uint32_t width;
  std::uint32_t rowBytes;  // of a placed channel row
  std::uint32_t pixelBytes;
  std::uint32_t rowBufferSize;
  // Interleaved rows may be stored around the cache (for rows another
  // thread takes; see InterleaveChannelRows).
  bool streaming = false;
};

// What becomes of a gathered CMYK or Lab row before the host sees it: its
// colour converted and, with a transparency channel, that channel's byte
// put after each pixel's three.
struct RowConversion {
  bool cmyk;
  bool lab;
  bool extra;     // CMYK: channel 4 is the transparency, read beside the row
  bool labAlpha;  // Lab with a fourth channel: three bytes converted, one kept
  std::uint32_t width;
  std::uint32_t rowBufferSize;
};

// The rows a conversion works in, width bytes of transparency, 4 × width of
// merged pixels and 3 × width of Lab pixels; those it needs only.
struct ConversionRows {
  std::uint8_t* transparency;
  std::uint8_t* merge;
  std::uint8_t* lab;
};

// Bytes of the row the host receives after the conversion.
std::uint32_t ConvertedRowBytes(const RowConversion& conversion);

// Converts gathered row y in `rowBuffer` with `converter` (one thread's);
// *delivered is then the row for the host: `rowBuffer` or one of `rows`.
// A CMYK transparency row is read through `reader`, unless it is given as
// `extraRow`.
std::int32_t ConvertGatheredRow(const RowConversion& conversion, ColorConverter* converter,
                                const ChannelReader& reader, std::uint32_t y,
                                std::uint8_t* rowBuffer, const ConversionRows& rows,
                                std::uint8_t** delivered, const std::uint8_t* extraRow = nullptr);

// Places channel rows already read (placedChannels of them, as Read gives
// them) into `rowBuffer`, as GatherRow does.
void PlaceChannelRows(const RowLayout& layout, const std::uint8_t* const* rows,
                      std::uint8_t* rowBuffer);

// Whether gathering a row writes every byte of its width × pixelBytes:
// 8-bit RGB and RGBA interleaved, one 8-bit channel (grey, indexed,
// duotone), 16-bit grey, and 16-bit RGB and RGBA, each channel's two bytes
// of every pixel.
bool WritesWholeRows(const RowLayout& layout);

// Whether the one channel's stored row is the pixel row as it stands (8-bit
// single channel, 16-bit grey), so that GatherRow reads it straight into
// the row buffer, which must then hold rowBytes bytes.
bool GathersInPlace(const RowLayout& layout);

// The host's own memory for the rows, when it lends the bitmap's storage
// (host/qf_records.h, kBitmapBorrowedStorage): row y is gathered straight
// into rows + y * stride and handed over from there, with no copy in
// between.  Only rows every byte of which the gathering writes
// (WritesWholeRows) go there; `rows` is null otherwise.
struct LentRows {
  std::uint8_t* rows = nullptr;
  std::uint32_t stride = 0;

  std::uint8_t* Row(std::uint32_t y) const { return rows + static_cast<std::size_t>(y) * stride; }
};
LentRows FindLentRows(const BitmapHandle& host, const RowLayout& layout);

// Row y into `rowBuffer` (rowBufferSize bytes; bytes no channel writes are
// left as they are).  `channelRow` holds placedChannels stored rows with
// `interleave`, one otherwise.
std::int32_t GatherRow(const ChannelReader& reader, const RowLayout& layout, std::uint32_t y,
                       std::uint8_t* channelRow, std::uint8_t* rowBuffer);

}  // namespace qf

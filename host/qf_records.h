// Records exchanged between the imaging host, the PSD filter module and the
// toolkit kernel.
//
// The layouts are a fixed binary interface: fields stand at the offsets noted
// beside them, which hold exactly on the 32-bit x86 target (checked below).
// 64-bit builds keep the field order but widen every pointer-sized field, so
// their offsets move; code must use the field names and sizeof, never raw
// offsets.  Bytes named reserved* are never read or written by the module and
// keep whatever the host put there.  Wide strings are NUL-terminated UTF-16 on
// every platform.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qf_abi.h"

extern "C" {

#pragma pack(push, 1)

// ---------------------------------------------------------------------------
// BitmapHandle: the kernel's bitmap record.  The kernel fills it; the module
// reads the public fields and writes only the palette count and pointer, the
// orientation, the colour order and the four 16-bit sample-range fields.
// Fields named kernel* belong to the kernel and mean nothing to anyone else.
//
// Pixel layouts of the stored rows (row 0 is the first stored row; which
// image row that is depends on `orientation`).  Rows are padded to a multiple
// of 4 bytes (`bytesPerRow`).
//   1 bpp   packed bits, most significant bit first; palette index 0 or 1.
//   4 bpp   packed nibbles, high nibble first; palette index.
//   8 bpp   one byte: palette index (grey when the palette is the grey ramp).
//   16 bpp  one 16-bit grey sample, least significant byte first.
//   24 bpp  three bytes in `colorOrder`: 0 red, green, blue; 1 blue, green,
//           red.
//   32 bpp  as 24 bpp plus an alpha byte (255 = opaque) last.
//   48 bpp  three 16-bit samples, each least significant byte first, in
//           `colorOrder`.
//   64 bpp  as 48 bpp plus a 16-bit alpha sample.
// A bitmap of another depth may carry a separate 8-bit alpha plane (see
// BitmapSetAlpha); for 32 and 64 bpp the alpha is the last sample.
struct BitmapHandle {
  std::uint32_t structSize;      // 0x00  sizeof(BitmapHandle): 208 on 32-bit x86
  std::uint32_t kernelMagic;     // 0x04
  std::uint32_t kernelLocks;     // 0x08
  std::int32_t width;            // 0x0c  pixels per stored row
  std::int32_t height;           // 0x10  stored rows
  std::int32_t bitsPerPixel;     // 0x14
  std::int32_t bytesPerRow;      // 0x18  bytes per stored row, padded to 4
  std::uint32_t kernelKind;      // 0x1c  memory kind given at allocation
  std::uint32_t kernelReserved0; // 0x20
  std::uint32_t flags;           // 0x24  bit 0: pixel storage allocated
  std::int32_t colorCount;       // 0x28  palette entries in use
  std::uint8_t* palette;         // 0x2c  kernel block of RGBQUAD entries
                                 //       (blue, green, red, 0)
  std::int32_t orientation;      // 0x30  1 top row first, 4 bottom row first,
                                 //       5..8 width and height exchanged
  std::int32_t colorOrder;       // 0x34  0 RGB, 1 BGR, 2 grey
  std::uint8_t reserved38[0x10]; // 0x38
  std::uint16_t xResolution;     // 0x48  dots per inch
  std::uint16_t reserved4a;      // 0x4a
  std::uint16_t yResolution;     // 0x4c  dots per inch
  std::uint8_t reserved4e[0x1a]; // 0x4e
  std::int32_t sampleLowBit;     // 0x68  lowest significant bit of a 16-bit sample
  std::int32_t sampleHighBit;    // 0x6c  highest significant bit
  std::uint8_t reserved70[0x0c]; // 0x70
  std::int32_t sampleMin;        // 0x7c  lowest sample value
  std::int32_t sampleMax;        // 0x80  highest sample value
  std::uint8_t reserved84[0x0c]; // 0x84
  std::uint8_t* kernelPixels;    // 0x90  pixel storage
  std::uint8_t* kernelAlpha;     // 0x94  separate alpha plane, or null
  std::uint8_t reserved98[0x38]; // 0x98
};

// Flags of BitmapHandle::flags.
constexpr std::uint32_t kBitmapHasStorage = 0x1;
// Set by BitmapListGetItem: the pixels belong to the list's bitmap, and
// BitmapFree leaves them alone.
//
// A host may also lend fltLoad its own memory for a composite's rows: the
// load request's bitmap with both flags set, kernelPixels the memory and
// bytesPerRow its row stride (at least a row's bytes; not padded unless
// the host pads).  The module may then gather rows straight into it, row y
// at kernelPixels + y × bytesPerRow, and hand that address to rowCallback,
// with no copy in between: for every row of the load, or for none (the
// rows then come in the module's own buffer as ever).  It does so for
// 8-bit RGB and RGBA composites.  The memory is the host's: BitmapFree
// leaves it alone.
constexpr std::uint32_t kBitmapBorrowedStorage = 0x2;

constexpr std::uint32_t kBitmapHandleSize = sizeof(BitmapHandle);

// ---------------------------------------------------------------------------
// FileInfoRecord: filled by fltInfo.  Contains no pointers: the same layout
// on every target.
struct FileInfoRecord {
  std::uint32_t structSize;        // 0x000  set by the host; >= 2176 enables
                                   //        the layer and channel extension
  std::uint32_t format;            // 0x004  76 for PSD
  std::uint8_t reserved008[0x400]; // 0x008
  std::int32_t width;              // 0x408
  std::int32_t height;             // 0x40c
  std::int32_t bitsPerPixel;       // 0x410  of the image fltLoad delivers
  std::uint32_t reserved414;       // 0x414
  std::uint32_t imageSize;         // 0x418  bytes, rows padded to 4 bytes
  char16_t compression[20];        // 0x41c  "Run Length" or "None"
  std::uint32_t always1a;          // 0x444  always 1
  std::uint32_t order;             // 0x448  2 for 16 bpp or a described channel
  std::uint32_t always1b;          // 0x44c  always 1
  std::uint32_t reserved450;       // 0x450
  std::int32_t xResolution;        // 0x454  dots per inch, when the file says
  std::int32_t yResolution;        // 0x458
  std::uint8_t reserved45c[0x418]; // 0x45c
  std::int32_t layerCount;         // 0x874  non-empty layers
  std::int32_t colorSpace;         // 0x878  2 CMYK, 3 Lab, 0 others
  std::int32_t channelCount;       // 0x87c  when structSize >= 2176
};

constexpr std::uint32_t kFileInfoExtendedSize = 2176;
constexpr std::uint32_t kPsdFormatNumber = 76;

// ---------------------------------------------------------------------------
// LayerInfoRecord: one layer's attributes.  On load the module fills it; on
// save it describes a layer to write.
struct LayerInfoRecord {
  std::uint32_t structSize;  // 0x000  sizeof(LayerInfoRecord): 542 on 32-bit x86
  std::int32_t left;         // 0x004  document position
  std::int32_t top;          // 0x008
  std::uint8_t opacity;      // 0x00c  0 transparent .. 255 opaque
  std::uint8_t clipping;     // 0x00d  0 base, 1 non-base
  char blendKey[4];          // 0x00e  e.g. "norm", not terminated
  BitmapHandle* maskBitmap;  // 0x012  load: receives the user mask; save:
                             //        source of the transparency channel
  char16_t name[260];        // 0x016  NUL-terminated
};

constexpr std::uint32_t kLayerInfoRecordSize = sizeof(LayerInfoRecord);
constexpr int kLayerNameUnits = 260;

// ---------------------------------------------------------------------------
// ChannelInfoRecord: one channel's name and kind, filled by fltInfo.
struct ChannelInfoRecord {
  std::uint32_t reserved00;  // 0x00
  char16_t name[64];         // 0x04  the module copies 64 bytes (32 units)
  std::uint32_t kind;        // 0x84  channel kind
};

// ---------------------------------------------------------------------------
// Load: rows reach the host one at a time through this callback.
// Arguments: the request's fileInfo and bitmap, the row, the row flags
// (3, +4 first row, +8 last row), the row index from the top, the row count
// (always 1) and the request's callbackData.  1 continues; anything else
// stops the load and becomes its status.
using RowCallback = std::int32_t(QF_CALL*)(FileInfoRecord* fileInfo,
                                           BitmapHandle* bitmap,
                                           std::uint8_t* row,
                                           std::int32_t rowFlags,
                                           std::int32_t rowIndex,
                                           std::int32_t rowCount,
                                           QfPassThrough callbackData);

constexpr std::int32_t kRowFlagsEvery = 3;
constexpr std::int32_t kRowFlagFirst = 4;
constexpr std::int32_t kRowFlagLast = 8;

struct LoadRequest {
  const char16_t* fileName;        // 0x000  path; null is refused
  BitmapHandle* bitmap;            // 0x004  target bitmap
  std::uint32_t reserved008;       // 0x008
  RowCallback rowCallback;         // 0x00c
  QfPassThrough callbackData;      // 0x010
  std::uint8_t reserved014[0x24];  // 0x014
  FileInfoRecord* fileInfo;        // 0x038
  std::uint8_t reserved03c[0x334]; // 0x03c
  std::int32_t layerIndex;         // 0x370  raw layer record index
  LayerInfoRecord* layerInfo;      // 0x374  null: composite
  std::uint8_t reserved378[0x550]; // 0x378
  std::int32_t channelIndex;       // 0x8c8  see also kLoadRenderFromLayers
  ChannelInfoRecord* channelInfo;  // 0x8cc  null: no channel request
};
// A composite request (layerInfo and channelInfo null) whose channelIndex
// holds this value asks fltLoad to draw the document from its layers even
// when the file stores a real composite.  A composite load reads no
// channelIndex otherwise, so older hosts never send it by chance.
constexpr std::int32_t kLoadRenderFromLayers = 0x52454e44;  // "REND"

// ---------------------------------------------------------------------------
// Info.
struct InfoRequest {
  std::uint8_t reserved00[0x08];  // 0x00
  std::int32_t file;              // 0x08  kernel file descriptor, open
  FileInfoRecord* fileInfo;       // 0x0c  filled by fltInfo
  std::uint8_t reserved10[0x0c];  // 0x10
  LoadRequest* loadRequest;       // 0x1c  optional: the load that follows
};

// ---------------------------------------------------------------------------
// Save.  The module asks the host for pixels through three callbacks.

// Handle of a host list of layer bitmaps (kernel list operations).
struct BitmapList;

// prepareRows: source bitmap, &prepared bitmap, bitsPerPixel, &copy of flags,
// &row buffer, row count (1), callbackArg1, callbackArg2, &palette record.
// Succeeds with a result of 1 or more.
using PrepareRowsCallback = std::int32_t(QF_CALL*)(
    BitmapHandle* source, BitmapHandle** prepared, std::int32_t bitsPerPixel,
    std::uint32_t* flagsCopy, std::uint8_t** rowBuffer, std::int32_t rowCount,
    QfPassThrough arg1, QfPassThrough arg2, std::uint8_t** paletteRecord);

// fetchRow: source, prepared, row buffer, row number, row count (1), the
// request's current flags, callbackArg1, callbackArg2, palette record.
// Only 1 is success.
using FetchRowCallback = std::int32_t(QF_CALL*)(
    BitmapHandle* source, BitmapHandle* prepared, std::uint8_t* rowBuffer,
    std::int32_t row, std::int32_t rowCount, std::uint32_t flags,
    QfPassThrough arg1, QfPassThrough arg2, std::uint8_t* paletteRecord);

// releaseRows: source and the addresses handed to prepareRows.  Its result
// is ignored.
using ReleaseRowsCallback = std::int32_t(QF_CALL*)(
    BitmapHandle* source, BitmapHandle** prepared, std::uint32_t* flagsCopy,
    std::uint8_t** rowBuffer, std::uint8_t** paletteRecord);

// Set by fltSave in SaveRequest::flags when a 24-bit source is saved at 24
// bits: the host delivers red, green, blue.
constexpr std::uint32_t kSaveFlagRgbOrder = 0x400;

struct SaveRequest {
  const char16_t* fileName;         // 0x000  path of the file to write
  BitmapHandle* bitmap;             // 0x004  source bitmap
  std::int32_t bitsPerPixel;        // 0x008  1, 8, 24, or 32 with layers
  std::uint32_t reserved00c;        // 0x00c
  std::uint32_t flags;              // 0x010  passed to the callbacks
  QfPassThrough callbackArg1;       // 0x014
  QfPassThrough callbackArg2;       // 0x018
  std::uint8_t reserved01c[0x40];   // 0x01c
  BitmapList* layerBitmapList;      // 0x05c  null: no layers
  LayerInfoRecord* layerInfo;       // 0x060  layerCount records, or null
  std::int32_t layerCount;          // 0x064
  std::uint8_t reserved068[0x308];  // 0x068
  PrepareRowsCallback prepareRows;  // 0x370
  ReleaseRowsCallback releaseRows;  // 0x374
  FetchRowCallback fetchRow;        // 0x378
};

#pragma pack(pop)

// ---------------------------------------------------------------------------
// The module's exports.
QF_API_EXPORT std::int32_t QF_CALL fltInfo(InfoRequest* request);
QF_API_EXPORT std::int32_t QF_CALL fltLoad(LoadRequest* request);
QF_API_EXPORT std::int32_t QF_CALL fltSave(SaveRequest* request);

}  // extern "C"

// The layouts are exact on the 32-bit target.
#if defined(__i386__) || defined(_M_IX86)
static_assert(sizeof(BitmapHandle) == 208);
static_assert(offsetof(BitmapHandle, width) == 0x0c);
static_assert(offsetof(BitmapHandle, height) == 0x10);
static_assert(offsetof(BitmapHandle, bitsPerPixel) == 0x14);
static_assert(offsetof(BitmapHandle, bytesPerRow) == 0x18);
static_assert(offsetof(BitmapHandle, flags) == 0x24);
static_assert(offsetof(BitmapHandle, colorCount) == 0x28);
static_assert(offsetof(BitmapHandle, palette) == 0x2c);
static_assert(offsetof(BitmapHandle, orientation) == 0x30);
static_assert(offsetof(BitmapHandle, colorOrder) == 0x34);
static_assert(offsetof(BitmapHandle, xResolution) == 0x48);
static_assert(offsetof(BitmapHandle, yResolution) == 0x4c);
static_assert(offsetof(BitmapHandle, sampleLowBit) == 0x68);
static_assert(offsetof(BitmapHandle, sampleHighBit) == 0x6c);
static_assert(offsetof(BitmapHandle, sampleMin) == 0x7c);
static_assert(offsetof(BitmapHandle, sampleMax) == 0x80);

static_assert(offsetof(FileInfoRecord, format) == 0x004);
static_assert(offsetof(FileInfoRecord, width) == 0x408);
static_assert(offsetof(FileInfoRecord, height) == 0x40c);
static_assert(offsetof(FileInfoRecord, bitsPerPixel) == 0x410);
static_assert(offsetof(FileInfoRecord, imageSize) == 0x418);
static_assert(offsetof(FileInfoRecord, compression) == 0x41c);
static_assert(offsetof(FileInfoRecord, always1a) == 0x444);
static_assert(offsetof(FileInfoRecord, order) == 0x448);
static_assert(offsetof(FileInfoRecord, always1b) == 0x44c);
static_assert(offsetof(FileInfoRecord, xResolution) == 0x454);
static_assert(offsetof(FileInfoRecord, yResolution) == 0x458);
static_assert(offsetof(FileInfoRecord, layerCount) == 0x874);
static_assert(offsetof(FileInfoRecord, colorSpace) == 0x878);
static_assert(offsetof(FileInfoRecord, channelCount) == 0x87c);
static_assert(sizeof(FileInfoRecord) == 2176);

static_assert(sizeof(LayerInfoRecord) == 542);
static_assert(offsetof(LayerInfoRecord, left) == 0x004);
static_assert(offsetof(LayerInfoRecord, top) == 0x008);
static_assert(offsetof(LayerInfoRecord, opacity) == 0x00c);
static_assert(offsetof(LayerInfoRecord, clipping) == 0x00d);
static_assert(offsetof(LayerInfoRecord, blendKey) == 0x00e);
static_assert(offsetof(LayerInfoRecord, maskBitmap) == 0x012);
static_assert(offsetof(LayerInfoRecord, name) == 0x016);

static_assert(offsetof(ChannelInfoRecord, name) == 0x04);
static_assert(offsetof(ChannelInfoRecord, kind) == 0x84);

static_assert(offsetof(LoadRequest, fileName) == 0x000);
static_assert(offsetof(LoadRequest, bitmap) == 0x004);
static_assert(offsetof(LoadRequest, rowCallback) == 0x00c);
static_assert(offsetof(LoadRequest, callbackData) == 0x010);
static_assert(offsetof(LoadRequest, fileInfo) == 0x038);
static_assert(offsetof(LoadRequest, layerIndex) == 0x370);
static_assert(offsetof(LoadRequest, layerInfo) == 0x374);
static_assert(offsetof(LoadRequest, channelIndex) == 0x8c8);
static_assert(offsetof(LoadRequest, channelInfo) == 0x8cc);

static_assert(offsetof(InfoRequest, file) == 0x08);
static_assert(offsetof(InfoRequest, fileInfo) == 0x0c);
static_assert(offsetof(InfoRequest, loadRequest) == 0x1c);

static_assert(offsetof(SaveRequest, fileName) == 0x000);
static_assert(offsetof(SaveRequest, bitmap) == 0x004);
static_assert(offsetof(SaveRequest, bitsPerPixel) == 0x008);
static_assert(offsetof(SaveRequest, flags) == 0x010);
static_assert(offsetof(SaveRequest, callbackArg1) == 0x014);
static_assert(offsetof(SaveRequest, callbackArg2) == 0x018);
static_assert(offsetof(SaveRequest, layerBitmapList) == 0x05c);
static_assert(offsetof(SaveRequest, layerInfo) == 0x060);
static_assert(offsetof(SaveRequest, layerCount) == 0x064);
static_assert(offsetof(SaveRequest, prepareRows) == 0x370);
static_assert(offsetof(SaveRequest, releaseRows) == 0x374);
static_assert(offsetof(SaveRequest, fetchRow) == 0x378);
#endif

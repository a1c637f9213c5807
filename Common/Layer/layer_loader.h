// Loading one layer of an open document: its attributes and name into the
// host's LayerInfoRecord, its channels into one 8-bit bitmap each, and those
// composed into the target bitmap (and the host's mask bitmap).
#pragma once

#include <cstdint>

#include "Layer/layer_channels.h"
#include "Layer/layer_table.h"
#include "qf_records.h"

namespace qf {

// Loads layer `index` of the table (whose records are read) into `target`.
// Preconditions: 0 <= index < layerCount, the layer's rectangle is not
// empty, layerInfo->structSize is kLayerInfoRecordSize, `target` is a
// cleared, uninitialised handle; `mode` and `depth` are the header's.
//
// Writes opacity, clipping, blend key and, when the layer has one, the name
// into *layerInfo; builds the user mask into layerInfo->maskBitmap when that
// is set and the layer has a non-empty mask.  On success the file position
// is where it was at the call.  Statuses: 1; kUnsupportedMode for a depth
// other than 8, 16 or 32 (32 for grey and RGB only); kNoMemory; kShortRead
// (also for channel data the file or the section cannot hold, checked
// before any bitmap is made, and for a ZIP stream that runs out); kNotPsd
// (a mask data form ParseLayerMaskData refuses, negative blending ranges
// length, a colour mode without layers here, a missing colour channel,
// malformed sizes, a ZIP stream that is not deflate data); kBadCompression
// (an unknown compression in this layer); or a kernel, colour or image
// library status.  After a failure `target` may hold a bitmap: BitmapFree
// it either way.
//
// With `deep` set, a layer of a 16- or 32-bit document also keeps the
// 16-bit samples of its colour and transparency channels there.
std::int32_t LoadLayer(LayerInfoRecord* layerInfo, const LayerTable& table, BitmapHandle* target,
                       std::int32_t fd, std::int32_t index, std::uint16_t mode,
                       std::uint16_t depth, DeepPlanes* deep = nullptr);

// Makes the bitmap of every channel of `list` in the cleared array of
// list.count handles at *bitmaps: 8 bits, grey palette of 256 entries, the
// channel's extent, filled with white.  Channels of zero extent, and those
// sized by their stored length (which nothing composes), keep an all-zero
// handle.  On failure releases every bitmap and the array, sets *bitmaps to
// null and returns the failing step's status (kNotPsd for a malformed
// rectangle).
std::int32_t CreateChannelBitmaps(const LayerRecord& record, const LayerChannelList& list,
                                  BitmapHandle** bitmaps);

// BitmapRelease and BitmapFree on each of `count` handles (all-zero ones
// included), then frees the array.  Null is accepted.
void FreeChannelBitmaps(BitmapHandle* bitmaps, std::uint32_t count);

// The layer's name from its name block (the extra data after the 8-bit
// name's length byte): the "luni" text when the block has one, else the
// 8-bit text up to its first zero byte or "8BIM", converted from the ANSI
// code page.  When a name is found writes it into `name` (cut to
// kLayerNameUnits - 1 units, never between the two halves of a surrogate
// pair, and terminated) and sets *named; otherwise, also when the
// conversion fails, leaves `name` alone.  1, or kNoMemory when a long 8-bit
// name needs a conversion buffer that cannot be had.
// The blocks are walked with the lengths of the document's `format`.
std::int32_t ChooseLayerName(const std::uint8_t* block, std::uint32_t size,
                             char16_t (&name)[kLayerNameUnits], bool* named,
                             const FileFormat& format = kPsdFormat);

}  // namespace qf

// The last step of a layer load: the decoded channel bitmaps become one
// bitmap of the layer's size (a copy of the grey channel, or the colour
// planes merged), the transparency channel its alpha, and the user mask a
// separate bitmap for the host.
#pragma once

#include <cstdint>

#include "Layer/layer_channels.h"
#include "Layer/layer_table.h"
#include "qf_records.h"

namespace qf {

// Composes `target` (a cleared, uninitialised handle) from `bitmaps` (one
// per entry of `list`, all-zero for channels that have none).
//   grey (1): channel 0 copied; RGB (3): channels 0, 1, 2 merged as red,
//   green, blue; CMYK (4): channels 0..3 inverted in place (the file stores
//   0 as full ink) and merged.  Channel -1 becomes the alpha.  Other ids are
//   ignored.
// With `maskBitmap` set and a user-mask channel (-2) that has pixels, the
// host's mask bitmap is created, filled with the mask's default colour and
// given the channel's pixels: grey and CMYK at the layer's size with the
// mask at its stored coordinates, RGB at the mask rectangle's size; the
// part outside the bitmap is clipped.  A user mask with an empty rectangle
// leaves the mask bitmap untouched.
//
// 1; kNotPsd for another colour mode, or when a colour channel the mode
// needs is missing or has no pixels (nothing is created then); kNoMemory;
// or the failing library call's status.  After a failure `target` may hold
// a bitmap (BitmapFree it), and so may the mask bitmap (the host's).
std::int32_t ComposeLayer(BitmapHandle* target, const LayerMaskInfo& mask, BitmapHandle* maskBitmap,
                          BitmapHandle* bitmaps, const LayerChannelList& list,
                          const LayerRecord& record, std::uint16_t mode);

}  // namespace qf

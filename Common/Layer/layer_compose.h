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
//   grey (1), duotone (8) and indexed (2, the indexes of the host's
//   palette): channel 0 copied; RGB (3): channels 0, 1, 2
//   merged as red, green, blue; CMYK (4): channels 0..3 inverted in place
//   (the file stores 0 as full ink) and merged; Lab (9): channels 0, 1, 2
//   merged and converted to RGB as the composite converts them.  Channel -1 becomes the alpha.  Other ids are
//   ignored.
// With `maskBitmap` set and a pixel mask channel that has pixels (the real
// user mask -3 of a layer that also has a vector mask, else the user mask
// -2), the host's mask bitmap is created at the layer's size, filled with
// the mask's default colour and given the channel's pixels at the mask
// rectangle's offset from the layer (its stored coordinates when flagged
// relative to the layer); the part outside the layer is clipped.  A mask
// with an empty rectangle leaves the mask bitmap untouched.
//
// 1; kNotPsd for another colour mode, or when a colour channel the mode
// needs is missing or has no pixels (nothing is created then); kNoMemory;
// or the failing library call's status.  After a failure `target` may hold
// a bitmap (BitmapFree it), and so may the mask bitmap (the host's).
std::int32_t ComposeLayer(BitmapHandle* target, const LayerMaskInfo& mask, BitmapHandle* maskBitmap,
                          BitmapHandle* bitmaps, const LayerChannelList& list,
                          const LayerRecord& record, std::uint16_t mode);

}  // namespace qf

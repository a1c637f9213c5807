// Adjustment layers: their settings parsed once from the tagged block, and
// the adjustment applied to a span of pixels.  Pure functions over memory;
// the renderer reads the block and blends the adjusted row back with the
// layer's opacity, fill, mask and blend mode.
//
// Working values are floats in 0..1 as elsewhere in the renderer.  At 8
// bits the adjustments that map each channel on its own work as Photoshop
// does, through a table of 256 levels rounded to levels; at 16 bits through
// a finer table, read with linear interpolation.
#pragma once

#include <cstdint>

#include "Render/fill_layers.h"

namespace qf {

enum class AdjustmentKind : std::uint8_t {
  kNone,
  kBrightness,   // "CgEd", and the legacy "brit"
  kLevels,       // "levl"
  kCurves,       // "curv"
  kExposure,     // "expA"
  kHueSaturation,// "hue2", legacy "hue "
  kInvert,       // "nvrt"
  kPosterize,    // "post"
  kThreshold,    // "thrs"
  kColorBalance, // "blnc"
  kBlackWhite,   // "blwh"
  kPhotoFilter,  // "phfl"
  kChannelMixer, // "mixr"
  kGradientMap,  // "grdm"
  kSelectiveColor, // "selc"
  kVibrance,     // "vibA"
};

// The kind a block key names; kNone for keys that are no adjustment or that
// the renderer cannot draw (colour lookup "clrL").
AdjustmentKind AdjustmentKindOf(const std::uint8_t key[4]);

// Entries of the fine table, for 16 bits.
inline constexpr std::uint32_t kAdjustFineSteps = 4096;

struct HueRange {
  std::int32_t beginRamp, begin, end, endRamp;  // degrees as stored
  std::int32_t hue, saturation, lightness;
};

struct Adjustment {
  AdjustmentKind kind;
  bool perChannel;  // drawn through the tables
  // Drawn by a formula of our own where Photoshop's is not known well
  // enough to match it level for level: the render reports it.
  bool approximate;
  // Matches Photoshop's 8-bit tables, but is ours at 16 bits: reported there.
  bool approximateDeep;
  // Per channel (red, green, blue; grey uses the first), 0..255 levels.
  std::uint8_t table8[3][256];
  float fine[3][kAdjustFineSteps + 1];
  // Kinds drawn per pixel.
  std::int32_t level;  // posterize levels, threshold level
  bool colorize;
  std::int32_t colorHue, colorSaturation, colorLightness;
  std::int32_t masterHue, masterSaturation, masterLightness;
  HueRange ranges[6];
  float matrix[3][4];  // channel mixer, black and white: out = m · (r, g, b, 1)
  bool monochrome;
  float balance[3][3];  // colour balance: shadows, midtones, highlights × c-r, m-g, y-b, -1..1
  bool preserveLuminosity;
  float filterColour[3];
  float density;
  float weights[6];    // black and white: reds, yellows, greens, cyans, blues, magentas
  bool tint;
  float tintColour[3];
  Gradient map;            // gradient map, over the luminosity
  std::int32_t selectiveMethod;  // 0 relative, 1 absolute
  float selective[9][4];         // reds .. blacks × c, m, y, k, -1..1
  float vibrance, saturation;    // -1..1
};

// Parses a block's data into *a, which starts zeroed; false where the
// settings cannot be drawn (an unknown version or colour space, too short).
bool ParseAdjustment(const std::uint8_t key[4], const std::uint8_t* data, std::uint32_t n,
                     Adjustment* a);

// Adjusts count pixels of `in` (nc colour values and an alpha each) into
// `out` of the same layout, the alpha copied.  `bps` is the document's
// bytes per sample (1 or 2).
void ApplyAdjustment(const Adjustment& a, const float* in, float* out, std::uint32_t count,
                     std::uint32_t nc, std::uint32_t bps);

}  // namespace qf

// What the renderer reads of the layer and mask section: per layer its
// rectangle, blend mode, opacities, visibility, group marker, pixel mask,
// where each channel's data lies in the file, and what of the layer the
// renderer cannot show.
#pragma once

#include <cstdint>

#include "Format/header.h"
#include "Render/blend.h"

namespace qf {

// Why a layer is not shown, or shown without a part of it.
enum RenderSkip : std::uint32_t {
  kSkipAdjustment = 1u << 0,  // an adjustment kind the renderer cannot draw
  kSkipEffects = 1u << 1,     // layer effects not drawn at all (only the older
                              // lrFX form, a descriptor that does not parse, a
                              // band too large, a CMYK, Lab or float document):
                              // the layer without them
  kSkipVectorMask = 1u << 2,  // vector mask: rendered with its pixel mask only
  kSkipNoPixels = 1u << 3,    // smart object or shape without pixel data
  kSkipUnknownMode = 1u << 4, // a blend key no table row names: rendered as normal
  kSkipCompression = 1u << 5, // channel data in a compression the renderer lacks
  kSkipMaskFeather = 1u << 6, // a feather not drawn (its band too large, or a
                              // fill's path beside two masks): the edge stays sharp
  kSkipBlendIf = 1u << 7,     // blend-if ranges on a group, or in CMYK or Lab: drawn as if open
  kSkipKnockout = 1u << 8,    // knockout: drawn without it
  kSkipBlendOptions = 1u << 9,  // "transparency shapes layer" off: drawn as if on;
                                // channels left out of the blend: drawn with all
  kSkipFillMode = 1u << 10,   // fill below 100 % where fill is not opacity: drawn as opacity
  kSkipDissolve = 1u << 11,   // dissolve over partial coverage: not Photoshop's pattern
  kSkipColourMode = 1u << 12, // an RGB-only blend mode in a CMYK or Lab document
  // An adjustment drawn by a formula of our own, near Photoshop's but not
  // level for level (far from the low bits other reasons take).
  kSkipApproximate = 1u << 13,
  kSkipEffectPart = 1u << 14, // some effects drawn, others (or parts) not:
  kSkipFxBevel = 1u << 15,    //   bevel and emboss: chisel, outer, stroke
  kSkipFxPattern = 1u << 16,  //   pattern overlay or pattern stroke
  kSkipFxContour = 1u << 17,  //   a contour not drawn as given (corner points, a
                              //   bevel's gloss): drawn smooth or straight
  kSkipFxOther = 1u << 18,    //   noise, a colour form, a noise gradient, an unread part
  kSkipFxGroup = 1u << 19,    //   effects on a group (with kSkipEffects)
  kSkipFxDither = 1u << 20,   //   a dithered gradient, drawn smooth
  kSkipFxClipped = 1u << 21,  //   a clipped layer's effects, drawn from its own
                              //   shape, not from the shape its base clips
  kSkipArtboard = 1u << 22,   // an artboard's background in a colour the document's
                              // mode is not given in (CMYK, Lab): not laid under
  // A pass-through group's fill drawn into its layers by a rule fitted to
  // one document of Photoshop's (a lighter-colour layer): within a level
  // of it, not level for level.
  kSkipFillApproximate = 1u << 23,
};
// Layers that are left out altogether.
inline constexpr std::uint32_t kSkipWholeLayer = kSkipAdjustment | kSkipNoPixels | kSkipCompression;

inline constexpr int kRenderNameUnits = 64;
// Channels the renderer uses: colour 0..3, transparency -1, masks -2 and -3.
inline constexpr int kRenderChannelSlots = 8;

enum SectionType : std::uint8_t {
  kSectionNone = 0,
  kSectionOpenGroup = 1,
  kSectionClosedGroup = 2,
  kSectionDivider = 3,  // the bottom end of a group
};

struct RenderChannel {
  std::int16_t id;
  std::uint16_t compression;  // 0 raw, 1 run-length, 2 ZIP, 3 ZIP with prediction
  std::int64_t dataPos;       // first byte after the compression word
  std::uint64_t dataLength;   // bytes after the compression word (a large document's may pass 4 GiB)
  std::uint8_t rowCountBytes; // of a run-length row count: the document format's
};

// A mask drawn from the layer's vector mask's path, not from a channel.
inline constexpr std::int16_t kMaskFromPath = -4;

struct RenderMask {
  std::int16_t channel;  // -2 or -3; -1 for a shape's transparency; kMaskFromPath
  std::int32_t top, left, bottom, right;
  std::uint8_t defaultColor;  // outside the rectangle
  std::uint8_t density;       // 255 unless mask parameters lower it
  float feather;              // blur radius in pixels, 0 for a sharp edge
  bool vector;                // the vector mask's drawing, feathered as one
};

// Where a layer's effects block lies: "lfx2" or "lmfx" (a descriptor), or
// the older "lrFX" where no descriptor form is present.
enum EffectsForm : std::uint8_t {
  kEffectsNone = 0,
  kEffectsDescriptor = 1,  // lfx2
  kEffectsMulti = 2,       // lmfx: several effects of a kind
  kEffectsLegacy = 3,      // lrFX
};

struct RenderLayer {
  std::int32_t top, left, bottom, right;
  BlendMode mode;
  std::uint8_t opacity;
  std::uint8_t fill;      // fill opacity; 255 without an "iOpa" block
  std::uint8_t clipping;  // 0 base, otherwise clipped to the layer below
  bool hidden;
  std::uint8_t section;   // SectionType
  // The enabled masks that have a channel: the user mask (-2) and, with a
  // vector mask beside it, the real user mask (-3); their product shapes
  // the layer.
  std::uint8_t maskCount;
  RenderMask masks[2];
  std::uint32_t skip;        // RenderSkip bits
  // Blending options ("clbl", "tsly", "knko"): true, true, 0 unless a block
  // says otherwise; "infx" is interiorAsGroup, beside the effects.
  bool blendClippedAsGroup;
  bool transparencyShapes;
  std::uint8_t knockout;     // 0 none, 1 shallow, 2 deep
  bool blendIf;              // a blending range other than the open 0..255
  // "brst": the channels left out of the blend, bit c for channel c (the
  // first eight); the layer leaves what lies below it in them.
  std::uint8_t leftOut;
  // A type layer ("TySh"): its pixels are the text's rendering.
  bool type;
  // The blend-if sliders, grey composite first and then each channel: for
  // the layer, black low, black high, white low, white high, then the same
  // for what lies below.
  std::uint8_t rangeCount;
  std::uint8_t ranges[5][8];
  // An artboard group ("artb"): its content shows only within this rectangle.
  bool artboard;
  std::int32_t artTop, artLeft, artBottom, artRight;
  // Its background (ArtboardBackground) and, for another colour, its red,
  // green and blue (0..1).
  std::uint8_t artBackground;
  float artColour[3];
  // A fill layer without pixels: its colour, shaped by its vector mask.
  bool drawFill;
  // A fill whose vector mask is among its masks, not drawn apart: a solid
  // one over the whole canvas whose transparency channel (the vector mask's
  // stored rendering) is taken as a mask with the vector mask's density and
  // feather, or one without pixels whose feathered path is a mask.
  bool fillShapeFromMask;
  // A fill layer (a shape) with pixels: 0 none, 1 a solid colour or a
  // stroked shape, 2 a gradient or pattern (whose transparency is the
  // fill's, its shape the vector mask's).
  std::uint8_t fillPixels;
  float fillColour[4];       // 0..1 as samples hold it; grey documents use the first
  std::uint16_t fillSpace;   // the colour mode the fill's colour is given in
  // A gradient or pattern fill: its settings block, read when the layer is
  // drawn.
  bool fillGradient;
  bool fillPattern;
  std::int64_t fillPos;
  std::uint32_t fillLength;
  // An adjustment layer the renderer draws: its settings block (the
  // newest of the forms it stores), applied to what lies beneath.
  bool drawAdjustment;
  std::uint8_t adjustmentKey[4];
  std::int64_t adjustmentPos;
  std::uint32_t adjustmentLength;
  std::int64_t vectorPos;    // the vector mask block's data, or 0
  std::uint32_t vectorLength;
  std::uint8_t vectorDensity;  // of a fill's vector mask drawn from its path; 255 without parameters
  std::uint8_t effectsForm;  // EffectsForm
  bool interiorAsGroup;      // "infx": inside effects blend with the content
  float effectsOrigin[2];    // "fxrp": where linked patterns start (x, y); the
                             // layer's top left without one
  std::int64_t effectsPos;   // the effects block's data
  std::uint32_t effectsLength;
  std::int64_t shapeStrokePos;  // "vstk": a shape's stroke style's data, or 0
  std::uint32_t shapeStrokeLength;
  std::uint8_t channelCount; // used slots of channels
  RenderChannel channels[kRenderChannelSlots];
  char16_t name[kRenderNameUnits];  // "luni" or the Pascal name, cut to fit
};

struct RenderLayerList {
  RenderLayer* layers;  // bottom layer first, as stored; kernel block
  std::uint32_t count;
};

// Reads the layer records of the document (from the layer info, or from
// the "Lr16" block of a 16-bit document).  With no layers the list is
// empty and the result 1.  1, kNoMemory, kShortRead, kSeekFailed, kNotPsd
// (records or channel data that do not fit the section).  The list's
// block is freed by FreeRenderLayers, also after a failure.
std::int32_t ReadRenderLayers(std::int32_t fd, const PsdHeader& header,
                              RenderLayerList* list);
void FreeRenderLayers(RenderLayerList* list);

// Resource 1057: whether the file says it stores real merged data.  *known
// is false when the resource is absent or too short.
std::int32_t ReadHasRealMergedData(std::int32_t fd, bool* known, bool* hasReal);

// Resource 1057: whether the Photoshop that saved the file blends type
// with gamma (its reader name: CS6 or later, whose default colour settings
// blend text colours using gamma 1.45; the setting itself is the
// application's, not stored).  False without the resource, or for an
// older or another writer.
std::int32_t ReadTypeGamma(std::int32_t fd, bool* gamma);

// Whether a reader name (ASCII, as stored in resource 1057) names Photoshop
// CS6 or later.  Pure.
bool ReaderBlendsTypeWithGamma(const char* name, std::uint32_t length);

}  // namespace qf

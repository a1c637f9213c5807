// Layer effects as the renderer draws them: the "lfx2" and "lmfx"
// descriptors parsed once into a plain record of effects, each with its
// blend mode, opacity, colour or gradient and geometry.  What is parsed but
// not drawn is named in the record's `missing` bits (RenderSkip bits).
#pragma once

#include <cstdint>

#include "Render/blend.h"

namespace qf {

// In Photoshop's stacking order, lowest first.
enum class EffectKind : std::uint8_t {
  kDropShadow, kOuterGlow, kInnerShadow, kInnerGlow, kBevel, kSatin,
  kColourOverlay, kGradientOverlay, kPatternOverlay, kStroke,
};
inline constexpr int kEffectKinds = 10;

enum class StrokePosition : std::uint8_t { kOutside, kInside, kCentre };
enum class EffectFill : std::uint8_t { kColour, kGradient, kPattern };
enum class GradientStyle : std::uint8_t { kLinear, kRadial, kAngle, kReflected, kDiamond };
enum class BevelStyle : std::uint8_t { kInner, kOuter, kEmboss, kPillow, kStroke };

inline constexpr int kMaxGradientStops = 16;
inline constexpr int kMaxContourPoints = 16;
inline constexpr int kPatternIdBytes = 48;

// Colour and transparency stops, locations 0..1 in order.
struct EffectGradient {
  float smoothness;  // 0..1 ("Intr" of 4096): the ease between colour stops
  std::uint8_t colourStops;
  std::uint8_t alphaStops;
  float colourAt[kMaxGradientStops];
  float colours[kMaxGradientStops][3];  // 0..1
  float alphaAt[kMaxGradientStops];
  float alphas[kMaxGradientStops];
  // Where half-way between a stop and the one before it lies, 0..1 of the
  // span ("Mdpn" of 100); 0 reads as the even 0.5.
  float colourMid[kMaxGradientStops];
  float alphaMid[kMaxGradientStops];
};

struct Effect {
  EffectKind kind;
  bool enabled;
  BlendMode mode;
  float opacity;          // 0..1
  float colour[3];        // 0..1; grey documents take its luminosity
  bool hasColour;         // the descriptor gave a colour (a glow may give a gradient)
  bool hasGrey;           // the descriptor gave a grey colour
  float grey;             // 0..1 (white 1)
  bool useGlobalAngle;
  float angle;            // degrees; the light's direction
  float distance;         // pixels
  float size;             // pixels (blur of shadows and glows, width of strokes)
  float spread;           // 0..1: spread, or choke for the inner kinds
  float range;            // glows: 0..1
  float noise;            // 0..1
  bool knockout;          // drop shadow: the layer knocks it out
  bool centreSource;      // inner glow from the centre, not the edge
  bool invert;            // satin: inverted
  bool precise;           // glow technique "precise"
  bool linearContour;     // the contour is the straight line (or absent)
  // The contour's points ("TrnS"), inputs ascending, both 0..1.
  std::uint8_t contourPoints;
  float contourIn[kMaxContourPoints];
  float contourOut[kMaxContourPoints];
  StrokePosition position;
  EffectFill fill;
  // Gradient overlay, gradient stroke and glow gradients.
  bool hasGradient;
  bool noiseGradient;
  EffectGradient gradient;
  GradientStyle style;
  bool reverse;
  bool dither;            // Photoshop adds noise; drawn smooth
  bool alignWithLayer;
  float gradientAngle;    // degrees
  float scale;            // 0..1.5 of the gradient's length
  float offset[2];        // percent of the layer's size
  // Pattern overlay and pattern stroke: the pattern's id (the document's
  // patterns name theirs so), its phase in pixels; `scale` is its scale.
  std::uint8_t patternIdLength;
  char patternId[kPatternIdBytes];
  float phase[2];
  // Bevel and emboss: `mode`, `opacity` and `colour` are the highlight's.
  BevelStyle bevel;
  bool chisel;            // a chisel technique (hard or soft), not smooth
  bool down;              // direction down
  float altitude;         // degrees
  float depth;            // 1 at 100 %
  float soften;           // pixels
  BlendMode shadowMode;
  float shadowOpacity;
  float shadowColour[3];
};

inline constexpr int kMaxEffects = 24;

struct LayerEffects {
  bool master;            // masterFXSwitch: false hides every effect
  // The stored scale ("Scl "), 1 at 100 %.  It follows the document's
  // resolution (208 % at 150 ppi) while the sizes are already the
  // document's pixels, so the drawing takes the sizes as they are.
  float scale;
  std::uint32_t count;
  Effect effects[kMaxEffects];
  std::uint32_t missing;  // RenderSkip bits of what is not drawn (fully)
};

// Photoshop's global light: resources 1037 (angle) and 1049 (altitude).
struct GlobalLight {
  float angle = 30.0f;
  float altitude = 30.0f;
};

// Parses the data of an "lfx2" or "lmfx" block (their version fields and
// the descriptor).  False for data that is not such a descriptor; a
// descriptor cut short keeps what was read before the cut.  Pure.
bool ParseEffects(const std::uint8_t* data, std::uint32_t length, const GlobalLight& light,
                  LayerEffects* out);

// A shape's own stroke ("vstk"), as far as the effects are drawn around it.
struct ShapeStroke {
  bool enabled;
  float width;        // pixels
  bool inside;        // aligned inside the outline (not centred or outside)
  bool plain;         // opaque and normal: it hides what lies beneath it
};

// Parses the data of a "vstk" block (its version and the descriptor).
// False for data that is not such a descriptor.  Pure.
bool ParseShapeStroke(const std::uint8_t* data, std::uint32_t length, ShapeStroke* out);

// Reads the global light's resources; the defaults stay where they are
// absent.  1 or the read's status.
std::int32_t ReadGlobalLight(std::int32_t fd, GlobalLight* light);

// Whether any enabled effect shows (the master switch is on).
bool AnyEffectShows(const LayerEffects& fx);

// The rows an effect reaches above and below the row it draws (its size,
// distance and blur), and the most of all shown effects.
std::uint32_t EffectReach(const Effect& e);
std::uint32_t EffectsReach(const LayerEffects& fx);

}  // namespace qf

// Gradients: the colour and transparency stops of a gradient, read from a
// gradient fill layer's descriptor ("GdFl") or a gradient map's block
// ("grdm"), and the fill's geometry (linear, radial, angle, reflected,
// diamond; angle, scale, reverse, offset).  Pure functions over memory: a
// fill row is computed from the row's position alone, so fills stream by
// rows like every other layer.
#pragma once

#include <cstdint>

namespace qf {

inline constexpr std::uint32_t kMostGradientStops = 32;

struct GradientStop {
  float location;  // 0..1
  float midpoint;  // 0..1, between this stop and the one before
  float value[3];  // colour 0..1, or the opacity in value[0]
};

// Colours and opacities as sampled tables over 0..1, filled once.
inline constexpr std::uint32_t kGradientSteps = 1024;

struct Gradient {
  std::uint32_t colourCount, opacityCount;
  GradientStop colours[kMostGradientStops];
  GradientStop opacities[kMostGradientStops];
  float smoothness;  // 0..1 ("Intr" / 4096)
  bool reverse;
  float table[kGradientSteps + 1][4];  // colour and opacity at i / kGradientSteps
};

// Samples the stops into the table.  Needs one stop of each kind.
void SampleGradient(Gradient* g);
// Colour and opacity at t (0..1; clamped).
void GradientAt(const Gradient& g, float t, float* rgba);

enum class GradientShape : std::uint8_t { kLinear, kRadial, kAngle, kReflected, kDiamond };

struct GradientFill {
  Gradient gradient;
  GradientShape shape;
  double angle;  // degrees, counter-clockwise from the right
  double scale;  // 1 = 100 %
  double offsetX, offsetY;  // percent of the box's width and height
  bool alignWithLayer;
};

// Parses a "GdFl" block (a versioned descriptor).  False where it holds no
// gradient the renderer can draw (a noise gradient, no stops).
bool ParseGradientFill(const std::uint8_t* data, std::uint32_t n, GradientFill* fill);
// Parses a "grdm" block.
bool ParseGradientMap(const std::uint8_t* data, std::uint32_t n, Gradient* g);

// The fill over `count` pixels of document row y from column x0, inside
// the box (left, top, right, bottom) the gradient spans: colour and alpha,
// nc colour values and an alpha a pixel (grey takes the luminosity).
void GradientFillRow(const GradientFill& fill, std::int32_t y, std::int32_t x0, std::uint32_t count,
                     const double box[4], std::uint32_t nc, float* out);

}  // namespace qf

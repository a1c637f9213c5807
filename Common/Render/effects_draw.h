// Drawing a layer with effects, one output row at a time, from a band of
// the layer's rows held in a RowWindow: the effects below the layer (drop
// shadow, outer glow), the outside of strokes, the layer with the effects
// inside it (inner shadow and glow, overlays, the inside of strokes),
// mixed into the backdrop by the layer's shape and opacity.
#pragma once

#include <cstdint>

#include "Render/composite.h"
#include "Render/effects.h"
#include "Render/row_window.h"

namespace qf {

struct PatternImage;

// Zeroed bytes from the caller's allocator, null when refused.
using StyleAllocator = void* (*)(void* context, std::uint64_t bytes);

struct LayerStyle {
  const LayerEffects* fx;
  std::uint32_t width, nc;
  std::int32_t height;
  std::int32_t top, left, bottom, right;  // the layer's rectangle, for gradients
  bool rasterBox;  // that rectangle is a raster's pixels (a shape's is its outline's)
  // A shape's own stroke, held in its pixels: the band of this width
  // within the edge of the shape the effects follow is drawn again over
  // the inside effects (and the layers clipped to it), under the strokes,
  // at the fill opacity.  0 for none.
  float shapeStroke;
  float shapeStrokeFill;  // the layer's fill opacity, which the stroke takes as its content
  // Every blended step is held in the document's levels (255, 65535), or
  // unrounded for floats (0), as CompositeSpan takes them.
  std::uint32_t levels;
  // "Blend interior effects as group": the effects inside the layer join
  // its content, and the fill opacity applies to both.
  bool interiorAsGroup;
  // A type layer of a document whose type blends with gamma: the styled
  // layer mixes into the backdrop as TypeGammaMixSpan mixes.
  bool typeGamma;
  float origin[2];  // where patterns linked with the layer start
  RowWindow window;  // the layer's rows: nc colours and the alpha (masks applied),
                     // then with `shapeAt` beyond nc the shape the effects follow
  std::uint32_t stride;   // floats a pixel of the window: nc + 1, or nc + 2
  std::uint32_t shapeAt;  // nc, or nc + 1 for a shape of its own
  std::uint32_t outlineAt;  // where the shape's own stroke is measured from: shapeAt,
                            // or stride - 1 for an outline of its own
  std::uint32_t reach;
  std::uint32_t radius[kMaxEffects];  // blur of each effect
  const PatternImage* patterns[kMaxEffects];  // pattern fills, where found
  float* weights[kMaxEffects];
  float* contours[kMaxEffects];  // a curved contour's table, or null
  float* spreads[kMaxEffects];   // a spread's or choke's table, or null
  const float** rows;  // 2 × reach + 1 row pointers
  float* alpha;        // the layer's alpha on the output row
  float* a;            // scratch rows of width
  float* b;
  float* columns;      // distances down the columns
  float* distances;
  float* nearest;      // the sample of each column's nearest row
  std::int32_t* from;  // the column each distance reaches
  std::int32_t* hull;
  float* bounds;       // width + 1
  float* sweep;        // 3 × width, a stroke's distance passes
  float* styled;       // width × (nc + 1)
  float* source;
  float* unit;         // the layer and its inside effects, isolated
  float* shade;        // a bevel's shading
};

// Bytes the style's band takes (to refuse one too large before it is
// allocated).
std::uint64_t LayerStyleBandBytes(const LayerEffects& fx, std::uint32_t width, std::uint32_t nc,
                                  std::int32_t height, bool ownShape, float shapeStroke, bool outline);

// Prepares the style's band and scratch through `take`.  False when the
// allocator refuses.  With `ownShape` each pixel of the window holds one
// float more: the layer's shape, which the effects follow and which
// clips them, while its alpha shapes the content alone (a fill layer's
// effects follow its vector shape, not the transparency of its gradient).
// `shapeStroke` is the width of the shape's own stroke drawn again over
// the inside effects (LayerStyle::shapeStroke), 0 for none; with
// `outline` each pixel holds one float more, last: the outline's coverage
// that stroke follows.
bool PrepareLayerStyle(const LayerEffects& fx, std::uint32_t width, std::uint32_t nc,
                       std::int32_t height, bool ownShape, float shapeStroke, bool outline,
                       StyleAllocator take, void* context, LayerStyle* style);

// Draws row y (the window advanced to y) into dst, width pixels.  The
// layer's content blends with `mode` and `fill`; everything together with
// `opacity`.
void DrawStyledRow(LayerStyle* style, std::int32_t y, BlendMode mode, float opacity, float fill,
                   Coverage coverage, float* dst);

// The same in parts, for a clipping base whose clipped layers are drawn
// between them: the effects outside the layer onto dst, `styled` (width
// pixels) receiving the backdrop the content goes over (dst with the
// shadows and glows, before the outside strokes); the layer's
// content (and, blended as a group, its inside effects) over `styled`,
// which starts as the backdrop, at full coverage; the inside effects over
// `styled` (nothing where they went with the content); and `styled` mixed
// into dst by the layer's shape and opacity.
void DrawStyleOutside(LayerStyle* style, std::int32_t y, float opacity, Coverage coverage,
                      float* dst, float* styled);
void DrawStyleContent(LayerStyle* style, std::int32_t y, BlendMode mode, float fill,
                      Coverage coverage, float* styled);
void DrawStyleInterior(LayerStyle* style, std::int32_t y, Coverage coverage, float* styled);
void MixStyled(LayerStyle* style, float opacity, float* styled, float* dst);

// Pure parts, for tests.
// An outside stroke shares a soft layer's pixels with its content: the
// content takes alpha of each, the stroke the rest, as if the layer and
// its stroke were one picture at the layer's opacity.  Drawn onto the
// backdrop before the content is mixed in by alpha × opacity, the stroke's
// coverage is scaled by this.
float StrokeShare(float alpha, float opacity);
// The sample of a gradient at t in 0..1: colour and alpha, smoothed
// through its stops as a stroke's gradient is drawn.
void GradientAt(const EffectGradient& g, float t, float* rgb, float* alpha);
// The gradient's parameter at pixel (x, y) of the box (top, left, bottom, right).
float GradientParameter(const Effect& e, float x, float y, float top, float left, float bottom,
                        float right);

}  // namespace qf

#include "Render/effects_draw.h"

#include <cmath>

#include "Render/blur.h"
#include "Render/patterns.h"
#include "qf_kernel.h"

namespace qf {
namespace {

constexpr float kPi = 3.14159265358979f;

// A shadow's or glow's blur: a Gaussian whose deviation is 0.43 × the size, fitted to
// Photoshop's own drawing of shadows, glows and inner shadows (close to a
// blur whose extent, about 2.3 standard deviations, is the size).
float EffectSigma(const Effect& e) {
  // An emboss spends half its size outside the shape and half inside.
  const bool emboss = e.kind == EffectKind::kBevel && e.bevel == BevelStyle::kEmboss;
  return e.size * (emboss ? 0.215f : 0.43f);
}

bool DrawnBevel(const Effect& e) {
  return e.kind == EffectKind::kBevel && !e.chisel &&
         (e.bevel == BevelStyle::kInner || e.bevel == BevelStyle::kEmboss);
}

bool Shows(const LayerEffects& fx, const Effect& e) { return fx.master && e.enabled; }

// The effect's colour for nc colour values.
void EffectColour(const Effect& e, std::uint32_t nc, float* out) {
  if (nc == 3) {
    for (int c = 0; c < 3; ++c) out[c] = e.colour[c];
    return;
  }
  out[0] = e.hasGrey ? e.grey : 0.3f * e.colour[0] + 0.59f * e.colour[1] + 0.11f * e.colour[2];
}

// Spread (or choke) turns that part of the size solid: the blurred edge is
// stretched so that it reaches full strength sooner.
float Spread(float m, float spread) {
  if (spread >= 1.0f) return m > 0.0f ? 1.0f : 0.0f;
  const float v = m / (1.0f - spread);
  return v > 1.0f ? 1.0f : v;
}

// A glow's range: the straight contour spread over that part of the
// glow's strength, so that a range of 50 % reaches full strength halfway.
float Range(float m, float range) {
  if (!(range > 0.0f)) return m > 0.0f ? 1.0f : 0.0f;
  const float v = m / range;
  return v > 1.0f ? 1.0f : v;
}

// Rows y - k .. y + k of the band into style->rows.
void GatherRows(LayerStyle* s, std::int32_t y, std::uint32_t k) {
  for (std::uint32_t i = 0; i <= 2 * k; ++i) {
    s->rows[i] = RowWindowAt(s->window, y - static_cast<std::int32_t>(k) + static_cast<std::int32_t>(i));
  }
}

// The layer's alpha blurred by effect i's Gaussian, moved by (dx, dy),
// into out.
void BlurredAlpha(LayerStyle* s, std::uint32_t i, std::int32_t y, std::int32_t dx, std::int32_t dy,
                  float* out) {
  const std::uint32_t r = s->radius[i];
  GatherRows(s, y - dy, r);
  BlurColumns(s->rows, 2 * r + 1, s->weights[i], s->width, s->nc + 1, s->nc, s->a);
  BlurRow(s->a, s->width, s->weights[i], r, dx, out);
}

// The distance of each pixel to the layer's edge, on the side `inside`
// says (true: outside pixels measured to the shape), within `reach` rows.
// The edge lies within the nearest pixel of the other side as its alpha
// says: half a pixel beyond an opaque pixel's centre, at the centre of one
// of alpha 0.5.  0 for pixels on the measured side.
void EdgeDistances(LayerStyle* s, std::int32_t y, std::uint32_t reach, bool inside, float* out) {
  GatherRows(s, y, reach);
  ColumnDistances(s->rows, 2 * reach + 1, s->width, s->nc + 1, s->nc, inside, s->columns,
                  s->nearest);
  RowDistances(s->columns, s->width, out, s->hull, s->bounds, s->from);
  for (std::uint32_t x = 0; x < s->width; ++x) {
    if (!(out[x] > 0.0f)) continue;
    const float a = s->nearest[s->from[x]];
    const float within = inside ? a - 0.5f : 0.5f - a;
    out[x] = std::sqrt(out[x]) - within;
  }
}

// Stroke coverage of a band `width` wide from edge distances d: whole
// pixels up to the width, the last one partly.
void StrokeBand(const float* d, std::uint32_t n, float width, float* out) {
  for (std::uint32_t x = 0; x < n; ++x) {
    const float v = width + 0.5f - d[x];
    out[x] = d[x] <= 0.0f ? 0.0f : v > 1.0f ? 1.0f : v < 0.0f ? 0.0f : v;
  }
}

void Offset(const Effect& e, std::int32_t* dx, std::int32_t* dy) {
  const float a = e.angle * (kPi / 180.0f);
  const float d = e.distance;
  *dx = static_cast<std::int32_t>(std::lround(-d * std::cos(a)));
  *dy = static_cast<std::int32_t>(std::lround(d * std::sin(a)));
}

// The effect's mask on row y into out (0..1), for the kinds drawn from
// the layer's alpha; false for kinds not drawn.
bool EffectMask(LayerStyle* s, std::uint32_t i, std::int32_t y, float* out) {
  const Effect& e = s->fx->effects[i];
  const std::uint32_t n = s->width;
  std::int32_t dx = 0, dy = 0;
  switch (e.kind) {
    case EffectKind::kDropShadow:
      Offset(e, &dx, &dy);
      BlurredAlpha(s, i, y, dx, dy, out);
      for (std::uint32_t x = 0; x < n; ++x) {
        out[x] = Spread(out[x], e.spread);
        if (e.knockout) out[x] *= 1.0f - s->alpha[x];
      }
      return true;
    case EffectKind::kOuterGlow:
      BlurredAlpha(s, i, y, 0, 0, out);
      for (std::uint32_t x = 0; x < n; ++x) out[x] = Range(Spread(out[x], e.spread), e.range);
      return true;
    case EffectKind::kInnerShadow:
      Offset(e, &dx, &dy);
      BlurredAlpha(s, i, y, dx, dy, out);
      for (std::uint32_t x = 0; x < n; ++x) out[x] = Spread(1.0f - out[x], e.spread);
      return true;
    case EffectKind::kInnerGlow:
      BlurredAlpha(s, i, y, 0, 0, out);
      for (std::uint32_t x = 0; x < n; ++x) {
        const float edge = Spread(1.0f - out[x], e.spread);
        out[x] = Range(e.centreSource ? 1.0f - edge : edge, e.range);
      }
      return true;
    case EffectKind::kSatin:
      // Two copies of the shape, moved apart along the angle and blurred:
      // the satin is where they differ.
      Offset(e, &dx, &dy);
      BlurredAlpha(s, i, y, dx, dy, out);
      BlurredAlpha(s, i, y, -dx, -dy, s->columns);
      for (std::uint32_t x = 0; x < n; ++x) {
        const float v = std::fabs(out[x] - s->columns[x]);
        out[x] = e.invert ? 1.0f - v : v;
      }
      return true;
    case EffectKind::kColourOverlay:
    case EffectKind::kGradientOverlay:
    case EffectKind::kPatternOverlay:
      for (std::uint32_t x = 0; x < n; ++x) out[x] = 1.0f;
      return true;
    default:
      return false;
  }
}

// The pattern's colour at document pixel (x, y): tiled from the document's
// origin (from the layer's effects origin with "link with layer"), moved by
// the phase and scaled, nearest sample.
void PatternColour(const PatternImage& p, const Effect& e, const LayerStyle* s, float x, float y,
                   std::uint32_t nc, float* out) {
  const float scale = e.scale > 0.01f ? e.scale : 1.0f;
  const float ox = (e.alignWithLayer ? s->origin[0] : 0.0f) + e.phase[0];
  const float oy = (e.alignWithLayer ? s->origin[1] : 0.0f) + e.phase[1];
  const auto px = static_cast<std::int64_t>(std::floor((x + 0.5f - ox) / scale));
  const auto py = static_cast<std::int64_t>(std::floor((y + 0.5f - oy) / scale));
  const std::int64_t w = p.width, h = p.height;
  const std::uint64_t col = static_cast<std::uint64_t>(((px % w) + w) % w);
  const std::uint64_t row = static_cast<std::uint64_t>(((py % h) + h) % h);
  const std::uint64_t at = row * p.width + col, plane = static_cast<std::uint64_t>(p.width) * p.height;
  float rgb[3];
  for (std::uint32_t c = 0; c < 3; ++c) {
    rgb[c] = FromSample8(p.samples[(p.planes == 3 ? c : 0) * plane + at]);
  }
  if (nc == 3) {
    out[0] = rgb[0], out[1] = rgb[1], out[2] = rgb[2];
  } else {
    out[0] = p.planes == 1 ? rgb[0] : 0.3f * rgb[0] + 0.59f * rgb[1] + 0.11f * rgb[2];
  }
}

// The source row of an effect: its colour (or gradient) with alpha m ×
// its opacity, into style->source.
void EffectSource(LayerStyle* s, std::uint32_t i, std::int32_t y, const float* m) {
  const Effect& e = s->fx->effects[i];
  const PatternImage* pattern = s->patterns[i];
  const std::uint32_t nc = s->nc, stride = nc + 1;
  float colour[3];
  EffectColour(e, nc, colour);
  // Glows with a gradient take its first colour (their gradient runs
  // across the glow's strength, not across the layer).
  const bool gradient = e.hasGradient && !e.noiseGradient &&
                        (e.kind == EffectKind::kGradientOverlay ||
                         (e.kind == EffectKind::kStroke && e.fill == EffectFill::kGradient));
  float top = static_cast<float>(s->top), left = static_cast<float>(s->left);
  float bottom = static_cast<float>(s->bottom), right = static_cast<float>(s->right);
  if (!e.alignWithLayer) top = 0, left = 0, bottom = static_cast<float>(s->height), right = static_cast<float>(s->width);
  // A glow of a gradient runs through it from the edge (its start) outwards
  // as the glow weakens.
  const bool glowGradient = (e.kind == EffectKind::kOuterGlow || e.kind == EffectKind::kInnerGlow) &&
                            e.hasGradient && !e.noiseGradient && !e.hasColour;
  for (std::uint32_t x = 0; x < s->width; ++x) {
    float* out = s->source + x * stride;
    float alpha = m[x] * e.opacity;
    if (glowGradient) {
      float rgb[3], ga = 1.0f;
      GradientAt(e.gradient, 1.0f - m[x], rgb, &ga);
      if (nc == 3) {
        out[0] = rgb[0], out[1] = rgb[1], out[2] = rgb[2];
      } else {
        out[0] = 0.3f * rgb[0] + 0.59f * rgb[1] + 0.11f * rgb[2];
      }
      alpha *= ga;
    } else if (pattern != nullptr) {
      PatternColour(*pattern, e, s, static_cast<float>(x), static_cast<float>(y), nc, out);
    } else if (gradient) {
      float rgb[3], ga = 1.0f;
      const float t = GradientParameter(e, static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f,
                                        top, left, bottom, right);
      GradientAt(e.gradient, t, rgb, &ga);
      if (nc == 3) {
        out[0] = rgb[0], out[1] = rgb[1], out[2] = rgb[2];
      } else {
        out[0] = 0.3f * rgb[0] + 0.59f * rgb[1] + 0.11f * rgb[2];
      }
      alpha *= ga;
    } else {
      for (std::uint32_t c = 0; c < nc; ++c) out[c] = colour[c];
    }
    out[nc] = alpha;
  }
}

void Composite(LayerStyle* s, std::uint32_t i, std::int32_t y, const float* m, float opacity,
               Coverage coverage, float* dst) {
  const Effect& e = s->fx->effects[i];
  EffectSource(s, i, y, m);
  const std::uint32_t stride = s->nc + 1;
  if (opacity < 1.0f) {
    for (std::uint32_t x = 0; x < s->width; ++x) s->source[x * stride + s->nc] *= opacity;
  }
  CompositeSpan(dst, s->source, s->width, s->nc, e.mode, coverage, 0, y, s->levels);
}

float StrokeWidth(const Effect& e) { return e.size; }

// A colour with a row of alphas blended into dst.
void CompositePlain(LayerStyle* s, const float* rgb, BlendMode mode, const float* alpha,
                    float scale, Coverage coverage, std::int32_t y, float* dst) {
  const std::uint32_t nc = s->nc, stride = nc + 1;
  float colour[3];
  if (nc == 3) {
    colour[0] = rgb[0], colour[1] = rgb[1], colour[2] = rgb[2];
  } else {
    colour[0] = 0.3f * rgb[0] + 0.59f * rgb[1] + 0.11f * rgb[2];
  }
  for (std::uint32_t x = 0; x < s->width; ++x) {
    float* out = s->source + x * stride;
    for (std::uint32_t c = 0; c < nc; ++c) out[c] = colour[c];
    out[nc] = alpha[x] * scale;
  }
  CompositeSpan(dst, s->source, s->width, nc, mode, coverage, 0, y, s->levels);
}

// A smooth bevel: the shape blurred is a height field lit from the angle
// and altitude; where its surface faces the light more than a flat one the
// highlight shows, where less the shadow.  `outside` draws the part beyond
// the shape (an emboss's outer half) onto the backdrop; otherwise the part
// within, into the layer's content.
void DrawBevel(LayerStyle* s, std::uint32_t i, std::int32_t y, bool outside, float opacity,
               Coverage coverage, float* dst) {
  const Effect& e = s->fx->effects[i];
  const std::uint32_t n = s->width;
  float* up = s->distances;
  float* mid = s->columns;
  float* down = s->nearest;
  BlurredAlpha(s, i, y, 0, 1, up);
  BlurredAlpha(s, i, y, 0, 0, mid);
  BlurredAlpha(s, i, y, 0, -1, down);
  const float a = e.angle * (kPi / 180.0f), t = e.altitude * (kPi / 180.0f);
  const float lx = std::cos(t) * std::cos(a), ly = -std::cos(t) * std::sin(a), lz = std::sin(t);
  // A ramp as wide as the bevel (an emboss's half on each side) rises by
  // its depth: the height field's 0..1 is lifted to depth × that width.
  const float ramp = e.bevel == BevelStyle::kEmboss ? 0.5f * e.size : e.size;
  const float k = (e.down ? -1.0f : 1.0f) * e.depth * ramp;
  for (std::uint32_t x = 0; x < n; ++x) {
    const float left = mid[x > 0 ? x - 1 : x], right = mid[x + 1 < n ? x + 1 : x];
    const float gx = 0.5f * (right - left) * k, gy = 0.5f * (down[x] - up[x]) * k;
    const float lit = (-gx * lx - gy * ly + lz) / std::sqrt(gx * gx + gy * gy + 1.0f);
    float hi = lz < 1.0f ? (lit - lz) / (1.0f - lz) : 0.0f;
    float lo = lz > 0.0f ? (lz - lit) / lz : 0.0f;
    hi = hi < 0.0f ? 0.0f : hi > 1.0f ? 1.0f : hi;
    lo = lo < 0.0f ? 0.0f : lo > 1.0f ? 1.0f : lo;
    const float part = outside ? 1.0f - s->alpha[x] : 1.0f;
    s->shade[x] = hi * part;
    s->b[x] = lo * part;
  }
  CompositePlain(s, e.colour, e.mode, s->shade, e.opacity * opacity, coverage, y, dst);
  CompositePlain(s, e.shadowColour, e.shadowMode, s->b, e.shadowOpacity * opacity, coverage, y, dst);
}

}  // namespace

std::uint64_t LayerStyleBandBytes(const LayerEffects& fx, std::uint32_t width, std::uint32_t nc,
                                  std::int32_t height) {
  const std::uint32_t reach = EffectsReach(fx);
  return static_cast<std::uint64_t>(RowWindowCapacity(reach, height)) * width * (nc + 1) *
         sizeof(float);
}

bool PrepareLayerStyle(const LayerEffects& fx, std::uint32_t width, std::uint32_t nc,
                       std::int32_t height, StyleAllocator take, void* context,
                       LayerStyle* s) {
  s->fx = &fx;
  s->width = width;
  s->nc = nc;
  s->height = height;
  std::uint32_t reach = EffectsReach(fx);
  for (std::uint32_t i = 0; i < fx.count; ++i) {
    const Effect& e = fx.effects[i];
    const float sigma = EffectSigma(e);
    s->radius[i] = GaussianRadius(sigma);
    if (s->radius[i] + static_cast<std::uint32_t>(e.distance) + 2 > reach) {
      reach = s->radius[i] + static_cast<std::uint32_t>(e.distance) + 2;
    }
    s->weights[i] = static_cast<float*>(take(context, (2ull * s->radius[i] + 1) * sizeof(float)));
    if (s->weights[i] == nullptr) return false;
    FillGaussian(sigma, s->radius[i], s->weights[i]);
  }
  s->reach = reach;
  const std::uint32_t stride = nc + 1;
  const std::uint32_t capacity = RowWindowCapacity(reach, height);
  auto* rows = static_cast<float*>(take(context, static_cast<std::uint64_t>(capacity) * width * stride * sizeof(float)));
  s->rows = static_cast<const float**>(take(context, (2ull * reach + 1) * sizeof(float*)));
  s->alpha = static_cast<float*>(take(context, width * sizeof(float)));
  s->a = static_cast<float*>(take(context, width * sizeof(float)));
  s->b = static_cast<float*>(take(context, width * sizeof(float)));
  s->columns = static_cast<float*>(take(context, width * sizeof(float)));
  s->distances = static_cast<float*>(take(context, width * sizeof(float)));
  s->nearest = static_cast<float*>(take(context, width * sizeof(float)));
  s->from = static_cast<std::int32_t*>(take(context, width * sizeof(std::int32_t)));
  s->hull = static_cast<std::int32_t*>(take(context, width * sizeof(std::int32_t)));
  s->bounds = static_cast<float*>(take(context, (width + 1ull) * sizeof(float)));
  s->styled = static_cast<float*>(take(context, static_cast<std::uint64_t>(width) * stride * sizeof(float)));
  s->source = static_cast<float*>(take(context, static_cast<std::uint64_t>(width) * stride * sizeof(float)));
  s->unit = static_cast<float*>(take(context, static_cast<std::uint64_t>(width) * stride * sizeof(float)));
  s->shade = static_cast<float*>(take(context, width * sizeof(float)));
  if (rows == nullptr || s->rows == nullptr || s->alpha == nullptr || s->a == nullptr ||
      s->b == nullptr || s->columns == nullptr || s->distances == nullptr ||
      s->nearest == nullptr || s->from == nullptr || s->hull == nullptr ||
      s->bounds == nullptr || s->styled == nullptr || s->source == nullptr || s->unit == nullptr ||
      s->shade == nullptr) {
    return false;
  }
  s->window = MakeRowWindow(rows, width * stride, reach, height);
  return true;
}

void DrawStyleOutside(LayerStyle* s, std::int32_t y, float opacity, Coverage coverage, float* dst) {
  const LayerEffects& fx = *s->fx;
  const std::uint32_t n = s->width, nc = s->nc, stride = nc + 1;
  const float* layer = RowWindowAt(s->window, y);
  for (std::uint32_t x = 0; x < n; ++x) s->alpha[x] = layer[x * stride + nc];
  for (std::uint32_t i = 0; i < fx.count; ++i) {
    const Effect& e = fx.effects[i];
    if (!Shows(fx, e) || (e.kind != EffectKind::kDropShadow && e.kind != EffectKind::kOuterGlow)) continue;
    if (EffectMask(s, i, y, s->b)) Composite(s, i, y, s->b, opacity, coverage, dst);
  }
  for (std::uint32_t i = 0; i < fx.count; ++i) {
    const Effect& e = fx.effects[i];
    if (Shows(fx, e) && DrawnBevel(e) && e.bevel == BevelStyle::kEmboss) {
      DrawBevel(s, i, y, true, opacity, coverage, dst);
    }
  }
  for (std::uint32_t i = 0; i < fx.count; ++i) {
    const Effect& e = fx.effects[i];
    if (!Shows(fx, e) || e.kind != EffectKind::kStroke || e.position == StrokePosition::kInside) continue;
    if (e.fill == EffectFill::kPattern && s->patterns[i] == nullptr) continue;
    const float w = e.position == StrokePosition::kCentre ? StrokeWidth(e) * 0.5f : StrokeWidth(e);
    const auto reach = static_cast<std::uint32_t>(std::ceil(w)) + 1;
    EdgeDistances(s, y, reach < s->reach ? reach : s->reach, true, s->distances);
    StrokeBand(s->distances, n, w, s->b);
    Composite(s, i, y, s->b, opacity, coverage, dst);
  }
}

namespace {

// The layer's content at `fill` blended into `content`.
void BlendContent(LayerStyle* s, std::int32_t y, BlendMode mode, float fill, Coverage coverage,
                  float* content) {
  const std::uint32_t n = s->width, nc = s->nc, stride = nc + 1;
  const float* layer = RowWindowAt(s->window, y);
  for (std::uint32_t x = 0; x < n; ++x) {
    float* out = s->source + x * stride;
    for (std::uint32_t c = 0; c < nc; ++c) out[c] = layer[x * stride + c];
    out[nc] = layer[x * stride + nc] > 0.0f ? fill : 0.0f;
  }
  CompositeSpan(content, s->source, n, nc, mode, coverage, 0, y, s->levels);
}

void Interior(LayerStyle* s, std::int32_t y, Coverage coverage, float* content) {
  const LayerEffects& fx = *s->fx;
  const std::uint32_t n = s->width;
  constexpr EffectKind kInterior[] = {EffectKind::kInnerShadow, EffectKind::kInnerGlow,
                                      EffectKind::kBevel, EffectKind::kSatin,
                                      EffectKind::kColourOverlay, EffectKind::kGradientOverlay,
                                      EffectKind::kPatternOverlay};
  for (const EffectKind kind : kInterior) {
    for (std::uint32_t i = 0; i < fx.count; ++i) {
      const Effect& e = fx.effects[i];
      if (!Shows(fx, e) || e.kind != kind) continue;
      if (e.kind == EffectKind::kBevel) {
        if (DrawnBevel(e)) DrawBevel(s, i, y, false, 1.0f, coverage, content);
        continue;
      }
      if (e.kind == EffectKind::kGradientOverlay && (!e.hasGradient || e.noiseGradient)) continue;
      if (e.kind == EffectKind::kPatternOverlay && s->patterns[i] == nullptr) continue;
      if (EffectMask(s, i, y, s->b)) Composite(s, i, y, s->b, 1.0f, coverage, content);
    }
  }
  for (std::uint32_t i = 0; i < fx.count; ++i) {
    const Effect& e = fx.effects[i];
    if (!Shows(fx, e) || e.kind != EffectKind::kStroke || e.position == StrokePosition::kOutside) continue;
    if (e.fill == EffectFill::kPattern && s->patterns[i] == nullptr) continue;
    const float w = e.position == StrokePosition::kCentre ? StrokeWidth(e) * 0.5f : StrokeWidth(e);
    const auto reach = static_cast<std::uint32_t>(std::ceil(w)) + 1;
    EdgeDistances(s, y, reach < s->reach ? reach : s->reach, false, s->distances);
    StrokeBand(s->distances, n, w, s->b);
    Composite(s, i, y, s->b, 1.0f, coverage, content);
  }
}

}  // namespace

void DrawStyleContent(LayerStyle* s, std::int32_t y, BlendMode mode, float fill, Coverage coverage,
                      float* styled) {
  if (!s->interiorAsGroup) {
    BlendContent(s, y, mode, fill, coverage, styled);
    return;
  }
  // The content and its inside effects as one, then at the fill opacity.
  const std::uint32_t n = s->width, nc = s->nc, stride = nc + 1;
  MemSet(s->unit, 0, static_cast<std::int32_t>(n * stride * sizeof(float)));
  BlendContent(s, y, BlendMode::kNormal, 1.0f, Coverage::kOver, s->unit);
  Interior(s, y, Coverage::kOver, s->unit);
  for (std::uint32_t x = 0; x < n; ++x) s->unit[x * stride + nc] *= fill;
  CompositeSpan(styled, s->unit, n, nc, mode, coverage, 0, y, s->levels);
}

void DrawStyleInterior(LayerStyle* s, std::int32_t y, Coverage coverage, float* styled) {
  if (!s->interiorAsGroup) Interior(s, y, coverage, styled);
}

void MixStyled(LayerStyle* s, float opacity, float* styled, float* dst) {
  const std::uint32_t n = s->width, stride = s->nc + 1;
  for (std::uint32_t x = 0; x < n; ++x) s->a[x] = s->alpha[x] * opacity;
  MixSpan(styled, dst, s->a, n, s->nc, s->levels);
  MemCopy(dst, styled, n * stride * sizeof(float));
}

void DrawStyledRow(LayerStyle* s, std::int32_t y, BlendMode mode, float opacity, float fill,
                   Coverage coverage, float* dst) {
  const std::uint32_t n = s->width, stride = s->nc + 1;
  DrawStyleOutside(s, y, opacity, coverage, dst);
  // The layer and the effects inside it, over the backdrop at full
  // coverage, then mixed in by the layer's shape: an overlay at the layer's
  // soft edge then replaces the layer's colour rather than adding to it.
  MemCopy(s->styled, dst, n * stride * sizeof(float));
  DrawStyleContent(s, y, mode, fill, coverage, s->styled);
  DrawStyleInterior(s, y, coverage, s->styled);
  MixStyled(s, opacity, s->styled, dst);
}

void GradientAt(const EffectGradient& g, float t, float* rgb, float* alpha) {
  t = t < 0.0f ? 0.0f : t > 1.0f ? 1.0f : t;
  rgb[0] = rgb[1] = rgb[2] = 0.0f;
  if (g.colourStops > 0) {
    std::uint32_t k = 0;
    while (k + 1 < g.colourStops && g.colourAt[k + 1] <= t) ++k;
    if (t <= g.colourAt[0] || k + 1 >= g.colourStops) {
      const std::uint32_t at = t <= g.colourAt[0] ? 0 : k;
      for (int c = 0; c < 3; ++c) rgb[c] = g.colours[at][c];
    } else {
      const float span = g.colourAt[k + 1] - g.colourAt[k];
      float f = span > 0.0f ? (t - g.colourAt[k]) / span : 0.0f;
      // Smoothness eases each step: at 100 % Photoshop's ramp lies 0.42 of
      // the way from the straight line to the smoothstep curve (fitted to
      // its drawing of a two-stop overlay).
      f += 0.42f * g.smoothness * (f * f * (3.0f - 2.0f * f) - f);
      for (int c = 0; c < 3; ++c) rgb[c] = g.colours[k][c] + f * (g.colours[k + 1][c] - g.colours[k][c]);
    }
  }
  *alpha = 1.0f;
  if (g.alphaStops > 0) {
    std::uint32_t k = 0;
    while (k + 1 < g.alphaStops && g.alphaAt[k + 1] <= t) ++k;
    if (t <= g.alphaAt[0] || k + 1 >= g.alphaStops) {
      *alpha = g.alphas[t <= g.alphaAt[0] ? 0 : k];
    } else {
      const float span = g.alphaAt[k + 1] - g.alphaAt[k];
      const float f = span > 0.0f ? (t - g.alphaAt[k]) / span : 0.0f;
      *alpha = g.alphas[k] + f * (g.alphas[k + 1] - g.alphas[k]);
    }
  }
}

float GradientParameter(const Effect& e, float x, float y, float top, float left, float bottom,
                        float right) {
  const float w = right - left, h = bottom - top;
  const float cx = left + w * (0.5f + e.offset[0] / 100.0f);
  const float cy = top + h * (0.5f + e.offset[1] / 100.0f);
  const float a = e.gradientAngle * (kPi / 180.0f);
  const float ux = std::cos(a), uy = -std::sin(a);
  // The gradient runs along the line through the box's centre in its
  // direction, from where that line leaves the box on one side to the other.
  float half = 1e30f;
  if (std::fabs(ux) > 1e-6f) half = 0.5f * w / std::fabs(ux);
  if (std::fabs(uy) > 1e-6f && 0.5f * h / std::fabs(uy) < half) half = 0.5f * h / std::fabs(uy);
  float length = 2.0f * half * (e.scale > 0.0f ? e.scale : 1.0f);
  if (!(length > 0.0f)) return 0.0f;
  const float px = x - cx, py = y - cy;
  const float along = px * ux + py * uy;
  float t = 0.0f;
  switch (e.style) {
    case GradientStyle::kLinear: t = 0.5f + along / length; break;
    case GradientStyle::kReflected: t = std::fabs(along) / (0.5f * length); break;
    case GradientStyle::kRadial: t = std::sqrt(px * px + py * py) / (0.5f * length); break;
    case GradientStyle::kDiamond: {
      const float across = -px * uy + py * ux;
      t = (std::fabs(along) + std::fabs(across)) / (0.5f * length);
      break;
    }
    case GradientStyle::kAngle: {
      float turn = std::atan2(-py, px) - a;
      while (turn < 0.0f) turn += 2.0f * kPi;
      while (turn >= 2.0f * kPi) turn -= 2.0f * kPi;
      t = turn / (2.0f * kPi);
      break;
    }
  }
  if (e.reverse) t = 1.0f - t;
  return t < 0.0f ? 0.0f : t > 1.0f ? 1.0f : t;
}

}  // namespace qf

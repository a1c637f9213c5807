#include "Render/effects_draw.h"

#include <cmath>

#include "Render/blur.h"
#include "Render/contour.h"
#include "Render/patterns.h"
#include "qf_kernel.h"

namespace qf {
namespace {

constexpr float kPi = 3.14159265358979f;

// An emboss and a pillow emboss lie half outside the shape, half inside.
bool Halves(const Effect& e) { return e.bevel == BevelStyle::kEmboss || e.bevel == BevelStyle::kPillow; }

// The width a bevel's height field rises over: its size and the rim pixel.
float BevelWidth(const Effect& e) { return e.size + 1.0f; }

// A shadow's or glow's blur: a Gaussian whose deviation is 0.43 × the size, fitted to
// Photoshop's own drawing of shadows, glows and inner shadows (close to a
// blur whose extent, about 2.3 standard deviations, is the size).
float EffectSigma(const Effect& e) {
  // A bevel's height field spans its size and the antialiased pixel of the
  // shape's rim (fitted to Photoshop's pillow embosses of 5 pixels and its
  // embosses and bevels of 41: the rim matters most to the small ones).
  // An emboss spends half of that outside the shape and half inside.
  if (e.kind == EffectKind::kBevel) return BevelWidth(e) * (Halves(e) ? 0.215f : 0.43f);
  return e.size * 0.43f;
}

bool DrawnBevel(const Effect& e) {
  return e.kind == EffectKind::kBevel && !e.chisel &&
         (e.bevel == BevelStyle::kInner || e.bevel == BevelStyle::kEmboss ||
          e.bevel == BevelStyle::kPillow);
}

bool Shows(const LayerEffects& fx, const Effect& e) { return fx.master && e.enabled; }

// The kinds whose strength a contour remaps.
bool Contoured(const Effect& e) {
  return e.kind == EffectKind::kDropShadow || e.kind == EffectKind::kInnerShadow ||
         e.kind == EffectKind::kOuterGlow || e.kind == EffectKind::kInnerGlow ||
         e.kind == EffectKind::kSatin;
}

// The effect's colour for nc colour values.
void EffectColour(const Effect& e, std::uint32_t nc, float* out) {
  if (nc == 3) {
    for (int c = 0; c < 3; ++c) out[c] = e.colour[c];
    return;
  }
  out[0] = e.hasGrey ? e.grey : 0.3f * e.colour[0] + 0.59f * e.colour[1] + 0.11f * e.colour[2];
}

// The standard normal distribution and its inverse (Acklam's rational
// approximation, relative error below 1.2e-9).
double NormalAt(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

double InverseNormal(double p) {
  static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                                 1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                 6.680131188771972e+01,  -1.328068155288572e+01};
  static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                 -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                 3.754408661907416e+00};
  const double low = 0.02425;
  if (p < low) {
    const double q = std::sqrt(-2.0 * std::log(p));
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  }
  if (p > 1.0 - low) return -InverseNormal(1.0 - p);
  const double q = p - 0.5, r = q * q;
  return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
         (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
}

constexpr double kSpreadRest = 0.7;
// A gradient glow's strength below 1 / this fades its alpha out.
constexpr float kGlowGradientOnset = 60.0f;

// Spread (or choke) grows the shape by that part of the size before the
// rest of the size blurs it.  m is the shape blurred by the whole size (a
// Gaussian of deviation `sigma`): read as a straight edge's profile it
// says how far the pixel lies beyond the edge, and the grown edge's
// profile under the smaller blur follows.
float Spread(float m, float spread, float size, float sigma) {
  if (!(spread > 0.0f) || !(sigma > 0.0f)) return m;
  if (spread >= 1.0f) return m > 0.0f ? 1.0f : 0.0f;
  if (!(m > 1e-6f)) return 0.0f;
  if (m >= 1.0f - 1e-6f) return 1.0f;
  const double beyond = -static_cast<double>(sigma) * InverseNormal(m);
  // Fitted to Photoshop's drawing of a shadow of 5 pixels spread by half:
  // the grown edge lies half a pixel beyond spread × size, and the rest of
  // the blur is narrower than the same part of the whole one.
  const double rest = kSpreadRest * static_cast<double>(sigma) * (1.0 - spread);
  return static_cast<float>(NormalAt((spread * size + 0.5 - beyond) / rest));
}

// A glow's range: the straight contour spread over that part of the
// glow's strength, so that a range of 50 % reaches full strength halfway.
float Range(float m, float range) {
  if (!(range > 0.0f)) return m > 0.0f ? 1.0f : 0.0f;
  const float v = m / range;
  return v > 1.0f ? 1.0f : v;
}

// Effect i's spread of m, from its table where it has one.
float Spreading(const LayerStyle* s, std::uint32_t i, float m) {
  return s->spreads[i] != nullptr ? ContourAt(s->spreads[i], m) : m;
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
  BlurColumns(s->rows, 2 * r + 1, s->weights[i], s->width, s->stride, s->shapeAt, s->a);
  BlurRow(s->a, s->width, s->weights[i], r, dx, out);
}

// Below half an 8-bit level a sample of the shape counts as none (as the
// distances down the columns take it).
constexpr float kFaintShape = 0.5f / 255.0f;

// The distance of each pixel to the layer's edge, on the side `inside`
// says (true: outside pixels measured to the shape), within `reach` rows,
// the shape being float `shapeAt` of each pixel of the window.
// The edge lies within the nearest pixel of the other side as its alpha
// says: half a pixel beyond an opaque pixel's centre, at the centre of one
// of alpha 0.5.  0 for pixels on the measured side.
void EdgeDistances(LayerStyle* s, std::int32_t y, std::uint32_t reach, bool inside, float* out,
                   std::uint32_t shapeAt) {
  GatherRows(s, y, reach);
  ColumnDistances(s->rows, 2 * reach + 1, s->width, s->stride, shapeAt, inside, s->columns,
                  s->nearest);
  RowDistances(s->columns, s->width, out, s->hull, s->bounds, s->from);
  for (std::uint32_t x = 0; x < s->width; ++x) {
    if (!(out[x] > 0.0f)) continue;
    const float a = s->nearest[s->from[x]];
    const float within = inside ? a - 0.5f : 0.5f - a;
    out[x] = std::sqrt(out[x]) - within;
  }
  // The nearest pixel need not hold the nearest edge: beside a faint pixel
  // an opaque one as near (or a little farther) holds it closer.  Near the
  // edge, where that shows most, every pixel around is weighed.
  const std::int32_t near = reach < 2 ? static_cast<std::int32_t>(reach) : 2;
  const auto w = static_cast<std::int32_t>(s->width);
  for (std::int32_t x = 0; x < w; ++x) {
    if (!(out[x] > 0.0f) || !(out[x] < static_cast<float>(near) + 0.5f)) continue;
    float best = out[x];
    for (std::int32_t dy = -near; dy <= near; ++dy) {
      const float* row = s->rows[static_cast<std::int32_t>(reach) + dy] + shapeAt;
      for (std::int32_t dx = -near; dx <= near; ++dx) {
        const std::int32_t q = x + dx;
        if (q < 0 || q >= w) continue;
        const float a = row[static_cast<std::uint32_t>(q) * s->stride];
        if (inside ? !(a > kFaintShape) : !(a < 1.0f - kFaintShape)) continue;
        const float within = inside ? a - 0.5f : 0.5f - a;
        const float d = std::sqrt(static_cast<float>(dx * dx + dy * dy)) - within;
        if (d < best) best = d;
      }
    }
    out[x] = best;
  }
}

// The same as a stroke effect measures it: along paths of the 5 × 5
// neighbours (ChamferDistances), which round an outside stroke's corners a
// little within the circle, as Photoshop's do (3 along a square's side and
// 1 beyond its corner, 0.07 less than the circle's).  A shape's own stroke
// is its outline's, drawn with the Euclidean distances above.
void StrokeDistances(LayerStyle* s, std::int32_t y, std::uint32_t reach, bool inside, float* out) {
  GatherRows(s, y, reach);
  ChamferDistances(s->rows, 2 * reach + 1, s->width, s->stride, s->shapeAt, inside, out, s->sweep);
}

// Stroke coverage of a band `width` wide from edge distances d: whole
// pixels up to the width, the last one partly.  Pixels of the measured set
// itself are covered too: an outside stroke lies under all of a soft
// layer (its content drawn over it), an inside one over all of its soft
// part (the layer's shape then cuts it).
void StrokeBand(const float* d, std::uint32_t n, float width, float* out) {
  for (std::uint32_t x = 0; x < n; ++x) {
    const float v = width + 0.5f - d[x];
    out[x] = d[x] <= 0.0f ? 1.0f : v > 1.0f ? 1.0f : v < 0.0f ? 0.0f : v;
  }
}

}  // namespace

float StrokeShare(float alpha, float opacity) {
  const float a = alpha * opacity;
  return a < 1.0f ? opacity * (1.0f - alpha) / (1.0f - a) : 0.0f;
}

namespace {

void Offset(const Effect& e, std::int32_t* dx, std::int32_t* dy) {
  const float a = e.angle * (kPi / 180.0f);
  const float d = e.distance;
  *dx = static_cast<std::int32_t>(std::lround(-d * std::cos(a)));
  *dy = static_cast<std::int32_t>(std::lround(d * std::sin(a)));
}

bool KindMask(LayerStyle* s, std::uint32_t i, std::int32_t y, float* out);
// The gradient at t: through its stops (a stroke's and an overlay's), or
// each step eased alone (a glow's across its strength, as it was fitted to
// Photoshop's).
void GradientSample(const EffectGradient& g, float t, bool throughStops, float* rgb, float* alpha);

// The effect's mask on row y into out (0..1), for the kinds drawn from
// the layer's alpha, remapped by its contour; false for kinds not drawn.
bool EffectMask(LayerStyle* s, std::uint32_t i, std::int32_t y, float* out) {
  if (!KindMask(s, i, y, out)) return false;
  const float* contour = s->contours[i];
  if (contour != nullptr) {
    // A knocked-out drop shadow keeps its knockout: the contour remaps the
    // shadow's strength before the layer cuts it.
    const Effect& e = s->fx->effects[i];
    const bool knocked = e.kind == EffectKind::kDropShadow && e.knockout;
    for (std::uint32_t x = 0; x < s->width; ++x) {
      if (knocked) {
        const float open = 1.0f - s->alpha[x];
        out[x] = open > 0.0f ? ContourAt(contour, out[x] / open) * open : 0.0f;
      } else {
        out[x] = ContourAt(contour, out[x]);
      }
    }
  }
  return true;
}

bool KindMask(LayerStyle* s, std::uint32_t i, std::int32_t y, float* out) {
  const Effect& e = s->fx->effects[i];
  const std::uint32_t n = s->width;
  std::int32_t dx = 0, dy = 0;
  switch (e.kind) {
    case EffectKind::kDropShadow:
      Offset(e, &dx, &dy);
      BlurredAlpha(s, i, y, dx, dy, out);
      for (std::uint32_t x = 0; x < n; ++x) {
        out[x] = Spreading(s, i, out[x]);
        if (e.knockout) out[x] *= 1.0f - s->alpha[x];
      }
      return true;
    case EffectKind::kOuterGlow:
      BlurredAlpha(s, i, y, 0, 0, out);
      for (std::uint32_t x = 0; x < n; ++x) out[x] = Range(Spreading(s, i, out[x]), e.range);
      return true;
    case EffectKind::kInnerShadow:
      Offset(e, &dx, &dy);
      BlurredAlpha(s, i, y, dx, dy, out);
      for (std::uint32_t x = 0; x < n; ++x) out[x] = Spreading(s, i, 1.0f - out[x]);
      return true;
    case EffectKind::kInnerGlow:
      BlurredAlpha(s, i, y, 0, 0, out);
      for (std::uint32_t x = 0; x < n; ++x) {
        const float edge = Spreading(s, i, 1.0f - out[x]);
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
  if (!e.alignWithLayer) {
    top = 0, left = 0, bottom = static_cast<float>(s->height), right = static_cast<float>(s->width);
  } else if (e.kind == EffectKind::kStroke) {
    // A stroke's gradient spans the stroke itself: the layer's edge grown
    // by as much of the stroke as lies beyond it.  A raster's rectangle
    // holds its antialiased rim, the edge a pixel within (fitted to
    // Photoshop's outside gradient strokes of a shape and of type).
    const float grow = e.position == StrokePosition::kOutside  ? e.size
                       : e.position == StrokePosition::kCentre ? 0.5f * e.size
                                                               : 0.0f;
    const float rimX = s->rasterBox && right - left > 2.0f ? 1.0f : 0.0f;
    const float rimY = s->rasterBox && bottom - top > 2.0f ? 1.0f : 0.0f;
    top -= grow - rimY, left -= grow - rimX, bottom += grow - rimY, right += grow - rimX;
  }
  // A stroke's gradient is sampled at the pixel's corner (as Photoshop's
  // gradient strokes show); overlays keep the centre they were fitted at.
  const float at = e.kind == EffectKind::kStroke ? 0.0f : 0.5f;
  // A glow of a gradient runs through its colours and its transparency
  // from the edge (its start) outwards as the glow weakens, at full
  // strength wherever the glow reaches (fitted to Photoshop's drawing of a
  // glow whose gradient fades to 10 %: a tenth of its opacity to its far
  // end, where it fades out over the faintest of its strength).
  const bool glowGradient = (e.kind == EffectKind::kOuterGlow || e.kind == EffectKind::kInnerGlow) &&
                            e.hasGradient && !e.noiseGradient && !e.hasColour;
  for (std::uint32_t x = 0; x < s->width; ++x) {
    float* out = s->source + x * stride;
    float alpha = m[x] * e.opacity;
    if (glowGradient) {
      float rgb[3], ga = 1.0f;
      GradientSample(e.gradient, 1.0f - m[x], false, rgb, &ga);
      if (nc == 3) {
        out[0] = rgb[0], out[1] = rgb[1], out[2] = rgb[2];
      } else {
        out[0] = 0.3f * rgb[0] + 0.59f * rgb[1] + 0.11f * rgb[2];
      }
      const float reached = m[x] * kGlowGradientOnset;
      alpha = e.opacity * ga * (reached < 1.0f ? reached : 1.0f);
    } else if (pattern != nullptr) {
      PatternColour(*pattern, e, s, static_cast<float>(x), static_cast<float>(y), nc, out);
    } else if (gradient) {
      float rgb[3], ga = 1.0f;
      const float t = GradientParameter(e, static_cast<float>(x) + at, static_cast<float>(y) + at,
                                        top, left, bottom, right);
      GradientSample(e.gradient, t, true, rgb, &ga);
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
  const float ramp = Halves(e) ? 0.5f * BevelWidth(e) : BevelWidth(e);
  // A pillow emboss sinks the outer half into the backdrop: lit the other
  // way round there.
  const bool sunk = e.bevel == BevelStyle::kPillow && outside;
  const float k = (e.down != sunk ? -1.0f : 1.0f) * e.depth * ramp;
  for (std::uint32_t x = 0; x < n; ++x) {
    const float left = mid[x > 0 ? x - 1 : x], right = mid[x + 1 < n ? x + 1 : x];
    const float gx = 0.5f * (right - left) * k, gy = 0.5f * (down[x] - up[x]) * k;
    const float lit = (-gx * lx - gy * ly + lz) / std::sqrt(gx * gx + gy * gy + 1.0f);
    float hi = lz < 1.0f ? (lit - lz) / (1.0f - lz) : 0.0f;
    float lo = lz > 0.0f ? (lz - lit) / lz : 0.0f;
    hi = hi < 0.0f ? 0.0f : hi > 1.0f ? 1.0f : hi;
    lo = lo < 0.0f ? 0.0f : lo > 1.0f ? 1.0f : lo;
    // The outer half lies beneath the layer, whose shape then covers it by
    // its alpha: at full strength wherever the shape leaves the backdrop
    // showing (weighed by 1 - alpha as well, it fell short along the rims
    // of Photoshop's embosses of 5 and 41 pixels).
    const float part = outside && !(s->alpha[x] < 1.0f) ? 0.0f : 1.0f;
    s->shade[x] = hi * part;
    s->b[x] = lo * part;
  }
  CompositePlain(s, e.colour, e.mode, s->shade, e.opacity * opacity, coverage, y, dst);
  CompositePlain(s, e.shadowColour, e.shadowMode, s->b, e.shadowOpacity * opacity, coverage, y, dst);
}

// The rows a shape's own stroke of width w reaches into the shape.
std::uint32_t ShapeStrokeReach(float w) {
  return w > 0.0f ? static_cast<std::uint32_t>(std::ceil(w < 4094.0f ? w : 4094.0f)) + 2 : 0;
}

// A drop shadow the layer knocks out is knocked out by the layer's outside
// strokes too: none of it shows through a translucent stroke (as
// Photoshop's drop shadows beneath strokes that fade to 70 % show).
// Whether effect i is a stroke drawn beyond the shape (outside or centred).
bool StrokesOutside(const LayerStyle* s, std::uint32_t i) {
  const LayerEffects& fx = *s->fx;
  const Effect& e = fx.effects[i];
  if (!Shows(fx, e) || e.kind != EffectKind::kStroke || e.position == StrokePosition::kInside) return false;
  return e.fill != EffectFill::kPattern || s->patterns[i] != nullptr;
}

// The part of such a stroke beyond the shape on row y, into out.
void OutsideStrokeBand(LayerStyle* s, const Effect& e, std::int32_t y, float* out) {
  const float w = e.position == StrokePosition::kCentre ? StrokeWidth(e) * 0.5f : StrokeWidth(e);
  const auto reach = static_cast<std::uint32_t>(std::ceil(w)) + 1;
  StrokeDistances(s, y, reach < s->reach ? reach : s->reach, true, s->distances);
  StrokeBand(s->distances, s->width, w, out);
}

void KnockOutByStrokes(LayerStyle* s, std::int32_t y, float* shadow) {
  const LayerEffects& fx = *s->fx;
  for (std::uint32_t i = 0; i < fx.count; ++i) {
    if (!StrokesOutside(s, i)) continue;
    OutsideStrokeBand(s, fx.effects[i], y, s->shade);
    for (std::uint32_t x = 0; x < s->width; ++x) shadow[x] *= 1.0f - s->shade[x];
  }
}

}  // namespace

std::uint64_t LayerStyleBandBytes(const LayerEffects& fx, std::uint32_t width, std::uint32_t nc,
                                  std::int32_t height, bool ownShape, float shapeStroke, bool outline) {
  std::uint32_t reach = EffectsReach(fx);
  if (ShapeStrokeReach(shapeStroke) > reach) reach = ShapeStrokeReach(shapeStroke);
  return static_cast<std::uint64_t>(RowWindowCapacity(reach, height)) * width *
         (nc + (ownShape ? 2 : 1) + (outline ? 1 : 0)) * sizeof(float);
}

bool PrepareLayerStyle(const LayerEffects& fx, std::uint32_t width, std::uint32_t nc,
                       std::int32_t height, bool ownShape, float shapeStroke, bool outline,
                       StyleAllocator take, void* context, LayerStyle* s) {
  s->fx = &fx;
  s->shapeStroke = shapeStroke > 0.0f && shapeStroke < 4094.0f ? shapeStroke : 0.0f;
  s->shapeStrokeFill = 1.0f;
  s->width = width;
  s->nc = nc;
  s->stride = nc + (ownShape ? 2 : 1) + (outline ? 1 : 0);
  s->shapeAt = nc + (ownShape ? 1 : 0);
  s->outlineAt = outline ? s->stride - 1 : s->shapeAt;
  s->height = height;
  std::uint32_t reach = EffectsReach(fx);
  if (ShapeStrokeReach(s->shapeStroke) > reach) reach = ShapeStrokeReach(s->shapeStroke);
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
    s->spreads[i] = nullptr;
    if (Contoured(e) && e.kind != EffectKind::kSatin && e.spread > 0.0f) {
      // The spread's curve sampled once: its normal distributions are too
      // dear to work out per pixel.
      s->spreads[i] = static_cast<float*>(take(context, (kContourSteps + 1ull) * sizeof(float)));
      if (s->spreads[i] == nullptr) return false;
      for (std::uint32_t k = 0; k <= kContourSteps; ++k) {
        const float m = static_cast<float>(k) / kContourSteps;
        s->spreads[i][k] = Spread(m, e.spread, e.size, sigma);
      }
    }
    s->contours[i] = nullptr;
    if (Contoured(e) && !e.linearContour && e.contourPoints >= 2) {
      s->contours[i] = static_cast<float*>(take(context, (kContourSteps + 1ull) * sizeof(float)));
      if (s->contours[i] == nullptr) return false;
      FillContour(e.contourIn, e.contourOut, e.contourPoints, s->contours[i]);
    }
  }
  s->reach = reach;
  const std::uint32_t stride = nc + 1;
  const std::uint32_t capacity = RowWindowCapacity(reach, height);
  auto* rows = static_cast<float*>(
      take(context, static_cast<std::uint64_t>(capacity) * width * s->stride * sizeof(float)));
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
  s->sweep = static_cast<float*>(take(context, 3ull * width * sizeof(float)));
  s->styled = static_cast<float*>(take(context, static_cast<std::uint64_t>(width) * stride * sizeof(float)));
  s->source = static_cast<float*>(take(context, static_cast<std::uint64_t>(width) * stride * sizeof(float)));
  s->unit = static_cast<float*>(take(context, static_cast<std::uint64_t>(width) * stride * sizeof(float)));
  s->shade = static_cast<float*>(take(context, width * sizeof(float)));
  if (rows == nullptr || s->rows == nullptr || s->alpha == nullptr || s->a == nullptr ||
      s->b == nullptr || s->columns == nullptr || s->distances == nullptr ||
      s->nearest == nullptr || s->from == nullptr || s->hull == nullptr ||
      s->bounds == nullptr || s->sweep == nullptr || s->styled == nullptr || s->source == nullptr ||
      s->unit == nullptr || s->shade == nullptr) {
    return false;
  }
  s->window = MakeRowWindow(rows, width * s->stride, reach, height);
  return true;
}

void DrawStyleOutside(LayerStyle* s, std::int32_t y, float opacity, Coverage coverage, float* dst,
                      float* styled) {
  const LayerEffects& fx = *s->fx;
  const std::uint32_t n = s->width, nc = s->nc, stride = nc + 1;
  const float* layer = RowWindowAt(s->window, y);
  for (std::uint32_t x = 0; x < n; ++x) s->alpha[x] = layer[x * s->stride + s->shapeAt];
  for (std::uint32_t i = 0; i < fx.count; ++i) {
    const Effect& e = fx.effects[i];
    if (!Shows(fx, e) || (e.kind != EffectKind::kDropShadow && e.kind != EffectKind::kOuterGlow)) continue;
    if (!EffectMask(s, i, y, s->b)) continue;
    if (e.kind == EffectKind::kDropShadow && e.knockout) KnockOutByStrokes(s, y, s->b);
    Composite(s, i, y, s->b, opacity, coverage, dst);
  }
  // The content goes over the shadows and glows but not over the outside
  // strokes: those share the layer's pixels with it (see StrokeShare).
  MemCopy(styled, dst, n * stride * sizeof(float));
  for (std::uint32_t i = 0; i < fx.count; ++i) {
    if (!StrokesOutside(s, i)) continue;
    OutsideStrokeBand(s, fx.effects[i], y, s->b);
    for (std::uint32_t x = 0; x < n; ++x) s->b[x] *= StrokeShare(s->alpha[x], opacity);
    Composite(s, i, y, s->b, 1.0f, coverage, dst);
  }
  // An emboss's outer half shades the outside strokes too.
  for (std::uint32_t i = 0; i < fx.count; ++i) {
    const Effect& e = fx.effects[i];
    if (Shows(fx, e) && DrawnBevel(e) && (e.bevel == BevelStyle::kEmboss || e.bevel == BevelStyle::kPillow)) {
      DrawBevel(s, i, y, true, opacity, coverage, dst);
    }
  }
}

namespace {

// The layer's content at `fill` blended into `content`.
void BlendContent(LayerStyle* s, std::int32_t y, BlendMode mode, float fill, Coverage coverage,
                  float* content) {
  const std::uint32_t n = s->width, nc = s->nc, stride = nc + 1;
  const float* layer = RowWindowAt(s->window, y);
  const std::uint32_t from = s->stride;
  for (std::uint32_t x = 0; x < n; ++x) {
    float* out = s->source + x * stride;
    const float* in = layer + x * from;
    for (std::uint32_t c = 0; c < nc; ++c) out[c] = in[c];
    // Mixed in by the shape, the content takes its own alpha's part of it.
    const float shape = in[s->shapeAt];
    const float part = s->shapeAt == nc ? 1.0f : in[nc] < shape ? in[nc] / shape : 1.0f;
    out[nc] = shape > 0.0f ? fill * part : 0.0f;
  }
  CompositeSpan(content, s->source, n, nc, mode, coverage, 0, y, s->levels);
}

// A shape's own stroke lies over its overlays: the layer's pixels within
// the stroke's width of the shape's edge drawn again onto the content.
void DrawShapeStroke(LayerStyle* s, std::int32_t y, float fill, Coverage coverage, float* content) {
  const std::uint32_t n = s->width, nc = s->nc, stride = nc + 1;
  const float w = s->shapeStroke;
  const auto reach = static_cast<std::uint32_t>(std::ceil(w)) + 1;
  EdgeDistances(s, y, reach < s->reach ? reach : s->reach, false, s->distances, s->outlineAt);
  StrokeBand(s->distances, n, w, s->b);
  const float* layer = RowWindowAt(s->window, y);
  for (std::uint32_t x = 0; x < n; ++x) {
    float* out = s->source + x * stride;
    const float* in = layer + x * s->stride;
    for (std::uint32_t c = 0; c < nc; ++c) out[c] = in[c];
    const float shape = in[s->shapeAt];
    const float part = s->shapeAt == nc ? 1.0f : in[nc] < shape ? in[nc] / shape : 1.0f;
    out[nc] = shape > 0.0f ? s->b[x] * part * fill : 0.0f;
  }
  CompositeSpan(content, s->source, n, nc, BlendMode::kNormal, coverage, 0, y, s->levels);
}

// The effects inside the layer onto its content; a shape's own stroke
// drawn again at `fill` (1 where the whole takes the fill opacity later).
void Interior(LayerStyle* s, std::int32_t y, float fill, Coverage coverage, float* content) {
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
  if (s->shapeStroke > 0.0f) DrawShapeStroke(s, y, fill, coverage, content);
  for (std::uint32_t i = 0; i < fx.count; ++i) {
    const Effect& e = fx.effects[i];
    if (!Shows(fx, e) || e.kind != EffectKind::kStroke || e.position == StrokePosition::kOutside) continue;
    if (e.fill == EffectFill::kPattern && s->patterns[i] == nullptr) continue;
    const float w = e.position == StrokePosition::kCentre ? StrokeWidth(e) * 0.5f : StrokeWidth(e);
    const auto reach = static_cast<std::uint32_t>(std::ceil(w)) + 1;
    StrokeDistances(s, y, reach < s->reach ? reach : s->reach, false, s->distances);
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
  Interior(s, y, 1.0f, Coverage::kOver, s->unit);
  for (std::uint32_t x = 0; x < n; ++x) s->unit[x * stride + nc] *= fill;
  CompositeSpan(styled, s->unit, n, nc, mode, coverage, 0, y, s->levels);
}

void DrawStyleInterior(LayerStyle* s, std::int32_t y, Coverage coverage, float* styled) {
  if (!s->interiorAsGroup) Interior(s, y, s->shapeStrokeFill, coverage, styled);
}

void MixStyled(LayerStyle* s, float opacity, float* styled, float* dst) {
  const std::uint32_t n = s->width, stride = s->nc + 1;
  for (std::uint32_t x = 0; x < n; ++x) s->a[x] = s->alpha[x] * opacity;
  if (s->typeGamma) {
    TypeGammaMixSpan(styled, dst, s->a, n, s->nc, s->levels);
  } else {
    MixSpan(styled, dst, s->a, n, s->nc, s->levels);
  }
  MemCopy(dst, styled, n * stride * sizeof(float));
}

void DrawStyledRow(LayerStyle* s, std::int32_t y, BlendMode mode, float opacity, float fill,
                   Coverage coverage, float* dst) {
  DrawStyleOutside(s, y, opacity, coverage, dst, s->styled);
  // The layer and the effects inside it, over the backdrop at full
  // coverage, then mixed in by the layer's shape: an overlay at the layer's
  // soft edge then replaces the layer's colour rather than adding to it.
  DrawStyleContent(s, y, mode, fill, coverage, s->styled);
  DrawStyleInterior(s, y, coverage, s->styled);
  MixStyled(s, opacity, s->styled, dst);
}

namespace {

// The fraction f of a span between two stops moved by the later stop's
// midpoint: half-way falls at the midpoint.
float AtMidpoint(float f, float mid) {
  if (!(mid > 0.0f) || mid == 0.5f) return f;
  const float m = mid < 0.01f ? 0.01f : mid > 0.99f ? 0.99f : mid;
  return f < m ? 0.5f * f / m : 0.5f + 0.5f * (f - m) / (1.0f - m);
}

// The slope of a smooth gradient at stop k of n, value per unit of
// location: at an inner stop the chord between its neighbours (flat at a
// peak between two alike), at an end half the chord to its neighbour.
float StopSlope(const float* at, const float* values, std::uint32_t stride, std::uint32_t n,
                std::uint32_t k) {
  const std::uint32_t lo = k > 0 ? k - 1 : 0, hi = k + 1 < n ? k + 1 : k;
  const float run = at[hi] - at[lo];
  if (!(run > 0.0f)) return 0.0f;
  const float rise = values[hi * stride] - values[lo * stride];
  return (lo == k || hi == k ? 0.5f : 1.0f) * rise / run;
}

// Stops (locations `at`, `channels` values `stride` apart) sampled at t.
// Smoothness bends the straight steps towards a cubic through the stops
// with the slopes above, held within each step's two values (fitted to
// Photoshop's drawing of three- and six-stop gradient strokes and of a
// four-stop overlay; with two stops at full smoothness it is
// u + (3u² - 2u³ - u) / 2, as its overlays spanning their shapes' bounds
// and a fade to transparent over a clipping group show).  Without `throughStops` each step is eased on
// its own by that two-stop curve.
void StopsAt(const float* at, const float* values, std::uint32_t stride, std::uint32_t channels,
             const float* mids, std::uint32_t n, float smoothness, bool throughStops, float t,
             float* out) {
  std::uint32_t k = 0;
  while (k + 1 < n && at[k + 1] <= t) ++k;
  if (t <= at[0] || k + 1 >= n) {
    const std::uint32_t from = t <= at[0] ? 0 : k;
    for (std::uint32_t c = 0; c < channels; ++c) out[c] = values[from * stride + c];
    return;
  }
  const float span = at[k + 1] - at[k];
  const float u = AtMidpoint(span > 0.0f ? (t - at[k]) / span : 0.0f, mids[k + 1]);
  const float u2 = u * u, u3 = u2 * u;
  // Hermite's weights of the start's slope and the end's, and of the step.
  const float h10 = u3 - 2.0f * u2 + u, h11 = u3 - u2, h01 = 3.0f * u2 - 2.0f * u3;
  for (std::uint32_t c = 0; c < channels; ++c) {
    const float p0 = values[k * stride + c], p1 = values[(k + 1) * stride + c];
    const float m0 = throughStops ? StopSlope(at, values + c, stride, n, k) * span : 0.5f * (p1 - p0);
    const float m1 = throughStops ? StopSlope(at, values + c, stride, n, k + 1) * span : 0.5f * (p1 - p0);
    const float line = p0 + u * (p1 - p0);
    const float curve = p0 + h01 * (p1 - p0) + h10 * m0 + h11 * m1;
    float v = line + smoothness * (curve - line);
    const float low = p0 < p1 ? p0 : p1, high = p0 < p1 ? p1 : p0;
    v = v < low ? low : v > high ? high : v;
    out[c] = v;
  }
}

void GradientSample(const EffectGradient& g, float t, bool throughStops, float* rgb, float* alpha) {
  t = t < 0.0f ? 0.0f : t > 1.0f ? 1.0f : t;
  rgb[0] = rgb[1] = rgb[2] = 0.0f;
  if (g.colourStops > 0) {
    StopsAt(g.colourAt, g.colours[0], 3, 3, g.colourMid, g.colourStops, g.smoothness, throughStops, t, rgb);
  }
  *alpha = 1.0f;
  if (g.alphaStops > 0) {
    StopsAt(g.alphaAt, g.alphas, 1, 1, g.alphaMid, g.alphaStops, g.smoothness, throughStops, t, alpha);
  }
}

}  // namespace

void GradientAt(const EffectGradient& g, float t, float* rgb, float* alpha) {
  GradientSample(g, t, true, rgb, alpha);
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

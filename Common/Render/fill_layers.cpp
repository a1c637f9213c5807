#include "Render/fill_layers.h"

#include <cmath>

#include "Format/descriptor.h"
#include "Format/psd_io.h"

namespace qf {
namespace {

constexpr double kPi = 3.14159265358979323846;

float Clamp01(double v) { return static_cast<float>(v < 0 ? 0 : v > 1 ? 1 : v); }

bool KeyEq(const std::uint8_t* k, const char (&name)[5]) {
  return k[0] == static_cast<std::uint8_t>(name[0]) && k[1] == static_cast<std::uint8_t>(name[1]) &&
         k[2] == static_cast<std::uint8_t>(name[2]) && k[3] == static_cast<std::uint8_t>(name[3]);
}

// Interpolates stops at t: linear between neighbours, with the midpoint
// moving where half-way lies, eased towards a smooth step by the
// gradient's smoothness.
void StopsAt(const GradientStop* stops, std::uint32_t count, float smoothness, float t,
             std::uint32_t values, float* out) {
  if (t <= stops[0].location || count == 1) {
    for (std::uint32_t c = 0; c < values; ++c) out[c] = stops[0].value[c];
    return;
  }
  if (t >= stops[count - 1].location) {
    for (std::uint32_t c = 0; c < values; ++c) out[c] = stops[count - 1].value[c];
    return;
  }
  std::uint32_t k = 1;
  while (k + 1 < count && t > stops[k].location) ++k;
  const GradientStop& a = stops[k - 1];
  const GradientStop& b = stops[k];
  const float span = b.location - a.location;
  float u = span > 0 ? (t - a.location) / span : 1.0f;
  const float m = b.midpoint < 0.01f ? 0.01f : b.midpoint > 0.99f ? 0.99f : b.midpoint;
  u = u < m ? 0.5f * u / m : 0.5f + 0.5f * (u - m) / (1.0f - m);
  const float smooth = u * u * (3.0f - 2.0f * u);
  u += 0.5f * smoothness * (smooth - u);
  for (std::uint32_t c = 0; c < values; ++c) out[c] = a.value[c] + u * (b.value[c] - a.value[c]);
}

// Stops in ascending order of location (insertion sort: few of them).
void SortStops(GradientStop* stops, std::uint32_t count) {
  for (std::uint32_t i = 1; i < count; ++i) {
    const GradientStop s = stops[i];
    std::uint32_t j = i;
    while (j > 0 && stops[j - 1].location > s.location) {
      stops[j] = stops[j - 1];
      --j;
    }
    stops[j] = s;
  }
}

// A colour object of a descriptor: RGB, grey or HSB.
bool ReadColour(DescriptorCursor colour, float* rgb) {
  double r = 0, g = 0, b = 0;
  if (FindNumber(colour, "Rd  ", &r) && FindNumber(colour, "Grn ", &g) && FindNumber(colour, "Bl  ", &b)) {
    rgb[0] = Clamp01(r / 255.0), rgb[1] = Clamp01(g / 255.0), rgb[2] = Clamp01(b / 255.0);
    return true;
  }
  if (FindNumber(colour, "Gry ", &g)) {
    rgb[0] = rgb[1] = rgb[2] = Clamp01(1.0 - g / 100.0);
    return true;
  }
  double h = 0, s = 0, v = 0;
  if (FindNumber(colour, "H   ", &h) && FindNumber(colour, "Strt", &s) && FindNumber(colour, "Brgh", &v)) {
    s /= 100.0, v /= 100.0;
    h = std::fmod(h, 360.0);
    if (h < 0) h += 360.0;
    const double f = h / 60.0 - std::floor(h / 60.0);
    const double p = v * (1 - s), q = v * (1 - s * f), u = v * (1 - s * (1 - f));
    const double table[6][3] = {{v, u, p}, {q, v, p}, {p, v, u}, {p, q, v}, {u, p, v}, {v, p, q}};
    const int i = static_cast<int>(h / 60.0) % 6;
    for (int c = 0; c < 3; ++c) rgb[c] = Clamp01(table[i][c]);
    return true;
  }
  return false;
}

bool ReadGradientObject(DescriptorCursor grad, Gradient* g) {
  std::uint8_t form[4] = {};
  if (FindEnum(grad, "GrdF", form) && KeyEq(form, "ClNs")) return false;  // noise
  double smooth = 4096;
  FindNumber(grad, "Intr", &smooth);
  g->smoothness = Clamp01(smooth / 4096.0);
  DescriptorList list;
  if (!FindList(grad, "Clrs", &list)) return false;
  DescriptorItem item;
  g->colourCount = 0;
  while (g->colourCount < kMostGradientStops && NextListValue(&list, &item)) {
    DescriptorCursor stop;
    if (!ItemObject(item, list.depth, &stop)) continue;
    GradientStop& s = g->colours[g->colourCount];
    DescriptorCursor colour;
    if (!FindObject(stop, "Clr ", &colour) || !ReadColour(colour, s.value)) return false;
    double location = 0, midpoint = 50;
    FindNumber(stop, "Lctn", &location);
    FindNumber(stop, "Mdpn", &midpoint);
    s.location = Clamp01(location / 4096.0);
    s.midpoint = Clamp01(midpoint / 100.0);
    ++g->colourCount;
  }
  g->opacityCount = 0;
  if (FindList(grad, "Trns", &list)) {
    while (g->opacityCount < kMostGradientStops && NextListValue(&list, &item)) {
      DescriptorCursor stop;
      if (!ItemObject(item, list.depth, &stop)) continue;
      GradientStop& s = g->opacities[g->opacityCount];
      double opacity = 100, location = 0, midpoint = 50;
      FindNumber(stop, "Opct", &opacity);
      FindNumber(stop, "Lctn", &location);
      FindNumber(stop, "Mdpn", &midpoint);
      s.value[0] = Clamp01(opacity / 100.0);
      s.value[1] = s.value[2] = 0;
      s.location = Clamp01(location / 4096.0);
      s.midpoint = Clamp01(midpoint / 100.0);
      ++g->opacityCount;
    }
  }
  if (g->opacityCount == 0) {
    g->opacities[0] = GradientStop{0, 0.5f, {1, 0, 0}};
    g->opacityCount = 1;
  }
  return g->colourCount != 0;
}

}  // namespace

void SampleGradient(Gradient* g) {
  SortStops(g->colours, g->colourCount);
  SortStops(g->opacities, g->opacityCount);
  for (std::uint32_t i = 0; i <= kGradientSteps; ++i) {
    float t = static_cast<float>(i) / kGradientSteps;
    if (g->reverse) t = 1.0f - t;
    StopsAt(g->colours, g->colourCount, g->smoothness, t, 3, g->table[i]);
    StopsAt(g->opacities, g->opacityCount, g->smoothness, t, 1, g->table[i] + 3);
  }
}

void GradientAt(const Gradient& g, float t, float* rgba) {
  const float x = (t < 0 ? 0 : t > 1 ? 1 : t) * kGradientSteps;
  auto k = static_cast<std::uint32_t>(x);
  if (k >= kGradientSteps) k = kGradientSteps - 1;
  const float f = x - static_cast<float>(k);
  for (std::uint32_t c = 0; c < 4; ++c) rgba[c] = g.table[k][c] + f * (g.table[k + 1][c] - g.table[k][c]);
}

bool ParseGradientFill(const std::uint8_t* data, std::uint32_t n, GradientFill* fill) {
  DescriptorCursor d;
  if (!OpenVersionedDescriptor(MakeByteReader(data, n), 0, &d)) return false;
  DescriptorCursor grad;
  if (!FindObject(d, "Grad", &grad) || !ReadGradientObject(grad, &fill->gradient)) return false;
  fill->angle = 90;
  FindNumber(d, "Angl", &fill->angle);
  fill->scale = 100;
  FindNumber(d, "Scl ", &fill->scale);
  fill->scale = fill->scale < 1 ? 0.01 : fill->scale / 100.0;
  bool reverse = false;
  FindBool(d, "Rvrs", &reverse);
  fill->gradient.reverse = reverse;
  fill->alignWithLayer = true;
  FindBool(d, "Algn", &fill->alignWithLayer);
  fill->offsetX = fill->offsetY = 0;
  DescriptorCursor offset;
  if (FindObject(d, "Ofst", &offset)) {
    FindNumber(offset, "Hrzn", &fill->offsetX);
    FindNumber(offset, "Vrtc", &fill->offsetY);
  }
  fill->shape = GradientShape::kLinear;
  std::uint8_t type[4] = {};
  if (FindEnum(d, "Type", type)) {
    if (KeyEq(type, "Rdl ")) fill->shape = GradientShape::kRadial;
    else if (KeyEq(type, "Angl")) fill->shape = GradientShape::kAngle;
    else if (KeyEq(type, "Rflc")) fill->shape = GradientShape::kReflected;
    else if (KeyEq(type, "Dmnd")) fill->shape = GradientShape::kDiamond;
    else if (!KeyEq(type, "Lnr ")) return false;
  }
  SampleGradient(&fill->gradient);
  return true;
}

bool ParseGradientMap(const std::uint8_t* data, std::uint32_t n, Gradient* g) {
  ByteReader r = MakeByteReader(data, n);
  std::uint16_t version = 0;
  std::uint8_t reverse = 0, dither = 0;
  std::uint32_t units = 0;
  std::uint16_t count = 0;
  if (!TakeBeU16(r, &version) || version != 1 || !TakeU8(r, &reverse) || !TakeU8(r, &dither) ||
      !TakeBeU32(r, &units) || units > Remaining(r) / 2 || !SkipBytes(r, units * 2) ||
      !TakeBeU16(r, &count) || count == 0) {
    return false;
  }
  g->reverse = reverse != 0;
  g->colourCount = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t location = 0, midpoint = 0;
    std::uint16_t space = 0, c[4] = {}, pad = 0;
    if (!TakeBeU32(r, &location) || !TakeBeU32(r, &midpoint) || !TakeBeU16(r, &space) ||
        !TakeBeU16(r, &c[0]) || !TakeBeU16(r, &c[1]) || !TakeBeU16(r, &c[2]) || !TakeBeU16(r, &c[3]) ||
        !TakeBeU16(r, &pad)) {
      return false;
    }
    if (i >= kMostGradientStops) continue;
    GradientStop& s = g->colours[g->colourCount++];
    s.location = Clamp01(location / 4096.0);
    s.midpoint = Clamp01(midpoint / 100.0);
    if (space == 0) {
      for (int k = 0; k < 3; ++k) s.value[k] = static_cast<float>(c[k]) / 65535.0f;
    } else if (space == 8) {
      s.value[0] = s.value[1] = s.value[2] = Clamp01(1.0 - c[0] / 10000.0);
    } else {
      return false;  // colours of other spaces are not converted here
    }
  }
  std::uint16_t opacities = 0;
  if (!TakeBeU16(r, &opacities)) return false;
  g->opacityCount = 0;
  for (std::uint32_t i = 0; i < opacities; ++i) {
    std::uint32_t location = 0, midpoint = 0;
    std::uint16_t opacity = 0;
    if (!TakeBeU32(r, &location) || !TakeBeU32(r, &midpoint) || !TakeBeU16(r, &opacity)) return false;
    if (i >= kMostGradientStops) continue;
    GradientStop& s = g->opacities[g->opacityCount++];
    s.location = Clamp01(location / 4096.0);
    s.midpoint = Clamp01(midpoint / 100.0);
    s.value[0] = Clamp01(opacity / 255.0);
    s.value[1] = s.value[2] = 0;
  }
  if (g->opacityCount == 0) {
    g->opacities[0] = GradientStop{0, 0.5f, {1, 0, 0}};
    g->opacityCount = 1;
  }
  std::uint16_t expansion = 0, interpolation = 4096;
  if (TakeBeU16(r, &expansion)) TakeBeU16(r, &interpolation);
  g->smoothness = Clamp01(interpolation / 4096.0);
  SampleGradient(g);
  return true;
}

void GradientFillRow(const GradientFill& fill, std::int32_t y, std::int32_t x0, std::uint32_t count,
                     const double box[4], std::uint32_t nc, float* out) {
  const double w = box[2] - box[0], h = box[3] - box[1];
  // The box's centre in pixel indices (pixel x spans x .. x + 1).
  const double cx = (box[0] + box[2]) / 2 - 0.5 + fill.offsetX / 100.0 * w;
  const double cy = (box[1] + box[3]) / 2 - 0.5 + fill.offsetY / 100.0 * h;
  const double a = fill.angle * kPi / 180.0;
  // Along the angle (y grows downwards, the angle counter-clockwise).
  const double ux = std::cos(a), uy = -std::sin(a);
  // The gradient spans the box along its direction.
  const double half = (std::fabs(w * ux) + std::fabs(h * uy)) * fill.scale / 2;
  // Photoshop places the gradient's two points on whole pixels, as its
  // gradient tool does: a linear one from end to end, the others from the
  // centre out.  On a small box that turns the angle (30 degrees over 4 x 4
  // pixels is drawn from (2, 2) to (4, 0), at 45).
  const bool linear = fill.shape == GradientShape::kLinear;
  // Halves round up; the slack keeps an axis angle's sine of 1e-16 from
  // tipping a half the other way.
  const auto whole = [](double v) { return std::floor(v + 0.5 + 1e-9); };
  const double startX = whole(linear ? cx - half * ux : cx);
  const double startY = whole(linear ? cy - half * uy : cy);
  const double endX = whole(cx + half * ux), endY = whole(cy + half * uy);
  double vx = endX - startX, vy = endY - startY;
  double length = std::sqrt(vx * vx + vy * vy);
  if (length < 1e-6) {
    // Both points on one pixel: the direction of the angle, a pixel long.
    vx = ux, vy = uy, length = 1;
  }
  const double dx = vx / length, dy = vy / length;
  // The centre the shapes measure from, and the linear gradient's middle.
  const double ox = linear ? (startX + endX) / 2 : startX, oy = linear ? (startY + endY) / 2 : startY;
  // Below, `length` is the linear gradient's span; the shapes reach t 1 at
  // the end point, half of such a span from their centre.
  if (!linear) length *= 2;
  const double py = y - oy;
  float rgba[4];
  for (std::uint32_t i = 0; i < count; ++i) {
    const double px = static_cast<double>(x0) + i - ox;
    const double along = px * dx + py * dy;
    const double across = -px * dy + py * dx;
    double t = 0;
    switch (fill.shape) {
      case GradientShape::kLinear:
        t = along / length + 0.5;
        break;
      case GradientShape::kRadial:
        t = std::sqrt(px * px + py * py) / (length / 2);
        break;
      case GradientShape::kReflected:
        t = std::fabs(along) / (length / 2);
        break;
      case GradientShape::kDiamond:
        t = (std::fabs(along) + std::fabs(across)) / (length / 2);
        break;
      case GradientShape::kAngle: {
        double turn = std::atan2(-across, along) / (2 * kPi);
        if (turn < 0) turn += 1;
        t = turn;
        break;
      }
    }
    GradientAt(fill.gradient, static_cast<float>(t), rgba);
    float* q = out + i * (nc + 1);
    if (nc == 3) {
      q[0] = rgba[0], q[1] = rgba[1], q[2] = rgba[2];
    } else {
      q[0] = 0.299f * rgba[0] + 0.587f * rgba[1] + 0.114f * rgba[2];
    }
    q[nc] = rgba[3];
  }
}

}  // namespace qf

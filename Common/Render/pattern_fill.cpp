#include "Render/pattern_fill.h"

#include <cmath>

#include "Format/descriptor.h"
#include "Format/psd_io.h"

namespace qf {
namespace {

// A text value's units as bytes where each is plain ASCII (ids are); false
// for a longer or other text.  A trailing zero unit is not part of it.
bool ReadAsciiText(const DescriptorItem& item, char* out, std::uint8_t* length) {
  if (!ItemTypeIs(item, "TEXT")) return false;
  ByteReader r = item.value;
  std::uint32_t units = 0;
  if (!TakeBeU32(r, &units) || units > Remaining(r) / 2) return false;
  const std::uint8_t* p = nullptr;
  if (!TakeBytes(r, &p, units * 2)) return false;
  if (units > 0 && p[2 * units - 2] == 0 && p[2 * units - 1] == 0) --units;
  if (units == 0 || units > static_cast<std::uint32_t>(kPatternIdBytes)) return false;
  for (std::uint32_t i = 0; i < units; ++i) {
    if (p[2 * i] != 0 || p[2 * i + 1] == 0 || p[2 * i + 1] > 0x7f) return false;
    out[i] = static_cast<char>(p[2 * i + 1]);
  }
  *length = static_cast<std::uint8_t>(units);
  return true;
}

}  // namespace

bool ParsePatternFill(const std::uint8_t* data, std::uint32_t n, PatternFill* fill) {
  DescriptorCursor d;
  if (!OpenVersionedDescriptor(MakeByteReader(data, n), 0, &d)) return false;
  DescriptorCursor pattern;
  DescriptorItem id;
  if (!FindObject(d, "Ptrn", &pattern) || !FindDescriptorItem(pattern, "Idnt", &id) ||
      !ReadAsciiText(id, fill->id, &fill->idLength)) {
    return false;
  }
  fill->scale = 100;
  FindNumber(d, "Scl ", &fill->scale);
  // Photoshop keeps a pattern's scale within 1 .. 1000 %.
  if (!(fill->scale >= 1)) fill->scale = 1;
  if (fill->scale > 1000) fill->scale = 1000;
  fill->scale /= 100.0;
  fill->alignWithLayer = true;
  FindBool(d, "Algn", &fill->alignWithLayer);
  fill->phase[0] = fill->phase[1] = 0;
  DescriptorCursor phase;
  if (FindObject(d, "phase", &phase)) {
    FindNumber(phase, "Hrzn", &fill->phase[0]);
    FindNumber(phase, "Vrtc", &fill->phase[1]);
    for (double& v : fill->phase) {
      if (!(v > -1e7 && v < 1e7)) v = 0;
    }
  }
  fill->angle = 0;
  FindNumber(d, "Angl", &fill->angle);
  if (!(fill->angle > -1e7 && fill->angle < 1e7)) return false;
  return std::fmod(fill->angle, 360.0) == 0;
}

void PatternFillRow(const PatternFill& fill, const PatternImage& p, const double origin[2], std::int32_t y,
                    std::int32_t x0, std::uint32_t count, std::uint32_t nc, float* out) {
  const double ox = origin[0] + fill.phase[0], oy = origin[1] + fill.phase[1];
  const std::int64_t w = p.width, h = p.height;
  // Pixel centres, in pattern samples from the tiles' origin.
  const auto py = static_cast<std::int64_t>(std::floor((y + 0.5 - oy) / fill.scale));
  const auto row = static_cast<std::uint64_t>(((py % h) + h) % h);
  const std::uint64_t plane = static_cast<std::uint64_t>(p.width) * p.height;
  const std::uint8_t* samples = p.samples + row * p.width;
  for (std::uint32_t i = 0; i < count; ++i) {
    const double x = static_cast<double>(x0) + i;
    const auto px = static_cast<std::int64_t>(std::floor((x + 0.5 - ox) / fill.scale));
    const auto col = static_cast<std::uint64_t>(((px % w) + w) % w);
    float* q = out + static_cast<std::uint64_t>(i) * (nc + 1);
    if (p.planes == 1) {
      const float v = fill.levels[samples[col]];
      for (std::uint32_t c = 0; c < nc; ++c) q[c] = v;
    } else if (nc == 3) {
      for (std::uint32_t c = 0; c < 3; ++c) q[c] = fill.levels[samples[c * plane + col]];
    } else {
      q[0] = 0.3f * fill.levels[samples[col]] + 0.59f * fill.levels[samples[plane + col]] +
             0.11f * fill.levels[samples[2 * plane + col]];
    }
    q[nc] = 1.0f;
  }
}

}  // namespace qf

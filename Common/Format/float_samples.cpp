#include "Format/float_samples.h"

#include <cmath>
#include <cstring>

#include "Format/header.h"
#include "Format/psd_io.h"

namespace qf {
namespace {

float Clamped(float value) {
  if (!(value > 0.0f)) return 0.0f;  // NaN and negatives
  return value < 1.0f ? value : 1.0f;
}

std::uint16_t To16(double unit) {
  return static_cast<std::uint16_t>(std::lround(unit * 65535.0));
}

float LoadBeFloat(const std::uint8_t* p) {
  const std::uint32_t bits = LoadBe32NoBoundsCheck(p);
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

std::uint16_t LinearToSrgb16(float value) {
  const double v = Clamped(value);
  const double encoded = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
  return To16(encoded);
}

std::uint16_t CoverageTo16(float value) { return To16(Clamped(value)); }

void FloatRowTo16(const std::uint8_t* in, std::uint32_t samples, bool colour, std::uint8_t* out) {
  for (std::uint32_t x = 0; x < samples; ++x) {
    const float v = LoadBeFloat(in + 4 * static_cast<std::size_t>(x));
    StoreBe16NoBoundsCheck(out + 2 * static_cast<std::size_t>(x),
                           colour ? LinearToSrgb16(v) : CoverageTo16(v));
  }
}

bool IsColourChannel(std::uint16_t mode, std::int32_t index) {
  const std::int32_t colours = mode == kModeRgb ? 3 : 1;
  return index >= 0 && index < colours;
}

}  // namespace qf

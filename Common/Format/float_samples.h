// 32-bit documents hold IEEE floats, big-endian.  Colour samples are
// linear light and are delivered encoded with the sRGB transfer curve
// (IEC 61966-2-1) at 16 bits; alpha and masks are coverage and are scaled
// linearly.  Either way a sample is clamped to 0..1 first and NaN counts
// as 0.  Pure functions: they touch no file.
#pragma once

#include <cstdint>

namespace qf {

// The sample of one big-endian float.
std::uint16_t LinearToSrgb16(float value);
std::uint16_t CoverageTo16(float value);

// `samples` big-endian floats at `in` become big-endian 16-bit samples at
// `out`, through LinearToSrgb16 for colour and CoverageTo16 otherwise.
// `out` may be `in`: each sample is read before its two bytes are written.
void FloatRowTo16(const std::uint8_t* in, std::uint32_t samples, bool colour, std::uint8_t* out);

// Whether channel `index` of a document (its id for a layer) of `mode` holds
// colour rather than coverage: the colour channels of grey and RGB.
bool IsColourChannel(std::uint16_t mode, std::int32_t index);

}  // namespace qf

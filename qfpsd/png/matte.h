// Photoshop stores the merged colours of a transparent document blended
// with white: where the image is transparent the stored colour has been
// mixed with white by the amount the pixel is transparent, so a
// half-transparent blue pixel is stored as (127, 127, 255, 128).  A picture
// with alpha wants the colour before that blend.  Layers and drawings from
// the layers are not blended and are never given to these functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qfpsd {

// One sample of colour `stored` at alpha `alpha`, blended with the sample
// `matte`, all out of `max` (255 or 65535): (stored · max − (max − alpha)
// · matte) / alpha, rounded to the nearest and clamped to 0..max; 0 where
// alpha is 0.  White is `max` in grey, RGB and the inverted inks of CMYK;
// in Lab it is L = max with a and b at their middle (128 at 8 bits).
std::uint32_t RemoveMatteSample(std::uint32_t stored, std::uint32_t alpha, std::uint32_t max,
                                std::uint32_t matte);

// RemoveMatteSample with the matte at `max`: (stored − (max − alpha)) · max
// / alpha.
std::uint32_t RemoveWhiteMatteSample(std::uint32_t stored, std::uint32_t alpha,
                                     std::uint32_t max);

// Pixels of `colours` colour samples followed by one alpha sample, of
// `sampleBytes` bytes each (1, or 2 in the given byte order), `pixels` of
// them from `row`: every colour sample is replaced by the colour before the
// white matte; alpha is left as it is.
void RemoveWhiteMatte(std::uint8_t* row, std::size_t pixels, int colours, int sampleBytes,
                      bool bigEndian);

}  // namespace qfpsd

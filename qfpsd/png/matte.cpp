#include "matte.h"

namespace qfpsd {
namespace {

std::uint32_t Load(const std::uint8_t* p, int sampleBytes, bool bigEndian) {
  if (sampleBytes == 1) return p[0];
  return bigEndian ? (std::uint32_t{p[0]} << 8) | p[1] : (std::uint32_t{p[1]} << 8) | p[0];
}

void Store(std::uint8_t* p, std::uint32_t v, int sampleBytes, bool bigEndian) {
  if (sampleBytes == 1) {
    p[0] = static_cast<std::uint8_t>(v);
    return;
  }
  p[bigEndian ? 0 : 1] = static_cast<std::uint8_t>(v >> 8);
  p[bigEndian ? 1 : 0] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::uint32_t RemoveMatteSample(std::uint32_t stored, std::uint32_t alpha, std::uint32_t max,
                                std::uint32_t matte) {
  if (alpha == 0) return 0;
  if (alpha >= max) return stored;
  // 65535 × 65535 needs 64 bits.
  const std::uint64_t have = std::uint64_t{stored} * max;
  const std::uint64_t mixedIn = std::uint64_t{max - alpha} * matte;
  // Below the matte that was mixed in, nothing of the colour is left.
  if (have <= mixedIn) return 0;
  // Rounded to the nearest as 2n / 2a.
  const std::uint64_t colour = (2 * (have - mixedIn) + alpha) / (2 * std::uint64_t{alpha});
  return colour > max ? max : static_cast<std::uint32_t>(colour);
}

std::uint32_t RemoveWhiteMatteSample(std::uint32_t stored, std::uint32_t alpha,
                                     std::uint32_t max) {
  return RemoveMatteSample(stored, alpha, max, max);
}

void RemoveWhiteMatte(std::uint8_t* row, std::size_t pixels, int colours, int sampleBytes,
                      bool bigEndian) {
  const std::uint32_t max = sampleBytes == 1 ? 255u : 65535u;
  const std::size_t pixelBytes = static_cast<std::size_t>(colours + 1) * static_cast<std::size_t>(sampleBytes);
  for (std::size_t x = 0; x < pixels; ++x) {
    std::uint8_t* pixel = row + x * pixelBytes;
    const std::uint32_t alpha = Load(pixel + colours * sampleBytes, sampleBytes, bigEndian);
    if (alpha >= max) continue;
    for (int c = 0; c < colours; ++c) {
      std::uint8_t* sample = pixel + c * sampleBytes;
      Store(sample, RemoveWhiteMatteSample(Load(sample, sampleBytes, bigEndian), alpha, max),
            sampleBytes, bigEndian);
    }
  }
}

}  // namespace qfpsd

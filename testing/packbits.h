// A plain PackBits coder for test fixtures.  It is independent of the
// module's coder on purpose: fixtures must not inherit the module's faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qft {

// Encodes `n` bytes as PackBits runs (literal runs of up to 128 bytes,
// repeat runs of 2..128 bytes).  Any valid encoding is fine for fixtures;
// this one is not meant to be byte-identical to any other encoder.
std::vector<std::uint8_t> PackBitsEncode(const std::uint8_t* data, std::size_t n);
inline std::vector<std::uint8_t> PackBitsEncode(const std::vector<std::uint8_t>& data) {
  return PackBitsEncode(data.data(), data.size());
}

// Decodes PackBits until `expected` bytes are produced.  Returns nullopt
// when the input ends early or a run overshoots `expected`; a 0x80 header
// is skipped.  Trailing input after `expected` bytes is an error too unless
// `allowTrailing`.
std::optional<std::vector<std::uint8_t>> PackBitsDecode(
    const std::uint8_t* data, std::size_t n, std::size_t expected,
    bool allowTrailing = false);

}  // namespace qft

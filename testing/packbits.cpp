/*
 * Encodes and decodes PackBits, in which a header byte announces either literal bytes or one byte
 * to repeat.
 */
#include "packbits.h"

namespace qft {

std::vector<std::uint8_t> PackBitsEncode(const std::uint8_t* data, std::size_t n) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  while (i < n) {
    // Length of the repeat run starting at i.
    std::size_t run = 1;
    while (i + run < n && run < 128 && data[i + run] == data[i]) ++run;
    if (run >= 2) {
      // A run of 3 writes 254, which the decoder reads as -2 and expands to 1 - (-2) = 3 copies.
      out.push_back(static_cast<std::uint8_t>(257 - run));  // -(run-1)
      out.push_back(data[i]);
      i += run;
      continue;
    }
    // A literal run up to the next pair of equal bytes.
    std::size_t start = i;
    std::size_t len = 0;
    while (i < n && len < 128) {
      // Leaves the pair to the run branch. The first byte never starts a pair here, so len is at
      // least 1.
      if (i + 1 < n && data[i] == data[i + 1]) break;
      ++i;
      ++len;
    }
    out.push_back(static_cast<std::uint8_t>(len - 1));
    out.insert(out.end(), data + start, data + start + len);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> PackBitsDecode(
    const std::uint8_t* data, std::size_t n, std::size_t expected,
    bool allowTrailing) {
  std::vector<std::uint8_t> out;
  out.reserve(expected);
  std::size_t i = 0;
  while (out.size() < expected) {
    if (i >= n) return std::nullopt;
    const std::int8_t header = static_cast<std::int8_t>(data[i++]);
    // A no-op header: it is consumed and yields nothing.
    if (header == -128) continue;
    if (header >= 0) {
      const std::size_t len = static_cast<std::size_t>(header) + 1;
      // A literal may overrun neither the input nor the expected size.
      if (i + len > n || out.size() + len > expected) return std::nullopt;
      out.insert(out.end(), data + i, data + i + len);
      i += len;
    } else {
      const std::size_t len = static_cast<std::size_t>(1 - header);
      if (i >= n || out.size() + len > expected) return std::nullopt;
      out.insert(out.end(), len, data[i]);
      ++i;
    }
  }
  if (!allowTrailing && i != n) return std::nullopt;
  return out;
}

}  // namespace qft

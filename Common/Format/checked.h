// Checked arithmetic for sizes and offsets derived from file fields.  Each
// returns false on overflow and leaves *out unspecified.
#pragma once

#include <cstdint>

namespace qf {

inline bool CheckedMul(std::uint32_t a, std::uint32_t b, std::uint32_t* out) {
  return !__builtin_mul_overflow(a, b, out);
}
inline bool CheckedAdd(std::uint32_t a, std::uint32_t b, std::uint32_t* out) {
  return !__builtin_add_overflow(a, b, out);
}
inline bool CheckedMul(std::int64_t a, std::int64_t b, std::int64_t* out) {
  return !__builtin_mul_overflow(a, b, out);
}
inline bool CheckedAdd(std::int64_t a, std::int64_t b, std::int64_t* out) {
  return !__builtin_add_overflow(a, b, out);
}
// a * b * c in 32 bits.
inline bool CheckedMul3(std::uint32_t a, std::uint32_t b, std::uint32_t c,
                        std::uint32_t* out) {
  std::uint32_t ab;
  return CheckedMul(a, b, &ab) && CheckedMul(ab, c, out);
}

}  // namespace qf

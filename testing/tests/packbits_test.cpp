// The fixture coder round-trips and its decoder refuses broken input, so
// that fixtures built with it and checks made with it can be trusted.
#include <gtest/gtest.h>

#include "packbits.h"

namespace qft {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Repeat(std::size_t n, std::uint8_t v) { return Bytes(n, v); }
Bytes Ramp(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}
Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(PackBits, RoundTrips) {
  const std::vector<Bytes> inputs = {
      {},
      {5},
      {5, 5},
      {1, 2},
      Repeat(128, 3),
      Repeat(129, 3),
      Repeat(300, 0),
      Ramp(128),
      Ramp(129),
      Ramp(300),
      Cat(Ramp(3), Repeat(2, 9)),
      Cat(Repeat(2, 9), Ramp(130)),
      {1, 1, 2, 2, 3, 3, 4},
  };
  for (const Bytes& in : inputs) {
    const Bytes packed = PackBitsEncode(in);
    const auto out = PackBitsDecode(packed.data(), packed.size(), in.size());
    ASSERT_TRUE(out.has_value()) << "size " << in.size();
    EXPECT_EQ(*out, in);
    // No run is longer than 128 bytes: every header is a valid one.
    for (std::size_t i = 0; i < packed.size();) {
      const std::int8_t h = static_cast<std::int8_t>(packed[i]);
      ASSERT_NE(h, -128);
      i += h >= 0 ? 2 + h : 2;
    }
  }
}

TEST(PackBits, KnownEncodings) {
  EXPECT_EQ(PackBitsEncode(Repeat(3, 0)), (Bytes{0xfe, 0}));
  EXPECT_EQ(PackBitsEncode(Bytes{1, 2, 3}), (Bytes{2, 1, 2, 3}));
}

TEST(PackBits, DecodeRefusesBrokenInput) {
  const Bytes literalCut = {3, 1, 2};
  EXPECT_FALSE(PackBitsDecode(literalCut.data(), literalCut.size(), 4).has_value());
  const Bytes repeatCut = {0xfd};
  EXPECT_FALSE(PackBitsDecode(repeatCut.data(), repeatCut.size(), 4).has_value());
  const Bytes overshoot = {0xfd, 7};  // 4 bytes where 3 are expected
  EXPECT_FALSE(PackBitsDecode(overshoot.data(), overshoot.size(), 3).has_value());
  const Bytes trailing = {0, 7, 0, 8};
  EXPECT_FALSE(PackBitsDecode(trailing.data(), trailing.size(), 1).has_value());
  EXPECT_TRUE(PackBitsDecode(trailing.data(), trailing.size(), 1, true).has_value());
  const Bytes noop = {0x80, 0, 7};
  EXPECT_EQ(PackBitsDecode(noop.data(), noop.size(), 1), (Bytes{7}));
}

}  // namespace
}  // namespace qft

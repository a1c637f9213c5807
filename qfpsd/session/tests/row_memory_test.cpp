// Large rows: faulted in ahead on other threads, and copied in with
// streaming stores.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "row_memory.h"

namespace {

// Every length around the streaming threshold and the 64-byte blocks, at
// every alignment of the destination: the bytes of a plain copy, and
// nothing written past the row.
TEST(RowMemory, CopyRowIntoImageCopiesExactly) {
  std::vector<std::uint8_t> from(9000);
  for (std::size_t i = 0; i < from.size(); ++i) from[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (std::size_t bytes : {0u, 1u, 63u, 4095u, 4096u, 4097u, 4160u, 8191u, 8999u}) {
    for (std::size_t offset = 0; offset < 16; ++offset) {
      std::vector<std::uint8_t> to(bytes + offset + 32, 0xee);
      qfpsd::CopyRowIntoImage(to.data() + offset, from.data() + 1, bytes);
      for (std::size_t i = 0; i < offset; ++i) ASSERT_EQ(to[i], 0xee);
      for (std::size_t i = 0; i < bytes; ++i) {
        ASSERT_EQ(to[offset + i], from[1 + i]) << bytes << " bytes at " << offset << ", byte " << i;
      }
      for (std::size_t i = offset + bytes; i < to.size(); ++i) ASSERT_EQ(to[i], 0xee);
    }
  }
}

// A block faulted in ahead can be written whole once Wait returns; small
// and null blocks are left alone.
TEST(RowMemory, PrefaultedBlockIsWritable) {
  std::vector<std::uint8_t> large(std::size_t{40} << 20);
  {
    qfpsd::RowPrefault prefault(large.data(), large.size());
    prefault.Wait();
    large.assign(large.size(), 3);
  }
  EXPECT_EQ(large.front(), 3);
  EXPECT_EQ(large.back(), 3);
  std::vector<std::uint8_t> small(100, 9);
  qfpsd::RowPrefault none(small.data(), small.size());
  none.Wait();
  EXPECT_EQ(small[50], 9);
  qfpsd::RowPrefault null(nullptr, 1u << 30);
}

}  // namespace

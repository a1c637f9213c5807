// Large rows: faulted in ahead on other threads, and copied in with
// streaming stores.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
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

// Once started, every range of a block can be written after WaitFor, the
// last chunk's short end included; before Start nothing waits.  Small and
// null blocks are left alone.
TEST(RowMemory, PrefaultedRangesAreWritable) {
  const std::size_t bytes = (std::size_t{40} << 20) + 12345;
  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[bytes]);
  {
    qfpsd::RowPrefault prefault(block.get(), bytes);
    prefault.WaitFor(0, bytes);  // not started: returns at once
    prefault.Start();
    prefault.Start();
    for (std::size_t at = 0; at < bytes; at += 7 << 20) {
      const std::size_t n = bytes - at < 4096 ? bytes - at : 4096;
      prefault.WaitFor(at, n);
      std::memset(block.get() + at, 3, n);
    }
    prefault.WaitFor(bytes - 10, 10);
    std::memset(block.get() + bytes - 10, 4, 10);
    prefault.Wait();
  }
  EXPECT_EQ(block[0], 3);
  EXPECT_EQ(block[7 << 20], 3);
  EXPECT_EQ(block[bytes - 1], 4);
  std::vector<std::uint8_t> small(100, 9);
  qfpsd::RowPrefault none(small.data(), small.size());
  none.Start();
  none.WaitFor(0, small.size());
  EXPECT_EQ(small[50], 9);
  qfpsd::RowPrefault null(nullptr, 1u << 30);
  null.Start();
  null.WaitFor(0, 1u << 30);
}

}  // namespace

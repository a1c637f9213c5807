// The run-length coder of the writers and its row writer.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Layer/rle_encoder.h"
#include "kernel_test.h"
#include "psd_builder.h"
#include "packbits.h"
#include "qf_kernel.h"
#include "qf_status.h"
#include "test_files.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qft::Hex;

Bytes Encode(const Bytes& row) {
  Bytes out(2 * row.size() + 1, 0xEE);  // one guard byte past the promised room
  const std::uint32_t n =
      qf::PackBitsEncodeRow(row.data(), static_cast<std::uint32_t>(row.size()), out.data());
  EXPECT_LE(n, 2 * row.size());
  EXPECT_EQ(out.back(), 0xEE) << "wrote past 2 x length";
  out.resize(n);
  return out;
}

Bytes Repeat(std::size_t n, std::uint8_t v) { return Bytes(n, v); }
Bytes Ramp(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Literal(const Bytes& bytes) {
  return Cat(Bytes{static_cast<std::uint8_t>(bytes.size() - 1)}, bytes);
}

struct EncodeCase {
  const char* name;
  Bytes row;
  Bytes expected;
};

TEST(PackBitsEncodeRowTest, EncodesTheExampleRowsExactly) {
  const Bytes distinct127 = Ramp(127, 0x10);
  const std::vector<EncodeCase> cases = {
      {"empty", {}, {}},
      {"one byte", Hex("07"), Hex("00 07")},
      {"a pair stays literal", Hex("05 05"), Hex("01 05 05")},
      {"three equal", Hex("09 09 09"), Hex("FE 09")},
      {"run then literal", Hex("01 01 01 02 03 03 04"), Hex("FE 01 03 02 03 03 04")},
      {"literal then run", Hex("01 02 02 02 02"), Hex("00 01 FD 02")},
      {"two pairs", Hex("05 05 06 06"), Hex("03 05 05 06 06")},
      {"127 equal", Repeat(127, 0), Hex("82 00")},
      {"128 equal: the tail byte is literal", Repeat(128, 0), Hex("82 00 00 00")},
      {"129 equal: a tail pair is literal", Repeat(129, 7), Hex("82 07 01 07 07")},
      {"130 equal: a tail of three repeats", Repeat(130, 7), Hex("82 07 FE 07")},
      {"200 equal", Repeat(200, 0), Hex("82 00 B8 00")},
      {"254 equal", Repeat(254, 0xAB), Hex("82 AB 82 AB")},
      {"130 distinct", Ramp(130), Cat(Literal(Ramp(127)), Hex("02 7F 80 81"))},
      {"127 distinct then three equal", Cat(distinct127, Repeat(3, 0xFF)),
       Cat(Literal(distinct127), Hex("FE FF"))},
      {"128 distinct then a run", Cat(Ramp(128, 0x10), Repeat(4, 0xFF)),
       Cat(Cat(Literal(Ramp(127, 0x10)), Hex("00 8F")), Hex("FD FF"))},
  };
  for (const EncodeCase& c : cases) {
    EXPECT_EQ(Encode(c.row), c.expected) << c.name;
  }
}

// The packet rules, transcribed as plainly as possible, as an oracle for the
// coder's faster form.
Bytes ReferenceEncode(const Bytes& row) {
  Bytes out;
  Bytes staged;
  const std::size_t length = row.size();
  std::size_t p = 0;
  while (p < length) {
    std::size_t r = 0;
    if (p < length - 1) {
      while (r < 126 && row[p + r] == row[p + r + 1]) {
        ++r;
        if (p + r == length - 1) break;
      }
    }
    if (r >= 2 || staged.size() == 127) {
      if (!staged.empty()) {
        out.push_back(static_cast<std::uint8_t>(staged.size() - 1));
        out.insert(out.end(), staged.begin(), staged.end());
        staged.clear();
      }
      if (r >= 2) {
        out.push_back(static_cast<std::uint8_t>(256 - r));
        out.push_back(row[p]);
        p += r + 1;
        continue;
      }
    }
    staged.push_back(row[p]);
    ++p;
  }
  if (!staged.empty()) {
    out.push_back(static_cast<std::uint8_t>(staged.size() - 1));
    out.insert(out.end(), staged.begin(), staged.end());
  }
  return out;
}

// Random rows made of runs of random lengths (1 to 300) over a small
// alphabet, so that runs meet at every length and position.
TEST(PackBitsEncodeRowTest, RandomRowsDecodeBackAndKeepThePacketRules) {
  std::mt19937 rng(20240611);
  for (int trial = 0; trial < 3000; ++trial) {
    const std::size_t length = rng() % 1200;
    const std::uint32_t alphabet = 2 + rng() % 6;
    const std::uint32_t longest = 1 + rng() % 300;
    Bytes row;
    while (row.size() < length) {
      const std::size_t run = 1 + rng() % (rng() % 4 == 0 ? longest : 3);
      row.insert(row.end(), run, static_cast<std::uint8_t>(rng() % alphabet));
    }
    row.resize(length);

    const Bytes encoded = Encode(row);
    ASSERT_EQ(encoded, ReferenceEncode(row)) << "trial " << trial;
    const auto decoded = qft::PackBitsDecode(encoded.data(), encoded.size(), row.size());
    ASSERT_TRUE(decoded.has_value()) << "trial " << trial;
    ASSERT_EQ(*decoded, row) << "trial " << trial;
    EXPECT_LE(encoded.size(), length + (length + 126) / 127) << "trial " << trial;
    for (std::size_t i = 0; i < encoded.size();) {
      const std::uint8_t header = encoded[i];
      ASSERT_TRUE(header != 0x7F && header != 0x80 && header != 0x81)
          << "header " << int(header) << " in trial " << trial;
      i += header < 0x80 ? header + 2u : 2u;
    }
  }
}

TEST(PackBitsEncodeRowTest, RowsWithoutRunsTakeOneHeaderPer127Bytes) {
  for (std::size_t length : {1u, 126u, 127u, 128u, 254u, 255u, 32511u}) {
    Bytes row(length);
    // Neighbours differ by 7 modulo 251: never equal.
    for (std::size_t i = 0; i < length; ++i) row[i] = static_cast<std::uint8_t>(i * 7 % 251);
    EXPECT_EQ(Encode(row).size(), length + (length + 126) / 127) << length;
  }
}

// --- WriteRleRow --------------------------------------------------------------

class WriteRleRowTest : public qft::KernelTest {
 protected:
  // The file as written so far (closes the kernel file first).
  Bytes Contents(qft::KernelFile& file) {
    file.Close();
    return target.Read();
  }
  qft::TempFile target = qft::TempFile::Reserve(".rle");
};

TEST_F(WriteRleRowTest, WritesCountAndDataAndAdvancesTheCursor) {
  Bytes written;
  {
    qft::KernelFile file(target.u16path(), kFileOpenCreateTruncate, kFilePermWrite);
    ASSERT_NE(file.fd(), -1);
    std::int64_t section = 100;
    std::int64_t channel = 5;
    qf::RleCursor cursor{2, 8, &section, &channel};
    const Bytes first = Repeat(10, 0x33);  // F7 33
    const Bytes second = Hex("01 02 03");  // 02 01 02 03
    ASSERT_EQ(qf::WriteRleRow(file.fd(), first.data(), 10, &cursor), 1);
    ASSERT_EQ(qf::WriteRleRow(file.fd(), second.data(), 3, &cursor), 1);
    EXPECT_EQ(cursor.tablePos, 6);
    EXPECT_EQ(cursor.dataPos, 8 + 2 + 4);
    EXPECT_EQ(section, 106);
    EXPECT_EQ(channel, 11);

    qf::RleCursor bare{6, cursor.dataPos, nullptr, nullptr};
    ASSERT_EQ(qf::WriteRleRow(file.fd(), first.data(), 0, &bare), 1);  // an empty row
    EXPECT_EQ(bare.tablePos, 8);
    EXPECT_EQ(bare.dataPos, 14);
    written = Contents(file);
  }
  EXPECT_EQ(written, Hex("00 00 00 02 00 04 00 00 F7 33 02 01 02 03"));
}

TEST_F(WriteRleRowTest, FaultsLeaveTheCursorWhereTheyStruck) {
  const Bytes row = Repeat(20, 0x44);  // encodes to 2 bytes
  struct Case {
    const char* name;
    KernelFault kind;
    std::uint32_t nth;
    std::int32_t status;
    bool rowCounted;
    bool tableAdvanced;
  };
  const Case cases[] = {
      {"allocation", kFaultAlloc, 1, qf::kNoMemory, false, false},
      {"data seek", kFaultSeek, 1, qf::kSeekFailed, false, false},
      {"data write", kFaultWrite, 1, qf::kShortWrite, false, false},
      {"table seek", kFaultSeek, 2, qf::kSeekFailed, true, false},
      {"count write", kFaultWrite, 2, qf::kShortWrite, true, true},
  };
  for (const Case& c : cases) {
    qft::KernelFile file(target.u16path(), kFileOpenCreateTruncate, kFilePermWrite);
    ASSERT_NE(file.fd(), -1);
    std::int64_t section = 0;
    std::int64_t channel = 0;
    qf::RleCursor cursor{0, 40, &section, &channel};
    KernelFailNth(c.kind, c.nth);
    EXPECT_EQ(qf::WriteRleRow(file.fd(), row.data(), 20, &cursor), c.status) << c.name;
    KernelResetFaults();
    EXPECT_EQ(cursor.dataPos, c.rowCounted ? 42 : 40) << c.name;
    EXPECT_EQ(section, c.rowCounted ? 2 : 0) << c.name;
    EXPECT_EQ(channel, c.rowCounted ? 2 : 0) << c.name;
    EXPECT_EQ(cursor.tablePos, c.tableAdvanced ? 2 : 0) << c.name;
  }
}

}  // namespace

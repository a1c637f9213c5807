// The composite image data routines: PackBits rows, run-length and raw
// channel rows read from a file, and the placement of channel rows into
// interleaved pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Format/float_samples.h"
#include "Format/image_data.h"
#include "kernel_test.h"
#include "packbits.h"
#include "psd_builder.h"
#include "qf_status.h"
#include "test_files.h"

namespace qf {
namespace {

using qft::Bytes;
using qft::KernelFile;
using qft::PsdSpec;
using qft::TempFile;

constexpr std::uint8_t kGuard = 0xcc;

// --- PackBitsDecodeRow ---------------------------------------------------------

struct PackBitsCase {
  const char* name;
  Bytes src;
  std::uint32_t samples;
  std::uint32_t stride;
  Bytes produced;  // the bytes expected at dst[k * stride]
};

// Decodes into a destination surrounded by guard bytes and checks that only
// the produced positions changed.  The source is an exactly sized heap
// block, so that the sanitizer sees any read past its end.
void CheckPackBitsCase(const PackBitsCase& c) {
  SCOPED_TRACE(c.name);
  const std::uint32_t pad = 8;
  const std::uint32_t span = c.samples == 0 ? 0 : (c.samples - 1) * c.stride + 1;
  Bytes buffer(pad + span + pad, kGuard);
  const Bytes src = c.src;
  const std::uint32_t got =
      PackBitsDecodeRow(src.empty() ? nullptr : src.data(), static_cast<std::uint32_t>(src.size()),
                        buffer.data() + pad, c.samples, c.stride);
  ASSERT_EQ(got, c.produced.size());
  Bytes expected(buffer.size(), kGuard);
  for (std::size_t k = 0; k < c.produced.size(); ++k) {
    expected[pad + k * c.stride] = c.produced[k];
  }
  EXPECT_EQ(buffer, expected);
}

Bytes Sequence(std::uint8_t first, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PackBitsDecodeRowTest, Packets) {
  const Bytes nine = Sequence(1, 9);
  const Bytes max = Sequence(0x10, 128);
  const PackBitsCase cases[] = {
      {"run of 3", {0xfe, 0x41}, 3, 1, {0x41, 0x41, 0x41}},
      {"run of 2", {0xff, 0x07}, 2, 1, {0x07, 0x07}},
      {"literal of 3", {0x02, 0x41, 0x42, 0x43}, 3, 1, {0x41, 0x42, 0x43}},
      {"literal of 128", Concat({{0x7f}, max}), 128, 1, max},
      {"run of 128", {0x81, 0x09}, 128, 1, Bytes(128, 0x09)},
      {"0x80 produces nothing", {0x80, 0xfe, 0x41, 0x80, 0x01, 0x01, 0x02}, 5, 1,
       {0x41, 0x41, 0x41, 0x01, 0x02}},
      {"0x80 then a byte that looks like data is a control byte", {0x80, 0x00, 0x55}, 1, 1,
       {0x55}},
      {"only 0x80", {0x80, 0x80}, 4, 1, {}},
      {"run of 128 with one byte lacking", Concat({{0x08}, nine, {0x81, 0x77}}), 10, 1,
       Concat({nine, {0x77}})},
      {"literal cut by the row end", {0x04, 0x01, 0x02, 0x03, 0x04, 0x05}, 3, 1,
       {0x01, 0x02, 0x03}},
      {"literal past the source end", {0x05, 0x01, 0x02}, 6, 1, {0x01, 0x02}},
      {"literal past the source end stops decoding", {0x03, 0x01, 0xfe}, 6, 1, {0x01, 0xfe}},
      {"run without its byte", {0x02, 0x0a, 0x0b, 0x0c, 0xfd}, 6, 1, {0x0a, 0x0b, 0x0c}},
      {"empty source", {}, 4, 1, {}},
      {"no samples", {0xfe, 0x41}, 0, 1, {}},
      {"unused packed bytes", {0x01, 0xaa, 0xbb, 0xfe, 0x11, 0x00, 0x22}, 2, 1, {0xaa, 0xbb}},
      {"stride 3", {0xfe, 0x41, 0x01, 0x42, 0x43}, 5, 3, {0x41, 0x41, 0x41, 0x42, 0x43}},
      {"stride 3, cut run", {0x02, 0x01, 0x02, 0x03, 0x81, 0x09}, 4, 3, {0x01, 0x02, 0x03, 0x09}},
      {"stride 4, cut literal", {0x81, 0x09, 0x7f, 0x01, 0x02}, 129, 4,
       Concat({Bytes(128, 0x09), {0x01}})},
  };
  for (const PackBitsCase& c : cases) CheckPackBitsCase(c);
}

// Every length a packet can have, literal and run, whole and cut by the
// row's end, at stride 1, where bytes are copied and set in pieces.
TEST(PackBitsDecodeRowTest, EveryPacketLength) {
  for (std::uint32_t n = 1; n <= 128; ++n) {
    SCOPED_TRACE("packet of " + std::to_string(n));
    const Bytes literal = Sequence(static_cast<std::uint8_t>(n), n);
    CheckPackBitsCase({"literal", Concat({{static_cast<std::uint8_t>(n - 1)}, literal}), n, 1,
                       literal});
    CheckPackBitsCase({"literal cut", Concat({{static_cast<std::uint8_t>(n - 1)}, literal}),
                       n - 1, 1, Bytes(literal.begin(), literal.end() - 1)});
    CheckPackBitsCase({"literal past the source end",
                       Concat({{0x7f}, literal}), 128, 1, literal});
    if (n < 2) continue;
    const auto control = static_cast<std::uint8_t>(257 - n);  // 1 - n as a signed byte
    CheckPackBitsCase({"run", {control, 0x5c}, n, 1, Bytes(n, 0x5c)});
    CheckPackBitsCase({"run cut", {control, 0x5c}, n - 1, 1, Bytes(n - 1, 0x5c)});
  }
}

// Rows encoded by the fixtures' own coder decode back, at any stride.
TEST(PackBitsDecodeRowTest, DecodesIndependentlyEncodedRows) {
  std::vector<Bytes> rows = {Bytes(1, 0), Bytes(300, 0x5a), Sequence(0, 255), Bytes{}};
  Bytes mixed;
  for (std::size_t i = 0; i < 1000; ++i) {
    mixed.push_back(static_cast<std::uint8_t>((i / 7) % 3 == 0 ? 0x33 : i * 37 + i / 5));
  }
  rows.push_back(mixed);
  for (const Bytes& row : rows) {
    const Bytes packed = qft::PackBitsEncode(row);
    for (std::uint32_t stride : {1u, 3u}) {
      SCOPED_TRACE(std::to_string(row.size()) + " bytes, stride " + std::to_string(stride));
      CheckPackBitsCase({"encoded", packed, static_cast<std::uint32_t>(row.size()), stride, row});
    }
  }
}

// --- Files ----------------------------------------------------------------------

// Channel c's plane: runs and literals mixed so that packed row lengths
// differ from row to row and channel to channel.
Bytes MakePlane(std::uint32_t c, std::uint32_t height, std::uint32_t rowBytes) {
  Bytes plane(static_cast<std::size_t>(height) * rowBytes);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < rowBytes; ++x) {
      const bool run = ((x + y + c) / 4) % 2 == 0;
      plane[static_cast<std::size_t>(y) * rowBytes + x] =
          static_cast<std::uint8_t>(run ? 0x40 + c : x * 7 + y * 13 + c * 31);
    }
  }
  return plane;
}

PsdSpec MakeRecipe(std::uint16_t compression, std::int16_t channels, std::uint32_t height,
                   std::uint32_t width) {
  PsdSpec recipe;
  recipe.compression = compression;
  recipe.channels = channels;
  recipe.height = height;
  recipe.width = width;
  recipe.depth = 8;
  recipe.mode = 3;
  for (std::int16_t c = 0; c < channels; ++c) {
    recipe.planes.push_back(MakePlane(static_cast<std::uint32_t>(c), height, width));
  }
  return recipe;
}

std::int64_t DataStartOf(const PsdSpec& recipe) {
  return static_cast<std::int64_t>(qft::LayoutOf(recipe).imageData) + 2;
}

// Where every channel's counts and packed rows lie, worked out from the
// fixtures' coder (the builder packs each row with it), plus one cursor for
// the end of the data.
std::vector<RleChannelCursor> ExpectedCursors(const PsdSpec& recipe) {
  const std::int64_t start = DataStartOf(recipe);
  const std::int64_t h = recipe.height;
  const std::size_t rowBytes = qft::PlaneRowBytes(recipe.depth, recipe.width);
  std::vector<RleChannelCursor> cursors;
  std::int64_t data = start + 2 * h * recipe.channels;
  for (std::size_t c = 0; c <= recipe.planes.size(); ++c) {
    cursors.push_back({start + 2 * h * static_cast<std::int64_t>(c), data});
    if (c == recipe.planes.size()) break;
    for (std::int64_t y = 0; y < h; ++y) {
      data += static_cast<std::int64_t>(
          qft::PackBitsEncode(recipe.planes[c].data() + y * rowBytes, rowBytes).size());
    }
  }
  return cursors;
}

Bytes RowOf(const PsdSpec& recipe, std::size_t c, std::uint32_t y) {
  const std::size_t rowBytes = qft::PlaneRowBytes(recipe.depth, recipe.width);
  const auto begin = recipe.planes[c].begin() + static_cast<std::ptrdiff_t>(y * rowBytes);
  return Bytes(begin, begin + static_cast<std::ptrdiff_t>(rowBytes));
}

void ExpectCursor(const RleChannelCursor& got, const RleChannelCursor& want) {
  EXPECT_EQ(got.countPos, want.countPos);
  EXPECT_EQ(got.dataPos, want.dataPos);
}

// --- DecodePackedRow ------------------------------------------------------------

class DecodePackedRowTest : public qft::KernelTest {};

// Rows come in the order a loader asks for them: row y of every channel
// before row y + 1, each channel decoded straight into interleaved pixels.
TEST_F(DecodePackedRowTest, InterleavedRowsOfEveryChannel) {
  const PsdSpec recipe = MakeRecipe(1, 3, 5, 11);
  TempFile file(qft::BuildPsd(recipe));
  KernelFile f(file.u16path());
  ASSERT_GE(f.fd(), 0);
  std::vector<RleChannelCursor> cursors = ExpectedCursors(recipe);
  std::uint8_t packed[64];
  for (std::uint32_t y = 0; y < recipe.height; ++y) {
    Bytes pixels(3 * recipe.width, kGuard);
    for (std::uint32_t c = 0; c < 3; ++c) {
      ASSERT_EQ(DecodePackedRow(f.fd(), &cursors[c], packed, sizeof packed, pixels.data() + c,
                                recipe.width, 3),
                kOk)
          << "row " << y << " channel " << c;
    }
    for (std::uint32_t c = 0; c < 3; ++c) {
      const Bytes want = RowOf(recipe, c, y);
      for (std::uint32_t x = 0; x < recipe.width; ++x) {
        EXPECT_EQ(pixels[3 * x + c], want[x]) << "row " << y << " channel " << c << " x " << x;
      }
    }
  }
  // Each cursor ends where the next channel begins.
  const std::vector<RleChannelCursor> expected = ExpectedCursors(recipe);
  for (std::size_t c = 0; c < 3; ++c) ExpectCursor(cursors[c], expected[c + 1]);
}

// A count larger than the buffer is refused before its bytes are read; a
// count equal to it is fine.
TEST_F(DecodePackedRowTest, CountLargerThanCapacityIsRefused) {
  PsdSpec recipe = MakeRecipe(1, 1, 1, 5);
  recipe.planes[0] = {1, 2, 3, 4, 5};  // one literal: 6 packed bytes
  TempFile file(qft::BuildPsd(recipe));
  KernelFile f(file.u16path());
  ASSERT_GE(f.fd(), 0);
  const RleChannelCursor start = ExpectedCursors(recipe)[0];
  std::uint8_t packed[6];
  std::uint8_t row[5] = {};
  RleChannelCursor cursor = start;
  const std::uint32_t reads = KernelOperationCount(kFaultRead);
  EXPECT_EQ(DecodePackedRow(f.fd(), &cursor, packed, 5, row, 5, 1), kShortRead);
  EXPECT_EQ(KernelOperationCount(kFaultRead), reads + 1) << "only the count is read";
  cursor = start;
  ASSERT_EQ(DecodePackedRow(f.fd(), &cursor, packed, 6, row, 5, 1), kOk);
  EXPECT_EQ(Bytes(row, row + 5), recipe.planes[0]);
  EXPECT_EQ(cursor.countPos, start.countPos + 2);
  EXPECT_EQ(cursor.dataPos, start.dataPos + 6);
}

// Hand-written image data: a count table and packed rows.
Bytes RawRleData(const std::vector<std::uint16_t>& counts, const Bytes& rows) {
  Bytes out;
  for (std::uint16_t n : counts) qft::AppendBe16(out, n);
  qft::AppendBytes(out, rows);
  return out;
}

struct ShortRowCase {
  const char* name;
  std::uint16_t count;
  Bytes rows;
  std::uint32_t stride;
  Bytes produced;  // then zeros up to 6 samples
};

// Rows whose packets end early are padded with zeros (and only at the
// row's own positions); no byte beyond the count is taken.
TEST_F(DecodePackedRowTest, ShortRowsAreZeroFilled) {
  const ShortRowCase cases[] = {
      {"literal ends the row early", 3, {0x01, 0xaa, 0xbb}, 1, {0xaa, 0xbb}},
      {"stride 2", 3, {0x01, 0xaa, 0xbb}, 2, {0xaa, 0xbb}},
      {"the count cuts a run", 1, {0xfe, 0x41}, 1, {}},
      {"the count cuts a literal", 3, {0x04, 0x01, 0x02, 0x03, 0x04, 0x05}, 1, {0x01, 0x02}},
      {"empty row", 0, {0x81, 0x55}, 2, {}},
  };
  for (const ShortRowCase& c : cases) {
    SCOPED_TRACE(c.name);
    PsdSpec recipe = MakeRecipe(1, 1, 1, 6);
    recipe.rawImageData = RawRleData({c.count}, c.rows);
    TempFile file(qft::BuildPsd(recipe));
    KernelFile f(file.u16path());
    ASSERT_GE(f.fd(), 0);
    const std::int64_t start = DataStartOf(recipe);
    RleChannelCursor cursor{start, start + 2};
    std::uint8_t packed[16];
    Bytes dst(5 * c.stride + 1 + 4, kGuard);
    ASSERT_EQ(DecodePackedRow(f.fd(), &cursor, packed, sizeof packed, dst.data(), 6, c.stride),
              kOk);
    Bytes expected(dst.size(), kGuard);
    for (std::size_t k = 0; k < 6; ++k) {
      expected[k * c.stride] = k < c.produced.size() ? c.produced[k] : 0;
    }
    EXPECT_EQ(dst, expected);
    EXPECT_EQ(cursor.dataPos, start + 2 + c.count);
  }
}

TEST_F(DecodePackedRowTest, CountOrDataPastTheEndOfTheFile) {
  PsdSpec recipe = MakeRecipe(1, 1, 1, 6);
  recipe.rawImageData = RawRleData({10}, {0x05, 1, 2, 3});  // 4 of 10 bytes
  TempFile file(qft::BuildPsd(recipe));
  KernelFile f(file.u16path());
  ASSERT_GE(f.fd(), 0);
  const std::int64_t start = DataStartOf(recipe);
  const std::int64_t end = static_cast<std::int64_t>(qft::LayoutOf(recipe).end);
  std::uint8_t packed[16];
  std::uint8_t row[6];
  RleChannelCursor cursor{start, start + 2};
  EXPECT_EQ(DecodePackedRow(f.fd(), &cursor, packed, sizeof packed, row, 6, 1), kShortRead);
  cursor = {end - 1, start + 2};  // half a count
  EXPECT_EQ(DecodePackedRow(f.fd(), &cursor, packed, sizeof packed, row, 6, 1), kShortRead);
  cursor = {end, start + 2};
  EXPECT_EQ(DecodePackedRow(f.fd(), &cursor, packed, sizeof packed, row, 6, 1), kShortRead);
  // Positions the kernel cannot reach.
  cursor = {0x80000000LL, start + 2};
  EXPECT_EQ(DecodePackedRow(f.fd(), &cursor, packed, sizeof packed, row, 6, 1), kSeekFailed);
  cursor = {start, 0x80000000LL};
  EXPECT_EQ(DecodePackedRow(f.fd(), &cursor, packed, sizeof packed, row, 6, 1), kSeekFailed);
}

// A kernel failure at any of the row's reads or seeks is passed on.
TEST_F(DecodePackedRowTest, KernelFailures) {
  const PsdSpec recipe = MakeRecipe(1, 2, 3, 9);
  TempFile file(qft::BuildPsd(recipe));
  KernelFile f(file.u16path());
  ASSERT_GE(f.fd(), 0);
  const RleChannelCursor start = ExpectedCursors(recipe)[1];
  std::uint8_t packed[32];
  std::uint8_t row[9];
  struct Fault {
    KernelFault kind;
    std::int32_t status;
  };
  for (const Fault fault : {Fault{kFaultRead, kShortRead}, Fault{kFaultSeek, kSeekFailed}}) {
    std::uint32_t failures = 0;
    for (std::uint32_t nth = 1;; ++nth) {
      ASSERT_LT(nth, 10u);
      RleChannelCursor cursor = start;
      KernelFailNth(fault.kind, nth);
      const std::int32_t status =
          DecodePackedRow(f.fd(), &cursor, packed, sizeof packed, row, 9, 1);
      KernelFailNth(fault.kind, 0);
      if (status == kOk) break;
      EXPECT_EQ(status, fault.status) << "kind " << fault.kind << " nth " << nth;
      ++failures;
    }
    EXPECT_EQ(failures, 2u) << "the count and the packed row each need kind " << fault.kind;
    EXPECT_EQ(Bytes(row, row + 9), RowOf(recipe, 1, 0));
  }
}

// --- LocateRleChannels ----------------------------------------------------------

class LocateRleChannelsTest : public qft::KernelTest {};

// A table spanning 5 channels, 3 of them located; heights around the
// reader's block of counts.
TEST_F(LocateRleChannelsTest, ChannelsFollowTheirPredecessors) {
  struct Size {
    std::uint32_t height, width;
  };
  for (const Size size : {Size{3, 7}, Size{256, 3}, Size{600, 2}}) {
    SCOPED_TRACE("height " + std::to_string(size.height));
    const PsdSpec recipe = MakeRecipe(1, 5, size.height, size.width);
    TempFile file(qft::BuildPsd(recipe));
    KernelFile f(file.u16path());
    ASSERT_GE(f.fd(), 0);
    const std::vector<RleChannelCursor> expected = ExpectedCursors(recipe);
    RleChannelCursor cursors[4] = {};
    cursors[3] = {-5, -5};
    ASSERT_EQ(LocateRleChannels(f.fd(), DataStartOf(recipe), size.height, 5, 3, cursors), kOk);
    for (std::size_t c = 0; c < 3; ++c) {
      SCOPED_TRACE(c);
      ExpectCursor(cursors[c], expected[c]);
    }
    EXPECT_EQ(cursors[3].countPos, -5) << "only the asked channels are written";

    // The cursors read the right rows.
    std::uint8_t packed[64];
    Bytes row(size.width);
    for (std::size_t c = 0; c < 3; ++c) {
      ASSERT_EQ(DecodePackedRow(f.fd(), &cursors[c], packed, sizeof packed, row.data(),
                                size.width, 1),
                kOk);
      EXPECT_EQ(row, RowOf(recipe, c, 0)) << "channel " << c;
    }
  }
}

// Counts of 32768 and more are lengths, not negative numbers.
TEST_F(LocateRleChannelsTest, CountsAreUnsigned) {
  PsdSpec recipe = MakeRecipe(1, 3, 2, 1);
  recipe.rawImageData = RawRleData({0x8000, 0xffff, 0xfffe, 0x0001, 1, 1}, {});
  TempFile file(qft::BuildPsd(recipe));
  KernelFile f(file.u16path());
  ASSERT_GE(f.fd(), 0);
  const std::int64_t start = DataStartOf(recipe);
  RleChannelCursor cursors[3] = {};
  ASSERT_EQ(LocateRleChannels(f.fd(), start, 2, 3, 3, cursors), kOk);
  const std::int64_t data = start + 12;
  ExpectCursor(cursors[1], {start + 4, data + 0x8000 + 0xffff});
  ExpectCursor(cursors[2], {start + 8, data + 0x8000 + 0xffff + 0xfffe + 1});
}

TEST_F(LocateRleChannelsTest, CutCountTables) {
  const PsdSpec recipe = MakeRecipe(1, 5, 300, 4);
  const Bytes whole = qft::BuildPsd(recipe);
  const std::int64_t start = DataStartOf(recipe);
  const std::vector<RleChannelCursor> expected = ExpectedCursors(recipe);
  struct Cut {
    const char* name;
    std::int64_t length;
    std::int32_t status;
  };
  const Cut cuts[] = {
      {"in channel 0's counts", start + 2 * 10, kShortRead},
      {"in channel 1's counts", start + 2 * 300 + 2 * 299 + 1, kShortRead},
      // Locating 3 channels needs the counts of channels 0 and 1 only.
      {"after channel 1's counts", start + 2 * 600, kOk},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    TempFile file(Bytes(whole.begin(), whole.begin() + cut.length));
    KernelFile f(file.u16path());
    ASSERT_GE(f.fd(), 0);
    RleChannelCursor cursors[3] = {};
    EXPECT_EQ(LocateRleChannels(f.fd(), start, 300, 5, 3, cursors), cut.status);
    if (cut.status == kOk) ExpectCursor(cursors[2], expected[2]);
  }
}

TEST_F(LocateRleChannelsTest, KernelFailuresAndRequestsOutsideTheTable) {
  const PsdSpec recipe = MakeRecipe(1, 3, 300, 2);
  TempFile file(qft::BuildPsd(recipe));
  KernelFile f(file.u16path());
  ASSERT_GE(f.fd(), 0);
  const std::int64_t start = DataStartOf(recipe);
  RleChannelCursor cursors[3] = {};
  // A failure at any of the count reads, however they are blocked.
  std::uint32_t failures = 0;
  for (std::uint32_t nth = 1;; ++nth) {
    ASSERT_LT(nth, 2 * 300u + 2);
    KernelFailNth(kFaultRead, nth);
    const std::int32_t status = LocateRleChannels(f.fd(), start, 300, 3, 3, cursors);
    KernelFailNth(kFaultRead, 0);
    if (status == kOk) break;
    EXPECT_EQ(status, kShortRead) << nth;
    ++failures;
  }
  EXPECT_GE(failures, 2u) << "the counts of channels 0 and 1 are read";
  KernelFailNth(kFaultSeek, 1);
  EXPECT_EQ(LocateRleChannels(f.fd(), start, 300, 3, 3, cursors), kSeekFailed);
  KernelFailNth(kFaultSeek, 0);

  // The first channel needs nothing from the file.
  const std::uint32_t reads = KernelOperationCount(kFaultRead);
  const std::uint32_t seeks = KernelOperationCount(kFaultSeek);
  ASSERT_EQ(LocateRleChannels(f.fd(), start, 300, 3, 1, cursors), kOk);
  ExpectCursor(cursors[0], {start, start + 2 * 300 * 3});
  EXPECT_EQ(LocateRleChannels(f.fd(), start, 300, 3, 0, nullptr), kOk);
  EXPECT_EQ(KernelOperationCount(kFaultRead), reads);
  EXPECT_EQ(KernelOperationCount(kFaultSeek), seeks);

  EXPECT_EQ(LocateRleChannels(f.fd(), start, 300, 2, 3, cursors), kShortRead)
      << "more channels than the table spans";
  EXPECT_EQ(LocateRleChannels(f.fd(), -1, 300, 3, 3, cursors), kSeekFailed);
  EXPECT_EQ(LocateRleChannels(f.fd(), 0x80000000LL, 300, 3, 3, cursors), kSeekFailed)
      << "a table beyond the kernel's reach";
}

// --- ReadRawChannelRow ------------------------------------------------------------

class ReadRawChannelRowTest : public qft::KernelTest {};

TEST_F(ReadRawChannelRowTest, RowsOfAChannel) {
  const PsdSpec recipe = MakeRecipe(0, 3, 4, 5);
  const Bytes whole = qft::BuildPsd(recipe);
  TempFile file(whole);
  KernelFile f(file.u16path());
  ASSERT_GE(f.fd(), 0);
  const std::int64_t start = DataStartOf(recipe);
  for (std::uint32_t y : {2u, 0u, 3u, 1u}) {
    Bytes row(5, kGuard);
    ASSERT_EQ(ReadRawChannelRow(f.fd(), start, 2, 4, y, 5, row.data()), kOk) << y;
    EXPECT_EQ(row, RowOf(recipe, 2, y)) << y;
  }
  std::uint8_t row[5];
  EXPECT_EQ(ReadRawChannelRow(f.fd(), start, 0, 4, 4, 5, row), kShortRead)
      << "a row below the plane would be the next channel's first row";
  EXPECT_EQ(ReadRawChannelRow(f.fd(), start, 3, 4, 0, 5, row), kShortRead)
      << "a channel past the end of the file";
  EXPECT_EQ(ReadRawChannelRow(f.fd(), start, 0xffffffffu, 0xffffffffu, 0, 0xffffffffu, row),
            kSeekFailed);
  EXPECT_EQ(ReadRawChannelRow(f.fd(), 0x7ffffff0LL, 0, 4, 1, 0x10, row), kSeekFailed);

  TempFile cut(Bytes(whole.begin(), whole.end() - 1));
  KernelFile g(cut.u16path());
  ASSERT_GE(g.fd(), 0);
  EXPECT_EQ(ReadRawChannelRow(g.fd(), start, 2, 4, 2, 5, row), kOk);
  EXPECT_EQ(ReadRawChannelRow(g.fd(), start, 2, 4, 3, 5, row), kShortRead)
      << "the last row lacks a byte";
  KernelFailNth(kFaultSeek, 1);
  EXPECT_EQ(ReadRawChannelRow(g.fd(), start, 2, 4, 0, 5, row), kSeekFailed);
  KernelFailNth(kFaultRead, 1);
  EXPECT_EQ(ReadRawChannelRow(g.fd(), start, 2, 4, 0, 5, row), kShortRead);
}

// --- PlaceChannelRow --------------------------------------------------------------

constexpr std::uint8_t kUntouched = 0xee;

struct PlaceCase {
  const char* name;
  Placement placement;
  std::uint32_t c;
  Bytes row;  // rowBytes is its size
  std::uint32_t width;
  std::uint32_t pixelBytes;
  std::uint32_t pixelsSize;
  Bytes expected;  // the whole buffer, kUntouched where nothing is written
};

constexpr std::uint8_t E = kUntouched;

TEST(PlaceChannelRowTest, Placements) {
  const PlaceCase cases[] = {
      {"16-bit CMYK reduced into byte c", Placement::kReduce16, 1,
       {0x80, 0x00, 0xff, 0xff, 0xff, 0xfe, 0x00, 0x00}, 4, 4, 16,
       {E, 127, E, E, E, 255, E, E, E, 254, E, E, E, 0, E, E}},
      {"16-bit reduce, row shorter than the width", Placement::kReduce16, 0,
       {0x01, 0x01, 0x7f, 0xff}, 3, 2, 6, {1, E, 127, E, E, E}},
      {"16-bit grey copied as stored", Placement::kCopy16, 0, {0x12, 0x34, 0x56, 0x78}, 2, 2,
       6, {0x12, 0x34, 0x56, 0x78, E, E}},
      {"16-bit RGB swapped at 2c", Placement::kSwap16, 1, {0x12, 0x34, 0x56, 0x78}, 2, 6, 12,
       {E, E, 0x34, 0x12, E, E, E, E, 0x78, 0x56, E, E}},
      {"grey into 24-bit pixels", Placement::kInterleave8, 0, {1, 2, 3}, 3, 3, 9,
       {1, E, E, 2, E, E, 3, E, E}},
      {"8-bit interleave at c", Placement::kInterleave8, 2, {1, 2, 3}, 3, 4, 12,
       {E, E, 1, E, E, E, 2, E, E, E, 3, E}},
      {"8-bit, one byte per pixel", Placement::kInterleave8, 0, {1, 2, 3}, 3, 1, 4,
       {1, 2, 3, E}},
      {"1-bit row of width 9", Placement::kCopyBits, 0, {0xa5, 0x80}, 9, 2, 3,
       {0xa5, 0x80, E}},
      // The bitmap is smaller than the row needs: nothing at or past
      // pixelsSize changes.
      {"reduce into a short bitmap", Placement::kReduce16, 1, {0xff, 0xff, 0xff, 0xff}, 2, 3, 4,
       {E, 255, E, E, E, E}},
      {"swap: the low byte alone fits", Placement::kSwap16, 1, {0x12, 0x34, 0x56, 0x78}, 2, 6,
       9, {E, E, 0x34, 0x12, E, E, E, E, 0x78, E, E, E}},
      {"swap: channel beyond the bitmap", Placement::kSwap16, 2, {0x12, 0x34}, 1, 6, 4,
       {E, E, E, E, E, E}},
      {"interleave into a short bitmap", Placement::kInterleave8, 1, {1, 2, 3}, 3, 3, 7,
       {E, 1, E, E, 2, E, E, E, E}},
      {"interleave: channel beyond the bitmap", Placement::kInterleave8, 3, {1}, 1, 4, 3,
       {E, E, E, E}},
      {"copy16 into a short bitmap", Placement::kCopy16, 0, {0x12, 0x34, 0x56, 0x78}, 2, 2, 3,
       {0x12, 0x34, 0x56, E}},
      {"bits into a short bitmap", Placement::kCopyBits, 0, {0xa5, 0x80}, 9, 2, 1, {0xa5, E}},
      {"empty bitmap", Placement::kCopyBits, 0, {0xa5}, 8, 1, 0, {E}},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.pixelsSize, c.expected.size());
    Bytes pixels(c.expected.size(), kUntouched);
    const Bytes row = c.row;  // exactly sized, for the sanitizer
    PlaceChannelRow(c.placement, c.c, row.data(), static_cast<std::uint32_t>(row.size()),
                    c.width, c.pixelBytes, pixels.data(), c.pixelsSize);
    EXPECT_EQ(pixels, c.expected);
  }
}

// The three rows of a 16-bit RGB pixel together make it little-endian.
TEST(PlaceChannelRowTest, SixteenBitRgbPixel) {
  const Bytes rows[3] = {{0x12, 0x34, 0x00, 0x01}, {0x56, 0x78, 0x00, 0x02}, {0x9a, 0xbc, 0x00, 0x03}};
  Bytes pixels(12, kUntouched);
  for (std::uint32_t c = 0; c < 3; ++c) {
    PlaceChannelRow(Placement::kSwap16, c, rows[c].data(), 4, 2, 6, pixels.data(), 12);
  }
  EXPECT_EQ(pixels, (Bytes{0x34, 0x12, 0x78, 0x56, 0xbc, 0x9a, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00}));
}

}  // namespace
// The fast interleave against the plain rule, at every width around its
// block sizes, with a guard byte after the pixels, with and without
// streaming stores.
TEST(InterleaveChannelRowsTest, MatchesThePlainRule) {
  for (bool streaming : {false, true}) {
    for (std::uint32_t count : {3u, 4u}) {
      for (std::uint32_t width = 0; width < 70; ++width) {
        std::vector<std::vector<std::uint8_t>> channels(count, std::vector<std::uint8_t>(width));
        const std::uint8_t* rows[4] = {};
        for (std::uint32_t c = 0; c < count; ++c) {
          for (std::uint32_t x = 0; x < width; ++x) {
            channels[c][x] = static_cast<std::uint8_t>(x * 7 + c * 61 + width);
          }
          rows[c] = channels[c].data();
        }
        std::vector<std::uint8_t> pixels(count * width + 1, 0xee);
        qf::InterleaveChannelRows(rows, count, width, pixels.data(), streaming);
        qf::StreamedStoresDone();
        for (std::uint32_t x = 0; x < width; ++x) {
          for (std::uint32_t c = 0; c < count; ++c) {
            ASSERT_EQ(pixels[x * count + c], channels[c][x]) << "width " << width << " x " << x;
          }
        }
        EXPECT_EQ(pixels.back(), 0xee) << "width " << width;
      }
    }
  }
}

// Floats: clamped to 0..1 with NaN as 0; colour through the sRGB curve
// (its linear toe below 0.0031308), coverage linear.
TEST(FloatSamples, ColourAndCoverage) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float value;
    std::uint16_t colour, coverage;
  } cases[] = {
      {0.0f, 0, 0},         {1.0f, 65535, 65535},  {0.5f, 48192, 32768}, {2.5f, 65535, 65535},
      {nan, 0, 0},          {-0.25f, 0, 0},        {0.002f, 1693, 131},
      {std::numeric_limits<float>::infinity(), 65535, 65535},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LinearToSrgb16(c.value), c.colour) << c.value;
    EXPECT_EQ(CoverageTo16(c.value), c.coverage) << c.value;
  }
  // A row converted in place: 4-byte floats into 2-byte samples.
  std::uint8_t row[8] = {0x3f, 0x80, 0, 0, 0x3f, 0, 0, 0};  // 1.0, 0.5
  FloatRowTo16(row, 2, false, row);
  EXPECT_EQ(qft::LoadBe16(row), 65535);
  EXPECT_EQ(qft::LoadBe16(row + 2), 32768);
}

}  // namespace qf

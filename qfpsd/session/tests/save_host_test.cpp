// The host side of a save, in process and in every build (no libpng): what
// SaveDocument writes loads back through LoadDocument with the same
// pixels, in each depth and orientation; the callbacks keep their contract
// on every failure the kernel can inject (releaseRows exactly once, no
// file, no kernel blocks left).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_test.h"
#include "load_session.h"
#include "qf_status.h"
#include "qvkrnu_testing.h"
#include "save_host.h"
#include "test_files.h"

namespace {

// Rows of `width` pixels at `bits` per pixel, each byte different from its
// neighbours so that a swapped, shifted or repeated row shows.
qfpsd::SavePixels Pixels(std::int32_t width, std::int32_t height, std::int32_t bits) {
  qfpsd::SavePixels p;
  p.width = width;
  p.height = height;
  p.bitsPerPixel = bits;
  p.stride = (static_cast<std::size_t>(width) * static_cast<std::size_t>(bits) + 7) / 8;
  p.rows.resize(p.stride * static_cast<std::size_t>(height));
  for (std::size_t i = 0; i < p.rows.size(); ++i) {
    p.rows[i] = static_cast<std::uint8_t>((i * 151 + i / p.stride * 29 + 7) & 0xff);
  }
  if (bits == 1) {
    // Clear the bits past the last pixel: the loader need not return them.
    const std::int32_t used = width % 8;
    if (used != 0) {
      for (std::size_t end = p.stride; end <= p.rows.size(); end += p.stride) {
        p.rows[end - 1] &= static_cast<std::uint8_t>(0xff << (8 - used));
      }
    }
    p.palette = {255, 255, 255, 0, 0, 0, 0, 0};
  } else if (bits == 8) {
    for (int i = 0; i < 256; ++i) {
      p.palette.insert(p.palette.end(), {static_cast<std::uint8_t>(i * 3),
                                         static_cast<std::uint8_t>(255 - i),
                                         static_cast<std::uint8_t>(i ^ 0x5a), 0});
    }
  }
  p.xResolution = 300;
  p.yResolution = 150;
  return p;
}

qfpsd::DeliveredImage Load(const std::u16string& path) {
  qfpsd::DeliveredImage image;
  const qfpsd::LoadOutcome outcome = qfpsd::LoadDocument(path, qfpsd::LoadOptions{}, &image);
  EXPECT_TRUE(outcome.ok()) << outcome.fault << " status " << outcome.status;
  return image;
}

class SaveHost : public qft::KernelTest {};

TEST_F(SaveHost, WhatItSavesLoadsBackIdentically) {
  struct Case {
    std::int32_t width, height, bits;
    bool bottomFirst;
  };
  const Case cases[] = {
      {13, 5, 24, false}, {13, 5, 24, true}, {1, 1, 24, false}, {300, 3, 8, false},
      {7, 3, 8, true},    {13, 5, 1, false}, {9, 4, 1, true},   {8, 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " at " +
                 std::to_string(c.bits) + (c.bottomFirst ? ", bottom first" : ""));
    const qfpsd::SavePixels pixels = Pixels(c.width, c.height, c.bits);
    qft::TempFile out = qft::TempFile::Reserve(".psd");
    qfpsd::SaveOptions options;
    options.bitsPerPixel = c.bits;
    options.bottomFirst = c.bottomFirst;
    const qfpsd::SaveOutcome saved = qfpsd::SaveDocument(out.u16path(), pixels, options);
    ASSERT_TRUE(saved.ok()) << saved.fault << " status " << saved.status;
    // One fetch per channel of each row.
    EXPECT_EQ(saved.rowsFetched, c.height * (c.bits == 24 ? 3 : 1));

    qfpsd::DeliveredImage back = Load(out.u16path());
    ASSERT_EQ(back.width, c.width);
    ASSERT_EQ(back.height, c.height);
    ASSERT_EQ(back.bitsPerPixel, c.bits);
    ASSERT_EQ(back.stride, pixels.stride);
    // With the orientation the rows are asked for from the bottom; the
    // document shows the same picture either way.
    EXPECT_EQ(std::vector<std::uint8_t>(back.rows.begin(), back.rows.end()), pixels.rows);
    if (c.bits == 8) {
      EXPECT_EQ(back.palette, pixels.palette);
    }
  }
}

TEST_F(SaveHost, BitmapsNarrowerThanAByteKeepTheirRows) {
  // Rows of one byte, each a literal run of one byte (fltLoad cannot load
  // these back yet, so the stored bytes are checked).  Entry 0 is white, so
  // the bits go out as they are: no inversion.
  qfpsd::SavePixels pixels = Pixels(3, 2, 1);
  pixels.rows = {0xa0, 0x40};
  qft::TempFile out = qft::TempFile::Reserve(".psd");
  qfpsd::SaveOptions options;
  options.bitsPerPixel = 1;
  const qfpsd::SaveOutcome saved = qfpsd::SaveDocument(out.u16path(), pixels, options);
  ASSERT_TRUE(saved.ok()) << saved.fault << " status " << saved.status;
  const std::vector<std::uint8_t> bytes = out.Read();
  // Compression 1, two byte counts of 2, then the rows.
  const std::vector<std::uint8_t> imageData = {0, 1, 0, 2, 0, 2, 0, 0xa0, 0, 0x40};
  ASSERT_GE(bytes.size(), imageData.size());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 10, bytes.end()), imageData);
  EXPECT_EQ(bytes.size(), 26u + 4 + 4 + 28 + 4 + imageData.size());
}

TEST_F(SaveHost, WritesTheResolutionOfThePreparedImage) {
  const qfpsd::SavePixels pixels = Pixels(4, 2, 24);
  qft::TempFile out = qft::TempFile::Reserve(".psd");
  ASSERT_TRUE(qfpsd::SaveDocument(out.u16path(), pixels, qfpsd::SaveOptions{}).ok());
  const std::vector<std::uint8_t> bytes = out.Read();
  // The one resource block after the 26-byte header and the empty colour
  // mode data: 8BIM, id 1005, empty name, size 16, then 300 and 150 dpi
  // as 16.16 fixed.
  ASSERT_GE(bytes.size(), 60u);
  const std::vector<std::uint8_t> resolution(bytes.begin() + 34, bytes.begin() + 60);
  const std::vector<std::uint8_t> expected = {'8', 'B', 'I', 'M', 0x03, 0xed, 0, 0, 0, 0, 0, 0x10,
                               0x01, 0x2c, 0, 0, 0, 1, 0, 1,
                               0x00, 0x96, 0, 0, 0, 1};
  EXPECT_EQ(resolution, expected);
}

TEST_F(SaveHost, RefusedRequestsLeaveNoFile) {
  struct Case {
    const char* name;
    std::int32_t pixelBits, requestBits;
    std::int32_t status;
  };
  const Case cases[] = {
      // The module refuses the depth before it asks for rows.
      {"32 bits without layers", 24, 32, qf::kBadDepth},
      {"16 bits", 24, 16, qf::kBadDepth},
      // The module takes the depth; the host has the rows in another one.
      {"host has 24, asked for 8", 24, 8, qf::kBadDepth},
      {"host has 8, asked for 1", 8, 1, qf::kBadDepth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qfpsd::SavePixels pixels = Pixels(5, 3, c.pixelBits);
    qft::TempFile out = qft::TempFile::Reserve(".psd");
    qfpsd::SaveOptions options;
    options.bitsPerPixel = c.requestBits;
    const qfpsd::SaveOutcome saved = qfpsd::SaveDocument(out.u16path(), pixels, options);
    EXPECT_EQ(saved.status, c.status);
    EXPECT_EQ(saved.fault, "");  // prepareRows, if called, was released once
    EXPECT_FALSE(qft::ReadFileBytes(out.path()).has_value());
  }
  // A folder that does not exist.
  const std::string noDir = qft::UniqueTempPath("") + "/no/such/out.psd";
  const qfpsd::SaveOutcome saved =
      qfpsd::SaveDocument(qft::ToU16(noDir), Pixels(5, 3, 24), qfpsd::SaveOptions{});
  EXPECT_EQ(saved.status, qf::kCannotCreate);
  EXPECT_EQ(saved.fault, "");
}

TEST_F(SaveHost, EveryInjectedKernelFailureEndsCleanly) {
  // Each allocation, write and seek of a save fails in turn: the status is
  // the failure, releaseRows comes exactly once (SaveDocument reports a
  // fault otherwise), the target is never created and nothing is left.
  for (const std::int32_t bits : {24, 8, 1}) {
    const qfpsd::SavePixels pixels = Pixels(40, 6, bits);
    qfpsd::SaveOptions options;
    options.bitsPerPixel = bits;
    for (const KernelFault kind : {kFaultAlloc, kFaultWrite, kFaultSeek}) {
      KernelResetFaults();
      {
        qft::TempFile probe = qft::TempFile::Reserve(".psd");
        ASSERT_TRUE(qfpsd::SaveDocument(probe.u16path(), pixels, options).ok());
      }
      const std::uint32_t operations = KernelOperationCount(kind);
      ASSERT_GT(operations, 0u);
      for (std::uint32_t nth = 1; nth <= operations; ++nth) {
        SCOPED_TRACE(std::to_string(bits) + " bits, fault kind " + std::to_string(kind) +
                     ", operation " + std::to_string(nth) + " of " +
                     std::to_string(operations));
        qft::TempFile out = qft::TempFile::Reserve(".psd");
        KernelResetFaults();
        KernelFailNth(kind, nth);
        const qfpsd::SaveOutcome saved = qfpsd::SaveDocument(out.u16path(), pixels, options);
        KernelResetFaults();
        EXPECT_EQ(saved.fault, "");
        EXPECT_LT(saved.status, 0);
        EXPECT_FALSE(qft::ReadFileBytes(out.path()).has_value());
        ExpectNoKernelLeaks();
      }
    }
  }
}

TEST_F(SaveHost, RefusesPixelsThatDoNotFillTheImage) {
  qfpsd::SavePixels pixels = Pixels(5, 3, 24);
  pixels.rows.resize(pixels.rows.size() - 1);
  qft::TempFile out = qft::TempFile::Reserve(".psd");
  const qfpsd::SaveOutcome saved = qfpsd::SaveDocument(out.u16path(), pixels, qfpsd::SaveOptions{});
  EXPECT_NE(saved.fault, "");
  EXPECT_FALSE(qft::ReadFileBytes(out.path()).has_value());
}

}  // namespace

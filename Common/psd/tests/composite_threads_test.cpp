// The composite gathered on worker threads: the host sees the same rows,
// flags, statuses and kernel bookkeeping as from the load's own loop.
// QFPSD_LOAD_THREADS forces the threads on images far below the size where
// the module would start them by itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kernel_test.h"
#include "psd_builder.h"
#include "qf_records.h"
#include "qf_status.h"
#include "qvclru_testing.h"
#include "test_env.h"
#include "test_files.h"
#include "test_host.h"

namespace {

using qft::Bytes;
using qft::PsdSpec;

constexpr const char* kThreads = "QFPSD_LOAD_THREADS";

class CompositeThreadsTest : public qft::KernelTest {
 protected:
  void TearDown() override {
    qft::UnsetEnv(kThreads);
    ColorLibrarySetCmykProfilePath(nullptr);
    qft::KernelTest::TearDown();
  }
};

// What a load gave the host.
struct Outcome {
  std::int32_t status = 0;
  std::vector<qft::DeliveredRow> rows;
  std::uint32_t performed = 0;  // operations of the fault's kind
  // With rows lent: how many came where the host lent them.
  std::size_t inPlace = 0;
};

// The host's own memory for the rows, lent through the bitmap record with
// an unpadded stride; filled first so that a byte the module leaves shows.
struct Lending {
  std::vector<std::uint8_t> memory;
  std::int32_t stride = 0;
};

// fltInfo, then fltLoad into the bitmap it reports (whole rows, padding
// included; with `lend`, the unpadded rows of the host's memory) on
// `threads` threads, optionally with the nth kernel operation of `kind`
// failing and the callback stopping at `stopAtRow`.
Outcome Load(const Bytes& file, int threads, KernelFault kind = kFaultAlloc,
             std::uint32_t nth = 0, std::int32_t stopAtRow = -1, bool lend = false) {
  qft::SetEnv(kThreads, std::to_string(threads));
  qft::TempFile temp(file);
  qft::TestHost host(temp.u16path());
  Outcome out;
  const std::int32_t info = host.RunInfo(fltInfo);
  if (info != 1) {
    out.status = 1000 + info;
    return out;
  }
  BitmapInit(&host.bitmap, kBitmapHandleSize, host.fileInfo.width, host.fileInfo.height,
             host.fileInfo.bitsPerPixel);
  host.rowBytes = 0;  // the bitmap's whole rows
  Lending lending;
  if (lend) {
    lending.stride = (host.fileInfo.width * host.fileInfo.bitsPerPixel + 7) / 8;
    lending.memory.assign(static_cast<std::size_t>(lending.stride) *
                              static_cast<std::size_t>(host.fileInfo.height),
                          0xa5);
    host.bitmap.kernelPixels = lending.memory.data();
    host.bitmap.bytesPerRow = lending.stride;
    host.bitmap.flags |= kBitmapHasStorage | kBitmapBorrowedStorage;
    host.rowBytes = lending.stride;
  }
  host.stopAtRow = stopAtRow;
  KernelResetFaults();
  if (nth != 0) KernelFailNth(kind, nth);
  out.status = host.RunLoad(fltLoad);
  out.performed = KernelOperationCount(kind);
  KernelResetFaults();
  host.FreeBitmaps();
  out.rows = host.rows;
  for (const qft::DeliveredRow& row : out.rows) {
    if (lend && row.at == lending.memory.data() + static_cast<std::size_t>(row.index) *
                                                    static_cast<std::size_t>(lending.stride)) {
      ++out.inPlace;
    }
  }
  return out;
}

// The plain load's rows cut to the unpadded rows a lending host takes.
Outcome Unpadded(Outcome plain, std::size_t rowBytes) {
  for (qft::DeliveredRow& row : plain.rows) row.bytes.resize(rowBytes);
  return plain;
}

void ExpectSameRows(const Outcome& threaded, const Outcome& plain, const std::string& what) {
  EXPECT_EQ(threaded.status, plain.status) << what;
  ASSERT_EQ(threaded.rows.size(), plain.rows.size()) << what;
  for (std::size_t y = 0; y < plain.rows.size(); ++y) {
    const qft::DeliveredRow& a = threaded.rows[y];
    const qft::DeliveredRow& b = plain.rows[y];
    ASSERT_EQ(a.bytes, b.bytes) << what << ", row " << y;
    ASSERT_EQ(a.flags, b.flags) << what << ", row " << y;
    ASSERT_EQ(a.index, b.index) << what << ", row " << y;
    ASSERT_EQ(a.count, b.count) << what << ", row " << y;
    ASSERT_TRUE(a.recordsMatch) << what << ", row " << y;
  }
}

// Planes that run-length encoding partly shortens: runs, then noise.
std::vector<Bytes> Planes(std::size_t count, std::size_t bytes) {
  std::vector<Bytes> planes(count, Bytes(bytes));
  std::uint32_t state = 12345;
  for (std::size_t c = 0; c < count; ++c) {
    for (std::size_t i = 0; i < bytes; ++i) {
      state = state * 1103515245u + 12345u;
      const bool run = (i / 53) % 3 == 0;
      planes[c][i] = static_cast<std::uint8_t>(run ? c * 40 + i / 53 : state >> 24);
    }
  }
  return planes;
}

PsdSpec Doc(std::uint16_t mode, std::uint16_t depth, std::int16_t channels, std::uint32_t width,
            std::uint32_t height, std::uint16_t compression) {
  PsdSpec recipe;
  recipe.mode = mode;
  recipe.depth = depth;
  recipe.channels = channels;
  recipe.width = width;
  recipe.height = height;
  recipe.compression = compression;
  const std::size_t row = (static_cast<std::size_t>(depth) * width + 7) / 8;
  recipe.planes = Planes(static_cast<std::size_t>(channels), row * height);
  if (mode == 2) recipe.colorModeData.assign(768, 7);
  if (depth == 32) {
    // Floats in 0..1, big-endian: the top byte of each sample below 0x3f.
    for (Bytes& plane : recipe.planes) {
      for (std::size_t i = 0; i < plane.size(); i += 4) plane[i] &= 0x3f;
    }
  }
  return recipe;
}

TEST_F(CompositeThreadsTest, EveryPlacementGivesTheRowsOfOneThread) {
  struct Case {
    const char* what;
    PsdSpec recipe;
  } cases[] = {
      // 37 pixels: the vector interleave and its tail; odd rows are padded.
      {"RGB 8 raw", Doc(3, 8, 3, 37, 61, 0)},
      {"RGB 8 run-length", Doc(3, 8, 3, 37, 61, 1)},
      {"RGBA 8 run-length", Doc(3, 8, 4, 37, 61, 1)},
      {"RGB 8 with two extra channels", Doc(3, 8, 5, 21, 40, 1)},
      {"grey 8 run-length", Doc(1, 8, 1, 37, 61, 1)},
      {"grey 16", Doc(1, 16, 1, 19, 33, 0)},
      {"RGB 16 run-length", Doc(3, 16, 3, 19, 33, 1)},
      {"RGBA 16", Doc(3, 16, 4, 19, 33, 0)},
      {"bitmap", Doc(0, 1, 1, 45, 50, 1)},
      {"indexed", Doc(2, 8, 1, 30, 30, 1)},
      {"RGB float", Doc(3, 32, 3, 9, 20, 0)},
      {"a single row", Doc(3, 8, 3, 37, 1, 1)},
      // Converted on the threads, all with the load's one converter.
      {"CMYK 8 raw", Doc(4, 8, 4, 37, 61, 0)},
      {"CMYK 8 run-length", Doc(4, 8, 4, 37, 61, 1)},
      {"CMYK 8 with transparency", Doc(4, 8, 5, 37, 61, 1)},
      {"CMYK 8 with transparency, raw", Doc(4, 8, 5, 21, 40, 0)},
      {"CMYK 16 run-length", Doc(4, 16, 4, 19, 33, 1)},
      {"Lab 8 run-length", Doc(9, 8, 3, 37, 61, 1)},
      {"Lab 16", Doc(9, 16, 3, 19, 33, 0)},
      {"Lab with a fourth channel", Doc(9, 8, 4, 37, 61, 1)},
      // ZIP: a worker for each channel's reader.
      {"RGB 8 ZIP", Doc(3, 8, 3, 37, 61, 2)},
      {"RGBA 8 ZIP predicted", Doc(3, 8, 4, 37, 61, 3)},
      {"RGB 16 ZIP predicted", Doc(3, 16, 3, 19, 33, 3)},
      {"RGB float ZIP predicted", Doc(3, 32, 3, 9, 20, 3)},
      {"grey 16 ZIP (one channel)", Doc(1, 16, 1, 19, 33, 2)},
      // ZIP CMYK and Lab: converted on workers of their own, a few groups
      // ahead of the delivery.
      {"CMYK 8 ZIP with transparency", Doc(4, 8, 5, 37, 61, 2)},
      {"CMYK 8 ZIP", Doc(4, 8, 4, 37, 61, 2)},
      {"CMYK 16 ZIP predicted", Doc(4, 16, 4, 19, 33, 3)},
      {"Lab 16 ZIP predicted", Doc(9, 16, 3, 19, 33, 3)},
      {"Lab 8 ZIP with a fourth channel", Doc(9, 8, 4, 37, 61, 2)},
  };
  for (const Case& c : cases) {
    const Bytes file = qft::BuildPsd(c.recipe);
    const Outcome plain = Load(file, 1);
    ASSERT_EQ(plain.status, 1) << c.what;
    ASSERT_EQ(plain.rows.size(), c.recipe.height) << c.what;
    for (int threads : {2, 3, 8}) {
      ExpectSameRows(Load(file, threads), plain, std::string(c.what) + " on " +
                                                     std::to_string(threads) + " threads");
      ExpectNoKernelLeaks();
    }
    // Rows lent by the host: RGB (8-bit interleaved, 16-bit and float a
    // channel's two bytes at a time), grey and indexed gathered straight
    // into them, every byte written; bitmaps and converted rows copied out
    // of the module's buffer as ever.  A ZIP composite's channel workers
    // keep rows of their own.
    for (int threads : {1, 2, 3, 8}) {
      const bool wholeRows = c.recipe.mode == 1 || c.recipe.mode == 2 || c.recipe.mode == 3;
      const bool zipWorkers = c.recipe.compression >= 2 && c.recipe.channels > 1 && threads > 1;
      const bool straight = wholeRows && !zipWorkers;
      const std::string what =
          std::string(c.what) + ", rows lent, on " + std::to_string(threads) + " threads";
      const Outcome lent = Load(file, threads, kFaultAlloc, 0, -1, true);
      ASSERT_FALSE(lent.rows.empty()) << what;
      ExpectSameRows(lent, Unpadded(plain, lent.rows[0].bytes.size()), what);
      EXPECT_EQ(lent.inPlace, straight ? lent.rows.size() : 0u) << what;
      ExpectNoKernelLeaks();
    }
  }
}

// Damage that stops a load partway: the rows before it arrive, then its
// status, from whichever thread meets it.
TEST_F(CompositeThreadsTest, FailuresStopAtTheSameRowWithTheSameStatus) {
  const PsdSpec recipe = Doc(3, 8, 3, 37, 61, 1);
  const Bytes whole = qft::BuildPsd(recipe);
  // The 26-byte header, three empty sections (their lengths) and the
  // compression word: the count table starts at 40.
  const std::size_t dataStart = 26 + 3 * 4 + 2;
  ASSERT_EQ(whole[dataStart - 1], 1);  // run-length

  Bytes truncated(whole.begin(), whole.end() - 150);
  Bytes hugeCount = whole;
  // Channel 2 (the last read, so that no other channel's rows move), row
  // 30: a count no row of this width can have.
  hugeCount[dataStart + 2 * (2 * 61 + 30)] = 0xff;
  hugeCount[dataStart + 2 * (2 * 61 + 30) + 1] = 0xff;
  // The same with a count short enough that its group's rows, read ahead
  // at once, still hold it: 100 bytes, where no row of 37 needs more
  // than 74.
  Bytes longCount = whole;
  longCount[dataStart + 2 * (2 * 61 + 30)] = 0;
  longCount[dataStart + 2 * (2 * 61 + 30) + 1] = 100;

  // Rows lent by the host are filled in place where they are 8-bit RGB
  // gathered by the load's own loop or row workers; CMYK rows (converted to
  // RGBA, 37 × 4 bytes) and ZIP rows on channel workers are copied out.
  struct Case {
    const char* what;
    Bytes file;
    std::int32_t stopAtRow;
    std::size_t rowBytes = 37 * 3;
    int inPlaceUpTo = 64;  // threads up to which lent rows are filled in place
  };
  std::vector<Case> cases = {
      {"a file cut short", truncated, -1},
      {"a count past any row", hugeCount, -1},
      {"a count past any row, within its group's bytes", longCount, -1},
      {"the callback stopping", whole, 40},
  };
  // Grey rows, read straight into the host's rows where it lends them.
  const Bytes grey = qft::BuildPsd(Doc(1, 8, 1, 37, 61, 1));
  cases.push_back({"a grey file cut short", Bytes(grey.begin(), grey.end() - 150), -1, 37});
  cases.push_back({"a grey composite's callback stopping", grey, 40, 37});
  // The same for rows converted on the threads: CMYK with its
  // transparency channel, damaged in that channel.
  const PsdSpec cmykRecipe = Doc(4, 8, 5, 37, 61, 1);
  Bytes cmykDamaged = qft::BuildPsd(cmykRecipe);
  cmykDamaged[dataStart + 2 * (4 * 61 + 30)] = 0xff;
  cmykDamaged[dataStart + 2 * (4 * 61 + 30) + 1] = 0xff;
  const Bytes cmykCut(cmykDamaged.begin(), cmykDamaged.end() - 150);
  cases.push_back({"a CMYK transparency count past any row", cmykDamaged, -1, 37 * 4, 0});
  cases.push_back({"a CMYK file cut short", cmykCut, -1, 37 * 4, 0});
  // ZIP: the stream cut short ends the last channel's rows first, damage
  // in the second plane stops the first channel's reader nowhere and every
  // later one before its first row.
  PsdSpec zipRecipe = recipe;
  zipRecipe.compression = 2;
  const Bytes zipWhole = qft::BuildPsd(zipRecipe);
  cases.push_back({"a ZIP stream cut short", Bytes(zipWhole.begin(), zipWhole.end() - 900), -1,
                   37 * 3, 1});
  Bytes zipDamaged = zipWhole;
  for (std::size_t i = 0; i < 24; ++i) zipDamaged[zipWhole.size() / 2 + i] ^= 0x5a;
    cases.push_back({"a damaged ZIP stream", zipDamaged, -1, 37 * 3, 1});
  cases.push_back({"a ZIP composite's callback stopping", zipWhole, 40, 37 * 3, 1});
  // ZIP CMYK rows converted on workers: the failure waits behind the rows
  // converted before it.
  PsdSpec cmykZipRecipe = cmykRecipe;
  cmykZipRecipe.compression = 2;
  const Bytes cmykZip = qft::BuildPsd(cmykZipRecipe);
  cases.push_back({"a ZIP CMYK stream cut short", Bytes(cmykZip.begin(), cmykZip.end() - 900), -1,
                   37 * 4, 0});
  Bytes cmykZipDamaged = cmykZip;
  for (std::size_t i = 0; i < 24; ++i) cmykZipDamaged[cmykZip.size() * 3 / 5 + i] ^= 0x5a;
  cases.push_back({"a damaged ZIP CMYK stream", cmykZipDamaged, -1, 37 * 4, 0});
  cases.push_back({"a ZIP CMYK composite's callback stopping", cmykZip, 40, 37 * 4, 0});
  for (const Case& c : cases) {
    const Outcome plain = Load(c.file, 1, kFaultAlloc, 0, c.stopAtRow);
    ASSERT_NE(plain.status, 1) << c.what;
    ASSERT_LT(plain.rows.size(), 61u) << c.what;
    for (int threads : {2, 3, 8}) {
      ExpectSameRows(Load(c.file, threads, kFaultAlloc, 0, c.stopAtRow), plain, c.what);
      ExpectNoKernelLeaks();
    }
    for (int threads : {1, 2, 3, 4, 8}) {
      const Outcome lent = Load(c.file, threads, kFaultAlloc, 0, c.stopAtRow, true);
      ExpectSameRows(lent, Unpadded(plain, c.rowBytes), std::string(c.what) + ", rows lent");
      EXPECT_EQ(lent.inPlace, threads <= c.inPlaceUpTo ? lent.rows.size() : 0u) << c.what;
      ExpectNoKernelLeaks();
    }
  }
}

// Every allocation, read or seek failing in turn, on the calling thread or
// a worker, on 2, 3 and 8 threads (the workers sharing the load's one
// converter): nothing is left allocated or open, and what arrived is the
// start of the image.  A failure either reaches the host as one or, when it hit a
// worker's preparations, leaves the load to the calling thread alone, which
// then delivers every row.
std::vector<std::pair<KernelFault, int>> Sweeps() {
  std::vector<std::pair<KernelFault, int>> sweeps;
  for (KernelFault kind : {kFaultAlloc, kFaultRead, kFaultSeek}) {
    for (int threads : {2, 3, 8}) sweeps.emplace_back(kind, threads);
  }
  return sweeps;
}

TEST_F(CompositeThreadsTest, EveryFaultFailsCleanly) {
  struct Case {
    std::uint16_t mode;
    std::int16_t channels;
    std::uint16_t compression;
    std::uint32_t height;
  } cases[] = {{3, 4, 0, 40}, {3, 4, 1, 40}, {4, 5, 1, 16}, {9, 3, 0, 16}, {3, 4, 3, 16},
               {4, 5, 2, 16}, {9, 3, 3, 16}, {1, 1, 1, 40}};
  // CMYK by the ink formula: an ICC transform for each load would cost the
  // sweep most of its time and test nothing more.
  ASSERT_EQ(ColorLibrarySetCmykProfilePath("/nonexistent/cmyk.icc"), 1);
  for (const Case& c : cases) {
    const Bytes file = qft::BuildPsd(Doc(c.mode, 8, c.channels, 23, c.height, c.compression));
    const Outcome clean = Load(file, 1);
    ASSERT_EQ(clean.status, 1);
    // Rows lent by the host or not, where they can be filled in place (RGBA
    // and grey rows; the host lends them unpadded); converted rows never are.
    for (const bool lend : {false, true}) {
      if (lend && c.mode != 3 && c.mode != 1) continue;
      const Outcome expected = lend ? Unpadded(clean, c.mode == 1 ? 23 : 23 * 4) : clean;
      for (const auto& [kind, threads] : Sweeps()) {
        std::uint32_t nth = 1;
        std::uint32_t surfaced = 0;
        for (;; ++nth) {
          ASSERT_LT(nth, 5000u);
          const Outcome run = Load(file, threads, kind, nth, -1, lend);
          ExpectNoKernelLeaks();
          ASSERT_LE(run.rows.size(), expected.rows.size());
          for (std::size_t y = 0; y < run.rows.size(); ++y) {
            ASSERT_EQ(run.rows[y].bytes, expected.rows[y].bytes)
                << "mode " << c.mode << ", kind " << kind << " at " << nth << " on " << threads
                << " threads, row " << y << (lend ? ", rows lent" : "");
          }
          if (run.status == 1) {
            ASSERT_EQ(run.rows.size(), clean.rows.size())
                << "kind " << kind << " at " << nth << " on " << threads << " threads";
          } else {
            ++surfaced;
          }
          if (nth > run.performed) {
            ASSERT_EQ(run.status, 1);
            break;
          }
        }
        EXPECT_GT(surfaced, 0u) << "kind " << kind << " on " << threads << " threads";
      }
    }
  }
}

}  // namespace

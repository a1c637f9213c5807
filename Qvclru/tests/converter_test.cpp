// The converter's life cycle and argument checks, rows converted in place,
// and converters used from several threads at once.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "converter_helpers.h"

namespace {

using qvct::Converter;
using qvct::Options;
using qvct::ProfilePathGuard;

// The third kKinds entry hands this path to ProfilePathGuard to reach the CMYK case labelled as
// formula, so no file may exist here.
constexpr const char* kMissingProfile = "/nonexistent/qvclru/none.icc";

// A non-null value to preload into a handle and never to dereference. A create call that fails
// without writing its out-parameter leaves it in place and so fails the null check.
ColorConverter* Poison() { return reinterpret_cast<ColorConverter*>(std::uintptr_t{0x10}); }

// Each row of the table spoils one argument and keeps the others valid, so a refusal can be put
// down to that argument alone.
TEST(ColorConverterCreate, RefusesBadArguments) {
  struct Case {
    const char* name;
    std::int32_t space;
    std::uint32_t structSize;
    bool nullOptions;
  } cases[] = {
      {"null options", kColorSpaceSourceLab, kColorOptionsSize, true},
      {"size 0", kColorSpaceSourceLab, 0, false},
      {"size 1623", kColorSpaceSourceCmyk, 1623, false},
      {"size 1625", kColorSpaceSourceCmyk, 1625, false},
      {"space 0", 0, kColorOptionsSize, false},
      {"space 1", 1, kColorOptionsSize, false},
      {"space 3 (RGB)", 3, kColorOptionsSize, false},
      {"space 8", 8, kColorOptionsSize, false},
      {"space -1", -1, kColorOptionsSize, false},
  };
  for (const Case& c : cases) {
    Options options(c.space);
    // Replaces whatever size Options set with the one under test. In the null options row the
    // record isn't passed, so the value has no effect there.
    options.record.structSize = c.structSize;
    // Poisoned afresh for each case, since a null left by the case before would satisfy the check
    // below.
    ColorConverter* handle = Poison();
    const std::int32_t status =
        ColorConverterCreate(&handle, c.space, 0, c.nullOptions ? nullptr : &options.record);
    // Only the sign is checked, so the exact refusal code may change without breaking this test.
    EXPECT_LT(status, 0) << c.name;
    EXPECT_EQ(handle, nullptr) << c.name;  // never left dangling
  }
  Options options(kColorSpaceSourceLab);
  // The loop always passes a valid out-pointer, so a null one needs its own call, with everything
  // else valid.
  EXPECT_LT(ColorConverterCreate(nullptr, kColorSpaceSourceLab, 0, &options.record), 0);
}

// The module always fills the blocks, but the library must not depend on
// them (nor on the kind fields agreeing).
TEST(ColorConverterCreate, AcceptsARecordWithoutBlocks) {
  for (std::int32_t space : {kColorSpaceSourceCmyk, kColorSpaceSourceLab}) {
    // Value initialisation zeroes every field, so the block pointers are null and both kind fields
    // are 0, whichever space is passed.
    ColorConverterOptions bare{};
    bare.structSize = kColorOptionsSize;
    ColorConverter* handle = nullptr;
    ASSERT_EQ(ColorConverterCreate(&handle, space, 0, &bare), 1) << space;
    ASSERT_NE(handle, nullptr);
    // Four bytes hold a pixel of either kind. All zeros is CMYK without ink, hence white, but in
    // Lab white needs L at 255 and a and b at their neutral 128.
    std::uint8_t pixel[4] = {0, 0, 0, 0};
    if (space == kColorSpaceSourceLab) pixel[0] = 255, pixel[1] = 128, pixel[2] = 128;
    std::uint8_t out[3] = {};
    EXPECT_EQ(ColorConvertRow(handle, pixel, out, 1, 1, 0, 0), 1);
    // Since out starts at zero, a call that returned 1 without writing would fail here. The slack
    // of two levels leaves room for rounding.
    EXPECT_GE(out[0], 253) << space;  // white either way
    EXPECT_EQ(ColorConverterFree(handle), 1);
  }
}

TEST(ColorConvertRow, RefusesBadArgumentsWithoutTouchingMemory) {
  Converter lab(kColorSpaceSourceLab);
  ASSERT_EQ(lab.status(), 1);
  const std::uint8_t source[6] = {255, 128, 128, 0, 128, 128};
  std::uint8_t out[6];
  // The source pixels are white and black, which convert to 255s and 0s, so a stray write of
  // either would show against 0xEE.
  std::memset(out, 0xEE, sizeof out);
  EXPECT_LT(ColorConvertRow(nullptr, source, out, 2, 1, 0, 0), 0);
  EXPECT_LT(ColorConvertRow(lab.get(), source, out, -1, 1, 0, 0), 0);
  // The most negative count has no positive counterpart in 32 bits, so a check that negates it or
  // multiplies it first would overflow.
  EXPECT_LT(ColorConvertRow(lab.get(), source, out, INT32_MIN, 1, 0, 0), 0);
  EXPECT_LT(ColorConvertRow(lab.get(), nullptr, out, 2, 1, 0, 0), 0);
  EXPECT_LT(ColorConvertRow(lab.get(), source, nullptr, 2, 1, 0, 0), 0);
  EXPECT_EQ(ColorConvertRow(lab.get(), source, out, 0, 1, 0, 0), 1);
  // A count of zero is a success even with null rows, so the count has to be looked at before the
  // pointers are refused.
  EXPECT_EQ(ColorConvertRow(lab.get(), nullptr, nullptr, 0, 1, 0, 0), 1);
  for (std::uint8_t b : out) EXPECT_EQ(b, 0xEE);
  EXPECT_EQ(ColorConverterFree(nullptr), 1);
}

// The same seed gives the same bytes on every run, so a failure can be repeated. Each byte is the
// low eight bits of one draw.
std::vector<std::uint8_t> RandomRow(std::size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> row(bytes);
  for (std::uint8_t& b : row) b = static_cast<std::uint8_t>(random());
  return row;
}

// 1000 pixels spans several of the CMYK path's chunks and ends in a partial
// one.
struct Kind {
  const char* name;
  std::int32_t space;
  const char* profile;  // null: the built-in path
};
const Kind kKinds[] = {{"Lab", kColorSpaceSourceLab, nullptr},
                       {"CMYK (built-in profile)", kColorSpaceSourceCmyk, nullptr},
                       {"CMYK (formula)", kColorSpaceSourceCmyk, kMissingProfile}};

TEST(ColorConvertRow, InPlaceMatchesSeparateRows) {
  for (const Kind& kind : kKinds) {
    // Declared before the converter, so the guard is in place when the converter is created and is
    // destroyed after it.
    ProfilePathGuard guard(kind.profile);
    Converter converter(kind.space);
    ASSERT_EQ(converter.status(), 1) << kind.name;
    const std::size_t bytesPerPixel = kind.space == kColorSpaceSourceCmyk ? 4 : 3;
    // 255, 256 and 257 fall just below, on and just above a multiple of 256; 1000 is three times
    // 256 plus 232.
    for (std::size_t pixels : {std::size_t{1}, std::size_t{255}, std::size_t{256},
                               std::size_t{257}, std::size_t{1000}}) {
      const std::vector<std::uint8_t> source = RandomRow(pixels * bytesPerPixel, 7);
      const std::vector<std::uint8_t> separate = converter.Run(source, bytesPerPixel);
      std::vector<std::uint8_t> row = source;
      // CMYK pixel x is read from byte 4x and its result goes to byte 3x, so working front to back
      // never overwrites unread input: pixel 1 is read from bytes 4 to 7 and written to 3 to 5.
      ASSERT_EQ(ColorConvertRow(converter.get(), row.data(), row.data(),
                                static_cast<std::int32_t>(pixels), 1, 0, 0),
                1);
      // Only the first three bytes per pixel are output. For 1000 CMYK pixels that is 3000 of 4000
      // bytes, and the check after this covers the other 1000; for Lab that remainder is empty.
      ASSERT_TRUE(std::equal(separate.begin(), separate.end(), row.begin()))
          << kind.name << ", " << pixels << " pixels";
      // Bytes after the output are the source's own, untouched.
      ASSERT_TRUE(std::equal(row.begin() + pixels * 3, row.end(), source.begin() + pixels * 3))
          << kind.name << ", " << pixels << " pixels";
    }
  }
}

// Rows of runs (of 1 to 600 pixels, across the CMYK path's chunks, and
// more runs than a chunk holds), whole and in place, give each pixel what
// it gives alone.
TEST(ColorConvertRow, RunsConvertAsTheirPixelsAlone) {
  for (const Kind& kind : kKinds) {
    ProfilePathGuard guard(kind.profile);
    Converter converter(kind.space);
    ASSERT_EQ(converter.status(), 1) << kind.name;
    const std::size_t bytesPerPixel = kind.space == kColorSpaceSourceCmyk ? 4 : 3;
    const std::vector<std::uint8_t> colours = RandomRow(400 * bytesPerPixel, 9);
    std::vector<std::uint8_t> source;
    const std::size_t lengths[] = {1, 1, 2, 3, 255, 256, 257, 600, 1, 7};
    for (std::size_t run = 0; run < 400; ++run) {
      // The first 40 runs go through the length table four times, 4 × 1383 = 5532 pixels. The
      // other 360 have lengths of 1 to 3 and add 720, so the row has 6252 pixels.
      const std::size_t length = run < 40 ? lengths[run % 10] : 1 + run % 3;
      for (std::size_t k = 0; k < length; ++k) {
        source.insert(source.end(), colours.begin() + static_cast<std::ptrdiff_t>(run * bytesPerPixel),
                      colours.begin() + static_cast<std::ptrdiff_t>((run + 1) * bytesPerPixel));
      }
    }
    const std::size_t pixels = source.size() / bytesPerPixel;
    std::vector<std::uint8_t> alone(pixels * 3);
    // One call per pixel gives the reference, because a call that sees a single pixel has no
    // neighbour whose result it could reuse.
    for (std::size_t x = 0; x < pixels; ++x) {
      ASSERT_EQ(ColorConvertRow(converter.get(), source.data() + x * bytesPerPixel,
                                alone.data() + 3 * x, 1, 1, 0, 0),
                1);
    }
    EXPECT_TRUE(converter.Run(source, bytesPerPixel) == alone) << kind.name;
    std::vector<std::uint8_t> row = source;
    ASSERT_EQ(ColorConvertRow(converter.get(), row.data(), row.data(),
                              static_cast<std::int32_t>(pixels), 1, 0, 0),
              1);
    EXPECT_TRUE(std::equal(alone.begin(), alone.end(), row.begin())) << kind.name << ", in place";
  }
}

TEST(ColorConverter, ManyCreatedAndFreed) {
  // Creating a CMYK converter builds an lcms2 transform (tens of
  // milliseconds), so fewer of those; ASan reports any leak.
  std::vector<ColorConverter*> live;
  for (int i = 0; i < 400; ++i) {
    // Every 25th converter is CMYK, 16 of the 400.
    const std::int32_t space =
        i % 25 == 0 ? kColorSpaceSourceCmyk : kColorSpaceSourceLab;
    Options options(space);
    ColorConverter* handle = nullptr;
    ASSERT_EQ(ColorConverterCreate(&handle, space, 0, &options.record), 1);
    live.push_back(handle);
    // Holding up to eight at once makes lifetimes overlap, rather than freeing each converter
    // before the next is made.
    if (live.size() == 8) {
      for (ColorConverter* c : live) EXPECT_EQ(ColorConverterFree(c), 1);
      live.clear();
    }
  }
  // Frees a last partial batch. With 400 converters in eights none is left, but another count
  // could leave some.
  for (ColorConverter* c : live) EXPECT_EQ(ColorConverterFree(c), 1);
}

// Converters share nothing: each thread's output equals the single-threaded
// one.
TEST(ColorConverter, ThreadsWithTheirOwnConverters) {
  constexpr int kThreads = 4;
  for (const Kind& kind : kKinds) {
    ProfilePathGuard guard(kind.profile);
    const std::size_t bytesPerPixel = kind.space == kColorSpaceSourceCmyk ? 4 : 3;
    const std::vector<std::uint8_t> source = RandomRow(3000 * bytesPerPixel, 11);
    std::vector<std::uint8_t> expected;
    {
      Converter one(kind.space);
      ASSERT_EQ(one.status(), 1);
      expected = one.Run(source, bytesPerPixel);
    }
    // Sized before any thread starts, so each thread writes only its own element, the vector never
    // reallocates and no lock is needed.
    std::vector<std::vector<std::uint8_t>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        Converter mine(kind.space);
        // Leaves results[t] empty, so a failed creation shows up as a mismatch in the comparison
        // after the join.
        if (mine.status() != 1) return;
        for (int pass = 0; pass < 20; ++pass) {
          std::vector<std::uint8_t> out = mine.Run(source, bytesPerPixel);
          // Pass 0 stores its output and later passes replace it only if they differ. The first
          // wrong output is then kept, as the next line ends the thread on it.
          if (pass == 0 || out != results[t]) results[t] = std::move(out);
          if (results[t] != expected) return;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_TRUE(results[t] == expected) << kind.name << ", thread " << t;
    }
  }
}

// One converter used by several threads at once, as the module's composite
// workers use the load's one: each thread's rows (its own, of runs and of
// noise, so that a pixel remembered across threads would show) come out as
// on one thread.
TEST(ColorConverter, ThreadsSharingOneConverter) {
  constexpr int kThreads = 4;
  for (const Kind& kind : kKinds) {
    ProfilePathGuard guard(kind.profile);
    const std::size_t bytesPerPixel = kind.space == kColorSpaceSourceCmyk ? 4 : 3;
    Converter shared(kind.space);
    ASSERT_EQ(shared.status(), 1);
    std::vector<std::vector<std::uint8_t>> sources(kThreads);
    std::vector<std::vector<std::uint8_t>> expected(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      // Seeds 20 to 23 give each thread a different row, so a pixel leaking from one thread to
      // another would change the output.
      sources[t] = RandomRow(3000 * bytesPerPixel, 20 + t);
      // Every other stretch of 50 pixels repeats one pixel of its own.
      for (std::size_t x = 0; x < 3000; ++x) {
        // Pixels 0 to 49, 100 to 149 and so on copy the first of their stretch, and those between
        // stay noise. Pixel 137 gets pixel 100, as 137 / 50 * 50 is 100.
        if (x / 50 % 2 == 0) {
          std::copy_n(sources[t].begin() + static_cast<std::ptrdiff_t>(x / 50 * 50 * bytesPerPixel),
                      bytesPerPixel,
                      sources[t].begin() + static_cast<std::ptrdiff_t>(x * bytesPerPixel));
        }
      }
      // Computed with the shared converter itself before any thread starts, so the test compares
      // concurrent use with serial use and not with known colours.
      expected[t] = shared.Run(sources[t], bytesPerPixel);
    }
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int pass = 0; pass < 20; ++pass) {
          // Counts every bad pass instead of stopping, so a failure reports how many of the 20
          // went wrong. Each thread touches only its own counter, read after the join.
          if (shared.Run(sources[t], bytesPerPixel) != expected[t]) ++wrong[t];
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << kind.name << ", thread " << t;
  }
}

}  // namespace

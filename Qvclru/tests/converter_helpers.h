// Shared by the colour library's tests: an options record as the module
// fills it, a converter guard, and a row runner.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "qf_color.h"
#include "qvclru_testing.h"

namespace qvct {

struct Rgb {
  int r, g, b;
};

// The options record as the module fills it for `space`, with its blocks.
struct Options {
  explicit Options(std::int32_t space) {
    const std::uint32_t kind = space == kColorSpaceSourceCmyk ? 2 : 1;
    record.structSize = kColorOptionsSize;
    record.sourceKind = kind;
    record.commonBlock = common;
    record.cmykBlock = cmyk;
    record.labBlock = lab;
    record.sourceKindAgain = kind;
    record.bitsPerSample = 8;
  }
  std::uint32_t common[5] = {50};
  std::uint32_t cmyk[3] = {12, 250, 1};
  std::uint32_t lab[8] = {32, 16, 0, 100, 130, 260, 130, 260};
  ColorConverterOptions record{};
};

class Converter {
 public:
  explicit Converter(std::int32_t space) {
    Options options(space);
    status_ = ColorConverterCreate(&handle_, space, 0, &options.record);
  }
  ~Converter() { ColorConverterFree(handle_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  std::int32_t status() const { return status_; }
  ColorConverter* get() const { return handle_; }

  // Converts `source` (3 or 4 bytes a pixel) into a new row of RGB bytes.
  std::vector<std::uint8_t> Run(const std::vector<std::uint8_t>& source,
                                std::size_t bytesPerPixel) const {
    const std::size_t pixels = source.size() / bytesPerPixel;
    std::vector<std::uint8_t> out(pixels * 3, 0xEE);
    EXPECT_EQ(ColorConvertRow(handle_, source.data(), out.data(),
                              static_cast<std::int32_t>(pixels), 1, 0, 0),
              1);
    return out;
  }
  Rgb One(std::vector<std::uint8_t> pixel) const {
    const std::vector<std::uint8_t> out = Run(pixel, pixel.size());
    return {out[0], out[1], out[2]};
  }

 private:
  ColorConverter* handle_ = nullptr;
  std::int32_t status_ = 0;
};

// Restores the built-in CMYK profile path when a test has changed it.
class ProfilePathGuard {
 public:
  explicit ProfilePathGuard(const char* path) {
    EXPECT_EQ(ColorLibrarySetCmykProfilePath(path), 1);
  }
  ~ProfilePathGuard() { ColorLibrarySetCmykProfilePath(nullptr); }
  ProfilePathGuard(const ProfilePathGuard&) = delete;
  ProfilePathGuard& operator=(const ProfilePathGuard&) = delete;
};

inline void PrintTo(const Rgb& c, std::ostream* os) {
  *os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

}  // namespace qvct

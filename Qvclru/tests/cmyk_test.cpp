// CMYK conversion: the ICC path (skipped where this build or machine has no
// lcms2 or no profile), the ink formula, and the choice between them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "converter_helpers.h"

namespace {

using qvct::Converter;
using qvct::ProfilePathGuard;
using qvct::Rgb;

constexpr const char* kMissingProfile = "/nonexistent/qvclru/none.icc";

#define SKIP_WITHOUT_ICC()                                                     \
  if (ColorLibraryCmykMethod() != 1)                                           \
  GTEST_SKIP() << "no lcms2 in this build or no CMYK profile "                 \
                  "(/usr/share/color/icc/ghostscript/default_cmyk.icc from "   \
                  "libgs-common); the formula is in use"

TEST(CmykIcc, PaperInksAndBlack) {
  SKIP_WITHOUT_ICC();
  Converter cmyk(kColorSpaceSourceCmyk);
  ASSERT_EQ(cmyk.status(), 1);
  ASSERT_EQ(ColorConverterCmykMethod(cmyk.get()), 1);

  const Rgb paper = cmyk.One({0, 0, 0, 0});
  EXPECT_GE(paper.r, 253);
  EXPECT_GE(paper.g, 253);
  EXPECT_GE(paper.b, 253);
  const Rgb black = cmyk.One({0, 0, 0, 255});
  EXPECT_LE(std::max({black.r, black.g, black.b}), 60) << black.r << "," << black.g << "," << black.b;
  // Black point compensation takes the darkest ink to sRGB black.
  const Rgb allInk = cmyk.One({255, 255, 255, 255});
  EXPECT_LE(std::max({allInk.r, allInk.g, allInk.b}), 8);

  // Each process ink absorbs its own primary and leaves the other two.
  struct Ink {
    const char* name;
    std::vector<std::uint8_t> pixel;
    int absorbed;  // 0 red, 1 green, 2 blue
  } inks[] = {{"cyan", {255, 0, 0, 0}, 0}, {"magenta", {0, 255, 0, 0}, 1},
              {"yellow", {0, 0, 255, 0}, 2}};
  for (const Ink& ink : inks) {
    const Rgb c = cmyk.One(ink.pixel);
    const int channels[3] = {c.r, c.g, c.b};
    for (int i = 0; i < 3; ++i) {
      if (i == ink.absorbed) {
        EXPECT_LE(channels[i], 60) << ink.name << " channel " << i;
      } else {
        EXPECT_GE(channels[i], 130) << ink.name << " channel " << i;
      }
    }
  }
}

TEST(CmykFormula, UsedWhereTheProfileIsMissing) {
  const std::string garbage = ::testing::TempDir() + "qvclru_not_a_profile.icc";
  if (FILE* f = std::fopen(garbage.c_str(), "wb")) {
    std::fputs("this is not an ICC profile, just bytes that end early", f);
    std::fclose(f);
  }
  const std::string rgbProfile = "/usr/share/color/icc/ghostscript/srgb.icc";
  std::vector<std::string> paths = {kMissingProfile, garbage, "", "/"};
  // A real profile of the wrong colour space is refused as well.
  if (access(rgbProfile.c_str(), R_OK) == 0) paths.push_back(rgbProfile);
  for (const std::string& path : paths) {
    ProfilePathGuard guard(path.c_str());
    EXPECT_EQ(ColorLibraryCmykMethod(), 2) << path;
    Converter cmyk(kColorSpaceSourceCmyk);
    ASSERT_EQ(cmyk.status(), 1) << path;
    EXPECT_EQ(ColorConverterCmykMethod(cmyk.get()), 2) << path;
    const Rgb cyan = cmyk.One({255, 0, 0, 0});
    EXPECT_EQ(cyan.r, 0) << path;
    EXPECT_EQ(cyan.g, 255) << path;
  }
  std::remove(garbage.c_str());
  EXPECT_EQ(ColorLibrarySetCmykProfilePath(std::string(5000, 'x').c_str()), -12);
}

TEST(CmykFormula, RoundsTheInkProductForEveryInkAndBlack) {
  ProfilePathGuard guard(kMissingProfile);
  Converter cmyk(kColorSpaceSourceCmyk);
  ASSERT_EQ(cmyk.status(), 1);
  // Each row: ink i against every black value k, in all three inks at once
  // (cyan = i, magenta = 255 - i, yellow = i / 2) so the channels differ.
  std::vector<std::uint8_t> row(256 * 4);
  for (int i = 0; i < 256; ++i) {
    for (int k = 0; k < 256; ++k) {
      const int inks[3] = {i, 255 - i, i / 2};
      for (int c = 0; c < 3; ++c) row[4 * k + c] = static_cast<std::uint8_t>(inks[c]);
      row[4 * k + 3] = static_cast<std::uint8_t>(k);
    }
    const std::vector<std::uint8_t> out = cmyk.Run(row, 4);
    for (int k = 0; k < 256; ++k) {
      const int inks[3] = {i, 255 - i, i / 2};
      for (int c = 0; c < 3; ++c) {
        const double want = 255.0 * (1.0 - inks[c] / 255.0) * (1.0 - k / 255.0);
        ASSERT_EQ(out[3 * k + c], std::lround(want)) << "ink " << inks[c] << " black " << k;
      }
    }
  }
}

// More of any one ink never lightens, whatever the other inks are, and full
// ink is clearly darker than none.  Run on both methods.
class CmykMonotonic : public ::testing::TestWithParam<int> {};

TEST_P(CmykMonotonic, MoreInkIsDarker) {
  const bool icc = GetParam() == 1;
  if (icc) SKIP_WITHOUT_ICC();
  ProfilePathGuard guard(icc ? nullptr : kMissingProfile);
  Converter cmyk(kColorSpaceSourceCmyk);
  ASSERT_EQ(cmyk.status(), 1);
  ASSERT_EQ(ColorConverterCmykMethod(cmyk.get()), GetParam());

  const std::uint8_t bases[][4] = {
      {0, 0, 0, 0}, {64, 64, 64, 0}, {0, 128, 200, 30}, {200, 30, 90, 100}, {40, 40, 40, 180}};
  for (const auto& base : bases) {
    for (int ink = 0; ink < 4; ++ink) {
      std::vector<std::uint8_t> row;
      for (int v = 0; v < 256; ++v) {
        row.insert(row.end(), base, base + 4);
        row[row.size() - 4 + ink] = static_cast<std::uint8_t>(v);
      }
      const std::vector<std::uint8_t> out = cmyk.Run(row, 4);
      int previous = 3 * 255;
      for (int v = 0; v < 256; ++v) {
        const int sum = out[3 * v] + out[3 * v + 1] + out[3 * v + 2];
        // One level of slack for the profile's grid interpolation.
        ASSERT_LE(sum, previous + 1) << "ink " << ink << " at " << v << " over base "
                                     << int(base[0]) << "," << int(base[1]) << ","
                                     << int(base[2]) << "," << int(base[3]);
        previous = sum;
      }
      // And full ink is clearly darker than none.
      if (base[3] < 150) {
        const int none = out[0] + out[1] + out[2];
        const int full = out[765] + out[766] + out[767];
        EXPECT_LT(full + 40, none) << "ink " << ink << " over base " << int(base[0]) << ","
                                   << int(base[1]) << "," << int(base[2]) << "," << int(base[3]);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, CmykMonotonic, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return std::string(param.param == 1 ? "Icc" : "Formula");
                         });

// A converter keeps the transform it was made with.
TEST(CmykIcc, ConverterOutlivesAPathChange) {
  SKIP_WITHOUT_ICC();
  Converter cmyk(kColorSpaceSourceCmyk);
  ASSERT_EQ(cmyk.status(), 1);
  const Rgb before = cmyk.One({30, 60, 90, 120});
  ProfilePathGuard guard(kMissingProfile);
  EXPECT_EQ(ColorConverterCmykMethod(cmyk.get()), 1);
  const Rgb after = cmyk.One({30, 60, 90, 120});
  EXPECT_EQ(before.r, after.r);
  EXPECT_EQ(before.g, after.g);
  EXPECT_EQ(before.b, after.b);
}

}  // namespace

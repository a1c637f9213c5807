// The composite of a transparent CMYK or Lab document as a picture, with
// every kernel allocation, read and seek of it failed in turn: the load
// either fails, or gives the picture freed of the matte before the
// conversion, or, where only the channel loads failed, the composite freed
// of it after the conversion, or, where the host's own reading of the
// resources failed, the composite as delivered; nothing is left behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "composite_picture.h"
#include "kernel_test.h"
#include "matte.h"
#include "psd_builder.h"
#include "qvkrnu_testing.h"
#include "test_files.h"

namespace {

using qfpsd::DeliveredImage;
using qfpsd::LoadCompositePicture;
using qfpsd::PictureOptions;

// Rows of colours at the alphas 0, 128 and 255 across; `inks` colour
// channels stored as blended with white (255, or 128 for Lab's a and b).
// The two modes: 4 CMYK, 9 Lab.
qft::PsdSpec Transparent(std::uint16_t mode, int inks) {
  constexpr std::uint32_t kAlphas[] = {0, 128, 255};
  qft::PsdSpec recipe;
  recipe.mode = mode;
  recipe.channels = static_cast<std::int16_t>(inks + 1);
  recipe.width = 3;
  recipe.height = 2;
  recipe.compression = 1;
  for (int c = 0; c <= inks; ++c) {
    const std::uint32_t matte = mode == 9 && c > 0 ? 128 : 255;
    qft::Bytes plane;
    for (std::uint32_t y = 0; y < recipe.height; ++y) {
      for (const std::uint32_t a : kAlphas) {
        const std::uint32_t colour = (40 + 70 * static_cast<std::uint32_t>(c) + 90 * y) % 256;
        plane.push_back(static_cast<std::uint8_t>(
            c == inks ? a : (colour * a + matte * (255 - a) + 127) / 255));
      }
    }
    recipe.planes.push_back(plane);
  }
  return recipe;
}

class CompositePicture : public qft::KernelTest {};

TEST_F(CompositePicture, FaultsFailTheLoadOrFallBackToTheMatteAfterTheConversion) {
  // Lab: the way through is CMYK's, whose converter takes longer to make
  // (an ICC profile read each time).
  {
    const qft::TempFile document(qft::BuildPsd(Transparent(9, 3)));
    DeliveredImage exact;
    ASSERT_TRUE(LoadCompositePicture(document.u16path(), PictureOptions{}, &exact).ok());
    DeliveredImage kept;
    ASSERT_TRUE(LoadCompositePicture(document.u16path(), PictureOptions{true, false}, &kept).ok());
    DeliveredImage near = kept;
    for (std::size_t at = 0; at < near.rows.size(); at += near.stride) {
      qfpsd::RemoveWhiteMatte(near.rows.data() + at, static_cast<std::size_t>(near.width), 3, 1,
                              true);
    }
    // The document's colours bend enough for the two to differ.
    ASSERT_NE(exact.rows, near.rows);

    for (const KernelFault kind : {kFaultAlloc, kFaultRead, kFaultSeek}) {
      KernelResetFaults();
      DeliveredImage probe;
      ASSERT_TRUE(LoadCompositePicture(document.u16path(), PictureOptions{}, &probe).ok());
      const std::uint32_t operations = KernelOperationCount(kind);
      ASSERT_GT(operations, 0u);
      int fellBack = 0;
      for (std::uint32_t nth = 1; nth <= operations; ++nth) {
        SCOPED_TRACE("fault kind " + std::to_string(kind) + ", operation " + std::to_string(nth) +
                     " of " + std::to_string(operations));
        KernelResetFaults();
        KernelFailNth(kind, nth);
        DeliveredImage picture;
        const qfpsd::LoadOutcome outcome =
            LoadCompositePicture(document.u16path(), PictureOptions{}, &picture);
        KernelResetFaults();
        ExpectNoKernelLeaks();
        if (!outcome.ok()) continue;
        if (picture.rows == near.rows) {
          ++fellBack;
          continue;
        }
        if (picture.rows != kept.rows) {
          EXPECT_EQ(picture.rows, exact.rows);
        }
      }
      EXPECT_GT(fellBack, 0) << "a failed channel load falls back";
    }
  }
}

}  // namespace

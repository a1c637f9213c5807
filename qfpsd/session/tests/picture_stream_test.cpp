// The composite picture handed on row by row as the module delivers it is
// the picture made from the whole image: the same PNG layout, palette,
// colour tag and rows, for every kind of document, those that need the
// whole image too (they take it); a sink that fails stops the load.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "colour_profile.h"
#include "composite_picture.h"
#include "load_session.h"
#include "png_layout.h"
#include "psd_builder.h"
#include "render_session.h"
#include "test_files.h"

namespace {

using qfpsd::PngImage;

// Bytes of one PNG row (png_deflate.h has this only where libpng is).
std::size_t RowBytes(const PngImage& image) {
  // Grey and palette images keep the default of one channel.
  int channels = 1;
  switch (image.color) {
    case qfpsd::PngColor::kGreyAlpha: channels = 2; break;
    case qfpsd::PngColor::kRgb: channels = 3; break;
    case qfpsd::PngColor::kRgba: channels = 4; break;
    default: break;
  }
  // Rounds up to whole bytes: 13 pixels of 1 bit take (13 + 7) / 8 = 2 bytes, and 13 RGBA pixels
  // of 16 bits take 104.
  return (std::size_t{image.width} * static_cast<std::size_t>(channels * image.bitDepth) + 7) / 8;
}

// Keeps what a sink is given; fails at row `failAt` when set.
class KeptRows final : public qfpsd::PngRowSink {
 public:
  std::string Begin(const PngImage& layout) override {
    ++begun;
    image = layout;
    // The rows must come from Row calls alone, so whatever the layout brought along is dropped.
    image.rows.clear();
    return {};
  }
  std::string Row(const std::uint8_t* row) override {
    // Tested before the count goes up, so `rows` holds the accepted rows only: with failAt 9, rows
    // 0 to 8 are kept and the tenth call fails.
    if (failAt && rows == *failAt) return "the sink is full";
    ++rows;
    // The row's length comes from the layout, so Begin must have been called first.
    const std::size_t bytes = RowBytes(image);
    image.rows.insert(image.rows.end(), row, row + bytes);
    return {};
  }
  int begun = 0;
  std::uint32_t rows = 0;
  std::optional<std::uint32_t> failAt;
  PngImage image;
};

// Rows as the sink keeps them: PngRowBytes each, no padding past them.
std::vector<std::uint8_t> Packed(const PngImage& image) {
  const std::size_t bytes = RowBytes(image);
  std::vector<std::uint8_t> rows;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // The whole image may pad its rows up to the stride; only the first `bytes` of each are
    // copied, or padding would count as a difference.
    const std::uint8_t* row = image.rows.data() + std::size_t{y} * image.stride;
    rows.insert(rows.end(), row, row + bytes);
  }
  return rows;
}

// `streamed` must come from KeptRows, whose rows are already packed; `whole` may still have its
// padding.
void ExpectSamePicture(const PngImage& streamed, const PngImage& whole) {
  EXPECT_EQ(streamed.width, whole.width);
  EXPECT_EQ(streamed.height, whole.height);
  EXPECT_EQ(streamed.bitDepth, whole.bitDepth);
  EXPECT_EQ(streamed.color, whole.color);
  EXPECT_EQ(streamed.palette, whole.palette);
  EXPECT_EQ(streamed.colour.iccProfile, whole.colour.iccProfile);
  EXPECT_EQ(streamed.colour.srgb, whole.colour.srgb);
  // Compared inside EXPECT_TRUE, so a mismatch is reported without printing both pixel buffers.
  EXPECT_TRUE(std::vector<std::uint8_t>(streamed.rows.begin(), streamed.rows.end()) ==
              Packed(whole));
}

// Every sample differs from its neighbours; the last channel of a
// transparent document runs through 0, partial and 255.
qft::PsdSpec Document(std::uint16_t mode, std::uint16_t depth, std::int16_t channels,
                      std::uint32_t width = 13, std::uint32_t height = 7) {
  qft::PsdSpec recipe;
  recipe.mode = mode;
  recipe.depth = depth;
  recipe.channels = channels;
  recipe.width = width;
  recipe.height = height;
  recipe.compression = 1;
  const std::size_t rowBytes = qft::PlaneRowBytes(depth, width);
  for (int c = 0; c < channels; ++c) {
    qft::Bytes plane(rowBytes * height);
    for (std::size_t i = 0; i < plane.size(); ++i) {
      // Values wrap at 256, and the step and start depend on the channel: the first row of channel
      // 0 begins 0, 37, 74, that of channel 3 begins 33, 106, 179. Each further row adds 5, so
      // swapped rows or channels show up in the comparison.
      plane[i] = static_cast<std::uint8_t>(i * (37 + 12 * c) + 11 * c + (i / rowBytes) * 5);
    }
    recipe.planes.push_back(plane);
  }
  // An indexed document needs its palette: 256 entries of three bytes make 768.
  if (mode == 2) {
    for (int i = 0; i < 768; ++i) recipe.colorModeData.push_back(static_cast<std::uint8_t>(i * 7));
  }
  return recipe;
}

// Makes the reference picture by loading the whole image first. It returns a value, so it can only
// use EXPECT: after a failed load it still returns a picture, and the test goes on with it.
PngImage WholePicture(const std::u16string& path, const qfpsd::PictureOptions& options) {
  qfpsd::DeliveredImage delivered;
  const qfpsd::LoadOutcome outcome = qfpsd::LoadCompositePicture(path, options, &delivered);
  EXPECT_TRUE(outcome.ok()) << outcome.fault << " " << outcome.status;
  PngImage png;
  EXPECT_EQ(qfpsd::ToPngImage(std::move(delivered), &png), "");
  return png;
}

TEST(PictureStream, RowsHandedOnMakeTheWholeImagesPicture) {
  // The profile belongs to the system and may be absent. The two tagged documents are then built
  // without it, and the cases that need it are skipped.
  const auto profile = qft::ReadFileBytes("/usr/share/color/icc/ghostscript/a98.icc");
  struct Case {
    const char* name;
    qft::PsdSpec recipe;
    qfpsd::PictureOptions options;
    bool needsProfile;
  };
  qft::PsdSpec tagged = Document(3, 8, 4);
  if (profile) tagged.resources.push_back({{'8', 'B', 'I', 'M'}, 1039, "", *profile, {}});
  qft::PsdSpec tagged16 = Document(3, 16, 3);
  if (profile) tagged16.resources.push_back({{'8', 'B', 'I', 'M'}, 1039, "", *profile, {}});
  // In the options the first flag keeps the white matte and the second converts to sRGB. The width
  // of 13 makes a 1-bit row end inside a byte.
  const Case cases[] = {
      {"bitmap, 13 pixels a row", Document(0, 1, 1), {}, false},
      {"grey", Document(1, 8, 1), {}, false},
      {"grey 16", Document(1, 16, 1), {}, false},
      {"grey with transparency (a second load)", Document(1, 8, 2), {}, false},
      {"grey 16 with transparency", Document(1, 16, 2), {}, false},
      {"indexed", Document(2, 8, 1), {}, false},
      {"RGB", Document(3, 8, 3), {}, false},
      {"RGBA, matte taken out row by row", Document(3, 8, 4), {}, false},
      {"RGBA, matte kept", Document(3, 8, 4), {true, false}, false},
      {"RGB 16", Document(3, 16, 3), {}, false},
      {"RGBA 16", Document(3, 16, 4), {}, false},
      {"CMYK with transparency (channel by channel)", Document(4, 8, 5), {}, false},
      {"CMYK", Document(4, 8, 4), {}, false},
      {"Lab", Document(9, 8, 3), {}, false},
      {"RGBA to sRGB", tagged, {false, true}, true},
      {"RGB 16 to sRGB", tagged16, {false, true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsProfile && (!profile || !qfpsd::kConvertsToSrgb)) continue;
    const qft::TempFile document(qft::BuildPsd(c.recipe));
    const PngImage whole = WholePicture(document.u16path(), c.options);
    KeptRows kept;
    std::string layoutError;
    const qfpsd::LoadOutcome outcome =
        qfpsd::SendCompositePicture(document.u16path(), c.options, kept, &layoutError);
    ASSERT_TRUE(outcome.ok()) << outcome.fault << " " << outcome.status;
    ASSERT_EQ(layoutError, "");
    EXPECT_EQ(kept.begun, 1);
    ExpectSamePicture(kept.image, whole);
    // If both routes left out the conversion, their pictures would still agree, so the sRGB tag is
    // checked by itself.
    if (c.needsProfile) {
      EXPECT_TRUE(kept.image.colour.srgb);
    }

    // A drawing from the layers is not asked for: render hands on the
    // stored composite alike.
    KeptRows rendered;
    const qfpsd::RenderOutcome render =
        qfpsd::RenderDocumentRows(document.u16path(), false, rendered, c.options, &layoutError);
    ASSERT_TRUE(render.ok()) << render.fault << " " << render.status;
    ExpectSamePicture(rendered.image, whole);
  }
}

// Two half-transparent RGB layers over each other, drawn.
qft::PsdSpec Layered(std::uint16_t depth) {
  qft::PsdSpec recipe = Document(3, depth, 3, 9, 6);
  recipe.hasLayerSection = true;
  const std::size_t samples = std::size_t{9} * 6 * (depth / 8);
  for (int i = 0; i < 2; ++i) {
    qft::LayerSpec layer;
    // Layer 0 covers the full 9 by 6 pixels. Layer 1 starts one row down and two columns in, so it
    // covers 7 by 5 and part of the picture shows layer 0 alone.
    layer.top = i, layer.left = 2 * i, layer.bottom = 6, layer.right = 9;
    // The first factor comes to the bytes per sample, 1 or 2. Layer 1 at 16 bits thus has 2 × 7 ×
    // 5 = 70 bytes in each channel.
    const std::size_t n = samples / (9 * 6) * static_cast<std::size_t>(layer.right - layer.left) *
                          static_cast<std::size_t>(layer.bottom - layer.top);
    // Channel -1 is the layer's transparency; 0, 1 and 2 are red, green and blue.
    for (std::int16_t id : {-1, 0, 1, 2}) {
      qft::Bytes plane(n);
      for (std::size_t k = 0; k < n; ++k) {
        plane[k] = static_cast<std::uint8_t>(id == -1 ? 90 + 60 * i + k : 30 * id + 17 * k + 50 * i);
      }
      layer.channels.push_back({id, 1, plane});
    }
    layer.name = "layer " + std::to_string(i);
    recipe.layers.push_back(layer);
  }
  return recipe;
}

TEST(PictureStream, DrawnRowsMakeTheWholeDrawing) {
  const auto profile = qft::ReadFileBytes("/usr/share/color/icc/ghostscript/a98.icc");
  for (const std::uint16_t depth : {8, 16}) {
    for (const bool toSrgb : {false, true}) {
      SCOPED_TRACE(std::to_string(depth) + " bits" + (toSrgb ? ", to sRGB" : ""));
      if (toSrgb && (!profile || !qfpsd::kConvertsToSrgb)) continue;
      qft::PsdSpec recipe = Layered(depth);
      if (toSrgb) recipe.resources.push_back({{'8', 'B', 'I', 'M'}, 1039, "", *profile, {}});
      const qft::TempFile document(qft::BuildPsd(recipe));
      const qfpsd::PictureOptions options{false, toSrgb};
      PngImage whole;
      const qfpsd::RenderOutcome held = qfpsd::RenderDocument(document.u16path(), true, &whole, options);
      ASSERT_TRUE(held.ok()) << held.fault << " " << held.status;
      // If the drawing had fallen back to the stored composite, the comparison below would say
      // nothing about drawn rows, so the test stops here.
      ASSERT_TRUE(held.fromLayers);
      KeptRows kept;
      std::string layoutError;
      const qfpsd::RenderOutcome streamed =
          qfpsd::RenderDocumentRows(document.u16path(), true, kept, options, &layoutError);
      ASSERT_TRUE(streamed.ok()) << streamed.fault << " " << streamed.status;
      EXPECT_TRUE(streamed.fromLayers);
      EXPECT_EQ(streamed.skipped.size(), held.skipped.size());
      ExpectSamePicture(kept.image, whole);
    }
  }
}

// The same comparison for a single channel in place of the composite: LoadDocument gives the whole
// image, SendDelivered the rows, both with the same options.
TEST(PictureStream, ChannelRowsMakeTheWholeChannelsPicture) {
  for (const std::uint16_t depth : {8, 16}) {
    SCOPED_TRACE(std::to_string(depth) + " bits");
    const qft::TempFile document(qft::BuildPsd(Document(3, depth, 4)));
    qfpsd::LoadOptions options;
    options.channel = 3;
    qfpsd::DeliveredImage delivered;
    ASSERT_TRUE(qfpsd::LoadDocument(document.u16path(), options, &delivered).ok());
    PngImage whole;
    ASSERT_EQ(qfpsd::ToPngImage(std::move(delivered), &whole), "");
    KeptRows kept;
    std::string layoutError;
    ASSERT_TRUE(qfpsd::SendDelivered(document.u16path(), options, kept, &layoutError).ok());
    ExpectSamePicture(kept.image, whole);
  }
}

TEST(PictureStream, SinkThatFailsStopsTheLoadWithItsWords) {
  // Forty rows leave thirty to come after the refused one, so a load that ignored the failure
  // would show in the counts below.
  const qft::TempFile document(qft::BuildPsd(Document(3, 8, 3, 5, 40)));
  KeptRows kept;
  kept.failAt = 9;
  std::string layoutError;
  const qfpsd::LoadOutcome outcome =
      qfpsd::SendCompositePicture(document.u16path(), {}, kept, &layoutError);
  EXPECT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.fault, "the sink is full");
  EXPECT_EQ(kept.rows, 9u);
  // The refused row counts as delivered although the sink did not keep it, hence 10 here against 9
  // in the sink.
  EXPECT_EQ(outcome.rowsDelivered, 10);
}

}  // namespace

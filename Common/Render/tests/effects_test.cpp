// Layer effects and feathered masks: the banded blur and distance field
// against hand-worked values, the effects descriptor, and built layers
// drawn with a stroke of each position, a drop shadow, an overlay and a
// feather, with the kernel failing on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Render/blur.h"
#include "Render/contour.h"
#include "Render/effects.h"
#include "Render/effects_draw.h"
#include "Render/render_layers.h"
#include "Render/row_window.h"
#include "qvkrnu_testing.h"
#include "descriptor_writer.h"
#include "effects_doc.h"
#include "render_doc.h"

namespace {

using qft::Bytes;
using qft::Document;
using qft::LayerSpec;
using qft::PlaneLayer;
using qft::PsdSpec;
using qft::Rendered;
using Samples = std::vector<std::uint32_t>;

class EffectsTest : public qft::KernelTest {};

// A gradient's colour stop of grey `grey` at `at` (of 4096), midpoint 50.
qft::DescriptorWriter GreyStop(double grey, std::int32_t at) {
  qft::DescriptorWriter colour;
  colour.Double("Rd  ", grey).Double("Grn ", grey).Double("Bl  ", grey);
  qft::DescriptorWriter d;
  d.Object("Clr ", colour).Enum("Type", "Clry", "UsrS").Long("Lctn", at).Long("Mdpn", 50);
  return d;
}

// A gradient's transparency stop, opaque, at `at`.
qft::DescriptorWriter OpaqueStop(std::int32_t at) {
  qft::DescriptorWriter d;
  d.Unit("Opct", "#Prc", 100).Long("Lctn", at).Long("Mdpn", 50);
  return d;
}

using qft::Double;
using qft::Effects;
using qft::Enum;
using qft::Flag;
using qft::Item;
using qft::Object;
using qft::Rgb;
using qft::Shadow;
using qft::Stroke;
using qft::Unit;

// --- The blur and the distance field ----------------------------------------

// Weights against exp(-d² / 2σ²) normalised by hand.
TEST(BlurTest, GaussianWeightsAreTheNormalisedCurve) {
  EXPECT_EQ(qf::GaussianRadius(0.0f), 0u);
  EXPECT_EQ(qf::GaussianRadius(1.0f), 3u);
  EXPECT_EQ(qf::GaussianRadius(2.5f), 8u);
  float w[13];
  qf::FillGaussian(1.0f, 3, w);
  // exp(-d²/2) for d 0..3 is 1, 0.606531, 0.135335, 0.011109; the sum is 2.505949.
  const double one[] = {0.004433, 0.054006, 0.242036, 0.399050, 0.242036, 0.054006, 0.004433};
  for (int i = 0; i < 7; ++i) EXPECT_NEAR(w[i], one[i], 2e-6) << i;
  qf::FillGaussian(2.0f, 6, w);
  EXPECT_NEAR(w[6], 1.0 / 5.008122, 2e-6);  // 1 / (1 + 2 × sum of exp(-d²/8), d 1..6)
  EXPECT_NEAR(w[5], 0.882497 / 5.008122, 2e-6);
  qf::FillGaussian(0.0f, 0, w);
  EXPECT_EQ(w[0], 1.0f);
}

// A step blurred along a row and down columns; the shift moves it, the
// ends take the nearest value.
TEST(BlurTest, BlurRowAndColumns) {
  float w[7];
  qf::FillGaussian(1.0f, 3, w);
  const float step[8] = {0, 0, 0, 0, 1, 1, 1, 1};
  float out[8];
  qf::BlurRow(step, 8, w, 3, 0, out);
  EXPECT_NEAR(out[3], 0.300475, 1e-5);  // w1 + w2 + w3
  EXPECT_NEAR(out[4], 0.699525, 1e-5);
  EXPECT_NEAR(out[0], 0.0, 1e-6);
  EXPECT_NEAR(out[7], 1.0, 1e-6);
  qf::BlurRow(step, 8, w, 3, 2, out);  // moved right by 2
  EXPECT_NEAR(out[5], 0.300475, 1e-5);
  // Rows of two floats a pixel, the second blurred.
  float rows[7][4] = {};
  rows[3][1] = 1.0f;  // the centre row, pixel 0
  rows[2][3] = 1.0f;  // one up, pixel 1
  const float* pointers[7];
  for (int i = 0; i < 7; ++i) pointers[i] = rows[i];
  float columns[2];
  qf::BlurColumns(pointers, 7, w, 2, 2, 1, columns);
  EXPECT_NEAR(columns[0], w[3], 1e-6);
  EXPECT_NEAR(columns[1], w[2], 1e-6);
}

// One pixel in a band of 5 rows: every squared distance is dx² + dy².
TEST(BlurTest, DistancesAreEuclidean) {
  constexpr std::uint32_t kWidth = 7;
  float rows[5][kWidth] = {};
  rows[2][3] = 1.0f;
  const float* pointers[5];
  for (int i = 0; i < 5; ++i) pointers[i] = rows[i];
  for (int centre = 0; centre < 5; ++centre) {
    // The band around row `centre` of a 5-row picture: pointers clamp at
    // the ends, as a RowWindow does.
    const float* band[5];
    for (int k = 0; k < 5; ++k) {
      int row = centre - 2 + k;
      row = row < 0 ? 0 : row > 4 ? 4 : row;
      band[k] = pointers[row];
    }
    float columns[kWidth], squared[kWidth], bounds[kWidth + 1];
    std::int32_t hull[kWidth];
    qf::ColumnDistances(band, 5, kWidth, 1, 0, true, columns);
    qf::RowDistances(columns, kWidth, squared, hull, bounds);
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const int dx = static_cast<int>(x) - 3, dy = centre - 2;
      EXPECT_FLOAT_EQ(squared[x], static_cast<float>(dx * dx + dy * dy)) << centre << "," << x;
    }
  }
  // Inverted: the distance to the nearest pixel outside the set.
  float columns[kWidth], squared[kWidth], bounds[kWidth + 1];
  std::int32_t hull[kWidth];
  qf::ColumnDistances(pointers, 5, kWidth, 1, 0, false, columns);
  qf::RowDistances(columns, kWidth, squared, hull, bounds);
  EXPECT_FLOAT_EQ(squared[3], 1.0f);
  EXPECT_FLOAT_EQ(squared[0], 0.0f);
  // Any cover at all is in the set; anything short of full cover is out of
  // it: a faint pixel (0.1) is found from two columns off, a nearly opaque
  // one (0.9) counts as open.
  float faint[5][kWidth] = {};
  faint[2][3] = 0.1f;
  faint[2][5] = 0.9f;
  const float* faintRows[5];
  for (int i = 0; i < 5; ++i) faintRows[i] = faint[i];
  float nearest[kWidth];
  qf::ColumnDistances(faintRows, 5, kWidth, 1, 0, true, columns, nearest);
  qf::RowDistances(columns, kWidth, squared, hull, bounds);
  EXPECT_FLOAT_EQ(squared[1], 4.0f);
  EXPECT_FLOAT_EQ(nearest[3], 0.1f);
  qf::ColumnDistances(faintRows, 5, kWidth, 1, 0, false, columns);
  EXPECT_FLOAT_EQ(columns[5], 0.0f);
  // A trace below half a level (a vector edge's spill) is no cover.
  faint[2][3] = 1e-4f;
  qf::ColumnDistances(faintRows, 5, kWidth, 1, 0, true, columns);
  EXPECT_FLOAT_EQ(columns[5], 0.0f);  // the 0.9 pixel's column only
  EXPECT_GT(columns[3], 9.0f);        // beyond any distance of the band
  qf::RowDistances(columns, kWidth, squared, hull, bounds);
  EXPECT_FLOAT_EQ(squared[3], 4.0f);  // two columns to the 0.9 pixel
}

// A stroke's distances run along steps to the 5 × 5 neighbours: from one
// pixel of the set, exact along the axes and diagonals and through the
// knight's steps between (3 across and 1 down is √5 + 1, not √10), less
// the half pixel to the edge of an opaque pixel (or a - 0.5 of a soft one).
TEST(BlurTest, StrokeDistancesStepThroughTheNeighbours) {
  constexpr std::uint32_t kWidth = 9, kRows = 7;
  const float r2 = std::sqrt(2.0f), r5 = std::sqrt(5.0f);
  struct Case {
    float alpha;
    std::uint32_t down;  // the pixel's row below the centre row
    float expect[5];     // the centre row, x 4 .. 8
  } cases[] = {
      {1.0f, 0, {0.0f, 0.5f, 1.5f, 2.5f, 3.5f}},
      {1.0f, 1, {0.5f, r2 - 0.5f, r5 - 0.5f, r5 + 0.5f, r5 + 1.5f}},
      {1.0f, 2, {1.5f, r5 - 0.5f, 2 * r2 - 0.5f, r5 + r2 - 0.5f, 2 * r5 - 0.5f}},
      {1.0f, 3, {2.5f, r5 + 0.5f, r5 + r2 - 0.5f, 3 * r2 - 0.5f, r5 + 2 * r2 - 0.5f}},
      // A soft pixel's edge lies within it, 0.5 - 0.3 short of its centre.
      {0.3f, 2, {2.2f, r5 + 0.2f, 2 * r2 + 0.2f, r5 + r2 + 0.2f, 2 * r5 + 0.2f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.alpha) + " " + std::to_string(c.down));
    float rows[kRows][kWidth] = {};
    rows[3 + c.down][4] = c.alpha;
    const float* band[kRows];
    for (std::uint32_t k = 0; k < kRows; ++k) band[k] = rows[k];
    float out[kWidth], scratch[3 * kWidth];
    qf::ChamferDistances(band, kRows, kWidth, 1, 0, true, out, scratch);
    for (std::uint32_t x = 4; x < kWidth; ++x) {
      EXPECT_NEAR(out[x], c.expect[x - 4], 1e-5f) << x;
      EXPECT_NEAR(out[8 - x], out[x], 1e-5f) << x;  // the same on either side
    }
    // Mirrored about the centre row: the pixel as far above.
    float flipped[kRows][kWidth] = {};
    flipped[3 - c.down][4] = c.alpha;
    for (std::uint32_t k = 0; k < kRows; ++k) band[k] = flipped[k];
    float up[kWidth];
    qf::ChamferDistances(band, kRows, kWidth, 1, 0, true, up, scratch);
    for (std::uint32_t x = 0; x < kWidth; ++x) EXPECT_NEAR(up[x], out[x], 1e-5f) << x;
  }
  // Inverted: an opaque band with one open pixel measures to that pixel,
  // and the open pixel itself is 0; nothing within reach is far.
  float full[kRows][kWidth];
  for (auto& row : full) {
    for (float& v : row) v = 1.0f;
  }
  full[4][2] = 0.0f;
  const float* band[kRows];
  for (std::uint32_t k = 0; k < kRows; ++k) band[k] = full[k];
  float out[kWidth], scratch[3 * kWidth];
  qf::ChamferDistances(band, kRows, kWidth, 1, 0, false, out, scratch);
  EXPECT_NEAR(out[2], 0.5f, 1e-5f);
  EXPECT_NEAR(out[5], r5 + 1.0f - 0.5f, 1e-5f);
  full[3][2] = 0.0f;
  qf::ChamferDistances(band, kRows, kWidth, 1, 0, false, out, scratch);
  EXPECT_EQ(out[2], 0.0f);
  for (auto& row : full) {
    for (float& v : row) v = 1.0f;
  }
  qf::ChamferDistances(band, kRows, kWidth, 1, 0, false, out, scratch);
  for (std::uint32_t x = 0; x < kWidth; ++x) EXPECT_GT(out[x], 10.0f) << x;
}

// The window asks for each row once, in order, holds 2 × reach + 1 and
// reads the rows beyond the picture as its nearest end.
TEST(BlurTest, RowWindowReadsAheadOnce) {
  std::vector<float> store(qf::RowWindowCapacity(2, 10));
  ASSERT_EQ(store.size(), 5u);
  qf::RowWindow w = qf::MakeRowWindow(store.data(), 1, 2, 10);
  struct Log {
    std::vector<std::int32_t> asked;
  } log;
  const qf::RowProducer produce = [](void* c, std::int32_t y, float* row) -> std::int32_t {
    static_cast<Log*>(c)->asked.push_back(y);
    row[0] = static_cast<float>(y);
    return 1;
  };
  ASSERT_EQ(qf::AdvanceRowWindow(&w, 0, produce, &log), 1);
  EXPECT_EQ(log.asked, (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_EQ(*qf::RowWindowAt(w, -2), 0.0f);
  for (std::int32_t y = 1; y < 10; ++y) ASSERT_EQ(qf::AdvanceRowWindow(&w, y, produce, &log), 1);
  EXPECT_EQ(log.asked.size(), 10u);
  EXPECT_EQ(*qf::RowWindowAt(w, 7), 7.0f);
  EXPECT_EQ(*qf::RowWindowAt(w, 11), 9.0f);
  // A band that starts further down skips the rows it does not need.
  qf::RowWindow later = qf::MakeRowWindow(store.data(), 1, 2, 10);
  log.asked.clear();
  ASSERT_EQ(qf::AdvanceRowWindow(&later, 6, produce, &log), 1);
  EXPECT_EQ(log.asked, (std::vector<std::int32_t>{4, 5, 6, 7, 8}));
  const qf::RowProducer failing = [](void*, std::int32_t, float*) -> std::int32_t { return -7; };
  qf::RowWindow bad = qf::MakeRowWindow(store.data(), 1, 2, 10);
  EXPECT_EQ(qf::AdvanceRowWindow(&bad, 0, failing, nullptr), -7);
}

// --- The descriptor ------------------------------------------------------------

TEST(EffectsParseTest, ReadsKindsFlagsAndTheGlobalAngle) {
  const Bytes data = Effects({Shadow(45, 5, 4, 75, true), Stroke("InsF", 3),
                              Object("SoFi", "SoFi", {Flag("enab", false), Enum("Md  ", "BlnM", "Mltp"),
                                                      Unit("Opct", "#Prc", 50), Rgb(0, 255, 0)}),
                              Object("ebbl", "ebbl", {Flag("enab", true), Enum("bvlT", "bvTq", "Slmt")})});
  qf::GlobalLight light;
  light.angle = 60;
  qf::LayerEffects fx{};
  ASSERT_TRUE(qf::ParseEffects(data.data(), static_cast<std::uint32_t>(data.size()), light, &fx));
  EXPECT_TRUE(fx.master);
  EXPECT_FLOAT_EQ(fx.scale, 1.0f);
  ASSERT_EQ(fx.count, 4u);
  const qf::Effect& shadow = fx.effects[0];
  EXPECT_EQ(shadow.kind, qf::EffectKind::kDropShadow);
  EXPECT_FLOAT_EQ(shadow.angle, 60.0f);  // the global angle
  EXPECT_FLOAT_EQ(shadow.distance, 5.0f);
  EXPECT_FLOAT_EQ(shadow.size, 4.0f);
  EXPECT_FLOAT_EQ(shadow.opacity, 0.75f);
  const qf::Effect& stroke = fx.effects[1];
  EXPECT_EQ(stroke.position, qf::StrokePosition::kInside);
  EXPECT_FLOAT_EQ(stroke.size, 3.0f);
  EXPECT_FLOAT_EQ(stroke.colour[0], 1.0f);
  const qf::Effect& overlay = fx.effects[2];
  EXPECT_FALSE(overlay.enabled);
  EXPECT_EQ(overlay.mode, qf::BlendMode::kMultiply);
  EXPECT_FLOAT_EQ(overlay.colour[1], 1.0f);
  EXPECT_EQ(fx.missing, qf::kSkipFxBevel);  // a chisel bevel is not drawn

  // Cut anywhere, the parse keeps what it read and never reads past.
  for (std::size_t n = 0; n < data.size(); ++n) {
    std::vector<std::uint8_t> cut(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    qf::LayerEffects part{};
    const bool ok = qf::ParseEffects(cut.data(), static_cast<std::uint32_t>(n), light, &part);
    EXPECT_EQ(ok, n >= 8) << n;
    EXPECT_LE(part.count, 4u);
  }
  const Bytes off = Effects({Stroke("OutF", 1)}, false);
  ASSERT_TRUE(qf::ParseEffects(off.data(), static_cast<std::uint32_t>(off.size()), light, &fx));
  EXPECT_FALSE(qf::AnyEffectShows(fx));
}

// A shape's stroke style ("vstk" data) of `width`, aligned inside.
Bytes StrokeStyle(double width, const char* mode = "Nrml", double opacity = 100) {
  qft::DescriptorWriter stroke;
  stroke.Bool("strokeEnabled", true).Bool("fillEnabled", true);
  stroke.Unit("strokeStyleLineWidth", "#Pxl", width).Unit("strokeStyleOpacity", "#Prc", opacity);
  stroke.Enum("strokeStyleBlendMode", "BlnM", mode);
  qft::AppendBytes(stroke.items, Enum("strokeStyleLineAlignment", "strokeStyleLineAlignment",
                                      "strokeStyleAlignInside"));
  ++stroke.count;
  return stroke.Block();
}

// A shape's stroke style: drawn again over the effects only when it hides
// what lies beneath (opaque and normal); a width that is not a number is
// no stroke; cut short anywhere, it is read no further than it holds.
TEST(EffectsParseTest, AShapesStrokeStyle) {
  struct Case {
    double width, opacity;
    const char* mode;
    bool enabled, plain;
  } cases[] = {
      {2, 100, "Nrml", true, true}, {2, 50, "Nrml", true, false}, {2, 100, "Mltp", true, false},
      {std::nan(""), 100, "Nrml", false, true}, {0, 100, "Nrml", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " " + c.mode);
    const Bytes data = StrokeStyle(c.width, c.mode, c.opacity);
    qf::ShapeStroke stroke{};
    ASSERT_TRUE(qf::ParseShapeStroke(data.data(), static_cast<std::uint32_t>(data.size()), &stroke));
    EXPECT_EQ(stroke.enabled, c.enabled);
    EXPECT_EQ(stroke.plain, c.plain);
    EXPECT_TRUE(stroke.inside);
    EXPECT_FLOAT_EQ(stroke.width, c.enabled ? static_cast<float>(c.width) : 0.0f);
  }
  const Bytes data = StrokeStyle(2);
  for (std::size_t n = 0; n < data.size(); ++n) {
    const std::vector<std::uint8_t> cut(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    qf::ShapeStroke stroke{};
    if (qf::ParseShapeStroke(cut.data(), static_cast<std::uint32_t>(n), &stroke) && stroke.enabled) {
      EXPECT_FLOAT_EQ(stroke.width, 2.0f);
    }
  }
}

// lmfx lists several strokes; a single stroke beside the list repeats the
// list's first and is dropped.
TEST(EffectsParseTest, SeveralEffectsOfAKind) {
  Bytes list;
  qft::AppendBe32(list, 2);
  for (const char* position : {"OutF", "InsF"}) {
    qft::AppendBytes(list, "Objc", 4);
    const Bytes s = Stroke(position, 2);
    // The object's body without its key (8 bytes) and type.
    qft::AppendBytes(list, Bytes(s.begin() + 12, s.end()));
  }
  const Bytes data = Effects({Stroke("OutF", 2), Item("frameFXMulti", "VlLs", list)});
  qf::LayerEffects fx{};
  ASSERT_TRUE(qf::ParseEffects(data.data(), static_cast<std::uint32_t>(data.size()), {}, &fx));
  ASSERT_EQ(fx.count, 2u);
  EXPECT_EQ(fx.effects[0].position, qf::StrokePosition::kOutside);
  EXPECT_EQ(fx.effects[1].position, qf::StrokePosition::kInside);
}

// --- Drawn --------------------------------------------------------------------

// An opaque grey square of `side` at (at, at) in a document of `size`, with
// the effects block given.
PsdSpec Square(std::uint32_t size, std::int32_t at, std::int32_t side, const Bytes& effects,
               const char* key = "lfx2") {
  LayerSpec l = PlaneLayer(at, at, at + side, at + side, 8,
                           {{0, Samples(side * side, 100)}, {-1, Samples(side * side, 255)}});
  l.extraInfo = qft::BlockOf(key, effects);
  return Document(1, 8, size, size, {l});
}

// A 1-pixel red stroke on a 3 × 3 square, outside, inside and on the
// centre of its edge; grey takes red's luminosity (0.3).
TEST_F(EffectsTest, OnePixelStrokeOfEachPosition) {
  const double red = 0.3 * 255, grey = 100;
  const double corner = 2.0 - std::sqrt(2.0);  // 1 + 1 - √2 of the corner pixel
  struct Case {
    const char* position;
    double edgeAlpha;   // the pixel beside the square's side, (1, 3)
    double cornerAlpha; // the pixel off its corner, (1, 1)
    double rimColour;   // the square's edge pixel (2, 3)
    double centreColour;
  } cases[] = {
      {"OutF", 255, 255 * corner, grey, grey},
      {"InsF", 0, 0, red, grey},
      {"CtrF", 127.5, 255 * (corner - 0.5 > 0 ? corner - 0.5 : 0), (red + grey) / 2, grey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    const Rendered r = qft::RenderRecipe(Square(7, 2, 3, Effects({Stroke(c.position, 1)})));
    ASSERT_EQ(r.status, 1);
    EXPECT_TRUE(r.skippedReasons.empty());
    EXPECT_NEAR(r.At(1, 3, 1), c.edgeAlpha, 0.6);
    EXPECT_NEAR(r.At(1, 1, 1), c.cornerAlpha, 0.6);
    if (c.edgeAlpha > 0) {
      EXPECT_NEAR(r.At(1, 3, 0), red, 0.6);
    }
    EXPECT_NEAR(r.At(2, 3, 0), c.rimColour, 0.6);
    EXPECT_NEAR(r.At(3, 3, 0), c.centreColour, 0.6);
    EXPECT_NEAR(r.At(0, 3, 1), 0, 0.01);  // two pixels out: nothing
  }
}

// An outside stroke of 3 rounds an opaque square's corner as Photoshop
// does (its strokes of raster and shape rectangles): the pixel 3 across
// and 1 up from the corner pixel is 3 + 0.5 - (√5 + 1 - 0.5) = 3 - √5
// covered, not the circle's 3 + 1 - √10; 3 across and 2 up,
// 3 + 1 - √5 - √2; the diagonal and the sides keep the circle's.
TEST_F(EffectsTest, AnOutsideStrokeRoundsACornerThroughTheNeighbours) {
  const double r2 = std::sqrt(2.0), r5 = std::sqrt(5.0);
  const Rendered r = qft::RenderRecipe(Square(12, 4, 4, Effects({Stroke("OutF", 3)})));
  ASSERT_EQ(r.status, 1);
  EXPECT_TRUE(r.skippedReasons.empty());
  struct Case {
    std::uint32_t x, y;
    double alpha;
  } cases[] = {
      {1, 3, 255 * (3 - r5)},          // 3 left of the corner pixel (4, 4), 1 up
      {3, 1, 255 * (3 - r5)},          // and mirrored
      {1, 2, 255 * (4 - r5 - r2)},     // 3 left, 2 up
      {2, 2, 255},                     // the diagonal, 2√2 - 0.5 off: whole
      {1, 5, 255},                     // beside the side, 3 out
      {0, 5, 0},
      {9, 9, 255},                     // the far corner (7, 7) alike
      {10, 8, 255 * (3 - r5)},
      {10, 10, 0},                     // 3√2 - 0.5 off: beyond
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(r.At(c.x, c.y, 1), c.alpha, 0.6) << c.x << "," << c.y;
  }
}

// The edge an outside stroke grows from lies nearest where an opaque
// pixel holds it, not a faint one beside it: below a bar (rows 1 to 3), a
// pixel of alpha 26 at (4, 4) puts its edge 1.4 from (5, 4), while the bar
// above puts it 0.5 away, so a stroke of 1 covers (5, 4) fully, as it does
// (6, 4) with nothing beside it.
TEST_F(EffectsTest, AStrokeGrowsFromTheNearestEdgeBesideAFaintPixel) {
  Samples alpha(32, 255);
  for (std::uint32_t x = 0; x < 8; ++x) alpha[24 + x] = x == 3 ? 26 : 0;
  LayerSpec l = PlaneLayer(1, 1, 5, 9, 8, {{0, Samples(32, 100)}, {-1, alpha}});
  l.extraInfo = qft::BlockOf("lfx2", Effects({Stroke("OutF", 1)}));
  const Rendered r = qft::RenderRecipe(Document(1, 8, 10, 7, {l}));
  ASSERT_EQ(r.status, 1);
  EXPECT_NEAR(r.At(6, 4, 1), 255, 0.6);
  EXPECT_NEAR(r.At(5, 4, 1), 255, 0.6);
  EXPECT_NEAR(r.At(5, 4, 0), 0.3 * 255, 0.6);
  EXPECT_NEAR(r.At(5, 5, 1), 0, 0.6);  // a pixel farther down: the edge is 1.5 away
}

// A stroke of a soft layer (alpha 64 of 255 everywhere, a 3 × 3 square at
// (2, 2)), as Photoshop strokes a raster layer of partial transparency:
// whatever the layer covers at all is the shape an outside stroke grows
// from, and the stroke fills the part of each pixel the content leaves
// (the content at 0.25, the stroke at 0.75: opaque together, also at the
// layer's opacity); an inside stroke covers all of the soft part, cut by
// the layer's shape.
TEST_F(EffectsTest, StrokesOfASoftLayer) {
  const double red = 0.3 * 255, grey = 100, a = 64.0 / 255;
  struct Case {
    const char* position;
    std::uint8_t opacity;
    double insideAlpha, insideColour;  // pixel (3, 3)
    double besideAlpha;                // pixel (1, 3), one out of the side
  } cases[] = {
      // The edge lies a - 0.5 beyond the outermost pixel's centre: the pixel
      // beside it is covered 1 + 0.5 - (1 - (a - 0.5)) = a.
      {"OutF", 255, 255, a * grey + (1 - a) * red, 64},
      {"OutF", 128, 128.0, a * grey + (1 - a) * red, 64 * 128.0 / 255},
      {"InsF", 255, 64, red, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.position) + " at " + std::to_string(c.opacity));
    LayerSpec l = PlaneLayer(2, 2, 5, 5, 8, {{0, Samples(9, 100)}, {-1, Samples(9, 64)}});
    l.opacity = c.opacity;
    l.extraInfo = qft::BlockOf("lfx2", Effects({Stroke(c.position, 1)}));
    const Rendered r = qft::RenderRecipe(Document(1, 8, 7, 7, {l}));
    ASSERT_EQ(r.status, 1);
    EXPECT_TRUE(r.skippedReasons.empty());
    EXPECT_NEAR(r.At(3, 3, 1), c.insideAlpha, 0.6);
    // Each blended step is held in levels: the stroke's grey is 77.
    EXPECT_NEAR(r.At(3, 3, 0), c.insideColour, 1.0);
    EXPECT_NEAR(r.At(1, 3, 1), c.besideAlpha, 0.6);
    EXPECT_NEAR(r.At(0, 3, 1), 0, 0.01);
  }
  // Fill opacity 0 leaves an outside stroke around the shape, not under it.
  PsdSpec emptied = Square(7, 2, 3, Effects({Stroke("OutF", 1)}));
  qft::AppendBytes(emptied.layers[0].extraInfo, qft::BlockOf("iOpa", Bytes{0, 0, 0, 0}));
  const Rendered e = qft::RenderRecipe(emptied);
  ASSERT_EQ(e.status, 1);
  EXPECT_NEAR(e.At(3, 3, 1), 0, 0.01);
  EXPECT_NEAR(e.At(1, 3, 1), 255, 0.6);
}

// A gradient fill layer drawn from its pixels (alpha 64: a gradient's
// transparency) has its effects follow its vector shape, x 2 to 6 of 8:
// an outside stroke of 1 lies beside the shape, not under its soft
// content; an inside one covers the shape's rim fully, not at the
// content's alpha.  A raster layer of the same pixels is stroked by its
// alpha (StrokesOfASoftLayer).
TEST_F(EffectsTest, AFillLayersEffectsFollowItsVectorShape) {
  const double red = 0.3 * 255, grey = 100;
  struct Case {
    const char* position;
    double besideAlpha;                  // pixel (1, 1)
    double rimAlpha, rimColour;          // pixel (2, 1)
    double innerAlpha;                   // pixel (3, 1)
  } cases[] = {
      {"OutF", 255, 64, grey, 64},
      {"InsF", 0, 255, red, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    LayerSpec l = PlaneLayer(0, 2, 3, 6, 8, {{0, Samples(12, 100)}, {-1, Samples(12, 64)}});
    l.extraInfo = qft::BlockOf("lfx2", Effects({Stroke(c.position, 1)}));
    qft::AppendBytes(l.extraInfo, qft::BlockOf("GdFl", Bytes{0, 0, 0, 16}));
    qft::AppendBytes(l.extraInfo, qft::BlockOf("vmsk", qft::RectangleVectorMask(0.25, 0.75)));
    const Rendered r = qft::RenderRecipe(Document(1, 8, 8, 3, {l}));
    ASSERT_EQ(r.status, 1);
    EXPECT_TRUE(r.skippedReasons.empty());
    EXPECT_NEAR(r.At(1, 1, 1), c.besideAlpha, 0.6);
    EXPECT_NEAR(r.At(0, 1, 1), 0, 0.01);
    EXPECT_NEAR(r.At(2, 1, 1), c.rimAlpha, 0.6);
    EXPECT_NEAR(r.At(2, 1, 0), c.rimColour, 1.0);
    EXPECT_NEAR(r.At(3, 1, 1), c.innerAlpha, 0.6);
  }
}

// A shape layer as Photoshop stores one with its own stroke: a fill of
// grey 200 in columns 2 to 5 of 8 (its vector mask), the stroke of 1
// inside the outline held in its pixels (grey 50 in columns 2 and 5).
LayerSpec StrokedShape(const Bytes& style = StrokeStyle(1)) {
  LayerSpec l = PlaneLayer(0, 2, 3, 6, 8, {{0, Samples{50, 200, 200, 50, 50, 200, 200, 50, 50, 200, 200, 50}},
                                           {-1, Samples(12, 255)}});
  qft::DescriptorWriter colour;
  colour.Double("Rd  ", 200).Double("Grn ", 200).Double("Bl  ", 200);
  qft::DescriptorWriter fill;
  fill.Object("Clr ", colour);
  l.extraInfo = qft::BlockOf("SoCo", fill.Block());
  qft::AppendBytes(l.extraInfo, qft::BlockOf("vmsk", qft::RectangleVectorMask(0.25, 0.75)));
  qft::AppendBytes(l.extraInfo, qft::BlockOf("vstk", style));
  return l;
}

Bytes WhiteOverlay() {
  return Effects({Object("SoFi", "SoFi", {Flag("enab", true), Enum("Md  ", "BlnM", "Nrml"),
                                          Unit("Opct", "#Prc", 100), Rgb(255, 255, 255)})});
}

// A shape's own stroke lies over its overlays and over the layers clipped
// to it, and follows its outline, not a mask's cut: the stroke's columns
// keep grey 50 under a white overlay and over a black layer clipped to the
// shape; with a user mask hiding column 5, column 4 beside the cut takes
// the overlay.  Without its stroke style the overlay covers all; one at
// half opacity is left under the overlay and named.
TEST_F(EffectsTest, AShapesOwnStrokeLiesOverItsOverlaysAndClippedLayers) {
  LayerSpec overlaid = StrokedShape();
  qft::AppendBytes(overlaid.extraInfo, qft::BlockOf("lfx2", WhiteOverlay()));
  const Rendered over = qft::RenderRecipe(Document(1, 8, 8, 3, {overlaid}));
  ASSERT_EQ(over.status, 1);
  EXPECT_TRUE(over.skippedReasons.empty());
  EXPECT_NEAR(over.At(2, 1, 0), 50, 0.6);
  EXPECT_NEAR(over.At(5, 1, 0), 50, 0.6);
  EXPECT_NEAR(over.At(3, 1, 0), 255, 0.6);
  EXPECT_NEAR(over.At(1, 1, 1), 0, 0.01);

  // A stroke at half opacity does not hide the overlay beneath it: left
  // under it, and named.
  LayerSpec faint = StrokedShape(StrokeStyle(1, "Nrml", 50));
  qft::AppendBytes(faint.extraInfo, qft::BlockOf("lfx2", WhiteOverlay()));
  const Rendered under = qft::RenderRecipe(Document(1, 8, 8, 3, {faint}));
  ASSERT_EQ(under.status, 1);
  EXPECT_FALSE(under.skippedReasons.empty());
  EXPECT_NEAR(under.At(2, 1, 0), 255, 0.6);

  LayerSpec bare = PlaneLayer(0, 2, 3, 6, 8, {{0, Samples(12, 200)}, {-1, Samples(12, 255)}});
  bare.extraInfo = qft::BlockOf("lfx2", WhiteOverlay());
  const Rendered unstroked = qft::RenderRecipe(Document(1, 8, 8, 3, {bare}));
  ASSERT_EQ(unstroked.status, 1);
  EXPECT_NEAR(unstroked.At(2, 1, 0), 255, 0.6);

  LayerSpec masked = PlaneLayer(0, 2, 3, 6, 8, {{0, Samples{50, 200, 200, 50, 50, 200, 200, 50, 50, 200, 200, 50}},
                                                {-1, Samples(12, 255)},
                                                {-2, Samples{255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255, 0}}});
  masked.extraInfo = overlaid.extraInfo;
  masked.maskTop = 0, masked.maskLeft = 2, masked.maskBottom = 3, masked.maskRight = 6;
  masked.maskLength = 20;
  const Rendered cut = qft::RenderRecipe(Document(1, 8, 8, 3, {masked}));
  ASSERT_EQ(cut.status, 1);
  EXPECT_NEAR(cut.At(2, 1, 0), 50, 0.6);
  EXPECT_NEAR(cut.At(4, 1, 0), 255, 0.6);
  EXPECT_NEAR(cut.At(5, 1, 1), 0, 0.6);

  // A base with no effects of its own: its stroke over the clipped layer.
  LayerSpec clipped = PlaneLayer(0, 0, 3, 8, 8, {{0, Samples(24, 0)}, {-1, Samples(24, 255)}});
  clipped.clipping = 1;
  const Rendered clip = qft::RenderRecipe(Document(1, 8, 8, 3, {StrokedShape(), clipped}));
  ASSERT_EQ(clip.status, 1);
  EXPECT_TRUE(clip.skippedReasons.empty());
  EXPECT_NEAR(clip.At(2, 1, 0), 50, 0.6);
  EXPECT_NEAR(clip.At(3, 1, 0), 0, 0.6);
  EXPECT_NEAR(clip.At(0, 1, 1), 0, 0.01);
}

// The contour through (0, 0), (0.5, 0.25), (1, 1) as a natural cubic
// spline: its second derivative at the middle point is 3 (6 × the change
// of slope, 1.0, over the span, 1, divided by 2), at the ends 0; a
// quarter of the way along each half it bows by (0.125 - 0.5) × 3 ×
// 0.5² / 6 = -0.046875 below the chord.  Two points are the line they
// give; beyond the end points it is flat.
TEST(EffectsDrawTest, ContourIsANaturalSplineThroughItsPoints) {
  float table[qf::kContourSteps + 1];
  const float in[] = {0.0f, 0.5f, 1.0f}, out[] = {0.0f, 0.25f, 1.0f};
  qf::FillContour(in, out, 3, table);
  EXPECT_NEAR(qf::ContourAt(table, 0.25f), 0.125 - 0.046875, 1e-6);
  EXPECT_NEAR(qf::ContourAt(table, 0.5f), 0.25, 1e-6);
  EXPECT_NEAR(qf::ContourAt(table, 0.75f), 0.625 - 0.046875, 1e-6);
  EXPECT_NEAR(qf::ContourAt(table, 1.0f), 1.0, 1e-6);
  const float lineIn[] = {0.25f, 0.75f}, lineOut[] = {1.0f, 0.0f};
  qf::FillContour(lineIn, lineOut, 2, table);
  EXPECT_NEAR(qf::ContourAt(table, 0.5f), 0.5, 1e-6);
  EXPECT_NEAR(qf::ContourAt(table, 0.1f), 1.0, 1e-6);
  EXPECT_NEAR(qf::ContourAt(table, 0.9f), 0.0, 1e-6);
  qf::FillContour(in, out, 1, table);  // too few points: the straight line
  EXPECT_NEAR(qf::ContourAt(table, 0.3f), 0.3, 1e-6);
}

// A drop shadow's contour remaps its strength: an unblurred shadow of a
// layer at alpha 128 (0.50196) through the contour above is 0.25197 of
// full (on the second half, a = 0.99608: 0.25 a + (1 - a) + (a³ - a) × 3 ×
// 0.25 / 6), 64.25 of 255; the contour's points are read from "TrnS".
TEST_F(EffectsTest, ContourRemapsAShadowsStrength) {
  Bytes points;
  qft::AppendBe32(points, 3);
  for (const auto& p : {std::pair<double, double>{0, 0}, {128, 64}, {255, 255}}) {
    qft::AppendBytes(points, "Objc", 4);
    qft::AppendBytes(points, qft::Body("CrPt", {Item("Hrzn", "doub", Double(p.first)),
                                               Item("Vrtc", "doub", Double(p.second))}));
  }
  // A shadow 3 pixels to the right, unblurred, not knocked out.
  const Bytes contour = Object("TrnS", "ShpC", {qft::Text("Nm  ", "curve"), Item("Crv ", "VlLs", points)});
  const Bytes effects = Effects({Object("DrSh", "DrSh", {Flag("enab", true), Enum("Md  ", "BlnM", "Nrml"), Rgb(0, 0, 0),
                                                  Unit("Opct", "#Prc", 100), Flag("uglg", false),
                                                  Unit("lagl", "#Ang", 180), Unit("Dstn", "#Pxl", 3),
                                                  Unit("Ckmt", "#Pxl", 0), Unit("blur", "#Pxl", 0),
                                                  Flag("layerConceals", false), contour})});
  qf::LayerEffects fx{};
  ASSERT_TRUE(qf::ParseEffects(effects.data(), static_cast<std::uint32_t>(effects.size()), {}, &fx));
  ASSERT_EQ(fx.count, 1u);
  EXPECT_FALSE(fx.effects[0].linearContour);
  ASSERT_EQ(fx.effects[0].contourPoints, 3u);
  EXPECT_NEAR(fx.effects[0].contourIn[1], 128.0 / 255, 1e-6);
  EXPECT_NEAR(fx.effects[0].contourOut[1], 64.0 / 255, 1e-6);
  EXPECT_EQ(fx.missing, 0u);
  LayerSpec l = PlaneLayer(0, 0, 1, 2, 8, {{0, Samples(2, 100)}, {-1, Samples(2, 128)}});
  l.extraInfo = qft::BlockOf("lfx2", effects);
  const Rendered r = qft::RenderRecipe(Document(1, 8, 8, 1, {l}));
  ASSERT_EQ(r.status, 1);
  EXPECT_TRUE(r.skippedReasons.empty());
  // Contour points (in, out) of 128/255 and 64/255 move the curve's middle
  // a little off (0.5, 0.25): worked with those, 0.25197 becomes 0.25152.
  EXPECT_NEAR(r.At(4, 0, 1), 255 * 0.2515, 0.8);
  EXPECT_NEAR(r.At(6, 0, 1), 0, 0.01);
}

// Spread grows the shape by its part of the size (and half a pixel)
// before the rest blurs it, narrower than that part of the whole blur:
// beyond a straight edge, a shadow of size 10 (deviation 4.3) and spread
// 50 % is Φ((5.5 - d) / (0.7 × 2.15)) at distance d, where d is read
// back from the edge blurred by the whole size's weights (a sum of the
// Gaussian's samples, not Φ itself): 0.9996, 0.7423 and 0.2449 at pixels
// 20, 24 and 26; stretching the blurred edge would give a shadow half as
// wide.
TEST_F(EffectsTest, SpreadGrowsTheShapeBeforeTheBlur) {
  const Bytes effects = Effects({Object("DrSh", "DrSh", {Flag("enab", true), Enum("Md  ", "BlnM", "Nrml"),
                                                        Rgb(0, 0, 0), Unit("Opct", "#Prc", 100),
                                                        Flag("uglg", false), Unit("lagl", "#Ang", 0),
                                                        Unit("Dstn", "#Pxl", 0), Unit("Ckmt", "#Prc", 50),
                                                        Unit("blur", "#Pxl", 10),
                                                        Flag("layerConceals", false)})});
  LayerSpec l = PlaneLayer(0, 0, 3, 20, 8, {{0, Samples(60, 100)}, {-1, Samples(60, 255)}});
  l.extraInfo = qft::BlockOf("lfx2", effects);
  const Rendered r = qft::RenderRecipe(Document(1, 8, 40, 3, {l}));
  ASSERT_EQ(r.status, 1);
  EXPECT_TRUE(r.skippedReasons.empty());
  EXPECT_NEAR(r.At(20, 1, 1), 255 * 0.9996, 1.0);
  EXPECT_NEAR(r.At(24, 1, 1), 255 * 0.7423, 1.0);
  EXPECT_NEAR(r.At(26, 1, 1), 255 * 0.2449, 1.0);
}

// The share of a soft pixel an outside stroke takes, drawn before the
// content is mixed in by alpha × opacity: opacity × (1 - alpha) of the
// whole, so (1 - alpha × opacity) × share = opacity × (1 - alpha).
TEST(EffectsDrawTest, StrokeShareLeavesTheContentItsAlpha) {
  struct Case {
    float alpha, opacity, share;
  } cases[] = {
      {0.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 0.0f},   {0.25f, 1.0f, 1.0f},
      {0.0f, 0.4f, 0.4f}, {0.5f, 0.5f, 1.0f / 3}, {1.0f, 0.5f, 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(qf::StrokeShare(c.alpha, c.opacity), c.share, 1e-6) << c.alpha << " " << c.opacity;
  }
}

// A drop shadow moves the shape away from the light; its blur at the
// centre of a one-pixel shape is the Gaussian's centre weight squared.
TEST_F(EffectsTest, DropShadowOffsetAndBlur) {
  // Light from straight above (90°): the shadow falls 2 pixels down.
  const Rendered sharp = qft::RenderRecipe(Square(11, 5, 1, Effects({Shadow(90, 2, 0, 75)})));
  ASSERT_EQ(sharp.status, 1);
  // Every drawn step is held in 8-bit levels: the expected values are
  // rounded to the nearest level.
  EXPECT_NEAR(sharp.At(5, 7, 1), std::round(0.75 * 255), 0.01);
  EXPECT_NEAR(sharp.At(5, 7, 0), 0, 0.01);
  EXPECT_NEAR(sharp.At(5, 6, 1), 0, 0.01);
  EXPECT_NEAR(sharp.At(5, 5, 0), 100, 0.01);  // the layer over it
  // Light from the right (0°): the shadow falls to the left.
  const Rendered left = qft::RenderRecipe(Square(11, 5, 1, Effects({Shadow(0, 3, 0, 100)})));
  EXPECT_NEAR(left.At(2, 5, 1), 255, 0.01);
  // Size 5 is a blur of σ 0.43 × 5 = 2.15 reaching 7 pixels: at the
  // shadow's centre the centre weight squared, one pixel off it the centre
  // weight times its neighbour's.
  const Rendered soft = qft::RenderRecipe(Square(21, 10, 1, Effects({Shadow(90, 3, 5, 100)})));
  ASSERT_EQ(soft.status, 1);
  double sum = 0;
  for (int d = -7; d <= 7; ++d) sum += std::exp(-d * d / (2 * 2.15 * 2.15));
  const double w0 = 1 / sum, w1 = std::exp(-1 / (2 * 2.15 * 2.15)) / sum;
  EXPECT_NEAR(soft.At(10, 13, 1), std::round(255 * w0 * w0), 0.01);
  EXPECT_NEAR(soft.At(11, 13, 1), std::round(255 * w0 * w1), 0.01);
  EXPECT_NEAR(soft.At(10, 12, 1), std::round(255 * w0 * w1), 0.01);

  // An outer glow of the same size is that blur where it stands, its range
  // stretching the strength: at 50 % twice as strong, up to full.
  for (const double range : {100.0, 50.0, 1.0}) {
    const qft::Bytes glow = Object("OrGl", "OrGl", {Flag("enab", true), Enum("Md  ", "BlnM", "Nrml"),
                                                    Rgb(255, 255, 255), Unit("Opct", "#Prc", 100),
                                                    Unit("blur", "#Pxl", 5), Unit("Inpr", "#Prc", range)});
    const Rendered r = qft::RenderRecipe(Square(21, 10, 1, Effects({glow})));
    ASSERT_EQ(r.status, 1);
    const double want = std::min(1.0, w0 * w1 / (range / 100));
    EXPECT_NEAR(r.At(11, 10, 1), std::round(255 * want), 0.01) << range;
    EXPECT_NEAR(r.At(11, 10, 0), 255, 0.01);
    EXPECT_NEAR(r.At(10, 10, 0), 100, 0.01);  // the layer over it
  }
}

// A glow of a gradient (white, opaque to 10 % and no smoothness) runs
// through its transparency as its strength m falls: 0.1 + 0.9 m, faded
// out below m = 1 / 60.  Size 5 on a one-pixel square, as above: one
// pixel off it m = w0 × w1 (0.0309, 60 m past 1), three off m = w0 × w3
// (0.0130, 60 m = 0.78).
TEST_F(EffectsTest, AGradientGlowRunsThroughItsTransparency) {
  auto list = [](const std::vector<std::vector<Bytes>>& stops) {
    Bytes out;
    qft::AppendBe32(out, static_cast<std::uint32_t>(stops.size()));
    for (const std::vector<Bytes>& items : stops) {
      qft::AppendBytes(out, "Objc", 4);
      qft::AppendBytes(out, qft::Body("Clrt", items));
    }
    return out;
  };
  auto at = [](std::uint32_t location) {
    Bytes v;
    qft::AppendBe32(v, location);
    return Item("Lctn", "long", v);
  };
  const Bytes white = Rgb(255, 255, 255);
  const Bytes gradient = Object(
      "Grad", "Grdn",
      {Enum("GrdF", "GrdF", "CstS"), Item("Intr", "doub", Double(0)),
       Item("Clrs", "VlLs", list({{white, at(0)}, {white, at(4096)}})),
       Item("Trns", "VlLs", list({{Unit("Opct", "#Prc", 100), at(0)}, {Unit("Opct", "#Prc", 10), at(4096)}}))});
  const Bytes glow = Object("OrGl", "OrGl", {Flag("enab", true), Enum("Md  ", "BlnM", "Nrml"), gradient,
                                             Unit("Opct", "#Prc", 100), Unit("blur", "#Pxl", 5),
                                             Unit("Inpr", "#Prc", 100)});
  const Rendered r = qft::RenderRecipe(Square(21, 10, 1, Effects({glow})));
  ASSERT_EQ(r.status, 1);
  EXPECT_TRUE(r.skippedReasons.empty());
  double sum = 0;
  for (int d = -7; d <= 7; ++d) sum += std::exp(-d * d / (2 * 2.15 * 2.15));
  const double w0 = 1 / sum, w1 = std::exp(-1 / (2 * 2.15 * 2.15)) / sum, w3 = std::exp(-9 / (2 * 2.15 * 2.15)) / sum;
  const double near = w0 * w1, far = w0 * w3;
  EXPECT_NEAR(r.At(11, 10, 1), 255 * (0.1 + 0.9 * near), 0.6);
  EXPECT_NEAR(r.At(13, 10, 1), 255 * (0.1 + 0.9 * far) * 60 * far, 0.6);
  EXPECT_NEAR(r.At(11, 10, 0), 255, 0.01);
}

// A layer with effects clipped to a base shows only within the base's
// coverage however the clipping group is drawn: as a group, in sequence
// ("blend clipped layers as group" off), or on a pass-through group.
TEST_F(EffectsTest, AClippedStyledLayerStaysWithinItsBase) {
  const Bytes overlay = Effects({Object("SoFi", "SoFi", {Flag("enab", true), Enum("Md  ", "BlnM", "Nrml"),
                                                         Unit("Opct", "#Prc", 100), Rgb(255, 255, 255)})});
  const LayerSpec base = PlaneLayer(0, 0, 2, 3, 8, {{0, Samples(6, 100)}, {-1, Samples(6, 255)}});
  LayerSpec clipped = PlaneLayer(0, 0, 2, 6, 8, {{0, Samples(12, 50)}, {-1, Samples(12, 255)}});
  clipped.clipping = 1;
  clipped.extraInfo = qft::BlockOf("lfx2", overlay);
  LayerSpec inSequence = base;
  inSequence.extraInfo = qft::BlockOf("clbl", Bytes{0, 0, 0, 0});
  LayerSpec divider, header;
  divider.extraInfo = qft::SectionBlock(3);
  header.extraInfo = qft::SectionBlock(1, "pass");
  std::copy_n("pass", 4, header.blendKey);
  struct Case {
    const char* what;
    std::vector<LayerSpec> layers;
  } cases[] = {
      {"as a group", {base, clipped}},
      {"in sequence", {inSequence, clipped}},
      {"on a pass-through group", {divider, base, header, clipped}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Rendered r = qft::RenderRecipe(Document(1, 8, 6, 2, c.layers));
    ASSERT_EQ(r.status, 1);
    EXPECT_TRUE(r.skippedReasons.empty());
    for (std::uint32_t y = 0; y < 2; ++y) {
      for (std::uint32_t x = 0; x < 6; ++x) {
        EXPECT_NEAR(r.At(x, y, 1), x < 3 ? 255 : 0, 0.01) << x << ", " << y;
        if (x < 3) {
          EXPECT_NEAR(r.At(x, y, 0), 255, 0.01) << x << ", " << y;
        }
      }
    }
  }
}

// A colour overlay replaces the layer's colour inside its shape, also with
// the fill opacity at 0; the master switch off hides every effect.
TEST_F(EffectsTest, OverlayAndFillOpacity) {
  const Bytes overlay = Effects({Object("SoFi", "SoFi", {Flag("enab", true), Enum("Md  ", "BlnM", "Nrml"),
                                                         Unit("Opct", "#Prc", 100), Rgb(255, 255, 255)})});
  PsdSpec doc = Square(4, 1, 2, overlay);
  doc.layers[0].extraInfo = qft::BlockOf("lfx2", overlay);
  qft::AppendBytes(doc.layers[0].extraInfo, qft::BlockOf("iOpa", Bytes{0, 0, 0, 0}));
  const Rendered r = qft::RenderRecipe(doc);
  ASSERT_EQ(r.status, 1);
  EXPECT_NEAR(r.At(1, 1, 0), 255, 0.01);
  EXPECT_NEAR(r.At(1, 1, 1), 255, 0.01);
  EXPECT_NEAR(r.At(0, 0, 1), 0, 0.01);
  // Blended as a group with the content, the overlay takes the fill
  // opacity too: at 0 nothing shows.
  qft::AppendBytes(doc.layers[0].extraInfo, qft::BlockOf("infx", Bytes{1, 0, 0, 0}));
  const Rendered grouped = qft::RenderRecipe(doc);
  ASSERT_EQ(grouped.status, 1);
  EXPECT_NEAR(grouped.At(1, 1, 1), 0, 0.01);
  const Rendered off = qft::RenderRecipe(Square(4, 1, 2, Effects({Stroke("OutF", 1)}, false)));
  ASSERT_EQ(off.status, 1);
  EXPECT_TRUE(off.skippedReasons.empty());
  EXPECT_NEAR(off.At(0, 0, 1), 0, 0.01);
  EXPECT_NEAR(off.At(1, 1, 0), 100, 0.01);
}

// A satin is where two copies of the shape, moved apart along its angle,
// differ: on a bar, its ends; inverted, its middle.
TEST_F(EffectsTest, SatinMarksWhereTheMovedCopiesDiffer) {
  for (const bool invert : {false, true}) {
    SCOPED_TRACE(invert);
    const Bytes satin = Object("ChFX", "ChFX", {Flag("enab", true), Enum("Md  ", "BlnM", "Nrml"), Rgb(0, 0, 0),
                                                Unit("Opct", "#Prc", 100), Unit("lagl", "#Ang", 0),
                                                Unit("Dstn", "#Pxl", 2), Unit("blur", "#Pxl", 0),
                                                Flag("Invr", invert)});
    LayerSpec bar = PlaneLayer(1, 1, 2, 8, 8, {{0, Samples(7, 100)}, {-1, Samples(7, 255)}});
    bar.extraInfo = qft::BlockOf("lfx2", Effects({satin}));
    const Rendered r = qft::RenderRecipe(Document(1, 8, 9, 3, {bar}));
    ASSERT_EQ(r.status, 1);
    EXPECT_TRUE(r.skippedReasons.empty());
    const double ends = invert ? 100 : 0, middle = invert ? 0 : 100;
    for (std::uint32_t x : {1u, 2u, 6u, 7u}) EXPECT_NEAR(r.At(x, 1, 0), ends, 0.01) << x;
    for (std::uint32_t x : {3u, 4u, 5u}) EXPECT_NEAR(r.At(x, 1, 0), middle, 0.01) << x;
  }
}

// A smooth inner bevel lights the edge that faces the light (the highlight
// screens it lighter) and darkens the one turned away; a flat inside is
// left as it is.
TEST_F(EffectsTest, BevelLightsTheEdgeFacingTheLight) {
  auto bevel = [](double angle) {
    return Object("ebbl", "ebbl", {Flag("enab", true), Enum("hglM", "BlnM", "Scrn"), Object("hglC", "RGBC", {
                                       Item("Rd  ", "doub", Double(255)), Item("Grn ", "doub", Double(255)),
                                       Item("Bl  ", "doub", Double(255))}),
                                   Unit("hglO", "#Prc", 100), Enum("sdwM", "BlnM", "Mltp"),
                                   Object("sdwC", "RGBC", {Item("Rd  ", "doub", Double(0)),
                                                           Item("Grn ", "doub", Double(0)),
                                                           Item("Bl  ", "doub", Double(0))}),
                                   Unit("sdwO", "#Prc", 100), Enum("bvlT", "bvTq", "SfBL"),
                                   Enum("bvlS", "BESl", "InrB"), Flag("uglg", false),
                                   Unit("lagl", "#Ang", angle), Unit("Lald", "#Ang", 30),
                                   Unit("srgR", "#Prc", 100), Unit("blur", "#Pxl", 3),
                                   Enum("bvlD", "BESs", "In  ")});
  };
  // Light from above (90°) lights the top edge; from below (270°) darkens it.
  const Rendered lit = qft::RenderRecipe(Square(30, 5, 20, Effects({bevel(90)})));
  const Rendered dark = qft::RenderRecipe(Square(30, 5, 20, Effects({bevel(270)})));
  ASSERT_EQ(lit.status, 1);
  ASSERT_EQ(dark.status, 1);
  EXPECT_TRUE(lit.skippedReasons.empty());
  EXPECT_GT(lit.At(15, 6, 0), 110);   // the top edge, inside
  EXPECT_LT(dark.At(15, 6, 0), 90);
  EXPECT_LT(lit.At(15, 23, 0), 90);   // the bottom edge turns away
  EXPECT_NEAR(lit.At(15, 15, 0), 100, 0.5);  // the flat middle
  EXPECT_NEAR(lit.At(2, 2, 1), 0, 0.01);     // nothing outside an inner bevel
  // An emboss lights both halves of the lit edge, inside and out; a
  // pillow emboss sinks the outer half, which turns dark there.
  Bytes emboss = bevel(90), pillow = bevel(90);
  const auto restyle = [](Bytes* b, const char* style) {
    const std::string from = "InrB";
    auto at = std::search(b->begin(), b->end(), from.begin(), from.end());
    ASSERT_NE(at, b->end());
    const std::string to = style;
    std::size_t i = static_cast<std::size_t>(at - b->begin());
    b->erase(b->begin() + static_cast<std::ptrdiff_t>(i), b->begin() + static_cast<std::ptrdiff_t>(i + 4));
    // The enum value is a length-prefixed key: rewrite its length too.
    b->insert(b->begin() + static_cast<std::ptrdiff_t>(i), to.begin(), to.end());
    const auto n = static_cast<std::uint32_t>(to.size());
    (*b)[i - 4] = static_cast<std::uint8_t>(n >> 24), (*b)[i - 3] = static_cast<std::uint8_t>(n >> 16);
    (*b)[i - 2] = static_cast<std::uint8_t>(n >> 8), (*b)[i - 1] = static_cast<std::uint8_t>(n);
  };
  restyle(&emboss, "Embs");
  restyle(&pillow, "PlEb");
  const Rendered raised = qft::RenderRecipe(Square(30, 5, 20, Effects({emboss})));
  const Rendered sunk = qft::RenderRecipe(Square(30, 5, 20, Effects({pillow})));
  ASSERT_EQ(raised.status, 1);
  ASSERT_EQ(sunk.status, 1);
  EXPECT_TRUE(sunk.skippedReasons.empty());
  EXPECT_GT(raised.At(15, 6, 0), 110);  // inside the top edge: lit for both
  EXPECT_GT(sunk.At(15, 6, 0), 110);
  EXPECT_GT(raised.At(15, 4, 1), 10);   // above it, outside: a highlight
  EXPECT_GT(raised.At(15, 4, 0), 200);
  EXPECT_GT(sunk.At(15, 4, 1), 10);     // a shadow
  EXPECT_LT(sunk.At(15, 4, 0), 50);
}

// A small emboss's height field spans its size and the rim pixel: a
// pillow emboss of 5 pixels, lit from above, still lights the third row
// inside the top edge and shades the third row above it (its half of 2.5
// pixels alone leaves them some 20 levels fainter).
TEST_F(EffectsTest, ASmallEmbossReachesPastItsHalfSize) {
  const Bytes pillow = Object(
      "ebbl", "ebbl",
      {Flag("enab", true), Enum("hglM", "BlnM", "Scrn"),
       Object("hglC", "RGBC", {Item("Rd  ", "doub", Double(255)), Item("Grn ", "doub", Double(255)),
                               Item("Bl  ", "doub", Double(255))}),
       Unit("hglO", "#Prc", 100), Enum("sdwM", "BlnM", "Mltp"),
       Object("sdwC", "RGBC", {Item("Rd  ", "doub", Double(0)), Item("Grn ", "doub", Double(0)),
                               Item("Bl  ", "doub", Double(0))}),
       Unit("sdwO", "#Prc", 100), Enum("bvlT", "bvTq", "SfBL"), Enum("bvlS", "BESl", "PlEb"),
       Flag("uglg", false), Unit("lagl", "#Ang", 90), Unit("Lald", "#Ang", 30), Unit("srgR", "#Prc", 100),
       Unit("blur", "#Pxl", 5), Enum("bvlD", "BESs", "In  ")});
  const Rendered r = qft::RenderRecipe(Square(30, 5, 20, Effects({pillow})));
  ASSERT_EQ(r.status, 1);
  EXPECT_TRUE(r.skippedReasons.empty());
  EXPECT_GT(r.At(15, 7, 0), 135);  // grey 100 screened by about 70 of 255
  EXPECT_GT(r.At(15, 2, 1), 60);   // the sunk half's shadow, about 78
  EXPECT_NEAR(r.At(15, 15, 0), 100, 0.5);
}

// A drop shadow the layer knocks out does not show through the layer's
// translucent outside stroke either; beyond the stroke, or when the layer
// does not knock it out, it does.
TEST_F(EffectsTest, AKnockedOutShadowStaysOutOfTheOutsideStroke) {
  const auto shadow = [](bool conceals) {
    return Object("DrSh", "DrSh", {Flag("enab", true), Enum("Md  ", "BlnM", "Nrml"), Rgb(0, 0, 0),
                                   Unit("Opct", "#Prc", 100), Flag("uglg", false), Unit("lagl", "#Ang", 0),
                                   Unit("Dstn", "#Pxl", 3), Unit("Ckmt", "#Pxl", 0), Unit("blur", "#Pxl", 0),
                                   Flag("layerConceals", conceals)});
  };
  const Bytes stroke = Object("FrFX", "FrFX", {Flag("enab", true), Enum("Styl", "FStl", "OutF"),
                                               Enum("PntT", "FrFl", "SClr"), Enum("Md  ", "BlnM", "Nrml"),
                                               Unit("Opct", "#Prc", 50), Unit("Sz  ", "#Pxl", 2),
                                               Rgb(255, 0, 0)});
  // The square spans 5..8; the shadow falls 3 to the left (2..5), the
  // stroke covers 3..4.
  const Rendered out = qft::RenderRecipe(Square(16, 5, 4, Effects({shadow(true), stroke})));
  const Rendered under = qft::RenderRecipe(Square(16, 5, 4, Effects({shadow(false), stroke})));
  ASSERT_EQ(out.status, 1);
  ASSERT_EQ(under.status, 1);
  EXPECT_TRUE(out.skippedReasons.empty());
  for (const std::uint32_t x : {3u, 4u}) {
    SCOPED_TRACE(x);
    EXPECT_NEAR(out.At(x, 6, 1), 127.5, 1);  // the stroke alone, half red
    EXPECT_NEAR(out.At(x, 6, 0), 76.5, 1);
    EXPECT_NEAR(under.At(x, 6, 1), 255, 0.01);  // over the shadow
    EXPECT_NEAR(under.At(x, 6, 0), 38.25, 1);
  }
  EXPECT_NEAR(out.At(2, 6, 1), 255, 0.01);  // beyond the stroke
  EXPECT_NEAR(out.At(2, 6, 0), 0, 0.01);
}

// A gradient overlay bends through its stops as a stroke's gradient does:
// grey 0, 64 and 255 at 0, 25 % and 100 %, fully smooth, left to right
// over an 8-pixel square, sampled at the pixel's centre.  At x 9 (t
// 0.6875) that is 189, where easing each step alone gives 179.
TEST_F(EffectsTest, AGradientOverlayBendsThroughItsStops) {
  qft::DescriptorWriter gradient;
  gradient.Enum("GrdF", "GrdF", "CstS").Double("Intr", 4096);
  gradient.List("Clrs", {GreyStop(0, 0), GreyStop(64, 1024), GreyStop(255, 4096)}).List("Trns", {OpaqueStop(0), OpaqueStop(4096)});
  const Bytes overlay = Object("GrFl", "GrFl",
                               {Flag("enab", true), Enum("Md  ", "BlnM", "Nrml"), Unit("Opct", "#Prc", 100),
                                Item("Grad", "Objc", gradient.Descriptor()), Unit("Angl", "#Ang", 0),
                                Enum("Type", "GrdT", "Lnr "), Unit("Scl ", "#Prc", 100), Flag("Algn", true)});
  const Rendered r = qft::RenderRecipe(Square(16, 4, 8, Effects({overlay})));
  ASSERT_EQ(r.status, 1);
  EXPECT_TRUE(r.skippedReasons.empty());
  qf::EffectGradient g{};
  g.smoothness = 1;
  g.colourStops = 3;
  g.colourAt[1] = 0.25f, g.colourAt[2] = 1;
  for (int c = 0; c < 3; ++c) g.colours[1][c] = 64 / 255.0f, g.colours[2][c] = 1;
  g.alphaStops = 2;
  g.alphaAt[1] = 1;
  g.alphas[0] = g.alphas[1] = 1;
  for (std::uint32_t x = 4; x < 12; ++x) {
    float rgb[3], alpha = 0;
    qf::GradientAt(g, (static_cast<float>(x) + 0.5f - 4) / 8, rgb, &alpha);
    EXPECT_NEAR(r.At(x, 8, 0), 255 * rgb[0], 0.6) << x;
  }
  EXPECT_NEAR(r.At(9, 8, 0), 189, 0.6);
}

// A gradient's parameter runs along its angle across the layer's box, and
// its colour between the stops, eased by the smoothness.
TEST(EffectsDrawTest, GradientGeometryAndStops) {
  qf::Effect e{};
  e.gradientAngle = 90;  // bottom to top
  e.scale = 1;
  e.style = qf::GradientStyle::kLinear;
  EXPECT_NEAR(qf::GradientParameter(e, 5, 10, 0, 0, 10, 10), 0.0, 1e-6);
  EXPECT_NEAR(qf::GradientParameter(e, 5, 0, 0, 0, 10, 10), 1.0, 1e-6);
  EXPECT_NEAR(qf::GradientParameter(e, 2, 5, 0, 0, 10, 10), 0.5, 1e-6);
  e.gradientAngle = 0;  // left to right, halved by a scale of 50 %
  e.scale = 0.5f;
  EXPECT_NEAR(qf::GradientParameter(e, 6, 5, 0, 0, 10, 10), 0.7, 1e-5);
  e.style = qf::GradientStyle::kReflected;
  e.scale = 1;
  EXPECT_NEAR(qf::GradientParameter(e, 2.5f, 5, 0, 0, 10, 10), 0.5, 1e-5);
  e.style = qf::GradientStyle::kRadial;
  e.reverse = true;
  EXPECT_NEAR(qf::GradientParameter(e, 5, 2, 0, 0, 10, 10), 0.4, 1e-5);

  qf::EffectGradient g{};
  g.colourStops = 2;
  g.colourAt[1] = 1;
  g.colours[1][0] = 1;  // black to red
  g.alphaStops = 2;
  g.alphaAt[0] = 0.5f;
  g.alphaAt[1] = 1;
  g.alphas[0] = 1;
  float rgb[3], alpha = 0;
  qf::GradientAt(g, 0.25f, rgb, &alpha);
  EXPECT_NEAR(rgb[0], 0.25, 1e-6);
  EXPECT_NEAR(alpha, 1.0, 1e-6);  // before the first transparency stop
  qf::GradientAt(g, 0.75f, rgb, &alpha);
  EXPECT_NEAR(alpha, 0.5, 1e-6);
  g.smoothness = 1;  // half way to the smoothstep: 0.25 + 0.5 × (0.15625 - 0.25)
  qf::GradientAt(g, 0.25f, rgb, &alpha);
  EXPECT_NEAR(rgb[0], 0.203125, 1e-6);
  // The transparency is eased alike (clipping-mask2.psd's fade to
  // transparent): at 0.625, a quarter along its ramp, 1 - 0.203125.
  qf::GradientAt(g, 0.625f, rgb, &alpha);
  EXPECT_NEAR(alpha, 0.796875, 1e-6);
  // A midpoint at 0.25 of the span puts half-way there: the transparency
  // ramp from 0.5 to 1 is at 0.5 by 0.625, then at 0.75 a third of the
  // rest, u = 0.5 + 0.5 × (0.5 - 0.25) / 0.75 = 2/3, eased to
  // u + (3u² - 2u³ - u) / 2 = 19/27.
  g.alphaMid[1] = 0.25f;
  qf::GradientAt(g, 0.625f, rgb, &alpha);
  EXPECT_NEAR(alpha, 0.5, 1e-6);
  qf::GradientAt(g, 0.75f, rgb, &alpha);
  EXPECT_NEAR(alpha, 1.0 - 19.0 / 27.0, 1e-6);
  // Straight, it would be 1 - 2/3.
  g.smoothness = 0;
  qf::GradientAt(g, 0.75f, rgb, &alpha);
  EXPECT_NEAR(alpha, 1.0 / 3.0, 1e-6);
}

// At full smoothness a gradient bends through its stops as a cubic whose
// slope at an inner stop is the chord between its neighbours and at an
// end half the chord to its neighbour, held within each step's values.
// Red 0, 1, 0 at 0, 0.5, 1: flat at the peak, each end's slope 0.5 of its
// step, so a step is h01 + 0.5 h10 of Hermite's weights at u: 0.5625 at
// u = 0.5, 0.2265625 at u = 0.25 (two stops would ease to 0.203125).  Red
// 0, 0.9, 1: slope 1 at the middle stop (0.5 of each step), 0.05 at the
// far end, so the second step at u = 0.5 overshoots to 1.00625 and is
// held at 1 (straight: 0.95); the first at u = 0.75 is 0.9 h01 + 0.45 h10
// + 0.5 h11 = 0.71015625.
TEST(EffectsDrawTest, SmoothGradientsBendThroughTheirStops) {
  qf::EffectGradient g{};
  g.smoothness = 1;
  g.colourStops = 3;
  g.colourAt[1] = 0.5f;
  g.colourAt[2] = 1;
  g.colours[1][0] = 1;
  float rgb[3], alpha = 0;
  qf::GradientAt(g, 0.25f, rgb, &alpha);
  EXPECT_NEAR(rgb[0], 0.5625, 1e-6);
  qf::GradientAt(g, 0.125f, rgb, &alpha);
  EXPECT_NEAR(rgb[0], 0.2265625, 1e-6);
  qf::GradientAt(g, 0.875f, rgb, &alpha);  // the falling half mirrors it
  EXPECT_NEAR(rgb[0], 0.2265625, 1e-6);
  EXPECT_NEAR(alpha, 1.0, 1e-6);
  g.colours[1][0] = 0.9f;
  g.colours[2][0] = 1;
  qf::GradientAt(g, 0.75f, rgb, &alpha);
  EXPECT_NEAR(rgb[0], 1.0, 1e-6);
  qf::GradientAt(g, 0.375f, rgb, &alpha);
  EXPECT_NEAR(rgb[0], 0.71015625, 1e-6);
  g.smoothness = 0;
  qf::GradientAt(g, 0.75f, rgb, &alpha);
  EXPECT_NEAR(rgb[0], 0.95, 1e-6);
}

// A gradient stroke's gradient spans the stroke: the edge of a raster
// square (its rectangle, rows 5 to 11, less its rim: 6 to 10) grown by the
// stroke's 2 pixels outside, 4 to 12, sampled at the pixel's corner.  Black
// at the bottom to white at the top, straight: t = (12 - y) / 8, so 127.5
// beside the square's middle row (y 8), 191.25 at y 6, 31.875 just below
// it (y 11) and black two rows below (y 12).
TEST_F(EffectsTest, AGradientStrokeSpansTheStroke) {
  qft::DescriptorWriter gradient;
  gradient.Enum("GrdF", "GrdF", "CstS").Double("Intr", 0);
  gradient.List("Clrs", {GreyStop(0, 0), GreyStop(255, 4096)}).List("Trns", {OpaqueStop(0), OpaqueStop(4096)});
  const Bytes stroke = Object(
      "FrFX", "FrFX",
      {Flag("enab", true), Enum("Styl", "FStl", "OutF"), Enum("PntT", "FrFl", "GrFl"),
       Enum("Md  ", "BlnM", "Nrml"), Unit("Opct", "#Prc", 100), Unit("Sz  ", "#Pxl", 2),
       Item("Grad", "Objc", gradient.Descriptor()), Unit("Angl", "#Ang", 90),
       Enum("Type", "GrdT", "Lnr "), Unit("Scl ", "#Prc", 100), Flag("Algn", true)});
  const Rendered r = qft::RenderRecipe(Square(16, 5, 6, Effects({stroke})));
  ASSERT_EQ(r.status, 1);
  EXPECT_TRUE(r.skippedReasons.empty());
  struct Point {
    std::uint32_t x, y;
    double grey;
  } points[] = {{3, 8, 127.5}, {4, 6, 191.25}, {7, 11, 31.875}, {7, 12, 0}, {7, 4, 255}};
  for (const Point& p : points) {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
    EXPECT_NEAR(r.At(p.x, p.y, 1), 255, 0.6);
    EXPECT_NEAR(r.At(p.x, p.y, 0), p.grey, 0.6);
  }
}

// A pattern overlay tiles the document's pattern from the layer's top left
// (it is linked with the layer), moved by its phase and scaled; a pattern
// the document lacks is reported.
TEST_F(EffectsTest, PatternOverlayTilesTheDocumentsPattern) {
  const Bytes red{10, 20, 30, 40}, green{1, 2, 3, 4}, blue{5, 6, 7, 8};
  struct Case {
    double scale, phase;
    std::uint32_t x, y;
    std::uint8_t want;  // red sample
  } cases[] = {
      {100, 0, 1, 1, 10}, {100, 0, 2, 1, 20}, {100, 0, 3, 2, 30}, {100, 0, 4, 2, 40},
      {100, 1, 1, 1, 20}, {200, 0, 2, 1, 10}, {200, 0, 3, 1, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.scale) + " " + std::to_string(c.phase) + " at " +
                 std::to_string(c.x) + "," + std::to_string(c.y));
    LayerSpec l = PlaneLayer(1, 1, 5, 5, 8, {{0, Samples(16, 0)}, {1, Samples(16, 0)},
                                             {2, Samples(16, 0)}, {-1, Samples(16, 255)}});
    l.extraInfo = qft::BlockOf("lfx2", Effects({qft::PatternOverlay("pat-1", c.scale, c.phase)}));
    PsdSpec doc = Document(3, 8, 6, 6, {l});
    doc.sectionBlocks = qft::PatternsBlock("pat-1", 2, 2, {red, green, blue});
    const Rendered r = qft::RenderRecipe(doc);
    ASSERT_EQ(r.status, 1);
    EXPECT_TRUE(r.skippedReasons.empty());
    EXPECT_NEAR(r.At(c.x, c.y, 0), c.want, 0.01);
  }
  LayerSpec l = PlaneLayer(1, 1, 5, 5, 8, {{0, Samples(16, 0)}, {-1, Samples(16, 255)}});
  l.extraInfo = qft::BlockOf("lfx2", Effects({qft::PatternOverlay("other")}));
  PsdSpec doc = Document(1, 8, 6, 6, {l});
  doc.sectionBlocks = qft::PatternsBlock("pat-1", 2, 2, {red, green, blue});
  const Rendered missing = qft::RenderRecipe(doc);
  ASSERT_EQ(missing.status, 1);
  EXPECT_EQ(missing.skippedReasons, (std::vector<std::uint32_t>{qf::kSkipEffectPart | qf::kSkipFxPattern}));
}

// What is not drawn is reported with the layer: a bevel beside a stroke,
// the legacy block alone, a descriptor that is not one.
TEST_F(EffectsTest, WhatIsNotDrawnIsReported) {
  const Bytes withBevel = Effects({Stroke("OutF", 1), Object("ebbl", "ebbl", {Flag("enab", true),
                                                                             Enum("bvlT", "bvTq", "PrBL")})});
  struct Case {
    const char* key;
    Bytes data;
    std::uint32_t reasons;
  } cases[] = {
      {"lfx2", withBevel, qf::kSkipEffectPart | qf::kSkipFxBevel},  // a chisel bevel
      {"lrFX", Bytes(8, 0), qf::kSkipEffects},
      {"lfx2", Bytes{0, 0, 0, 1, 0, 0, 0, 16}, qf::kSkipEffects},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Rendered r = qft::RenderRecipe(Square(5, 1, 3, c.data, c.key));
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(r.skippedReasons, (std::vector<std::uint32_t>{c.reasons}));
    EXPECT_NEAR(r.At(2, 2, 0), 100, 0.01);  // the layer is drawn
  }
  // A clipped layer's stroke follows its own shape, not the clipped one.
  PsdSpec clipped = Square(5, 1, 3, Effects({Stroke("InsF", 1)}));
  clipped.layers.insert(clipped.layers.begin(), PlaneLayer(0, 0, 5, 5, 8, {{0, Samples(25, 9)}}));
  clipped.layers[1].clipping = 1;
  const Rendered r = qft::RenderRecipe(clipped);
  ASSERT_EQ(r.status, 1);
  EXPECT_EQ(r.skippedReasons, (std::vector<std::uint32_t>{qf::kSkipEffectPart | qf::kSkipFxClipped}));
}

// A user mask white over columns 0..4 with a feather of 1: the edge
// becomes the kernel's sums, hand-worked.
PsdSpec Feathered(double radius) {
  LayerSpec l = PlaneLayer(0, 0, 5, 9, 8, {{0, Samples(45, 200)}, {-2, Samples(25, 255)}});
  l.maskLength = 0;
  l.maskBottom = 5, l.maskRight = 5, l.maskDefault = 0;
  l.maskFlags = 0x10;
  Bytes parameters{0x02};
  qft::AppendBytes(parameters, Double(radius));
  l.maskParameters = parameters;
  return Document(1, 8, 9, 5, {l});
}

// A user mask's feather of radius r is the Gaussian of sigma 1.05 r cut
// after floor(2.5 r) taps each side (Photoshop's drawing of radii 3 and 6
// in layer_mask_data.psd: a sigma of r out to 3 sigma leaves its wide
// feather's tails a few levels off).
TEST_F(EffectsTest, FeatheredMaskIsPhotoshopsCutGaussian) {
  const Rendered r = qft::RenderRecipe(Feathered(1.0));
  ASSERT_EQ(r.status, 1);
  EXPECT_TRUE(r.skippedReasons.empty());
  // Every row alike: the mask is the same down the columns.  The drawn
  // alpha is held in 8-bit levels, so the sums are rounded to one.  Sigma
  // 1.05, two taps each side: weights 1, 0.635391, 0.162991 over 2.596764.
  for (std::uint32_t y : {0u, 2u, 4u}) {
    EXPECT_NEAR(r.At(4, y, 1), std::round(255 * 0.692547), 0.01);  // w0 + w1 + w2
    EXPECT_NEAR(r.At(5, y, 1), std::round(255 * 0.307453), 0.01);  // w1 + w2
    EXPECT_NEAR(r.At(6, y, 1), std::round(255 * 0.062767), 0.01);  // w2
    EXPECT_NEAR(r.At(7, y, 1), 0, 0.01);                            // past the cut
    EXPECT_NEAR(r.At(0, y, 1), 255, 0.01);
  }
  const Rendered wide = qft::RenderRecipe(Feathered(2.0));
  // Sigma 2.1 and five taps each side: at the edge column the weights of
  // d 0..5 (1, 0.892813, 0.635391, 0.360448, 0.162991, 0.05875) summed,
  // over 5.220785; nothing six columns out.
  EXPECT_NEAR(wide.At(4, 2, 1), std::round(255 * 0.595771), 0.02);
  EXPECT_NEAR(wide.At(5, 2, 1), std::round(255 * 0.404229), 0.02);
  EXPECT_NEAR(wide.At(6, 2, 1), std::round(255 * 0.233218), 0.02);
}

// Every failed allocation, read and seek ends the render with a failure
// and leaves nothing allocated, through the effects, their band, the
// document's patterns and a feathered mask.
TEST_F(EffectsTest, EveryKernelFaultFailsCleanly) {
  PsdSpec doc = Square(12, 3, 4, Effects({Shadow(120, 2, 3, 60), Stroke("CtrF", 2),
                                         qft::PatternOverlay("pat-1", 50)}));
  doc.sectionBlocks = qft::PatternsBlock("pat-1", 2, 1, {Bytes{1, 2}, Bytes{3, 4}, Bytes{5, 6}});
  PsdSpec feathered = Feathered(1.5);
  doc.layers.push_back(feathered.layers[0]);
  qft::SweepRenderFaults(doc, [this] { ExpectNoKernelLeaks(); });
  // A shape's own stroke read and drawn again, over an overlay and over a
  // clipped layer.
  LayerSpec overlaid = StrokedShape();
  qft::AppendBytes(overlaid.extraInfo, qft::BlockOf("lfx2", WhiteOverlay()));
  LayerSpec clipped = PlaneLayer(0, 0, 3, 8, 8, {{0, Samples(24, 0)}, {-1, Samples(24, 255)}});
  clipped.clipping = 1;
  qft::SweepRenderFaults(Document(1, 8, 8, 3, {overlaid, StrokedShape(), clipped}),
                         [this] { ExpectNoKernelLeaks(); });
}

}  // namespace

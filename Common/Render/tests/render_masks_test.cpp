// What Photoshop draws from mask parameters, from the user mask that holds
// the vector mask's product with the real user mask, from a gradient
// fill's points on a small box, and from an artboard's background: small
// fixtures with hand-worked pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Format/header.h"
#include "Render/fill_layers.h"
#include "Render/render_layers.h"
#include "render_doc.h"

namespace {

using qft::Bytes;
using qft::DescriptorWriter;
using qft::Document;
using qft::LayerSpec;
using qft::PlaneLayer;
using qft::Rendered;

using Samples = std::vector<std::uint32_t>;

class RenderMasksTest : public qft::KernelTest {};

Bytes SolidGrey(double grey) {
  DescriptorWriter colour;
  colour.Double("Rd  ", grey).Double("Grn ", grey).Double("Bl  ", grey);
  DescriptorWriter fill;
  fill.Object("Clr ", colour);
  return fill.Block();
}

// A shape layer as Photoshop stores one: a solid fill of grey 200 over a
// 6 x 1 canvas whose vector mask covers columns 0..2, its pixels those
// columns (the transparency the vector mask drawn), its user mask channel
// the vector mask's rendering, with the given mask parameters.
LayerSpec Shape(const Bytes& parameters) {
  LayerSpec l = PlaneLayer(0, 0, 1, 3, 8,
                           {{0, Samples(3, 200)}, {1, Samples(3, 200)}, {2, Samples(3, 200)},
                            {-1, Samples(3, 255)}, {-2, Samples(3, 255)}});
  l.maskBottom = 1, l.maskRight = 3, l.maskDefault = 0;
  l.maskFlags = 0x08 | (parameters.empty() ? 0 : 0x10);  // from the vector mask; parameters
  if (!parameters.empty()) l.maskParameters = parameters;
  l.maskLength = 20;
  l.extraInfo = qft::BlockOf("SoCo", SolidGrey(200));
  qft::AppendBytes(l.extraInfo, qft::BlockOf("vmsk", qft::RectangleVectorMask(0, 0.5)));
  return l;
}

// A vector mask's density lowers what lies outside the shape: Photoshop
// draws the fill's colour there too, over the whole canvas, not only the
// pixels stored (layer_mask_data.psd: a density of 204 tints the canvas
// with a fifth of the shape's colour).  Full density keeps the pixels.
TEST_F(RenderMasksTest, AShapesVectorDensityShowsItsColourBeyondItsPixels) {
  const struct {
    const char* what;
    Bytes parameters;
    double outside;  // alpha of columns 3..5
  } kCases[] = {
      {"density 204", Bytes{0x04, 204}, 51},
      {"density 0", Bytes{0x04, 0}, 255},
      {"no parameters", Bytes{}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Rendered r = qft::RenderRecipe(Document(3, 8, 6, 1, {Shape(c.parameters)}));
    ASSERT_EQ(r.status, 1);
    EXPECT_TRUE(r.skippedReasons.empty());
    for (std::uint32_t x = 0; x < 6; ++x) {
      EXPECT_NEAR(r.At(x, 0, 3), x < 3 ? 255 : c.outside, 0.01) << x;
      if (x < 3 || c.outside > 0) {
        EXPECT_NEAR(r.At(x, 0, 0), 200, 0.01) << x;
      }
    }
  }
}

// A vector feather spreads the shape past its pixels: its sharp rendering
// blurred by the Gaussian of sigma 0.975 r, three taps each side for r 1
// (weights 1, 0.590982, 0.121982, 0.008794 over 2.443516), the columns
// past the canvas taking the nearest one's value.  Alpha is held in 8-bit
// levels.
TEST_F(RenderMasksTest, AShapesVectorFeatherSpreadsPastItsPixels) {
  Bytes parameters{0x08};
  DescriptorWriter::AppendDouble(parameters, 1.0);
  const Rendered r = qft::RenderRecipe(Document(3, 8, 6, 1, {Shape(parameters)}));
  ASSERT_EQ(r.status, 1);
  EXPECT_TRUE(r.skippedReasons.empty());
  const double want[6] = {254.082, 241.353, 179.679, 75.321, 13.647, 0.918};
  for (std::uint32_t x = 0; x < 6; ++x) {
    EXPECT_NEAR(r.At(x, 0, 3), std::round(want[x]), 0.01) << x;
    EXPECT_NEAR(r.At(x, 0, 0), 200, 0.01) << x;
  }
}

// A fill without pixels, drawn from its path: the same density applies,
// and the same feather (the path's coverage is the shape's rendering
// above, so the same blurred alpha).
TEST_F(RenderMasksTest, AFillsVectorParametersApplyToItsPath) {
  Bytes feather{0x08};
  DescriptorWriter::AppendDouble(feather, 1.0);
  const struct {
    const char* what;
    Bytes parameters;
    double alpha[6];
  } kCases[] = {
      {"density 204", Bytes{0x04, 204}, {255, 255, 255, 51, 51, 51}},
      {"feather 1", feather, {254, 241, 180, 75, 14, 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    LayerSpec fill;
    fill.maskFlags = 0x10;
    fill.maskParameters = c.parameters;
    fill.extraInfo = qft::BlockOf("SoCo", SolidGrey(200));
    qft::AppendBytes(fill.extraInfo, qft::BlockOf("vmsk", qft::RectangleVectorMask(0, 0.5)));
    const Rendered r = qft::RenderRecipe(Document(3, 8, 6, 1, {fill}));
    ASSERT_EQ(r.status, 1);
    EXPECT_TRUE(r.skippedReasons.empty());
    for (std::uint32_t x = 0; x < 6; ++x) EXPECT_NEAR(r.At(x, 0, 3), c.alpha[x], 0.01) << x;
  }
}

// A pixel layer with a vector mask and a real user mask: the user mask
// channel holds their product, the real one the user mask alone.  Without
// parameters the product is drawn as it is (the real mask counted once:
// vector-mask2.psd); with a user density the two are drawn apart, the
// vector mask from its path.
TEST_F(RenderMasksTest, TheUserMaskProductCountsTheRealMaskOnce) {
  auto layer = [](const Bytes& parameters) {
    LayerSpec l = PlaneLayer(0, 0, 1, 4, 8, {{0, Samples(4, 100)}, {-1, Samples(4, 255)},
                                             {-2, {255, 128, 255, 0}}, {-3, {255, 128, 255, 255}}});
    l.maskBottom = 1, l.maskRight = 4, l.maskDefault = 0;
    l.maskFlags = 0x08 | (parameters.empty() ? 0 : 0x10);
    l.realMask = LayerSpec::RealMask{0, 0, 0, 0, 1, 4};
    if (!parameters.empty()) l.maskParameters = parameters;
    l.extraInfo = qft::BlockOf("vmsk", qft::RectangleVectorMask(0, 0.75));
    return l;
  };
  // The product alone: 128 at column 1, not 128 × 128 / 255.
  const Rendered plain = qft::RenderRecipe(Document(1, 8, 4, 1, {layer({})}));
  ASSERT_EQ(plain.status, 1);
  EXPECT_TRUE(plain.skippedReasons.empty());
  const double product[4] = {255, 128, 255, 0};
  for (std::uint32_t x = 0; x < 4; ++x) EXPECT_NEAR(plain.At(x, 0, 1), product[x], 0.01) << x;
  // User density 128: the real mask's 128 becomes 1 - 128/255 × 127/255
  // (0.75, 191.25 held as 191); the path leaves column 3 out.
  const Rendered dense = qft::RenderRecipe(Document(1, 8, 4, 1, {layer(Bytes{0x01, 128})}));
  ASSERT_EQ(dense.status, 1);
  EXPECT_TRUE(dense.skippedReasons.empty());
  const double apart[4] = {255, 191, 255, 0};
  for (std::uint32_t x = 0; x < 4; ++x) EXPECT_NEAR(dense.At(x, 0, 1), apart[x], 0.01) << x;
  // A vector feather of 1 blurs the path's edge at x 3 (the weights of the
  // shape's feather above; columns past the canvas as its last), times the
  // real mask: 0.996401, 0.946480 × 128 / 255, 0.704623, 0.295377.
  Bytes feather{0x08};
  DescriptorWriter::AppendDouble(feather, 1.0);
  const Rendered soft = qft::RenderRecipe(Document(1, 8, 4, 1, {layer(feather)}));
  ASSERT_EQ(soft.status, 1);
  EXPECT_TRUE(soft.skippedReasons.empty());
  const double blurred[4] = {254, 121, 180, 75};
  for (std::uint32_t x = 0; x < 4; ++x) EXPECT_NEAR(soft.At(x, 0, 1), blurred[x], 0.01) << x;
}

// A shape's transparency is its vector mask drawn, and its user mask
// channel from rendering the same drawing (times the real user mask with
// one beside it): Photoshop draws the vector mask once, so an antialiased
// edge of 128 stays 128, not 128 × 128 / 255 (clipping-mask2.psd's
// polygon and ellipse).  A pixel layer's transparency is its own and takes
// the vector mask's rendering on top: 64.25, held as 64.
TEST_F(RenderMasksTest, AShapesVectorMaskShapesItOnce) {
  const struct {
    const char* what;
    bool shape;
    Samples user, real;  // the real user mask's channel, where one is given
    double alpha[3];
  } kCases[] = {
      {"shape", true, {255, 255, 128}, {}, {255, 255, 128}},
      {"shape with a real user mask", true, {255, 128, 64}, {255, 128, 255}, {255, 128, 128}},
      {"pixel layer", false, {255, 255, 128}, {}, {255, 255, 64}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::int16_t, Samples>> planes = {{0, Samples(3, 200)},
                                                            {1, Samples(3, 200)},
                                                            {2, Samples(3, 200)},
                                                            {-1, {255, 255, 128}},
                                                            {-2, c.user}};
    if (!c.real.empty()) planes.emplace_back(-3, c.real);
    LayerSpec l = PlaneLayer(0, 0, 1, 3, 8, planes);
    l.maskBottom = 1, l.maskRight = 3, l.maskDefault = 0;
    l.maskFlags = 0x08;  // from the vector mask
    l.maskLength = 20;
    if (!c.real.empty()) l.realMask = LayerSpec::RealMask{0, 0, 0, 0, 1, 3};
    if (c.shape) l.extraInfo = qft::BlockOf("SoCo", SolidGrey(200));
    qft::AppendBytes(l.extraInfo, qft::BlockOf("vmsk", qft::RectangleVectorMask(0, 0.5)));
    const Rendered r = qft::RenderRecipe(Document(3, 8, 6, 1, {l}));
    ASSERT_EQ(r.status, 1);
    EXPECT_TRUE(r.skippedReasons.empty());
    for (std::uint32_t x = 0; x < 3; ++x) {
      EXPECT_NEAR(r.At(x, 0, 3), c.alpha[x], 0.01) << x;
      EXPECT_NEAR(r.At(x, 0, 0), 200, 0.01) << x;
    }
    EXPECT_NEAR(r.At(4, 0, 3), 0, 0.01);
  }
}

// A gradient fill's points fall on whole pixels: over a 4 x 4 box an angle
// of 30 degrees runs from (1.5, 1.5) ± 2.732 × (cos 30, -sin 30), which
// round to (-1, 3) and (4, 0) for a linear gradient, and the reflected one
// from the centre (2, 2) to (4, 0): at 45 degrees, as Photoshop draws
// 4x4_16bit_rgb.psd.
TEST(RenderGradientPointsTest, AGradientsPointsFallOnWholePixels) {
  qf::GradientFill fill{};
  qf::Gradient& g = fill.gradient;
  g.colourCount = 2;
  g.colours[0] = qf::GradientStop{0.0f, 0.5f, {0, 0, 0}};
  g.colours[1] = qf::GradientStop{1.0f, 0.5f, {1, 1, 1}};
  g.opacityCount = 1;
  g.opacities[0] = qf::GradientStop{0.0f, 0.5f, {1, 0, 0}};
  g.smoothness = 0;
  qf::SampleGradient(&g);
  fill.angle = 30;
  fill.scale = 1;
  const double box[4] = {0, 0, 4, 4};
  const struct {
    qf::GradientShape shape;
    std::int32_t x, y;
    double want;
  } kCases[] = {
      // Linear: t = ((x - 1.5) × 5 - (y - 1.5) × 3) / 34 + 0.5.
      {qf::GradientShape::kLinear, 0, 0, 0.411765}, {qf::GradientShape::kLinear, 3, 0, 0.852941},
      {qf::GradientShape::kLinear, 0, 3, 0.147059}, {qf::GradientShape::kLinear, 2, 1, 0.617647},
      // Reflected: t = |x - y| / 4.
      {qf::GradientShape::kReflected, 0, 0, 0.0},  {qf::GradientShape::kReflected, 1, 0, 0.25},
      {qf::GradientShape::kReflected, 3, 0, 0.75}, {qf::GradientShape::kReflected, 0, 3, 0.75},
      {qf::GradientShape::kReflected, 2, 1, 0.25}, {qf::GradientShape::kReflected, 3, 3, 0.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.shape)) + " at " + std::to_string(c.x) + ", " +
                 std::to_string(c.y));
    fill.shape = c.shape;
    float px[2];
    qf::GradientFillRow(fill, c.y, c.x, 1, box, 1, px);
    EXPECT_NEAR(px[0], c.want, 2e-3);
  }
}

// An artboard lays its background under its layers within its rectangle:
// white, black or another colour; transparent lays nothing.  A colour the
// document's mode is not given in is left out, reported.
TEST_F(RenderMasksTest, AnArtboardLaysItsBackgroundUnderItsLayers) {
  auto artboard = [](std::int32_t type, double red, double green, double blue) {
    DescriptorWriter rect;
    rect.Double("Top ", 0).Double("Left", 1).Double("Btom", 1).Double("Rght", 4);
    DescriptorWriter colour;
    colour.Double("Rd  ", red).Double("Grn ", green).Double("Bl  ", blue);
    DescriptorWriter d;
    d.Object("artboardRect", rect).Object("Clr ", colour).Long("artboardBackgroundType", type);
    LayerSpec header;
    header.extraInfo = qft::SectionBlock(1, "pass");
    qft::AppendBytes(header.extraInfo, qft::BlockOf("artb", d.Block()));
    std::memcpy(header.blendKey, "pass", 4);
    return header;
  };
  LayerSpec divider;
  divider.extraInfo = qft::SectionBlock(3);
  // Half-covering red over columns 2 and 3, inside the artboard.
  LayerSpec red = PlaneLayer(0, 2, 1, 4, 8, {{0, {255, 255}}, {1, {0, 0}}, {2, {0, 0}}, {-1, {128, 128}}});
  const struct {
    const char* what;
    std::int32_t type;
    double colour[3];
    double under[3];  // the background at column 1
    double alpha;     // of columns 1..3
  } kCases[] = {
      {"white", 1, {255, 255, 255}, {255, 255, 255}, 255},
      {"black", 2, {255, 255, 255}, {0, 0, 0}, 255},
      {"another colour", 4, {10, 20, 30}, {10, 20, 30}, 255},
      {"transparent", 3, {255, 255, 255}, {0, 0, 0}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Rendered r = qft::RenderRecipe(
        Document(3, 8, 5, 1, {divider, red, artboard(c.type, c.colour[0], c.colour[1], c.colour[2])}));
    ASSERT_EQ(r.status, 1);
    EXPECT_TRUE(r.skippedReasons.empty());
    EXPECT_NEAR(r.At(0, 0, 3), 0, 0.01);  // outside the artboard
    EXPECT_NEAR(r.At(1, 0, 3), c.alpha, 0.01);
    if (c.alpha > 0) {
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.At(1, 0, k), c.under[k], 0.01) << k;
      // Half-covering red over the background, within a level.
      EXPECT_NEAR(r.At(2, 0, 0), c.under[0] + (255 - c.under[0]) * 128.0 / 255, 1.0);
      EXPECT_NEAR(r.At(2, 0, 3), 255, 0.01);
    } else {
      EXPECT_NEAR(r.At(2, 0, 3), 128, 0.01);
    }
  }
  // In a CMYK document white is no ink; another colour is not converted.
  const Rendered cmyk = qft::RenderRecipe(Document(4, 8, 5, 1, {divider, artboard(4, 10, 20, 30)}));
  ASSERT_EQ(cmyk.status, 1);
  EXPECT_EQ(cmyk.skippedReasons, (std::vector<std::uint32_t>{qf::kSkipArtboard}));
}

// Every failed allocation, read and seek ends the render with a failure
// and leaves nothing behind, through a shape drawn from its masks (its
// vector mask feathered and of lowered density) beside a layer whose
// vector mask is drawn from its path, feathered.
TEST_F(RenderMasksTest, EveryKernelFaultFailsCleanly) {
  Bytes parameters{0x0c, 204};  // vector density and feather
  DescriptorWriter::AppendDouble(parameters, 1.5);
  LayerSpec path = PlaneLayer(0, 0, 1, 4, 8, {{0, Samples(4, 100)}, {-1, Samples(4, 255)},
                                              {-2, {255, 128, 255, 0}}, {-3, {255, 128, 255, 255}}});
  path.maskBottom = 1, path.maskRight = 4;
  path.maskFlags = 0x18;
  path.realMask = LayerSpec::RealMask{0, 0, 0, 0, 1, 4};
  Bytes pathParameters{0x09, 128};  // user density, vector feather
  DescriptorWriter::AppendDouble(pathParameters, 1.0);
  path.maskParameters = pathParameters;
  path.extraInfo = qft::BlockOf("vmsk", qft::RectangleVectorMask(0, 0.75));
  qft::SweepRenderFaults(Document(3, 8, 6, 1, {Shape(parameters), path}), [this] { ExpectNoKernelLeaks(); });
}

}  // namespace

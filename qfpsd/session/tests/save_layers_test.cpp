// Layers saved by the host, in process and in every build (no libpng): the
// kernel list and attribute records SaveLayerSet hands to fltSave load
// back through the module layer by layer with the pictures' exact pixels
// and transparency, their positions and names; refused layer saves leave
// no file, and every kernel failure on the way (building the list or
// saving) ends cleanly.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel_test.h"
#include "load_session.h"
#include "qf_status.h"
#include "qvkrnu_testing.h"
#include "save_convert.h"
#include "save_host.h"
#include "save_layers.h"
#include "test_files.h"

namespace {

using qfpsd::LayerPlacement;
using qfpsd::RgbaImage;
using qfpsd::SaveLayerSet;

// A picture whose every sample differs from its neighbours'; with alpha,
// the alpha runs through 0, 255 and values between.
RgbaImage Picture(std::uint32_t width, std::uint32_t height, bool withAlpha, std::uint32_t seed) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.hasAlpha = withAlpha;
  for (std::uint32_t i = 0; i < width * height; ++i) {
    const auto v = [&](std::uint32_t k) {
      return static_cast<std::uint8_t>((i * 37 + k * 71 + seed * 13 + i / width * 5) & 0xff);
    };
    const std::uint8_t alpha = !withAlpha ? 255 : i % 5 == 0 ? 0 : i % 5 == 1 ? 255 : v(3);
    image.pixels.insert(image.pixels.end(), {v(0), v(1), v(2), alpha});
  }
  return image;
}

qfpsd::SavePixels Composite(const RgbaImage& picture, std::int32_t bits) {
  qfpsd::ConvertOptions options;
  options.bitsPerPixel = bits;
  qfpsd::SavePixels pixels;
  EXPECT_EQ(qfpsd::ToSavePixels(picture, options, &pixels), "");
  return pixels;
}

struct Layer {
  RgbaImage picture;
  LayerPlacement placement;
  std::string name;  // UTF-8, as it loads back
};

std::vector<Layer> ThreeLayers() {
  std::vector<Layer> layers;
  layers.push_back({Picture(6, 4, true, 1), {-3, -2, u"Ünïcödé 层 \U0001F600"},
                    "Ünïcödé 层 \U0001F600"});
  layers.push_back({Picture(7, 5, false, 2), {5, 1, u""}, "NERU  1"});
  layers.push_back({Picture(3, 9, true, 3), {18, 7, u"edge"}, "edge"});
  return layers;
}

std::int32_t AddAll(const std::vector<Layer>& layers, SaveLayerSet* set) {
  for (const Layer& layer : layers) {
    std::int32_t status = qf::kOk;
    const std::string error = set->Add(layer.picture, layer.placement, &status);
    if (!error.empty()) return status != qf::kOk ? status : qf::kBadLayerRequest;
  }
  return qf::kOk;
}

class SaveLayers : public qft::KernelTest {};

TEST_F(SaveLayers, EachLayerLoadsBackWithItsPixelsAlphaPositionAndName) {
  const RgbaImage picture = Picture(20, 10, true, 9);
  for (const std::int32_t bits : {24, 32}) {
    SCOPED_TRACE(std::to_string(bits) + "-bit document");
    const std::vector<Layer> layers = ThreeLayers();
    qft::TempFile out = qft::TempFile::Reserve(".psd");
    {
      SaveLayerSet set;
      ASSERT_EQ(AddAll(layers, &set), qf::kOk);
      EXPECT_EQ(set.count(), 3);
      EXPECT_EQ(set.shapeOf(0).bitsPerPixel, 32);
      EXPECT_EQ(set.shapeOf(1).bitsPerPixel, 24);
      qfpsd::SaveOptions options;
      options.bitsPerPixel = bits;
      options.layers = &set;
      const qfpsd::SaveOutcome saved =
          qfpsd::SaveDocument(out.u16path(), Composite(picture, bits), options);
      ASSERT_TRUE(saved.ok()) << saved.fault << " status " << saved.status;
    }

    std::int32_t count = 0;
    ASSERT_EQ(qfpsd::CountLayers(out.u16path(), &count), qf::kOk);
    ASSERT_EQ(count, 3);
    for (std::size_t i = 0; i < layers.size(); ++i) {
      SCOPED_TRACE("layer " + std::to_string(i));
      const Layer& want = layers[i];
      qfpsd::DeliveredImage image;
      qfpsd::DeliveredLayer got;
      const qfpsd::LoadOutcome loaded = qfpsd::LoadLayer(
          out.u16path(), static_cast<std::int32_t>(i), false, true, &image, &got);
      ASSERT_TRUE(loaded.ok()) << loaded.fault << " status " << loaded.status;
      EXPECT_EQ(got.left, want.placement.left);
      EXPECT_EQ(got.top, want.placement.top);
      EXPECT_EQ(got.name, want.name);
      EXPECT_EQ(got.opacity, 255);
      EXPECT_EQ(got.clipping, 0);
      EXPECT_EQ(got.blendKey, "norm");
      ASSERT_EQ(image.width, static_cast<std::int32_t>(want.picture.width));
      ASSERT_EQ(image.height, static_cast<std::int32_t>(want.picture.height));
      // Every layer has a transparency channel: the opaque one loads as
      // RGBA with an alpha of 255, which its picture holds.
      ASSERT_EQ(image.bitsPerPixel, 32);
      ASSERT_EQ(image.stride, std::size_t{want.picture.width} * 4);
      EXPECT_EQ(std::vector<std::uint8_t>(image.rows.begin(), image.rows.end()), want.picture.pixels);
    }

    qfpsd::DeliveredImage composite;
    const qfpsd::LoadOutcome loaded =
        qfpsd::LoadDocument(out.u16path(), qfpsd::LoadOptions{}, &composite);
    ASSERT_TRUE(loaded.ok()) << loaded.fault << " status " << loaded.status;
    ASSERT_EQ(composite.bitsPerPixel, bits);
    EXPECT_EQ(std::vector<std::uint8_t>(composite.rows.begin(), composite.rows.end()),
              Composite(picture, bits).rows);
  }
}

TEST_F(SaveLayers, NamesUpToTheRecordsRoomAreKept) {
  // 259 units fill the record but its terminator; the 8-bit name the
  // module writes beside them is cut to 255 bytes, the Unicode one is not.
  const std::u16string longest(qfpsd::kMaxLayerNameUnits, u'n');
  SaveLayerSet set;
  std::int32_t status = 0;
  ASSERT_EQ(set.Add(Picture(2, 2, false, 1), {0, 0, longest}, &status), "");
  qft::TempFile out = qft::TempFile::Reserve(".psd");
  qfpsd::SaveOptions options;
  options.layers = &set;
  ASSERT_TRUE(
      qfpsd::SaveDocument(out.u16path(), Composite(Picture(2, 2, false, 0), 24), options).ok());
  qfpsd::DeliveredImage image;
  qfpsd::DeliveredLayer got;
  ASSERT_TRUE(qfpsd::LoadLayer(out.u16path(), 0, false, true, &image, &got).ok());
  EXPECT_EQ(got.name, std::string(qfpsd::kMaxLayerNameUnits, 'n'));
}

TEST_F(SaveLayers, AddRefusesWhatCannotBeALayerAndKeepsTheSet) {
  RgbaImage shortRows = Picture(3, 2, true, 1);
  shortRows.pixels.pop_back();
  struct Case {
    const char* name;
    RgbaImage picture;
    std::u16string layerName;
  };
  const Case cases[] = {
      {"empty picture", RgbaImage{}, u""},
      {"fewer pixels than its size", shortRows, u""},
      {"name past the record", Picture(2, 2, false, 1),
       std::u16string(qfpsd::kMaxLayerNameUnits + 1, u'x')},
      {"name with a NUL", Picture(2, 2, false, 1), std::u16string(u"a\0b", 3)},
  };
  SaveLayerSet set;
  std::int32_t status = 0;
  ASSERT_EQ(set.Add(Picture(2, 2, false, 1), {}, &status), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(set.Add(c.picture, {0, 0, c.layerName}, &status), "");
    EXPECT_EQ(status, qf::kOk);  // refused before the kernel was asked
    EXPECT_EQ(set.count(), 1);
  }
}

TEST_F(SaveLayers, RefusedLayerSavesLeaveNoFile) {
  struct Case {
    const char* name;
    std::int32_t bits;
    std::int32_t left;
    std::int32_t status;
  };
  const Case cases[] = {
      // An 8-bit document's layers are 8-bit bitmaps of palette indices;
      // a bitmap document has none.
      {"colour layers in an 8-bit document", 8, 0, qf::kBadLayerRequest},
      {"layers in a 1-bit document", 1, 0, qf::kBadLayerRequest},
      // The right edge would pass the 32-bit coordinates.
      {"right edge past INT32_MAX", 24, INT32_MAX - 1, qf::kBadLayerRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qft::TempFile out = qft::TempFile::Reserve(".psd");
    SaveLayerSet set;
    std::int32_t status = 0;
    ASSERT_EQ(set.Add(Picture(4, 3, true, 1), {c.left, 0, u""}, &status), "");
    qfpsd::SaveOptions options;
    options.bitsPerPixel = c.bits;
    options.layers = &set;
    const qfpsd::SaveOutcome saved =
        qfpsd::SaveDocument(out.u16path(), Composite(Picture(5, 3, false, 0), c.bits), options);
    EXPECT_EQ(saved.status, c.status);
    EXPECT_EQ(saved.fault, "");
    EXPECT_FALSE(qft::ReadFileBytes(out.path()).has_value());
  }
}

TEST_F(SaveLayers, EveryInjectedKernelFailureEndsCleanly) {
  // Each allocation, write and seek fails in turn, from the first list
  // operation to the end of the save: either building the set or the save
  // reports it, the target is never created and nothing is left.
  const std::vector<Layer> layers = ThreeLayers();
  const qfpsd::SavePixels pixels = Composite(Picture(20, 10, true, 9), 32);
  qfpsd::SaveOptions options;
  options.bitsPerPixel = 32;
  auto run = [&](const std::u16string& path) {
    SaveLayerSet set;
    const std::int32_t added = AddAll(layers, &set);
    if (added != qf::kOk) return added;
    options.layers = &set;
    const qfpsd::SaveOutcome saved = qfpsd::SaveDocument(path, pixels, options);
    options.layers = nullptr;
    EXPECT_EQ(saved.fault, "");
    return saved.status;
  };
  for (const KernelFault kind : {kFaultAlloc, kFaultWrite, kFaultSeek}) {
    KernelResetFaults();
    {
      qft::TempFile probe = qft::TempFile::Reserve(".psd");
      ASSERT_EQ(run(probe.u16path()), qf::kOk);
    }
    const std::uint32_t operations = KernelOperationCount(kind);
    ASSERT_GT(operations, 0u);
    for (std::uint32_t nth = 1; nth <= operations; ++nth) {
      SCOPED_TRACE("fault kind " + std::to_string(kind) + ", operation " + std::to_string(nth) +
                   " of " + std::to_string(operations));
      qft::TempFile out = qft::TempFile::Reserve(".psd");
      KernelResetFaults();
      KernelFailNth(kind, nth);
      const std::int32_t status = run(out.u16path());
      KernelResetFaults();
      EXPECT_LT(status, 0);
      EXPECT_FALSE(qft::ReadFileBytes(out.path()).has_value());
      ExpectNoKernelLeaks();
    }
  }
}

}  // namespace

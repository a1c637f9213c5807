// Adjustment and gradient fill layers against Photoshop's own rendering:
// documents of the render corpus (../shared/corpus-render) whose stored
// composite Photoshop drew, loaded once as stored and once drawn from the
// layers, both over white at 24 bits (8-bit documents; the peer test takes
// the 16-bit ones).  Each kind keeps the share of pixels
// within one level that it reached; the peer test prints the whole table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kernel_test.h"
#include "qf_records.h"
#include "test_files.h"
#include "test_host.h"

namespace {

class CorpusRenderTest : public qft::KernelTest {};

// The rows of a 24-bit load: the stored composite, or the drawing.
std::vector<std::vector<std::uint8_t>> Load(const std::string& path, bool drawn) {
  qft::TestHost host(qft::ToU16(path));
  EXPECT_EQ(host.RunInfo(fltInfo), 1);
  if (drawn) host.load.channelIndex = kLoadRenderFromLayers;
  BitmapInit(&host.bitmap, kBitmapHandleSize, host.fileInfo.width, host.fileInfo.height, 24);
  host.rowBytes = host.fileInfo.width * 3;
  EXPECT_EQ(host.RunLoad(fltLoad), 1);
  host.FreeBitmaps();
  std::vector<std::vector<std::uint8_t>> rows;
  for (const qft::DeliveredRow& r : host.rows) rows.push_back(r.bytes);
  return rows;
}

TEST_F(CorpusRenderTest, AdjustmentsAndFillsMatchPhotoshop) {
  const std::string corpus = qft::CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "shared corpus not found beside the project (../shared/corpus)";
  const std::string dir = corpus + "-render/";
  if (qft::ReadManifest(dir).empty()) GTEST_SKIP() << "render corpus not found (../shared/corpus-render)";
  const struct {
    const char* file;
    double share;  // at least this share of pixels within one level
  } kDocuments[] = {
      {"adjustments/brightnesscontrast_legacy_rgb.psd", 0.999},  // brit
      {"adjustments/curves_rgb.psd", 0.995},                     // curv
      {"adjustments/exposure_rgb.psd", 0.999},                   // expA
      {"adjustments/invert_rgb.psd", 0.999},                     // nvrt
      {"adjustments/levels_rgb.psd", 0.999},                     // levl
      {"adjustments/posterize_rgb.psd", 0.999},                  // post
      {"adjustments/threshold_rgb.psd", 0.995},                  // thrs
      {"adjustments/huesaturation_colorize_rgb.psd", 0.84},      // hue2, colorize
      {"adjustments/adjustment_nested_composition_1.psd", 0.93}, // curv, expA in groups
      {"passthrough_vector_mask.psd", 0.999},                    // expA in a pass-through group
      {"vector-mask2.psd", 0.999},                               // GdFl without pixels; -2 and -3
      {"layer_mask_data.psd", 0.99},                             // mask densities and feathers
      {"advanced-blending.psd", 0.99},                           // an artboard's background
  };
  for (const auto& d : kDocuments) {
    SCOPED_TRACE(d.file);
    const std::vector<std::vector<std::uint8_t>> stored = Load(dir + d.file, false);
    const std::vector<std::vector<std::uint8_t>> drawn = Load(dir + d.file, true);
    ExpectNoKernelLeaks();
    ASSERT_EQ(stored.size(), drawn.size());
    std::size_t pixels = 0, within = 0;
    for (std::size_t y = 0; y < stored.size(); ++y) {
      ASSERT_EQ(stored[y].size(), drawn[y].size());
      for (std::size_t x = 0; x + 2 < stored[y].size(); x += 3) {
        bool near = true;
        for (int c = 0; c < 3; ++c) near = near && std::abs(stored[y][x + c] - drawn[y][x + c]) <= 1;
        within += near ? 1 : 0;
        ++pixels;
      }
    }
    ASSERT_GT(pixels, 0u);
    EXPECT_GE(static_cast<double>(within) / static_cast<double>(pixels), d.share);
  }
}

}  // namespace

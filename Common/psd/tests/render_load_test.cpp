// fltLoad's composite: drawn from the layers when the file stores no real
// composite or the host asks for it, stored otherwise.
#include <gtest/gtest.h>

#include <vector>

#include "kernel_test.h"
#include "psd/render_load.h"
#include "qf_records.h"
#include "render_doc.h"
#include "test_host.h"

namespace {

using qft::Bytes;

// Resource 1057: version 1 and the "has real merged data" byte.
qft::ResourceSpec VersionInfo(bool hasReal) {
  qft::ResourceSpec r;
  r.id = 1057;
  r.data = {0, 0, 0, 1, static_cast<std::uint8_t>(hasReal ? 1 : 0), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return r;
}

// A 2 x 1 RGB document whose stored composite is black and whose one layer
// is red over the left pixel only.
qft::PsdSpec Document(std::optional<bool> hasReal, bool layers = true) {
  qft::PsdSpec doc = qft::Document(
      3, 8, 2, 1,
      {qft::PlaneLayer(0, 0, 1, 1, 8, {{0, {255}}, {1, {0}}, {2, {0}}, {-1, {255}}})});
  if (!layers) doc.layers.clear();
  if (hasReal) doc.resources.push_back(VersionInfo(*hasReal));
  doc.compression = 0;
  doc.planes = {Bytes(2, 0), Bytes(2, 0), Bytes(2, 0)};
  return doc;
}

std::vector<std::uint8_t> LoadRow(const qft::PsdSpec& doc, std::int32_t channelIndex, std::int32_t bits = 0) {
  qft::TempFile file(qft::BuildPsd(doc));
  qft::TestHost host(file.u16path());
  EXPECT_EQ(host.RunInfo(fltInfo), 1);
  host.load.channelIndex = channelIndex;
  const std::int32_t b = bits != 0 ? bits : host.fileInfo.bitsPerPixel;
  BitmapInit(&host.bitmap, kBitmapHandleSize, host.fileInfo.width, host.fileInfo.height, b);
  host.rowBytes = 2 * b / 8;
  const std::int32_t status = host.RunLoad(fltLoad);
  host.FreeBitmaps();
  EXPECT_EQ(status, 1);
  return host.rows.empty() ? std::vector<std::uint8_t>{} : host.rows[0].bytes;
}

class RenderLoadTest : public qft::KernelTest {};

const std::vector<std::uint8_t> kStored = {0, 0, 0, 0, 0, 0};
// The red pixel, and the empty one over white.
const std::vector<std::uint8_t> kDrawn = {255, 0, 0, 255, 255, 255};

TEST_F(RenderLoadTest, TheFileDecidesUnlessTheHostAsks) {
  EXPECT_EQ(LoadRow(Document(false), 0), kDrawn);
  EXPECT_EQ(LoadRow(Document(true), 0), kStored);
  EXPECT_EQ(LoadRow(Document(std::nullopt), 0), kStored);
  EXPECT_EQ(LoadRow(Document(true), kLoadRenderFromLayers), kDrawn);
  // Without layers the stored composite is all there is.
  EXPECT_EQ(LoadRow(Document(false, false), kLoadRenderFromLayers), kStored);
}

// A host bitmap with an alpha slot gets the drawing's transparency instead
// of the white behind it.
TEST_F(RenderLoadTest, AnAlphaSlotTakesTheTransparency) {
  EXPECT_EQ(LoadRow(Document(true), kLoadRenderFromLayers, 32),
            (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 0, 0}));
}

}  // namespace

// Documents for the renderer's tests: layers from sample rows, rendered
// through RenderDocument into float rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Format/header.h"
#include "Render/render.h"
#include "kernel_test.h"
#include "descriptor_writer.h"
#include "psd_builder.h"
#include "test_files.h"

namespace qft {

// Samples 0..255 (or 0..65535 at 16 bits) into a plane of that depth.
inline Bytes Plane(const std::vector<std::uint32_t>& samples, std::uint16_t depth) {
  Bytes out;
  for (std::uint32_t v : samples) {
    if (depth == 16) AppendBe16(out, static_cast<std::uint16_t>(v));
    else out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// A layer over rect with one plane per channel id (ids as given).
inline LayerSpec PlaneLayer(std::int32_t top, std::int32_t left, std::int32_t bottom,
                            std::int32_t right, std::uint16_t depth,
                            const std::vector<std::pair<std::int16_t, std::vector<std::uint32_t>>>& planes,
                            std::uint16_t compression = 1) {
  LayerSpec layer;
  layer.top = top, layer.left = left, layer.bottom = bottom, layer.right = right;
  for (const auto& [id, samples] : planes) {
    LayerChannelSpec c;
    c.id = id;
    c.compression = compression;
    c.samples = Plane(samples, depth);
    layer.channels.push_back(c);
  }
  return layer;
}

inline PsdSpec Document(std::uint16_t mode, std::uint16_t depth, std::uint32_t width,
                        std::uint32_t height, std::vector<LayerSpec> layers) {
  PsdSpec recipe;
  recipe.mode = mode;
  recipe.depth = depth;
  recipe.channels = mode == 1 ? 1 : 3;
  recipe.width = width;
  recipe.height = height;
  recipe.hasLayerSection = true;
  recipe.layers = std::move(layers);
  recipe.compression = 1;
  return recipe;
}

// A section divider ("lsct") block of `type` with an optional blend key.
inline Bytes SectionBlock(std::uint32_t type, const char* key = nullptr) {
  Bytes out;
  AppendBytes(out, "8BIMlsct", 8);
  AppendBe32(out, key != nullptr ? 12 : 4);
  AppendBe32(out, type);
  if (key != nullptr) {
    AppendBytes(out, "8BIM", 4);
    AppendBytes(out, key, 4);
  }
  return out;
}

// A group's end (its divider record) and its start (the header record of
// blend key `key`, with `more` blocks after its section block): records
// listed bottom to top, so the divider comes first.
inline LayerSpec GroupDivider() {
  LayerSpec l;
  l.extraInfo = SectionBlock(3);
  return l;
}

inline LayerSpec GroupHeader(const char* key, const Bytes& more = {}) {
  LayerSpec l;
  l.extraInfo = SectionBlock(1, key);
  AppendBytes(l.extraInfo, more);
  std::copy(key, key + 4, l.blendKey);
  return l;
}

inline Bytes BlockOf(const char* key, const Bytes& data) {
  Bytes out;
  AppendBytes(out, "8BIM", 4);
  AppendBytes(out, key, 4);
  AppendBe32(out, static_cast<std::uint32_t>(data.size()));
  AppendBytes(out, data);
  return out;
}

struct Rendered {
  std::int32_t status = 0;
  std::uint32_t nc = 0, width = 0;
  std::vector<float> pixels;  // rows of width × (nc + 1)
  std::vector<std::uint32_t> skippedRecords, skippedReasons;
  // Sample of pixel x, y, channel c (nc is the alpha) at `scale` (255 or 65535).
  double At(std::uint32_t x, std::uint32_t y, std::uint32_t c, double scale = 255.0) const {
    return pixels[(static_cast<std::size_t>(y) * width + x) * (nc + 1) + c] * scale;
  }
};

// Draws the document of `bytes` (a whole file), collecting its rows and
// the layers it reports.
inline Rendered RenderBytes(const Bytes& bytes) {
  TempFile file(bytes);
  KernelFile fd(file.u16path());
  qf::PsdHeader header{};
  Rendered out;
  out.status = qf::ReadPsdHeader(fd.fd(), &header);
  if (out.status != 1) return out;
  out.nc = qf::RenderColourCount(header);
  out.width = header.width;
  const qf::RenderRowSink sink{&out, [](void* c, std::uint32_t, float* row) -> std::int32_t {
    auto* r = static_cast<Rendered*>(c);
    r->pixels.insert(r->pixels.end(), row, row + r->width * (r->nc + 1));
    return 1;
  }};
  const qf::RenderSkipSink skips{&out, [](void* c, std::uint32_t record, std::uint32_t reasons,
                                          const char16_t*) {
    auto* r = static_cast<Rendered*>(c);
    r->skippedRecords.push_back(record);
    r->skippedReasons.push_back(reasons);
  }};
  out.status = qf::RenderDocument(fd.fd(), header, sink, &skips);
  return out;
}

inline Rendered RenderRecipe(const PsdSpec& recipe) { return RenderBytes(BuildPsd(recipe)); }

// Fails every allocation, read and seek of a render of `recipe` in turn:
// each run fails (at least one of each kind does), the run past the last
// operation draws, and `expectNoLeaks` finds nothing left behind each time.
inline void SweepRenderFaults(const PsdSpec& recipe, const std::function<void()>& expectNoLeaks) {
  TempFile file(BuildPsd(recipe));
  for (const KernelFault kind : {kFaultAlloc, kFaultRead, kFaultSeek}) {
    bool failed = false;
    for (std::uint32_t nth = 1;; ++nth) {
      SCOPED_TRACE("kind " + std::to_string(kind) + " at " + std::to_string(nth));
      KernelFile fd(file.u16path());
      qf::PsdHeader header{};
      ASSERT_EQ(qf::ReadPsdHeader(fd.fd(), &header), 1);
      const qf::RenderRowSink sink{nullptr, [](void*, std::uint32_t, float*) -> std::int32_t { return 1; }};
      KernelResetFaults();
      KernelFailNth(kind, nth);
      const std::int32_t status = qf::RenderDocument(fd.fd(), header, sink, nullptr);
      const std::uint32_t performed = KernelOperationCount(kind);
      KernelResetFaults();
      fd.Close();
      expectNoLeaks();
      if (nth > performed) {
        ASSERT_EQ(status, 1);
        break;
      }
      ASSERT_NE(status, 1);
      failed = true;
    }
    EXPECT_TRUE(failed) << "kind " << kind;
  }
}


// A vector mask (vmsk data) of one rectangle over the whole height, from
// x0 to x1 (document fractions): path records of version 3, a closed
// subpath of four corner knots.
inline Bytes RectangleVectorMask(double x0, double x1) {
  Bytes out;
  AppendBe32(out, 3);
  AppendBe32(out, 0);
  auto fixed = [&](double v) {
    AppendBe32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(v * 16777216.0)));
  };
  AppendBe16(out, 0);
  AppendBe16(out, 4);
  AppendBe16(out, 1);
  out.resize(out.size() + 20, 0);
  const double corners[4][2] = {{0, x0}, {0, x1}, {1, x1}, {1, x0}};
  for (const auto& c : corners) {
    AppendBe16(out, 2);
    for (int k = 0; k < 3; ++k) fixed(c[0]), fixed(c[1]);
  }
  return out;
}

}  // namespace qft

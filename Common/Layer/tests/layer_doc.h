// A built document opened through the kernel with its layer table read, for
// the layer readers' tests.
#pragma once

#include <cstdint>
#include <vector>

#include "Layer/layer_table.h"
#include "kernel_test.h"
#include "psd_builder.h"
#include "test_files.h"

namespace qft {

struct OpenLayerDoc {
  explicit OpenLayerDoc(const PsdSpec& recipe) : file(BuildPsd(recipe)), fd(file.u16path()) {
    table.records = nullptr;
    std::int32_t nonEmpty = 0;
    status = qf::ReadLayerTable(fd.fd(), &table, &nonEmpty);
    if (status != 1) return;
    records.resize(table.layerCount);
    table.records = records.data();
    if (table.layerCount != 0) status = qf::ReadLayerTable(fd.fd(), &table, &nonEmpty);
  }

  TempFile file;
  KernelFile fd;
  std::int32_t status = 0;
  qf::LayerTable table{0, nullptr};
  std::vector<qf::LayerRecord> records;
};

inline LayerSpec MakeLayer(std::int32_t top, std::int32_t left, std::int32_t bottom,
                           std::int32_t right, std::vector<LayerChannelSpec> channels) {
  LayerSpec layer;
  layer.top = top, layer.left = left, layer.bottom = bottom, layer.right = right;
  layer.channels = std::move(channels);
  return layer;
}

inline PsdSpec LayerDocument(std::uint16_t mode, std::vector<LayerSpec> layers,
                             std::uint16_t depth = 8) {
  PsdSpec recipe;
  recipe.mode = mode;
  recipe.depth = depth;
  recipe.channels = mode == 1 ? 1 : mode == 4 ? 4 : 3;
  recipe.width = recipe.height = 4;
  recipe.hasLayerSection = true;
  recipe.layers = std::move(layers);
  return recipe;
}

}  // namespace qft

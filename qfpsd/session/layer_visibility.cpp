#include "layer_visibility.h"

#include "Render/render_layers.h"
#include "kernel_file.h"
#include "psd/header.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qfpsd {

std::int32_t ReadHiddenLayers(const std::u16string& path, std::vector<bool>* hidden) {
  hidden->clear();
  KernelFile file(path.c_str(), kFileOpenRead, kFilePermRead);
  if (!file.IsOpen()) return qf::kCannotOpen;
  qf::PsdHeader header{};
  std::int32_t status = qf::ReadPsdHeader(file.fd(), &header);
  if (status == qf::kOk) status = qf::CheckPsdHeader(header);
  if (status != qf::kOk) return status;
  qf::RenderLayerList list{};
  status = qf::ReadRenderLayers(file.fd(), header, &list);
  if (status == qf::kOk) {
    hidden->reserve(list.count);
    for (std::uint32_t i = 0; i < list.count; ++i) hidden->push_back(list.layers[i].hidden);
  }
  qf::FreeRenderLayers(&list);
  return status;
}

}  // namespace qfpsd

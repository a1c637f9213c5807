#include "Layer/layer_writer.h"

#include "qf_kernel.h"
#include "qf_status.h"

namespace qf {

std::int32_t WriteLayerSection(SaveRequest* request, std::int32_t fd) {
  if (request->layerBitmapList == nullptr) {
    const std::uint8_t emptyLength[4] = {0, 0, 0, 0};
    return FileWrite(fd, emptyLength, 4) == 4 ? kOk : kShortWrite;
  }
  // Layer bitmaps are not written by this build of the module: refusing
  // keeps a document from silently losing its layers.
  return kBadLayerRequest;
}

}  // namespace qf

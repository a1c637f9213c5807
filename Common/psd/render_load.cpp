#include "psd/render_load.h"

#include "Format/guards.h"
#include "Render/blend.h"
#include "Render/composite.h"
#include "Render/render.h"
#include "Render/render_layers.h"
#include "Render/render_tags.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qf {
namespace {

struct HostRows {
  LoadRequest* request;
  std::uint32_t nc;
  std::uint32_t bps;         // bytes per document sample
  std::uint32_t pixelBytes;  // of the host bitmap
  bool alpha;                // the host pixel has a slot for the alpha
  bool bigEndian16;          // 16-bit grey goes as stored, most significant byte first
  std::uint8_t* row;
  std::uint32_t rowBytes;
  std::uint32_t width, height;
};

void Put16(std::uint8_t* p, std::uint16_t v, bool bigEndian) {
  p[bigEndian ? 0 : 1] = static_cast<std::uint8_t>(v >> 8);
  p[bigEndian ? 1 : 0] = static_cast<std::uint8_t>(v);
}

std::int32_t DeliverRow(void* context, std::uint32_t y, float* pixels) {
  auto* h = static_cast<HostRows*>(context);
  if (!h->alpha) FlattenOverWhite(pixels, h->width, h->nc);
  const std::uint32_t stride = h->nc + 1;
  const std::uint32_t samples = h->nc + (h->alpha ? 1 : 0);
  for (std::uint32_t x = 0; x < h->width; ++x) {
    std::uint8_t* out = h->row + x * h->pixelBytes;
    const float* in = pixels + x * stride;
    for (std::uint32_t c = 0; c < samples; ++c) {
      if (h->bps == 1) out[c] = ToSample8(in[c]);
      else Put16(out + 2 * c, ToSample16(in[c]), h->bigEndian16);
    }
  }
  LoadRequest* request = h->request;
  return request->rowCallback(request->fileInfo, request->bitmap, h->row,
                              RowFlags(static_cast<std::int32_t>(y), static_cast<std::int32_t>(h->height)),
                              static_cast<std::int32_t>(y), 1, request->callbackData);
}

// Whether to render: 1 with *wants set, or the status of a failed read.
std::int32_t WantsRender(const LoadRequest* request, const LoadDocument& doc, bool* wants) {
  *wants = false;
  if (!IsRenderable(doc.header)) return kOk;
  if (request->channelInfo == nullptr && request->channelIndex == kLoadRenderFromLayers) {
    *wants = true;
    return kOk;
  }
  bool known = false, hasReal = true;
  const std::int32_t status = ReadHasRealMergedData(doc.fd, &known, &hasReal);
  *wants = known && !hasReal;
  return status;
}

std::int32_t RenderIntoHost(LoadRequest* request, const LoadDocument& doc) {
  const BitmapHandle* host = request->bitmap;
  const PsdHeader& h = doc.header;
  if (host->width != static_cast<std::int32_t>(h.width) ||
      host->height != static_cast<std::int32_t>(h.height) || host->bitsPerPixel % 8 != 0) {
    return kBadDepth;
  }
  HostRows rows{};
  rows.request = request;
  rows.nc = RenderColourCount(h);
  rows.bps = RenderSampleBytes(h);
  rows.pixelBytes = static_cast<std::uint32_t>(host->bitsPerPixel) / 8;
  if (rows.pixelBytes < rows.nc * rows.bps) return kBadDepth;
  // Grey arrives without alpha, as the stored composite does.
  rows.alpha = rows.nc == 3 && rows.pixelBytes >= (rows.nc + 1) * rows.bps;
  rows.bigEndian16 = rows.nc == 1;
  rows.width = h.width;
  rows.height = h.height;
  const std::uint64_t needed = static_cast<std::uint64_t>(rows.pixelBytes) * h.width;
  if (host->bytesPerRow < 0 || needed > static_cast<std::uint32_t>(host->bytesPerRow)) return kBadDepth;
  rows.rowBytes = static_cast<std::uint32_t>(host->bytesPerRow);
  KernelArray<std::uint8_t> row(kTagRender);
  if (!row.Allocate(rows.rowBytes, __LINE__)) return kNoMemory;
  MemSet(row.get(), 0, static_cast<std::int32_t>(rows.rowBytes));
  rows.row = row.get();
  const RenderRowSink sink{&rows, DeliverRow};
  return RenderDocument(doc.fd, h, sink, nullptr, doc.path);
}

}  // namespace

std::int32_t LoadRenderedOrStoredComposite(LoadRequest* request, const LoadDocument& doc,
                                           LoadConverter* converter, bool* converterFailed) {
  bool wants = false;
  std::int32_t status = WantsRender(request, doc, &wants);
  if (status != kOk) return status;
  if (wants) {
    status = RenderIntoHost(request, doc);
    // A document without layers shows what it stores.
    if (status != kBadLayerRequest) return status;
  }
  return LoadComposite(request, doc, converter, converterFailed);
}

}  // namespace qf

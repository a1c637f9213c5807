// The layer request of fltLoad: one layer loaded into a bitmap of its own,
// brought to the host bitmap's depth and handed over row by row.
#include "Format/guards.h"
#include "Format/header.h"
#include "Format/psd_tags.h"
#include "Layer/layer_loader.h"
#include "Layer/layer_table.h"
#include "psd/load.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qf {
namespace {

// The layer's own bitmap: its record comes from the allocator, and whatever
// the loader made in it is released with it.
class LayerBitmap {
 public:
  LayerBitmap() = default;
  LayerBitmap(const LayerBitmap&) = delete;
  LayerBitmap& operator=(const LayerBitmap&) = delete;
  ~LayerBitmap() {
    if (record_.get() != nullptr) {
      BitmapRelease(record_.get());
      BitmapFree(record_.get());
    }
  }

  bool Allocate() {
    if (!record_.Allocate(1, __LINE__)) return false;
    MemSet(record_.get(), 0, kBitmapHandleSize);
    return true;
  }
  BitmapHandle* get() const { return record_.get(); }

 private:
  KernelArray<BitmapHandle> record_{kTagPsd};
};

// Rows reach the host red first, as in every other load; a bitmap that
// keeps blue first is turned round row by row.
void PutRedFirst(std::uint8_t* row, const BitmapHandle& bitmap) {
  if (bitmap.colorOrder != 1 || bitmap.bitsPerPixel < 24) return;
  const std::int32_t bits = bitmap.bitsPerPixel;
  const std::uint32_t pixelBytes = static_cast<std::uint32_t>(bits) / 8;
  const std::uint32_t sampleBytes = bits >= 48 ? 2 : 1;
  for (std::int32_t x = 0; x < bitmap.width; ++x) {
    std::uint8_t* p = row + static_cast<std::uint32_t>(x) * pixelBytes;
    for (std::uint32_t b = 0; b < sampleBytes; ++b) {
      const std::uint8_t red = p[2 * sampleBytes + b];
      p[2 * sampleBytes + b] = p[b];
      p[b] = red;
    }
  }
}

// The rows of the layer bitmap, top first, through the host's callback.
std::int32_t DeliverRows(LoadRequest* request, const BitmapHandle& layer) {
  const BitmapHandle* host = request->bitmap;
  const auto rowBytes = static_cast<std::uint32_t>(layer.bytesPerRow);
  // A host may read its own bitmap's row length from the buffer: it is
  // never shorter than that.
  const std::uint32_t hostBytes =
      host->bytesPerRow > 0 ? static_cast<std::uint32_t>(host->bytesPerRow) : 0;
  const std::uint32_t bufferSize = rowBytes > hostBytes ? rowBytes : hostBytes;
  KernelArray<std::uint8_t> row(kTagPsd);
  if (!row.Allocate(bufferSize, __LINE__)) return kNoMemory;
  const std::int32_t height = layer.height;
  for (std::int32_t y = 0; y < height; ++y) {
    MemSet(row.get(), 0, bufferSize);
    const std::int32_t got =
        BitmapGetRowPart(&layer, row.get(), y, 0, static_cast<std::int32_t>(rowBytes));
    if (got != static_cast<std::int32_t>(rowBytes)) return 0;
    PutRedFirst(row.get(), layer);
    const std::int32_t result = request->rowCallback(request->fileInfo, request->bitmap,
                                                     row.get(), RowFlags(y, height), y, 1,
                                                     request->callbackData);
    if (result != kOk) return result;
  }
  return kOk;
}

// Whether the host takes this layer at 16 bits a sample: grey (and
// duotone) at 16 bits a pixel, RGB at 48 or 64, of a 16- or 32-bit
// document.  Other layers
// (CMYK, whose conversion is 8-bit; grey with transparency, delivered as
// 8-bit RGBA) go through the 8-bit bitmap.
bool WantsDeepRows(const PsdHeader& header, std::int32_t hostBits) {
  if (header.depth != 16 && header.depth != 32) return false;
  if (header.mode == kModeGrey || header.mode == kModeDuotone) return hostBits == 16;
  if (header.mode == kModeRgb) return hostBits == 48 || hostBits == 64;
  return false;
}

// Rows of the 16-bit planes, red first, each sample least significant byte
// first as in the kernel's 16-bit rows; a 64-bit pixel without a
// transparency channel is opaque.
std::int32_t DeliverDeepRows(LoadRequest* request, const DeepPlanes& deep,
                             const LayerRecord& record, std::uint16_t mode) {
  const BitmapHandle* host = request->bitmap;
  const auto width = static_cast<std::uint32_t>(record.right - record.left);
  const auto height = static_cast<std::int32_t>(record.bottom - record.top);
  const std::uint32_t samples = static_cast<std::uint32_t>(host->bitsPerPixel) / 16;
  static constexpr std::int16_t kOrder[4] = {0, 1, 2, -1};
  const std::int16_t grey[1] = {0};
  const std::int16_t* order = mode == kModeRgb ? kOrder : grey;
  for (std::uint32_t s = 0; s < samples; ++s) {
    if (order[s] >= 0 && deep.Plane(order[s]) == nullptr) return kNotPsd;  // no such colour
  }
  const std::uint64_t rowBytes = 2 * static_cast<std::uint64_t>(samples) * width;
  const std::uint64_t hostBytes = host->bytesPerRow > 0 ? static_cast<std::uint64_t>(host->bytesPerRow) : 0;
  const std::uint64_t bufferSize = rowBytes > hostBytes ? rowBytes : hostBytes;
  if (bufferSize > UINT32_MAX) return kNoMemory;
  KernelArray<std::uint8_t> row(kTagPsd);
  if (!row.Allocate(static_cast<std::uint32_t>(bufferSize), __LINE__)) return kNoMemory;
  for (std::int32_t y = 0; y < height; ++y) {
    MemSet(row.get(), 0, static_cast<std::uint32_t>(bufferSize));
    const std::size_t line = 2 * static_cast<std::size_t>(width) * static_cast<std::uint32_t>(y);
    for (std::uint32_t s = 0; s < samples; ++s) {
      const std::uint8_t* plane = deep.Plane(order[s]);
      std::uint8_t* out = row.get() + 2 * s;
      for (std::uint32_t x = 0; x < width; ++x, out += 2 * samples) {
        if (plane == nullptr) {
          out[0] = out[1] = 0xff;
        } else {
          out[0] = plane[line + 2 * x + 1];
          out[1] = plane[line + 2 * x];
        }
      }
    }
    const std::int32_t result = request->rowCallback(request->fileInfo, request->bitmap,
                                                     row.get(), RowFlags(y, height), y, 1,
                                                     request->callbackData);
    if (result != kOk) return result;
  }
  return kOk;
}

}  // namespace

std::int32_t LoadLayerRequest(LoadRequest* request, const LoadDocument& doc, bool* releaseHost) {
  *releaseHost = false;
  LayerInfoRecord* layerInfo = request->layerInfo;
  if (layerInfo->structSize != kLayerInfoRecordSize) return kBadLayerRequest;
  LayerBitmap layer;
  if (!layer.Allocate()) return kNoMemory;

  LayerTable table{0, nullptr};
  table.format = FormatOf(doc.header);
  std::int32_t nonEmpty = 0;
  std::int32_t status = ReadLayerTable(doc.fd, &table, &nonEmpty);
  if (status != kOk) return status;
  if (table.layerCount == 0) return kBadLayerRequest;
  const std::int32_t index = request->layerIndex;
  if (index < 0 || index >= table.layerCount) return kBadLayerIndex;
  KernelArray<LayerRecord> records(kTagPsd);
  if (!records.Allocate(table.layerCount, __LINE__)) return kNoMemory;
  table.records = records.get();
  status = ReadLayerTable(doc.fd, &table, &nonEmpty);
  if (status != kOk) return status;
  const LayerRecord& record = table.records[index];
  if (record.left == record.right || record.top == record.bottom) return kOk;  // nothing to show

  // From here on a failure gives the host bitmap back to the kernel.
  *releaseHost = true;
  BitmapHandle* bitmap = layer.get();
  const std::int32_t hostBits = request->bitmap->bitsPerPixel;
  const bool deepRows = WantsDeepRows(doc.header, hostBits);
  DeepPlanes deep;
  status = LoadLayer(layerInfo, table, bitmap, doc.fd, index, doc.header.mode, doc.header.depth,
                     deepRows ? &deep : nullptr);
  if (status != kOk) return status;
  if (deepRows) {
    status = DeliverDeepRows(request, deep, record, doc.header.mode);
  } else if (bitmap->bitsPerPixel != hostBits) {
    status = BitmapConvertDepth(bitmap, bitmap, kBitmapHandleSize, hostBits, 6, 0, 0, 0, 0, 0);
    // Rows of another depth than the host's would be misread.
    if (status != kOk || bitmap->bitsPerPixel != hostBits) return kBadDepth;
  }
  if (!deepRows) status = DeliverRows(request, *bitmap);
  if (status != kOk) return status;

  layerInfo->structSize = kLayerInfoRecordSize;
  layerInfo->left = record.left;
  layerInfo->top = record.top;
  *releaseHost = false;
  return kOk;
}

}  // namespace qf

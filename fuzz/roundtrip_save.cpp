#include "roundtrip_save.h"

#include <cstring>
#include <memory>

#include "Format/file_format.h"
#include "psd/save.h"
#include "qf_kernel.h"
#include "qf_records.h"

namespace qfrt {
namespace {

constexpr std::int32_t kBottomFirst = 4;
constexpr std::int32_t kColorOrderRgb = 0;
constexpr std::int32_t kColorOrderGrey = 2;

// A kernel bitmap the host owns for the length of one save.
struct HostBitmap {
  BitmapHandle handle{};
  HostBitmap() = default;
  HostBitmap(const HostBitmap&) = delete;
  HostBitmap& operator=(const HostBitmap&) = delete;
  ~HostBitmap() { BitmapFree(&handle); }
};

// A bitmap showing `pixels` (width × height, top row first), stored with
// `orientation`: written top row first, then reordered by the kernel,
// which keeps the image it shows.
bool MakeShownBitmap(std::int32_t width, std::int32_t height, std::int32_t bits,
                     const Bytes& pixels, std::int32_t orientation, BitmapHandle* out) {
  if (BitmapCreate(out, kBitmapHandleSize, 1, width, height, bits,
                   bits == 8 ? kColorOrderGrey : kColorOrderRgb, nullptr, 1, 0, 0) != 1) {
    return false;
  }
  const std::size_t rowBytes = DeliveredRowBytes(bits, width);
  for (std::int32_t y = 0; y < height && rowBytes > 0; ++y) {
    if (BitmapPutRow(out, pixels.data() + rowBytes * static_cast<std::size_t>(y), y,
                     static_cast<std::int32_t>(rowBytes)) != static_cast<std::int32_t>(rowBytes)) {
      return false;
    }
  }
  return orientation == 1 || BitmapSetOrientation(out, out, kBitmapHandleSize, orientation) == 1;
}

struct SaveHost {
  const SaveCase* c = nullptr;
  std::int32_t failFetchCall = -1;
  std::int32_t failFetchStatus = 0;

  // releaseRows has no pass-through argument: the host is found from the
  // source bitmap, the first member of a record that names its owner.
  struct SourceRecord {
    BitmapHandle bitmap;
    SaveHost* owner;
  };
  alignas(8) SourceRecord sourceRecord{{}, this};
  BitmapHandle& source = sourceRecord.bitmap;
  alignas(8) BitmapHandle prepared{};
  Bytes rowBuffer;
  Bytes paletteRecord;
  std::int32_t prepareCalls = 0, releaseCalls = 0, fetchCalls = 0;
  std::string breach;

  void Breach(const std::string& what) {
    if (breach.empty()) breach = what;
  }

  static SaveHost* Of(QfPassThrough arg) { return reinterpret_cast<SaveHost*>(arg); }

  static std::int32_t QF_CALL Prepare(BitmapHandle* src, BitmapHandle** prep, std::int32_t bits,
                                      std::uint32_t* flagsCopy, std::uint8_t** rows,
                                      std::int32_t rowCount, QfPassThrough arg1,
                                      QfPassThrough, std::uint8_t** palette) {
    SaveHost* host = Of(arg1);
    ++host->prepareCalls;
    if (src != &host->source || prep == nullptr || rows == nullptr || palette == nullptr ||
        flagsCopy == nullptr || rowCount != 1 || bits != host->c->bits) {
      host->Breach("prepareRows arguments");
      return -1;
    }
    BitmapHandle& p = host->prepared;
    p.structSize = kBitmapHandleSize;
    p.width = host->c->width;
    p.height = host->c->height;
    p.bitsPerPixel = bits;
    const std::size_t rowBytes = DeliveredRowBytes(bits, p.width) + host->c->rowPadding;
    p.bytesPerRow = static_cast<std::int32_t>(rowBytes);
    p.orientation = host->c->orientation;
    p.xResolution = host->c->xResolution;
    p.yResolution = host->c->yResolution;
    // Never an empty vector: its data() could be null, which a host would
    // not hand out for an image of no columns either.
    host->rowBuffer.assign(rowBytes + 1, 0);
    host->paletteRecord.assign(8, 0xEE);
    host->paletteRecord.insert(host->paletteRecord.end(), host->c->palette.begin(),
                               host->c->palette.end());
    *prep = &p;
    *rows = host->rowBuffer.data();
    *palette = host->paletteRecord.data();
    return 1;
  }

  static std::int32_t QF_CALL Fetch(BitmapHandle* src, BitmapHandle* prep, std::uint8_t* buffer,
                                    std::int32_t row, std::int32_t rowCount, std::uint32_t flags,
                                    QfPassThrough arg1, QfPassThrough, std::uint8_t* palette) {
    SaveHost* host = Of(arg1);
    const std::int32_t call = host->fetchCalls++;
    const std::int32_t height = host->c->height;
    if (src != &host->source || prep != &host->prepared || buffer != host->rowBuffer.data() ||
        palette != host->paletteRecord.data() || rowCount != 1 || row < 0 || row >= height) {
      host->Breach("fetchRow arguments (row " + std::to_string(row) + ")");
      return -1;
    }
    const bool rgbOrder = host->c->sourceBits == 24 && host->c->bits == 24;
    if (((flags & kRgbOrderFlag) != 0) != rgbOrder || (flags & kHostFlags) != kHostFlags) {
      host->Breach("fetchRow flags " + std::to_string(flags));
    }
    if (call == host->failFetchCall) return host->failFetchStatus;
    // Stored row `row`: a bottom-first source keeps the image's last row first.
    const std::int32_t y = host->c->orientation == kBottomFirst ? height - 1 - row : row;
    const Bytes& image = host->c->rows[static_cast<std::size_t>(y)];
    if (!image.empty()) std::memcpy(buffer, image.data(), image.size());
    return 1;
  }

  static std::int32_t QF_CALL Release(BitmapHandle* src, BitmapHandle** prep, std::uint32_t*,
                                      std::uint8_t** rows, std::uint8_t** palette) {
    SaveHost* host = reinterpret_cast<SourceRecord*>(src)->owner;
    ++host->releaseCalls;
    if (prep == nullptr || rows == nullptr || palette == nullptr) host->Breach("releaseRows arguments");
    return 1;
  }
};

}  // namespace

SaveResult SaveCaseThroughModule(const SaveCase& c, const std::u16string& path,
                                 const FaultCase* fault) {
  SaveResult result;
  auto host = std::make_unique<SaveHost>();
  host->c = &c;
  host->source.structSize = kBitmapHandleSize;
  host->source.width = c.width;
  host->source.height = c.height;
  host->source.bitsPerPixel = c.sourceBits;
  host->source.orientation = c.orientation;

  // The layer list, its bitmaps and masks, and their attribute records.
  BitmapList* list = c.withList ? BitmapListCreate() : nullptr;
  const std::size_t n = c.layers.size();
  std::unique_ptr<HostBitmap[]> masks(new HostBitmap[n > 0 ? n : 1]);
  std::unique_ptr<LayerInfoRecord[]> records(new LayerInfoRecord[n > 0 ? n : 1]());
  for (std::size_t i = 0; i < n; ++i) {
    const LayerCase& l = c.layers[i];
    HostBitmap bitmap;
    if (!MakeShownBitmap(l.width, l.height, l.bits, l.pixels, l.orientation, &bitmap.handle) ||
        BitmapListAppend(list, &bitmap.handle) != 1) {
      result.breach = "host: layer bitmap";
    }
    BitmapHandle* mask = &masks[i].handle;
    switch (l.mask) {
      case MaskKind::kPlane:
        if (!MakeShownBitmap(l.width, l.height, 8, l.maskPixels, l.maskOrientation, mask)) {
          result.breach = "host: mask bitmap";
        }
        break;
      case MaskKind::kUnallocated:
        BitmapInit(mask, kBitmapHandleSize, l.width, l.height, 8);
        break;
      case MaskKind::kWrongSize:
        BitmapCreate(mask, kBitmapHandleSize, 1, l.width, l.height + 1, 8, kColorOrderGrey,
                     nullptr, 1, 0, 0);
        break;
      case MaskKind::kWrongDepth:
        BitmapCreate(mask, kBitmapHandleSize, 1, l.width, l.height, 24, kColorOrderRgb, nullptr,
                     1, 0, 0);
        break;
      case MaskKind::kNone:
        break;
    }
    LayerInfoRecord& r = records[i];
    r.structSize = kLayerInfoRecordSize;
    r.left = l.left;
    r.top = l.top;
    r.opacity = l.opacity;
    r.clipping = l.clipping;
    std::memcpy(r.blendKey, l.blendKey, 4);
    r.maskBitmap = l.mask == MaskKind::kNone ? nullptr : mask;
    const std::size_t units = std::min<std::size_t>(l.name.size(), kLayerNameUnits);
    std::memcpy(reinterpret_cast<std::uint8_t*>(&r) + offsetof(LayerInfoRecord, name),
                l.name.data(), units * sizeof(char16_t));
  }

  alignas(8) SaveRequest request{};
  request.fileName = path.c_str();
  request.bitmap = &host->source;
  request.bitsPerPixel = c.bits;
  request.flags = kHostFlags;
  request.callbackArg1 = reinterpret_cast<QfPassThrough>(host.get());
  request.callbackArg2 = 0x5a5a;
  request.layerBitmapList = list;
  request.layerInfo = c.withList && !c.defaultAttributes ? records.get() : nullptr;
  request.layerCount = c.layerCount;
  request.prepareRows = &SaveHost::Prepare;
  request.fetchRow = &SaveHost::Fetch;
  request.releaseRows = &SaveHost::Release;

  if (fault != nullptr && fault->inCallback) {
    host->failFetchCall = static_cast<std::int32_t>(fault->nth);
    host->failFetchStatus = fault->callbackStatus;
  } else if (fault != nullptr) {
    KernelFailNth(fault->kind, fault->nth);
  }
  result.status = c.large ? qf::SaveFile(&request, qf::kPsbFormat) : fltSave(&request);
  KernelResetFaults();

  if (host->prepareCalls > 1 || host->releaseCalls != host->prepareCalls) {
    host->Breach("prepareRows ran " + std::to_string(host->prepareCalls) + ", releaseRows " +
                 std::to_string(host->releaseCalls) + " times");
  }
  if (result.breach.empty()) result.breach = host->breach;
  result.flagsAfter = request.flags;
  result.layerCountAfter = request.layerCount;
  result.layerInfoAfterIsNull = request.layerInfo == nullptr;
  for (std::size_t i = 0; i < n; ++i) BitmapFree(&masks[i].handle);
  if (list != nullptr) BitmapListDestroy(list);
  return result;
}

}  // namespace qfrt

/*
 * Turns pictures into the layers of a save request. Add checks the picture and its name, copies
 * the rows into a temporary kernel bitmap through FillBitmap, appends that bitmap to the kernel
 * list, then stores the attributes and the shape under the same index. The order matters: the
 * checks come before any kernel call, and memory for the records is reserved before the append.
 * The set owns the list, which its destructor frees.
 */
#include "save_layers.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "kernel_file.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qfpsd {
namespace {

constexpr std::int32_t kMemoryKind = 1;
constexpr std::int32_t kRedFirst = 0;
constexpr std::int32_t kTopFirst = 1;
constexpr std::uint8_t kOpaque = 255;
constexpr std::uint8_t kBaseLayer = 0;

// The picture's rows into a new kernel bitmap of `bits` (24 or 32), red
// first, top row first.
std::int32_t FillBitmap(const RgbaImage& picture, std::int32_t bits, BitmapHandle* bitmap,
                        std::vector<std::uint8_t>* row) {
  // Both casts keep their value because Add has already bounded the width and the height.
  const auto width = static_cast<std::int32_t>(picture.width);
  const auto height = static_cast<std::int32_t>(picture.height);
  const std::int32_t status = BitmapCreate(bitmap, kBitmapHandleSize, kMemoryKind, width, height,
                                           bits, kRedFirst, nullptr, kTopFirst, 0, 0);
  if (status != qf::kOk) return status;
  const std::size_t pixelBytes = static_cast<std::size_t>(bits / 8);
  // Rows are packed without padding: 5 pixels take 15 bytes at 24 bits and 20 at 32. Add's width
  // limit keeps this within the int32 that BitmapPutRow takes.
  const std::size_t rowBytes = std::size_t{picture.width} * pixelBytes;
  row->resize(rowBytes);
  const std::uint8_t* from = picture.pixels.data();
  for (std::int32_t y = 0; y < height; ++y) {
    // A 32-bit row has the layout of the source and is copied whole; a 24-bit row drops each
    // fourth byte, the alpha.
    if (pixelBytes == 4) {
      std::memcpy(row->data(), from, rowBytes);
      from += rowBytes;
    } else {
      std::uint8_t* to = row->data();
      for (std::uint32_t x = 0; x < picture.width; ++x, from += 4, to += 3) {
        to[0] = from[0];
        to[1] = from[1];
        to[2] = from[2];
      }
    }
    if (BitmapPutRow(bitmap, row->data(), y, static_cast<std::int32_t>(rowBytes)) !=
        static_cast<std::int32_t>(rowBytes)) {
      return qf::kNoMemory;  // the kernel took less than a row: it has no storage for it
    }
  }
  return qf::kOk;
}

LayerInfoRecord Attributes(const LayerPlacement& placement) {
  LayerInfoRecord record;
  // Zeroing the record also terminates the name: Add admits at most kMaxLayerNameUnits units, so
  // the last unit stays zero.
  std::memset(&record, 0, sizeof record);
  record.structSize = kLayerInfoRecordSize;
  record.left = placement.left;
  record.top = placement.top;
  record.opacity = kOpaque;
  record.clipping = kBaseLayer;
  std::memcpy(record.blendKey, "norm", sizeof record.blendKey);
  record.maskBitmap = nullptr;
  // The record is packed: its name field is filled through its bytes.
  std::memcpy(reinterpret_cast<std::uint8_t*>(&record) + offsetof(LayerInfoRecord, name),
              placement.name.data(), placement.name.size() * sizeof(char16_t));
  return record;
}

}  // namespace

SaveLayerSet::~SaveLayerSet() {
  if (list_ != nullptr) BitmapListDestroy(list_);
}

std::string SaveLayerSet::Add(const RgbaImage& picture, const LayerPlacement& placement,
                              std::int32_t* status) {
  *status = qf::kOk;
  if (picture.width == 0 || picture.height == 0) return "the layer picture is empty";
  // At 4 bytes a pixel the widest row allowed is 536870911 × 4 = 2147483644 bytes, which still
  // fits an int32.
  if (picture.width > 0x7fffffffu / 4 || picture.height > 0x7fffffffu) {
    return "the layer picture is too large";
  }
  // FillBitmap walks the pixels without checking for their end, so the buffer must match the size
  // exactly.
  if (picture.pixels.size() != std::size_t{picture.width} * picture.height * 4) {
    return "the layer picture has fewer pixels than its size";
  }
  if (placement.name.size() > kMaxLayerNameUnits) {
    return "the layer name is longer than " + std::to_string(kMaxLayerNameUnits) +
           " UTF-16 units";
  }
  // A NUL inside the name would be taken for the terminator and cut the name short.
  if (placement.name.find(u'\0') != std::u16string::npos) return "the layer name holds a NUL";

  try {
    // Room first, so that nothing after the append can fail.
    info_.reserve(info_.size() + 1);
    shapes_.reserve(shapes_.size() + 1);
    if (list_ == nullptr) {
      list_ = BitmapListCreate();
      if (list_ == nullptr) {
        *status = qf::kNoMemory;
        return "the kernel cannot make a bitmap list";
      }
    }
    const std::int32_t bits = picture.hasAlpha ? 32 : 24;
    // Freed on every exit; the list keeps its own copy.
    alignas(8) BitmapHandle bitmap{};
    BitmapGuard guard(&bitmap);
    std::vector<std::uint8_t> row;
    *status = FillBitmap(picture, bits, &bitmap, &row);
    if (*status == qf::kOk) *status = BitmapListAppend(list_, &bitmap);
    if (*status != qf::kOk) return "the kernel cannot hold the layer bitmap";
    // The list already holds the bitmap here, so both records must follow, or the bitmap,
    // attributes and shape of later layers would no longer share an index.
    info_.push_back(Attributes(placement));
    shapes_.push_back({static_cast<std::int32_t>(picture.width),
                       static_cast<std::int32_t>(picture.height), bits});
  } catch (const std::bad_alloc&) {
    *status = qf::kNoMemory;
    return "not enough memory for the layer";
  }
  return {};
}

}  // namespace qfpsd

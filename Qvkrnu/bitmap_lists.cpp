// Lists of bitmaps as hosts hand them to the module.  The list, its item
// array and every item's blocks are kernel blocks, so a list that is never
// destroyed shows up as live blocks.
#include <cstring>

#include "kernel_internal.h"

struct BitmapList {
  std::uint32_t magic;
  std::int32_t count;
  std::int32_t capacity;
  BitmapHandle* items;  // own deep copies
};

namespace qvk {
namespace {

constexpr std::uint32_t kListMagic = 0x4c42564bu;  // "KVBL"

bool IsList(const BitmapList* list) {
  return list != nullptr && list->magic == kListMagic;
}

bool Grow(BitmapList* list) {
  if (list->count < list->capacity) return true;
  std::int32_t capacity = list->capacity == 0 ? 4 : list->capacity * 2;
  if (capacity <= list->capacity) return false;
  void* block = AllocateBlock(static_cast<std::uint64_t>(capacity) * sizeof(BitmapHandle),
                              __LINE__, kKernelTag);
  if (block == nullptr) return false;
  if (list->count > 0) {
    std::memcpy(block, list->items, static_cast<std::size_t>(list->count) * sizeof(BitmapHandle));
  }
  FreeBlock(list->items);
  list->items = static_cast<BitmapHandle*>(block);
  list->capacity = capacity;
  return true;
}

}  // namespace
}  // namespace qvk

extern "C" {

QVKRNU_API BitmapList* QF_CALL BitmapListCreate(void) {
  void* block = qvk::AllocateBlock(sizeof(BitmapList), __LINE__, qvk::kKernelTag);
  if (block == nullptr) return nullptr;
  BitmapList* list = static_cast<BitmapList*>(block);
  list->magic = qvk::kListMagic;
  list->count = 0;
  list->capacity = 0;
  list->items = nullptr;
  return list;
}

QVKRNU_API std::int32_t QF_CALL BitmapListAppend(BitmapList* list,
                                                 const BitmapHandle* bitmap) {
  if (!qvk::IsList(list) || bitmap == nullptr) return qvk::kStatusFailed;
  BitmapHandle copy{};
  std::int32_t status = qvk::DeepCopyBitmap(*bitmap, &copy);
  if (status != qvk::kStatusOk) return status;
  if (!qvk::Grow(list)) {
    qvk::ReleaseBitmap(&copy);
    return qvk::kStatusFailed;
  }
  list->items[list->count++] = copy;
  return qvk::kStatusOk;
}

QVKRNU_API void QF_CALL BitmapListDestroy(BitmapList* list) {
  if (!qvk::IsList(list)) return;
  for (std::int32_t i = 0; i < list->count; ++i) qvk::ReleaseBitmap(&list->items[i]);
  qvk::FreeBlock(list->items);
  list->magic = 0;
  qvk::FreeBlock(list);
}

QVKRNU_API std::int32_t QF_CALL BitmapListCount(BitmapList* list,
                                                std::int32_t* count) {
  if (!qvk::IsList(list) || count == nullptr) return qvk::kStatusFailed;
  *count = list->count;
  return qvk::kStatusOk;
}

// The descriptor repeats the item's record and shares its pixels, palette
// and alpha plane; BitmapFree on it releases none of them.
QVKRNU_API std::int32_t QF_CALL BitmapListGetItem(BitmapList* list,
                                                  std::int32_t index,
                                                  BitmapHandle* bitmap,
                                                  std::uint32_t size) {
  if (!qvk::IsList(list) || bitmap == nullptr || size != kBitmapHandleSize ||
      index < 0 || index >= list->count) {
    return qvk::kStatusFailed;
  }
  BitmapHandle item = list->items[index];
  item.flags |= kBitmapBorrowedStorage;
  item.kernelReserved0 |= qvk::kPaletteBorrowed | qvk::kAlphaBorrowed;
  item.kernelLocks = 0;
  *bitmap = item;
  return qvk::kStatusOk;
}

}  // extern "C"

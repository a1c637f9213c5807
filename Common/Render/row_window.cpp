/*
 * Keeps rows in a ring, row n in slot n modulo the capacity, so moving down overwrites old rows
 * without copying. AdvanceRowWindow must run before RowWindowAt reads around a row. Its y should
 * not decrease, since next never goes back and dropped rows are not produced again.
 */
#include "Render/row_window.h"

namespace qf {

std::uint32_t RowWindowCapacity(std::uint32_t reach, std::int32_t height) {
  // 64 bits keep a large reach from wrapping; the result is at least 1, so the modulo never
  // divides by zero.
  const std::uint64_t want = 2ull * reach + 1;
  const auto h = static_cast<std::uint64_t>(height > 0 ? height : 1);
  return static_cast<std::uint32_t>(want < h ? want : h);
}

RowWindow MakeRowWindow(float* rows, std::uint32_t rowFloats, std::uint32_t reach,
                        std::int32_t height) {
  RowWindow w{};
  w.rows = rows;
  w.rowFloats = rowFloats;
  w.reach = reach;
  w.height = height;
  w.capacity = RowWindowCapacity(reach, height);
  w.first = 0;
  w.next = 0;
  return w;
}

std::int32_t AdvanceRowWindow(RowWindow* w, std::int32_t y, RowProducer produce, void* context) {
  const std::int64_t reach = w->reach;
  std::int64_t last = static_cast<std::int64_t>(y) + reach;
  if (last > w->height - 1) last = w->height - 1;
  std::int64_t start = static_cast<std::int64_t>(y) - reach;
  if (start < 0) start = 0;
  if (start > w->next) {  // nothing held is needed any more
    w->next = static_cast<std::int32_t>(start);
    w->first = w->next;
  }
  while (w->next <= last) {
    const std::int32_t row = w->next;
    float* slot = w->rows + static_cast<std::uint64_t>(static_cast<std::uint32_t>(row) % w->capacity) *
                                w->rowFloats;
    const std::int32_t status = produce(context, row, slot);
    // next stays put on failure, so a later call can ask for this row again.
    if (status != 1) return status;
    ++w->next;
    // With capacity 7, row 7 overwrites row 0, so first becomes 1.
    if (static_cast<std::int64_t>(w->next) - w->first > w->capacity) ++w->first;
  }
  return 1;
}

const float* RowWindowAt(const RowWindow& w, std::int32_t y) {
  std::int32_t row = y;
  if (row < w.first) row = w.first;
  if (row > w.next - 1) row = w.next - 1;
  // Before any row is produced, next - 1 is -1.
  if (row < 0) row = 0;
  return w.rows + static_cast<std::uint64_t>(static_cast<std::uint32_t>(row) % w.capacity) * w.rowFloats;
}

}  // namespace qf

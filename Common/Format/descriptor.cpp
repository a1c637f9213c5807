#include "Format/descriptor.h"

namespace qf {
namespace {

// Nesting deeper than this ends the walk: no setting the renderer reads is
// that deep, and it bounds the recursion on hostile bytes.
constexpr std::uint32_t kMaxDepth = 16;

bool Is(const std::uint8_t* p, const char (&name)[5]) {
  return p[0] == static_cast<std::uint8_t>(name[0]) && p[1] == static_cast<std::uint8_t>(name[1]) &&
         p[2] == static_cast<std::uint8_t>(name[2]) && p[3] == static_cast<std::uint8_t>(name[3]);
}

// A class or key id: a length, and that many bytes, or 4 where it is 0.
bool SkipId(ByteReader& r, const std::uint8_t** bytes, std::uint32_t* length) {
  std::uint32_t n = 0;
  if (!TakeBeU32(r, &n)) return false;
  if (n == 0) n = 4;
  const std::uint8_t* p = nullptr;
  if (!TakeBytes(r, &p, n)) return false;
  if (bytes != nullptr) *bytes = p;
  if (length != nullptr) *length = n;
  return true;
}

// A UTF-16 string: a unit count and two bytes a unit.
bool SkipUnicode(ByteReader& r) {
  std::uint32_t units = 0;
  if (!TakeBeU32(r, &units) || units > Remaining(r) / 2) return false;
  return SkipBytes(r, units * 2);
}

bool SkipValue(ByteReader& r, const std::uint8_t* type, std::uint32_t depth);

// A descriptor's head (name, class) and its items.
bool SkipDescriptor(ByteReader& r, std::uint32_t depth) {
  if (depth > kMaxDepth) return false;
  std::uint32_t count = 0;
  if (!SkipUnicode(r) || !SkipId(r, nullptr, nullptr) || !TakeBeU32(r, &count)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* type = nullptr;
    if (!SkipId(r, nullptr, nullptr) || !TakeBytes(r, &type, 4) || !SkipValue(r, type, depth + 1)) {
      return false;
    }
  }
  return true;
}

bool SkipReference(ByteReader& r) {
  std::uint32_t count = 0;
  if (!TakeBeU32(r, &count)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* type = nullptr;
    if (!TakeBytes(r, &type, 4)) return false;
    bool ok = false;
    if (Is(type, "prop")) ok = SkipUnicode(r) && SkipId(r, nullptr, nullptr) && SkipId(r, nullptr, nullptr);
    else if (Is(type, "Clss")) ok = SkipUnicode(r) && SkipId(r, nullptr, nullptr);
    else if (Is(type, "Enmr")) {
      ok = SkipUnicode(r) && SkipId(r, nullptr, nullptr) && SkipId(r, nullptr, nullptr) &&
           SkipId(r, nullptr, nullptr);
    } else if (Is(type, "rele")) ok = SkipUnicode(r) && SkipId(r, nullptr, nullptr) && SkipBytes(r, 4);
    else if (Is(type, "Idnt") || Is(type, "indx")) ok = SkipBytes(r, 4);
    else if (Is(type, "name")) ok = SkipUnicode(r) && SkipId(r, nullptr, nullptr) && SkipUnicode(r);
    if (!ok) return false;
  }
  return true;
}

bool SkipValue(ByteReader& r, const std::uint8_t* type, std::uint32_t depth) {
  if (depth > kMaxDepth) return false;
  if (Is(type, "long") || Is(type, "Idnt") || Is(type, "indx")) return SkipBytes(r, 4);
  if (Is(type, "doub") || Is(type, "comp")) return SkipBytes(r, 8);
  if (Is(type, "UntF")) return SkipBytes(r, 12);
  if (Is(type, "bool")) return SkipBytes(r, 1);
  if (Is(type, "TEXT")) return SkipUnicode(r);
  if (Is(type, "enum")) return SkipId(r, nullptr, nullptr) && SkipId(r, nullptr, nullptr);
  if (Is(type, "type") || Is(type, "GlbC")) return SkipUnicode(r) && SkipId(r, nullptr, nullptr);
  if (Is(type, "Objc") || Is(type, "GlbO")) return SkipDescriptor(r, depth + 1);
  if (Is(type, "obj ")) return SkipReference(r);
  if (Is(type, "alis") || Is(type, "tdta") || Is(type, "Pth ")) {
    std::uint32_t n = 0;
    return TakeBeU32(r, &n) && SkipBytes(r, n);
  }
  if (Is(type, "UnFl")) {
    std::uint32_t count = 0;
    if (!SkipBytes(r, 4) || !TakeBeU32(r, &count) || count > Remaining(r) / 8) return false;
    return SkipBytes(r, count * 8);
  }
  if (Is(type, "VlLs")) {
    std::uint32_t count = 0;
    if (!TakeBeU32(r, &count)) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* inner = nullptr;
      if (!TakeBytes(r, &inner, 4) || !SkipValue(r, inner, depth + 1)) return false;
    }
    return true;
  }
  return false;  // an object array or an unknown type: its extent is unknown
}

// Takes the value of `type` at the reader into item->value.
bool TakeValue(ByteReader& r, std::uint32_t depth, DescriptorItem* item) {
  const std::uint32_t start = r.pos;
  if (!SkipValue(r, item->type, depth)) return false;
  item->value = ByteReader{r.data + start, r.pos - start, 0};
  return true;
}

}  // namespace

bool OpenDescriptor(ByteReader data, DescriptorCursor* cursor) {
  std::uint32_t count = 0;
  if (!SkipUnicode(data) || !SkipId(data, nullptr, nullptr) || !TakeBeU32(data, &count)) return false;
  *cursor = DescriptorCursor{ByteReader{data.data + data.pos, data.size - data.pos, 0}, count, 0};
  return true;
}

bool OpenVersionedDescriptor(ByteReader data, std::uint32_t skip, DescriptorCursor* cursor) {
  std::uint32_t version = 0;
  if (!SkipBytes(data, skip) || !TakeBeU32(data, &version) || version != 16) return false;
  return OpenDescriptor(data, cursor);
}

bool NextDescriptorItem(DescriptorCursor* cursor, DescriptorItem* item) {
  if (cursor->left == 0) return false;
  ByteReader& r = cursor->items;
  const std::uint8_t* key = nullptr;
  const std::uint8_t* type = nullptr;
  std::uint32_t keyLength = 0;
  *item = DescriptorItem{};
  if (!SkipId(r, &key, &keyLength) || !TakeBytes(r, &type, 4)) {
    cursor->left = 0;
    return false;
  }
  item->keyLength = keyLength;
  item->longKey = key;
  if (keyLength == 4) {
    for (int i = 0; i < 4; ++i) item->key[i] = key[i];
  }
  for (int i = 0; i < 4; ++i) item->type[i] = type[i];
  if (!TakeValue(r, cursor->depth, item)) {
    cursor->left = 0;
    return false;
  }
  --cursor->left;
  return true;
}

bool FindDescriptorItem(DescriptorCursor cursor, const char* key, DescriptorItem* item) {
  while (NextDescriptorItem(&cursor, item)) {
    if (ItemKeyIs(*item, key)) return true;
  }
  return false;
}

bool ItemTypeIs(const DescriptorItem& item, const char (&type)[5]) { return Is(item.type, type); }

bool ItemKeyIs(const DescriptorItem& item, const char* key) {
  std::uint32_t n = 0;
  while (key[n] != 0) ++n;
  if (n != item.keyLength) return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (item.longKey[i] != static_cast<std::uint8_t>(key[i])) return false;
  }
  return true;
}

bool ItemLong(const DescriptorItem& item, std::int32_t* value) {
  if (!ItemTypeIs(item, "long") || item.value.size < 4) return false;
  *value = static_cast<std::int32_t>(LoadBe32NoBoundsCheck(item.value.data));
  return true;
}

bool ItemNumber(const DescriptorItem& item, double* value, std::uint8_t* unit) {
  std::int32_t whole = 0;
  if (ItemLong(item, &whole)) {
    *value = whole;
    return true;
  }
  std::uint32_t at = 0;
  if (ItemTypeIs(item, "UntF") && item.value.size >= 12) {
    if (unit != nullptr) {
      for (int i = 0; i < 4; ++i) unit[i] = item.value.data[i];
    }
    at = 4;
  } else if (!ItemTypeIs(item, "doub") || item.value.size < 8) {
    return false;
  }
  const std::uint64_t bits = (static_cast<std::uint64_t>(LoadBe32NoBoundsCheck(item.value.data + at)) << 32) |
                             LoadBe32NoBoundsCheck(item.value.data + at + 4);
  double d = 0;
  static_assert(sizeof d == sizeof bits);
  __builtin_memcpy(&d, &bits, sizeof d);
  if (!(d == d)) return false;  // NaN
  *value = d;
  return true;
}

bool ItemBool(const DescriptorItem& item, bool* value) {
  if (!ItemTypeIs(item, "bool") || item.value.size < 1) return false;
  *value = item.value.data[0] != 0;
  return true;
}

bool ItemEnum(const DescriptorItem& item, std::uint8_t value[4]) {
  if (!ItemTypeIs(item, "enum")) return false;
  ByteReader r = item.value;
  const std::uint8_t* bytes = nullptr;
  std::uint32_t n = 0;
  if (!SkipId(r, nullptr, nullptr) || !SkipId(r, &bytes, &n)) return false;
  for (std::uint32_t i = 0; i < 4; ++i) value[i] = n == 4 ? bytes[i] : 0;
  return true;
}

bool IdIs(const DescriptorId& id, const char* name) {
  std::uint32_t n = 0;
  while (name[n] != 0) ++n;
  if (n != id.length) return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (id.bytes[i] != static_cast<std::uint8_t>(name[i])) return false;
  }
  return true;
}

bool ItemEnum(const DescriptorItem& item, DescriptorId* type, DescriptorId* value) {
  if (!ItemTypeIs(item, "enum")) return false;
  ByteReader r = item.value;
  DescriptorId t{}, v{};
  if (!SkipId(r, &t.bytes, &t.length) || !SkipId(r, &v.bytes, &v.length)) return false;
  if (type != nullptr) *type = t;
  if (value != nullptr) *value = v;
  return true;
}

bool ItemText(const DescriptorItem& item, DescriptorText* text) {
  if (!ItemTypeIs(item, "TEXT")) return false;
  ByteReader r = item.value;
  std::uint32_t units = 0;
  if (!TakeBeU32(r, &units) || units > Remaining(r) / 2) return false;
  const std::uint8_t* p = r.data + r.pos;
  if (units > 0 && p[2 * units - 2] == 0 && p[2 * units - 1] == 0) --units;
  *text = DescriptorText{p, units};
  return true;
}

bool DescriptorClass(ByteReader data, DescriptorId* cls) {
  DescriptorId c{};
  if (!SkipUnicode(data) || !SkipId(data, &c.bytes, &c.length)) return false;
  *cls = c;
  return true;
}

bool ItemObject(const DescriptorItem& item, std::uint32_t depth, DescriptorCursor* cursor) {
  if (!ItemTypeIs(item, "Objc") && !ItemTypeIs(item, "GlbO")) return false;
  if (!OpenDescriptor(item.value, cursor)) return false;
  cursor->depth = depth + 1;
  return true;
}

bool ItemList(const DescriptorItem& item, std::uint32_t depth, DescriptorList* list) {
  if (!ItemTypeIs(item, "VlLs")) return false;
  ByteReader r = item.value;
  std::uint32_t count = 0;
  if (!TakeBeU32(r, &count)) return false;
  *list = DescriptorList{ByteReader{r.data + r.pos, r.size - r.pos, 0}, count, depth + 1};
  return true;
}

bool NextListValue(DescriptorList* list, DescriptorItem* value) {
  if (list->left == 0) return false;
  *value = DescriptorItem{};
  const std::uint8_t* type = nullptr;
  if (!TakeBytes(list->values, &type, 4)) {
    list->left = 0;
    return false;
  }
  for (int i = 0; i < 4; ++i) value->type[i] = type[i];
  if (!TakeValue(list->values, list->depth, value)) {
    list->left = 0;
    return false;
  }
  --list->left;
  return true;
}

bool FindNumber(DescriptorCursor cursor, const char* key, double* value) {
  DescriptorItem item;
  return FindDescriptorItem(cursor, key, &item) && ItemNumber(item, value);
}

bool FindLong(DescriptorCursor cursor, const char* key, std::int32_t* value) {
  DescriptorItem item;
  return FindDescriptorItem(cursor, key, &item) && ItemLong(item, value);
}

bool FindBool(DescriptorCursor cursor, const char* key, bool* value) {
  DescriptorItem item;
  return FindDescriptorItem(cursor, key, &item) && ItemBool(item, value);
}

bool FindEnum(DescriptorCursor cursor, const char* key, std::uint8_t value[4]) {
  DescriptorItem item;
  return FindDescriptorItem(cursor, key, &item) && ItemEnum(item, value);
}

bool FindObject(DescriptorCursor cursor, const char* key, DescriptorCursor* object) {
  DescriptorItem item;
  return FindDescriptorItem(cursor, key, &item) && ItemObject(item, cursor.depth, object);
}

bool FindList(DescriptorCursor cursor, const char* key, DescriptorList* list) {
  DescriptorItem item;
  return FindDescriptorItem(cursor, key, &item) && ItemList(item, cursor.depth, list);
}

}  // namespace qf

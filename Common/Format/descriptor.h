// A bounds-checked reader of action descriptors, the key-value trees that
// newer tagged blocks hold (adjustment settings, gradient and pattern
// fills, layer effects).  It walks a descriptor already in memory and
// hands out items as views into it; nothing is allocated.  Every value's
// extent is worked out before it is handed out, so a malformed tree ends
// the walk, never a read past the bytes.
#pragma once

#include <cstdint>

#include "Format/psd_io.h"

namespace qf {

// One item of a descriptor, or one value of a list (key empty).
struct DescriptorItem {
  std::uint8_t key[4];      // four-character keys; a longer one is zeros
  std::uint32_t keyLength;  // 4 for a four-character key
  const std::uint8_t* longKey;  // the key's bytes (keyLength of them)
  std::uint8_t type[4];     // "long", "doub", "UntF", "bool", "enum", "Objc", "VlLs", ...
  ByteReader value;         // the value's bytes, exactly
};

// The items of one descriptor, in order.
struct DescriptorCursor {
  ByteReader items;
  std::uint32_t left;
  std::uint32_t depth;  // nesting of this descriptor, bounded
};

// Opens a descriptor that begins at the reader's position (its name, class
// and item count); false where those do not fit.
bool OpenDescriptor(ByteReader data, DescriptorCursor* cursor);
// Opens a tagged block's descriptor: a 4-byte version, then the descriptor.
// Some blocks carry more fields before it; `skip` bytes are stepped over.
bool OpenVersionedDescriptor(ByteReader data, std::uint32_t skip, DescriptorCursor* cursor);

// The next item; false at the end or where the item does not fit (the
// cursor then has nothing left).
bool NextDescriptorItem(DescriptorCursor* cursor, DescriptorItem* item);
// The first item of `cursor` (from its position) whose key is `key`, a
// four-character key or a longer one ("useLegacy").
bool FindDescriptorItem(DescriptorCursor cursor, const char* key, DescriptorItem* item);

bool ItemTypeIs(const DescriptorItem& item, const char (&type)[5]);
bool ItemKeyIs(const DescriptorItem& item, const char* key);

// Values.  Each returns false where the item holds another type.
bool ItemLong(const DescriptorItem& item, std::int32_t* value);
// "doub", "UntF" (the unit in *unit when asked) or "long".
bool ItemNumber(const DescriptorItem& item, double* value, std::uint8_t* unit = nullptr);
bool ItemBool(const DescriptorItem& item, bool* value);
// An enumeration's value key (a four-character one; longer ones are zeros).
bool ItemEnum(const DescriptorItem& item, std::uint8_t value[4]);
// An identifier of any length (a class, an enumeration's type or value):
// a view of its bytes, 4 of them for a four-character one.
struct DescriptorId {
  const std::uint8_t* bytes;
  std::uint32_t length;
};
bool IdIs(const DescriptorId& id, const char* name);
// An enumeration's type and value, each of any length ("strokeEmboss").
bool ItemEnum(const DescriptorItem& item, DescriptorId* type, DescriptorId* value);
// A text ("TEXT"): its UTF-16 units, big-endian, two bytes a unit; a
// trailing zero unit is not counted.
struct DescriptorText {
  const std::uint8_t* units;
  std::uint32_t length;  // in units
};
bool ItemText(const DescriptorItem& item, DescriptorText* text);
// A nested descriptor ("Objc" or "GlbO").
bool ItemObject(const DescriptorItem& item, std::uint32_t depth, DescriptorCursor* cursor);
// The class of the descriptor that begins at the reader's position.
bool DescriptorClass(ByteReader data, DescriptorId* cls);

// The values of a list ("VlLs"): each as an item without a key.
struct DescriptorList {
  ByteReader values;
  std::uint32_t left;
  std::uint32_t depth;
};
bool ItemList(const DescriptorItem& item, std::uint32_t depth, DescriptorList* list);
bool NextListValue(DescriptorList* list, DescriptorItem* value);

// Convenience over FindDescriptorItem.
bool FindNumber(DescriptorCursor cursor, const char* key, double* value);
bool FindLong(DescriptorCursor cursor, const char* key, std::int32_t* value);
bool FindBool(DescriptorCursor cursor, const char* key, bool* value);
bool FindEnum(DescriptorCursor cursor, const char* key, std::uint8_t value[4]);
bool FindObject(DescriptorCursor cursor, const char* key, DescriptorCursor* object);
bool FindList(DescriptorCursor cursor, const char* key, DescriptorList* list);

}  // namespace qf

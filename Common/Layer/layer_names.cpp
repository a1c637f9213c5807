#include "Layer/layer_names.h"

#include <cstdio>
#include <cstring>

#include "qf_platform.h"

namespace qf {
namespace {

// Room for the ANSI form of a whole name: no code page takes more than
// four bytes for a unit.
constexpr std::int32_t kAnsiBufferBytes = 4 * kMaxLayerNameUnits;

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Units of the name's prefix that ends one character earlier than `units`
// (a surrogate pair is one character).
std::uint32_t DropLastCharacter(const char16_t* name, std::uint32_t units) {
  if (units >= 2 && IsLowSurrogate(name[units - 1]) && IsHighSurrogate(name[units - 2])) {
    return units - 2;
  }
  return units - 1;
}

// The ANSI form of the whole name when it fits the length byte; otherwise
// that of the longest prefix of whole characters that does.  Cutting the
// units rather than the bytes never leaves half of a multi-byte character
// behind, whatever the code page.
void ConvertName(LayerName* name) {
  char ansi[kAnsiBufferBytes];
  std::uint32_t units = name->unitCount;
  std::int32_t bytes = 0;
  while (units > 0) {
    bytes = PlatformWideToAnsi(name->units, static_cast<std::int32_t>(units), ansi,
                               kAnsiBufferBytes);
    if (bytes <= 0) {
      bytes = 0;  // no conversion: the "luni" block alone names the layer
      break;
    }
    if (static_cast<std::uint32_t>(bytes) <= kMaxLayerNameBytes) break;
    units = DropLastCharacter(name->units, units);
    bytes = 0;
  }
  name->textLength = static_cast<std::uint32_t>(bytes);
  std::memcpy(name->text, ansi, name->textLength);
}

// "NERU" and the index right-aligned in three places.
void FormIndexName(std::uint32_t index, LayerName* name) {
  char formatted[16];
  const int n = std::snprintf(formatted, sizeof formatted, "NERU%3d", static_cast<int>(index));
  name->textLength = n > 0 ? static_cast<std::uint32_t>(n) : 0;
  std::memcpy(name->text, formatted, name->textLength);
  const std::int32_t units =
      PlatformAnsiToWide(formatted, static_cast<std::int32_t>(name->textLength), name->units,
                         static_cast<std::int32_t>(kMaxLayerNameUnits));
  name->unitCount = units > 0 ? static_cast<std::uint32_t>(units) : 0;
}

}  // namespace

void FormLayerName(const LayerInfoRecord& info, std::uint32_t index, LayerName* name) {
  // The record is packed: its name is copied out rather than pointed at.
  char16_t field[kLayerNameUnits];
  std::memcpy(field, reinterpret_cast<const std::uint8_t*>(&info) + offsetof(LayerInfoRecord, name),
              sizeof field);
  std::uint32_t n = 0;
  while (n < kMaxLayerNameUnits && field[n] != 0) ++n;
  // A field filled to its end is cut before its last unit; a pair cut
  // there goes whole, as the readers drop a trailing lone high surrogate.
  if (n == kMaxLayerNameUnits && IsHighSurrogate(field[n - 1]) && IsLowSurrogate(field[n])) --n;

  name->unitCount = n;
  name->textLength = 0;
  if (n > 0) {
    std::memcpy(name->units, field, n * sizeof(char16_t));
    ConvertName(name);
  } else {
    FormIndexName(index, name);
  }
  name->fieldSize = (1 + name->textLength + 3) / 4 * 4;
  // Mask data length, blending ranges with their length, the name field,
  // and the "luni" block: signature, key, length, unit count, units.
  name->extraDataLength = 4 + 4 + 40 + name->fieldSize + 16 + 2 * name->unitCount;
}

}  // namespace qf

/*
 * Converts text between UTF-8 and UTF-16 by way of single code points. Both readers of UTF-8 share
 * one strict decoder and differ in how they take a failure: Utf8ToUtf16 gives up on the whole
 * text, while NextCodePoint substitutes U+FFFD and goes on. Utf16ToUtf8 joins surrogate pairs and
 * leaves the encoding to AppendUtf8. No state is kept between calls.
 */
#include "utf.h"

#include <cstdint>

namespace qfpsd {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Decodes one sequence; false when it is not well-formed UTF-8.
bool DecodeSequence(std::string_view text, std::size_t pos, char32_t* codePoint,
                    std::size_t* length) {
  // Plain char may be signed; without the cast a lead byte such as 0xC3 could be negative and miss
  // the range tests.
  const auto lead = static_cast<std::uint8_t>(text[pos]);
  std::size_t n = 0;
  char32_t value = 0;
  char32_t lowest = 0;
  if (lead < 0x80) {
    *codePoint = lead;
    *length = 1;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    n = 2;
    value = lead & 0x1F;
    lowest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3;
    value = lead & 0x0F;
    lowest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4;
    value = lead & 0x07;
    lowest = 0x10000;
  } else {
    // Reached by a continuation byte, 0x80 to 0xBF, and by 0xF8 to 0xFF.
    return false;
  }
  // Compares what is left with n, so the loop below cannot read past the end of the view.
  if (text.size() - pos < n) return false;
  for (std::size_t i = 1; i < n; ++i) {
    const auto next = static_cast<std::uint8_t>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return false;
    value = (value << 6) | (next & 0x3F);
  }
  // An overlong form is caught by its value: C0 AF decodes to 0x2F, below the 0x80 where two-byte
  // forms begin.
  if (value < lowest || value > 0x10FFFF || IsSurrogate(value)) return false;
  *codePoint = value;
  *length = n;
  return true;
}

}  // namespace

// Because a failure skips a single byte, a cut E2 80 gives two replacements, one for each byte.
char32_t NextCodePoint(std::string_view text, std::size_t* pos) {
  char32_t c = 0;
  std::size_t length = 0;
  if (!DecodeSequence(text, *pos, &c, &length)) {
    *pos += 1;
    return kReplacement;
  }
  *pos += length;
  return c;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || IsSurrogate(c)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for any input, since no sequence yields more units than it has bytes; four bytes become
  // two units.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    std::size_t length = 0;
    if (!DecodeSequence(text, pos, &c, &length)) return std::nullopt;
    pos += length;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string Utf16ToUtf8(const char16_t* units, std::size_t maxUnits) {
  std::string out;
  // The limit is tested first, so units[maxUnits] is never read.
  for (std::size_t i = 0; i < maxUnits && units[i] != 0; ++i) {
    const char32_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < maxUnits &&
        units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      const char32_t low = units[++i];
      // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else {
      AppendUtf8(out, unit);  // an unpaired surrogate becomes U+FFFD here
    }
  }
  return out;
}

}  // namespace qfpsd

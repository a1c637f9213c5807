// UTF-8 and UTF-16 for paths handed to the OS and for the code page.
#include <cstddef>
#include <cstdint>

#include "platform_internal.h"

namespace qfp {

std::size_t EncodeUtf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

bool PathToUtf8(const char16_t* path, std::string* out) {
  out->clear();
  if (path == nullptr || path[0] == 0) return false;
  for (std::size_t i = 0; path[i] != 0; ++i) {
    char32_t c = path[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      const char32_t low = path[i + 1];  // the terminator at worst
      if (low < 0xDC00 || low > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    char bytes[4];
    out->append(bytes, EncodeUtf8(c, bytes));
  }
  return true;
}

bool NextUtf8(const unsigned char* p, std::size_t n, std::size_t* i, char32_t* c) {
  const std::size_t at = *i;
  const unsigned char lead = p[at];
  char32_t value = 0;
  std::size_t len = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    *c = lead;
    *i = at + 1;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    value = lead & 0x1F;
    len = 2;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    value = lead & 0x0F;
    len = 3;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    value = lead & 0x07;
    len = 4;
    least = 0x10000;
  } else {
    return false;
  }
  if (len > n - at) return false;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = p[at + k];
    if ((b & 0xC0) != 0x80) return false;
    value = (value << 6) | (b & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return false;
  }
  *c = value;
  *i = at + len;
  return true;
}

bool Utf8ToUtf16(const std::string& text, std::u16string* out) {
  out->clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    char32_t c = 0;
    if (!NextUtf8(p, n, &i, &c)) return false;
    if (c >= 0x10000) {
      out->push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(c));
    }
  }
  return true;
}

}  // namespace qfp

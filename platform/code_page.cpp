// The ANSI code page of the stand-in.  Names in PSD files are byte strings
// in whatever code page wrote them: modern tools write UTF-8, older Windows
// tools Windows-1252.  A byte string that is valid UTF-8 as a whole is read
// as UTF-8 (a Windows-1252 text with accented letters is almost never valid
// UTF-8 by chance); anything else as Windows-1252.  We write UTF-8.
#include <cstddef>
#include <cstdint>

#include "platform_internal.h"
#include "qf_platform.h"

namespace {

// Windows-1252 for 0x80..0x9F.  The five bytes the code page leaves
// undefined map to the C1 control of the same value, as Windows does.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98
};

char16_t Cp1252ToUnit(unsigned char b) {
  if (b >= 0x80 && b <= 0x9F) return kCp1252High[b - 0x80];
  return b;  // ASCII and 0xA0..0xFF coincide with Latin-1
}

// The UTF-16 length of p[0..n) as UTF-8, or -1 when it is not valid UTF-8.
std::int64_t Utf8Units(const unsigned char* p, std::size_t n) {
  std::int64_t units = 0;
  std::size_t i = 0;
  while (i < n) {
    char32_t c = 0;
    if (!qfp::NextUtf8(p, n, &i, &c)) return -1;
    units += c >= 0x10000 ? 2 : 1;
  }
  return units;
}

// The code point of units[*i] (a surrogate pair taken whole; an unpaired
// surrogate is '?') and steps *i past it.
char32_t NextUnit(const char16_t* units, std::size_t n, std::size_t* i) {
  const char32_t c = units[*i];
  ++*i;
  if (c >= 0xD800 && c <= 0xDBFF && *i < n && units[*i] >= 0xDC00 && units[*i] <= 0xDFFF) {
    const char32_t low = units[*i];
    ++*i;
    return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
  }
  if (c >= 0xD800 && c <= 0xDFFF) return U'?';
  return c;
}

}  // namespace

extern "C" {

QFPLATFORM_API std::int32_t QF_CALL PlatformAnsiToWide(const char* bytes, std::int32_t n,
                                                       char16_t* out, std::int32_t outUnits) {
  if (bytes == nullptr || n <= 0 || outUnits < 0) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  const auto count = static_cast<std::size_t>(n);
  const std::int64_t utf8Units = Utf8Units(p, count);
  // Either way no more units than bytes, so the count fits 32 bits.
  const auto needed = static_cast<std::int32_t>(utf8Units >= 0 ? utf8Units : n);
  if (out == nullptr || outUnits == 0) return needed;
  if (needed > outUnits) return 0;

  if (utf8Units < 0) {
    for (std::size_t i = 0; i < count; ++i) out[i] = Cp1252ToUnit(p[i]);
    return needed;
  }
  std::size_t i = 0;
  std::int32_t w = 0;
  while (i < count) {
    char32_t c = 0;
    qfp::NextUtf8(p, count, &i, &c);  // validated above
    if (c >= 0x10000) {
      out[w++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out[w++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out[w++] = static_cast<char16_t>(c);
    }
  }
  return w;
}

QFPLATFORM_API std::int32_t QF_CALL PlatformWideToAnsi(const char16_t* units, std::int32_t n,
                                                       char* out, std::int32_t outBytes) {
  if (units == nullptr || n <= 0 || outBytes < 0) return 0;
  const auto count = static_cast<std::size_t>(n);
  std::int64_t needed = 0;
  char scratch[4];
  for (std::size_t i = 0; i < count;) {
    needed += static_cast<std::int64_t>(qfp::EncodeUtf8(NextUnit(units, count, &i), scratch));
  }
  if (needed > INT32_MAX) return 0;
  if (out == nullptr || outBytes == 0) return static_cast<std::int32_t>(needed);
  if (needed > outBytes) return 0;

  std::int32_t w = 0;
  for (std::size_t i = 0; i < count;) {
    w += static_cast<std::int32_t>(qfp::EncodeUtf8(NextUnit(units, count, &i), out + w));
  }
  return w;
}

}  // extern "C"

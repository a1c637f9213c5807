// Helpers shared by the sources of the platform stand-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qfp {

// NUL-terminated UTF-16 to UTF-8 for a path given to the OS.  False for a
// null or empty path and for an unpaired surrogate, which names no file.
// May throw std::bad_alloc; callers at the C boundary catch it.
bool PathToUtf8(const char16_t* path, std::string* out);

// Writes the 1 to 4 bytes of UTF-8 for c (at most U+10FFFF, no surrogate)
// to out and returns how many.
std::size_t EncodeUtf8(char32_t c, char* out);

// Decodes the well-formed UTF-8 sequence at p[*i] (of n bytes) into *c and
// steps *i past it.  False, leaving *i alone, for an ill-formed sequence:
// a stray or invalid lead byte, a truncated sequence, an overlong form, a
// surrogate or a value past U+10FFFF.
bool NextUtf8(const unsigned char* p, std::size_t n, std::size_t* i, char32_t* c);

// Strict UTF-8 to UTF-16: false for any ill-formed sequence.
bool Utf8ToUtf16(const std::string& text, std::u16string* out);

// 32 unpredictable bits for temporary names.  getrandom is thread-safe;
// should it be unavailable, a counter mixed with the clock and the process
// still gives distinct names, and the exclusive create settles any clash.
std::uint32_t RandomNameBits();

// The value of QFPSD_LOAD_THREADS: 1 to 64 as written in decimal digits,
// else (unset, empty, anything else) 0.
std::int32_t ParseThreadSetting(const char* text);

}  // namespace qfp

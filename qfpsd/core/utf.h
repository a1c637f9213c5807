// Conversions between the UTF-8 of the command line and the NUL-terminated
// UTF-16 of the records and the kernel.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qfpsd {

// Strict: an overlong form, a surrogate code point, a value past U+10FFFF
// or a cut sequence gives nullopt.  A path that does not convert must not
// reach the kernel as something else.
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

// Converts at most `maxUnits` units, stopping early at a NUL.  An unpaired
// surrogate becomes U+FFFD, so the result is always valid UTF-8.
std::string Utf16ToUtf8(const char16_t* units, std::size_t maxUnits);

// Decodes one code point of `text` at `*pos` and advances `*pos` past it.
// An invalid sequence gives U+FFFD and advances by one byte.  Requires
// *pos < text.size().
char32_t NextCodePoint(std::string_view text, std::size_t* pos);

// Appends the UTF-8 form of a code point (U+FFFD for one that has none).
void AppendUtf8(std::string& out, char32_t codePoint);

}  // namespace qfpsd

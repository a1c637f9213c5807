/*
 * Builds JSON text by appending to a string, with both writers quoting their keys through
 * JsonQuote. Neither looks for duplicate keys, so a key added twice appears twice.
 */
#include "json.h"

#include <cstdio>

#include "utf.h"

namespace qfpsd {

std::string JsonQuote(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The loop ends only because this call moves pos forward.
    const char32_t c = NextCodePoint(text, &pos);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else {
          AppendUtf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

void JsonObject::StartMember(std::string_view key) {
  // The body starts as "{", so a length above one means a member is already there.
  if (body_.size() > 1) body_ += ", ";
  body_ += JsonQuote(key);
  body_ += ": ";
}

void JsonObject::Add(std::string_view key, std::int64_t value) {
  StartMember(key);
  body_ += std::to_string(value);
}

void JsonObject::Add(std::string_view key, std::string_view value) {
  StartMember(key);
  body_ += JsonQuote(value);
}

// The value goes in unquoted, so it must already be valid JSON.
void JsonMembers::Raw(std::string_view key, const std::string& value) {
  if (!text_.empty()) text_ += ", ";
  text_ += JsonQuote(key);
  text_ += ": ";
  text_ += value;
}

}  // namespace qfpsd

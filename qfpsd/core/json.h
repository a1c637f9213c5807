// A writer for the flat JSON objects the commands print: keys in the order
// they are added, integer and string values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qfpsd {

// `text` as a JSON string literal, quotes included.  Control characters
// are escaped; other characters stay as UTF-8, with invalid bytes replaced
// by U+FFFD so that the output is always valid JSON.
std::string JsonQuote(std::string_view text);

class JsonObject {
 public:
  void Add(std::string_view key, std::int64_t value);
  void Add(std::string_view key, std::uint32_t value) {
    Add(key, static_cast<std::int64_t>(value));
  }
  void Add(std::string_view key, std::int32_t value) {
    Add(key, static_cast<std::int64_t>(value));
  }
  void Add(std::string_view key, std::string_view value);
  // The object as one line, without a trailing newline.
  std::string Text() const { return body_ + "}"; }

 private:
  void StartMember(std::string_view key);

  std::string body_ = "{";
};

// The members of one object, in the order they are added, ", " between
// them; values are numbers, strings, null, or JSON text given as it is.
class JsonMembers {
 public:
  void Raw(std::string_view key, const std::string& value);
  void Number(std::string_view key, std::int64_t value) { Raw(key, std::to_string(value)); }
  void Bool(std::string_view key, bool value) { Raw(key, value ? "true" : "false"); }
  void Text(std::string_view key, std::string_view value) { Raw(key, JsonQuote(value)); }
  void TextOrNull(std::string_view key, std::string_view value, bool present) {
    Raw(key, present ? JsonQuote(value) : "null");
  }
  std::string Object() const { return "{" + text_ + "}"; }

 private:
  std::string text_;
};

}  // namespace qfpsd

/*
 * Splits arguments in one pass, checking each option against the caller's table and stopping at
 * the first error. Options and operands read before an error stay in the result, so callers must
 * look at the error first. ParseInt32 is a separate, strict helper for numeric values.
 */
#include "args.h"

#include <charconv>

namespace qfpsd {

bool ParsedArgs::Has(std::string_view name) const { return Value(name) != nullptr; }

// The pointer refers into `options`, so it is valid only while that vector is unchanged.
const std::string* ParsedArgs::Value(std::string_view name) const {
  const std::string* found = nullptr;
  for (const ParsedOption& option : options) {
    if (option.name == name) found = &option.value;
  }
  return found;
}

ParsedArgs ParseArgs(std::span<const char* const> args,
                     std::span<const OptionDef> known) {
  ParsedArgs parsed;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      parsed.operands.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg.substr(0, 2) != "--") {
      parsed.error = "unknown option '" + std::string(arg) + "'";
      return parsed;
    }
    std::string_view name = arg.substr(2);
    std::optional<std::string_view> inlineValue;
    // Only the first '=' splits: "--a=b=c" gives the value "b=c". "--a=" gives an empty value,
    // which still counts as given.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionDef* def = nullptr;
    for (const OptionDef& candidate : known) {
      if (candidate.name == name) def = &candidate;
    }
    if (def == nullptr) {
      parsed.error = "unknown option '--" + std::string(name) + "'";
      return parsed;
    }
    // The name is a view of the table's text, not the argument's, so that text must outlive the
    // result.
    ParsedOption option{def->name, {}};
    if (def->takesValue) {
      if (inlineValue) {
        option.value = *inlineValue;
      } else if (i + 1 < args.size()) {
        // Advancing i here keeps the value from being parsed again as an option or operand.
        option.value = args[++i];
      } else {
        parsed.error = "option '--" + std::string(name) + "' needs a value";
        return parsed;
      }
    } else if (inlineValue) {
      parsed.error = "option '--" + std::string(name) + "' takes no value";
      return parsed;
    }
    parsed.options.push_back(std::move(option));
  }
  return parsed;
}

std::optional<std::int32_t> ParseInt32(std::string_view text) {
  // from_chars takes '-' but not '+'.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    // Without this, "+-5" would lose its plus and be read as -5.
    if (!text.empty() && text[0] == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  // The error code rejects 2147483648 as out of range; the pointer test rejects trailing text such
  // as "12x".
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace qfpsd

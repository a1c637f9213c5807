// Command-line parsing shared by the commands: each command states its
// options in a table, and the parser splits its arguments into options and
// operands.  No exceptions: errors come back as text for a usage message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qfpsd {

struct OptionDef {
  std::string_view name;  // without the leading "--"
  bool takesValue;
};

struct ParsedOption {
  std::string_view name;
  std::string value;  // empty for a flag
};

struct ParsedArgs {
  std::vector<ParsedOption> options;  // in command-line order
  std::vector<std::string> operands;
  std::string error;  // empty when parsing succeeded

  bool Has(std::string_view name) const;
  // The last value given for `name` (a later option overrides an earlier one).
  const std::string* Value(std::string_view name) const;
};

// Options are "--name", "--name VALUE" or "--name=VALUE".  A value is taken
// as it is, even when it starts with '-', so "--layer -1" works.  "--" ends
// the options; a lone "-" is an operand.  Any other argument starting with
// '-' is an unknown option.
ParsedArgs ParseArgs(std::span<const char* const> args,
                     std::span<const OptionDef> known);

// A decimal 32-bit integer with an optional sign and nothing else.
std::optional<std::int32_t> ParseInt32(std::string_view text);

}  // namespace qfpsd

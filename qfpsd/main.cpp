// qfpsd: a command-line imaging host for the PSD module.  It drives the
// module's exports through the shared library the way an imaging host
// does, so that files can be examined and the module checked from a shell.
#include <cstdio>
#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "commands.h"

namespace {

using qfpsd::CommandArgs;

struct Command {
  std::string_view name;
  int (*run)(CommandArgs args);
  const char* help;
};

constexpr Command kCommands[] = {
    {"info", qfpsd::RunInfo, qfpsd::kInfoHelp},
    {"sample", qfpsd::RunSample, qfpsd::kSampleHelp},
    {"load", qfpsd::RunLoad, qfpsd::kLoadHelp},
    {"layers", qfpsd::RunLayers, qfpsd::kLayersHelp},
    {"save", qfpsd::RunSave, qfpsd::kSaveHelp},
    {"render", qfpsd::RunRender, qfpsd::kRenderHelp},
};

const Command* FindCommand(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

void PrintHelp(std::FILE* to) {
  std::fputs(
      "Usage: qfpsd COMMAND ARGS...\n"
      "       qfpsd --help | qfpsd help [COMMAND] | qfpsd COMMAND --help\n"
      "Drives the PSD module (Qfpsdu) as an imaging host does.\n"
      "Exit status: 0 success, 1 the module or the kernel reported a failure,\n"
      "2 bad arguments.\n\n"
      "Commands:\n",
      to);
  for (const Command& command : kCommands) {
    std::fputs(command.help, to);
    std::fputs("\n", to);
  }
}

bool IsHelpFlag(std::string_view arg) { return arg == "--help" || arg == "-h"; }

int Run(std::span<const char* const> args) {
  if (args.empty()) {
    std::fputs("qfpsd: no command given (see 'qfpsd --help')\n", stderr);
    return qfpsd::kExitUsage;
  }
  const std::string_view first = args[0];
  if (IsHelpFlag(first) || first == "help") {
    if (first == "help" && args.size() > 1) {
      const Command* command = FindCommand(args[1]);
      if (command == nullptr) {
        return qfpsd::ReportUsageError("help", "unknown command '" + std::string(args[1]) + "'");
      }
      std::fputs(command->help, stdout);
      return qfpsd::kExitOk;
    }
    PrintHelp(stdout);
    return qfpsd::kExitOk;
  }
  const Command* command = FindCommand(first);
  if (command == nullptr) {
    std::fprintf(stderr, "qfpsd: unknown command '%s' (see 'qfpsd --help')\n", args[0]);
    return qfpsd::kExitUsage;
  }
  const CommandArgs rest = args.subspan(1);
  for (const char* arg : rest) {
    if (std::string_view(arg) == "--") break;
    if (IsHelpFlag(arg)) {
      std::fputs(command->help, stdout);
      return qfpsd::kExitOk;
    }
  }
  return command->run(rest);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const char* const* first = argc > 0 ? argv + 1 : argv;
    const std::span<const char* const> args(first, argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
    const int code = Run(args);
    if (std::fflush(stdout) != 0) {
      std::fputs("qfpsd: cannot write the output\n", stderr);
      return qfpsd::kExitFailed;
    }
    return code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qfpsd: %s\n", e.what());
  } catch (...) {
    std::fputs("qfpsd: unexpected error\n", stderr);
  }
  return qfpsd::kExitFailed;
}

// qfpsd: a command-line imaging host for the PSD module.  It drives the
// module's exports through the shared library the way an imaging host
// does, so that files can be examined and the module checked from a shell.
#include <cstdio>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "filter_module.h"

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
    {"convert", qfpsd::RunConvert, qfpsd::kConvertHelp},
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
      "       qfpsd --version\n"
      "Drives the PSD module (Qfpsdu) as an imaging host does, and the large\n"
      "document module (Qfpsbu) for version-2 files (PSB).  Every command\n"
      "takes --format psd|psb, which sends its files to that module whatever\n"
      "their headers say (save: whatever the output's name says).\n"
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

// The tool's version and what this build can do, so that a report names
// the build it came from.
void PrintVersion() {
  std::printf("qfpsd %s (PSD version 1 module Qfpsdu)\n", QFPSD_VERSION);
#if defined(QFPSD_HAVE_PNG)
  std::puts("png: libpng");
#else
  std::puts("png: none (load --null only)");
#endif
}

int Run(std::span<const char* const> args) {
  if (args.empty()) {
    std::fputs("qfpsd: no command given (see 'qfpsd --help')\n", stderr);
    return qfpsd::kExitUsage;
  }
  const std::string_view first = args[0];
  if (first == "--version") {
    if (args.size() > 1) return qfpsd::ReportUsageError("--version", "takes no arguments");
    PrintVersion();
    return qfpsd::kExitOk;
  }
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
  // --format, taken out before the command sees its arguments: it chooses
  // the module for the whole run.
  std::vector<const char*> kept;
  bool options = true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") options = false;
    if (options && (arg == "--format" || arg.starts_with("--format="))) {
      std::string value;
      if (arg == "--format") {
        if (i + 1 == args.size()) return qfpsd::ReportUsageError(command->name, "--format needs psd or psb");
        value = args[++i];
      } else {
        value = std::string(arg.substr(9));
      }
      qfpsd::FilterChoice choice{};
      if (!qfpsd::ParseFilterChoice(value, &choice)) {
        return qfpsd::ReportUsageError(command->name, "--format takes psd or psb, not '" + value + "'");
      }
      qfpsd::SetFilterChoice(choice);
      continue;
    }
    kept.push_back(args[i]);
  }
  const CommandArgs rest(kept.data(), kept.size());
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

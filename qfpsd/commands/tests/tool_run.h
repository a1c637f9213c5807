// Runs the built qfpsd as a script runs it, output captured, and the checks
// the tool's tests make alike on every command.  Test code.
#pragma once

#include <string>
#include <vector>

namespace qfpsd_test {

struct ToolRun {
  int exitCode = -1;  // -1: did not exit normally (a signal)
  std::string out;
  std::string err;
  long peakKiB = -1;  // the process's peak resident size, -1 if unknown
};

ToolRun RunQfpsd(const std::vector<std::string>& args);
// `args`, then `more` (a case's extra options).
ToolRun RunQfpsd(std::vector<std::string> args, const std::vector<std::string>& more);

int CountLines(const std::string& text);

// A failed command: exit 1, nothing on stdout, one line on stderr.
void ExpectFailure(const ToolRun& run);

// A build without libpng: exit 1, one line naming libpng, and no `output`.
void ExpectNoLibpng(const ToolRun& run, const std::string& output);

// `qfpsd --help` exits 0 and names each of `words`.
void ExpectHelpNames(const std::vector<std::string>& words);

// Each of `forms` (help COMMAND, COMMAND --help, ...) exits 0 with the
// command's usage, which starts with `usage`.
void ExpectCommandUsage(const std::vector<std::vector<std::string>>& forms,
                        const std::string& usage);

// Each command line exits 2 with one line on stderr and nothing on stdout.
void ExpectUsageErrors(const std::vector<std::vector<std::string>>& cases);

}  // namespace qfpsd_test

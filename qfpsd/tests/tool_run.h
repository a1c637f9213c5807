// Runs the built qfpsd as a script runs it, output captured.  Test code.
#pragma once

#include <string>
#include <vector>

namespace qfpsd_test {

struct ToolRun {
  int exitCode = -1;  // -1: did not exit normally (a signal)
  std::string out;
  std::string err;
};

ToolRun RunQfpsd(const std::vector<std::string>& args);

int CountLines(const std::string& text);

}  // namespace qfpsd_test

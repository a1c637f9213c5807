#include <cstdio>
#include <string>

#include "commands.h"
#include "qf_status.h"

namespace qfpsd {

int ReportUsageError(std::string_view command, std::string_view message) {
  const std::string line = "qfpsd " + std::string(command) + ": " + std::string(message) +
                           " (see 'qfpsd --help')\n";
  std::fputs(line.c_str(), stderr);
  return kExitUsage;
}

int ReportStatusFailure(std::string_view command, std::string_view file,
                        std::int32_t status) {
  const std::string line = "qfpsd " + std::string(command) + ": " + std::string(file) + ": " +
                           qf::StatusText(status) + " (status " + std::to_string(status) +
                           ")\n";
  std::fputs(line.c_str(), stderr);
  return kExitFailed;
}

}  // namespace qfpsd

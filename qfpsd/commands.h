// The commands of qfpsd.  Each takes the arguments after its own name and
// returns the process exit code; each has a help text of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qfpsd {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the module or the kernel reported a failure
inline constexpr int kExitUsage = 2;   // bad arguments

using CommandArgs = std::span<const char* const>;

int RunInfo(CommandArgs args);
int RunSample(CommandArgs args);
int RunLoad(CommandArgs args);
int RunLayers(CommandArgs args);
int RunSave(CommandArgs args);
int RunRender(CommandArgs args);

extern const char kInfoHelp[];
extern const char kSampleHelp[];
extern const char kLoadHelp[];
extern const char kLayersHelp[];
extern const char kSaveHelp[];
extern const char kRenderHelp[];

// "qfpsd COMMAND: MESSAGE (see 'qfpsd --help')" on stderr; returns kExitUsage.
int ReportUsageError(std::string_view command, std::string_view message);
// "qfpsd COMMAND: FILE: WORDS (status N)" on stderr; returns kExitFailed.
int ReportStatusFailure(std::string_view command, std::string_view file,
                        std::int32_t status);

}  // namespace qfpsd

// Environment variables for tests, the same way on POSIX and Windows.
#pragma once

#include <string>

namespace qft {

// The variable that names the temporary directory the platform layer
// uses: TMPDIR on POSIX; TMP on Windows, which GetTempPathW reads first.
extern const char* const kTempDirVariable;

// Sets `name` for this process (C runtime and, on Windows, the process
// environment the system calls read).
void SetEnv(const char* name, const std::string& value);
void UnsetEnv(const char* name);

// Whether the ANSI code page that layer names go through is UTF-8: always
// for the POSIX stand-in; on Windows only when the system's code page is.
bool AnsiCodePageIsUtf8();

}  // namespace qft

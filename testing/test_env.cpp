/*
 * Changes environment variables of the running process through the C runtime and, on Windows,
 * through the system call as well, and tells whether narrow names are UTF-8.
 */
#include "test_env.h"

#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace qft {

#if defined(_WIN32)
const char* const kTempDirVariable = "TMP";

void SetEnv(const char* name, const std::string& value) {
  _putenv_s(name, value.c_str());
  ::SetEnvironmentVariableA(name, value.c_str());
}

void UnsetEnv(const char* name) {
  // The runtime removes a variable when it is given an empty value.
  _putenv_s(name, "");
  ::SetEnvironmentVariableA(name, nullptr);
}

bool AnsiCodePageIsUtf8() { return ::GetACP() == CP_UTF8; }
#else
const char* const kTempDirVariable = "TMPDIR";

void SetEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void UnsetEnv(const char* name) { ::unsetenv(name); }

bool AnsiCodePageIsUtf8() { return true; }
#endif

}  // namespace qft

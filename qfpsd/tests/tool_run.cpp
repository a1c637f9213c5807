/*
 * Runs the tool in a child process and returns its exit code with both output streams. The child
 * redirects its streams to temporary files before the exec, and the parent reads and removes them
 * after the wait.
 */
#include "tool_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "test_files.h"

namespace qfpsd_test {
namespace {

std::string ReadText(const std::string& path) {
  const auto bytes = qft::ReadFileBytes(path);
  // An unreadable file gives the same empty string as an empty one.
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

}  // namespace

// The output goes to files, not pipes that could fill up.
ToolRun RunQfpsd(const std::vector<std::string>& args) {
  const std::string outPath = qft::UniqueTempPath(".out");
  const std::string errPath = qft::UniqueTempPath(".err");
  std::string tool = QFPSD_PATH;
  // execv takes pointers to non-const characters, so the arguments are copied; the copies must
  // outlive argv.
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  argv.push_back(tool.data());
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  ToolRun run;
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit skips the exit handlers and buffered output inherited from the test process.
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return run;
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  run.out = ReadText(outPath);
  run.err = ReadText(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return run;
}

int CountLines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace qfpsd_test

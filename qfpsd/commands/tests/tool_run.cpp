/*
 * Runs the tool as a child process and hands back its exit code, peak memory and both output
 * streams, which pass through two temporary files removed afterwards. Some of the Expect functions
 * judge a run the caller already has, while others take words or argument lists and start the tool
 * themselves. They use gtest's EXPECT macros, so a mismatch is recorded and the test goes on.
 */
#include "tool_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "test_files.h"

namespace qfpsd_test {
namespace {

// An unreadable file gives an empty string, the same as a tool that printed nothing.
std::string ReadText(const std::string& path) {
  const auto bytes = qft::ReadFileBytes(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

}  // namespace

// The output goes to files, not pipes that could fill up.
ToolRun RunQfpsd(const std::vector<std::string>& args) {
  const std::string outPath = qft::UniqueTempPath(".out");
  const std::string errPath = qft::UniqueTempPath(".err");
  std::string tool = QFPSD_PATH;
  // execv wants pointers to writable chars, so argv points into these copies and into `tool`.
  // Neither may change or go away before the exec.
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  argv.push_back(tool.data());
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  ToolRun run;
  const pid_t pid = fork();
  if (pid == 0) {
    // The child leaves through _exit, which skips the exit handlers and stdio buffers it inherited
    // from the test. 126 means the files could not be set up, 127 that the exec failed.
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return run;
  int status = 0;
  struct rusage usage {};
  // wait4 also reports the resources of this one child. A signal leaves exitCode at -1.
  if (wait4(pid, &status, 0, &usage) == pid) {
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    run.peakKiB = usage.ru_maxrss;
  }
  run.out = ReadText(outPath);
  run.err = ReadText(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return run;
}

// Counts newline characters, so "a\nb" is one line.
int CountLines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

ToolRun RunQfpsd(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return RunQfpsd(args);
}

void ExpectFailure(const ToolRun& run) {
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(CountLines(run.err), 1) << run.err;
}

void ExpectNoLibpng(const ToolRun& run, const std::string& output) {
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(CountLines(run.err), 1) << run.err;
  EXPECT_NE(run.err.find("libpng"), std::string::npos) << run.err;
  EXPECT_FALSE(qft::ReadFileBytes(output).has_value());
}

void ExpectHelpNames(const std::vector<std::string>& words) {
  const ToolRun all = RunQfpsd({"--help"});
  EXPECT_EQ(all.exitCode, 0);
  for (const std::string& word : words) {
    EXPECT_NE(all.out.find(word), std::string::npos) << word;
  }
}

void ExpectCommandUsage(const std::vector<std::vector<std::string>>& forms,
                        const std::string& usage) {
  for (const std::vector<std::string>& args : forms) {
    const ToolRun r = RunQfpsd(args);
    EXPECT_EQ(r.exitCode, 0);
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out;
  }
}

void ExpectUsageErrors(const std::vector<std::vector<std::string>>& cases) {
  for (const auto& args : cases) {
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    const ToolRun r = RunQfpsd(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(CountLines(r.err), 1) << r.err;
  }
}

}  // namespace qfpsd_test

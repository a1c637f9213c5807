// qfpsd convert: many documents to PNG files at once, on as many threads
// as asked, each thread driving its own module calls.  A document that
// cannot be read is listed and the others go on; outputs appear whole or
// not at all; Ctrl-C stops after the files in hand and leaves nothing
// temporary behind.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#endif

#include "args.h"
#include "commands.h"
#include "inputs.h"
#include "layer_output.h"
#include "load_session.h"
#include "output_file.h"
#include "paths.h"
#include "progress.h"
#include "qf_status.h"
#include "session/render_session.h"
#include "utf.h"

#if defined(QFPSD_HAVE_PNG)
#include "png_writer.h"
#endif

namespace qfpsd {

const char kConvertHelp[] =
    "qfpsd convert FILE.psd|FOLDER... [-o OUTDIR] [--jobs N] [--layers] [--render]\n"
    "              [--keep-going] [--keep-matte] [--to-srgb] [--png-level N]\n"
    "  Converts every document given, and every *.psd (any case) under each\n"
    "  FOLDER given, to OUTDIR/NAME.png (OUTDIR: '.' unless given; created\n"
    "  when missing), the same file `qfpsd load FILE.psd OUT.png` writes.\n"
    "  NAME is the document's name without .psd; inputs of the same name\n"
    "  get NAME-2, NAME-3... (a note says which).\n"
    "  --jobs N      N threads, each loading its own documents (default: the\n"
    "                number of processors).\n"
    "  --layers      also write OUTDIR/NAME/ as `qfpsd layers` does.\n"
    "  --render      the document drawn from its layers instead of its stored\n"
    "                composite: the file `qfpsd render FILE.psd OUT.png --force`\n"
    "                writes (a document without layers: its composite).\n"
    "  --keep-going  go on after an output that cannot be written (without\n"
    "                it the run stops there, as every later file would fail\n"
    "                alike); a document that cannot be read never stops it.\n"
    QFPSD_PICTURE_OPTIONS_HELP
    QFPSD_PNG_LEVEL_HELP
    "  On a terminal, one progress line on stderr: files done, bytes, rate,\n"
    "  time taken and left.  Otherwise only a line per failure.  Each output\n"
    "  is written under a temporary name and renamed when complete; Ctrl-C\n"
    "  finishes the files in hand, removes what is temporary and exits 130.\n"
    "  The summary names every failure with its reason and status.  Exit\n"
    "  status 1 when any document failed, 2 for bad arguments.\n";

namespace {

constexpr int kMaxJobs = 1024;
constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as shells report it
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

constexpr OptionDef kConvertOptions[] = {{"output", true},     {"jobs", true},
                                         {"layers", false},    {"render", false},
                                         {"keep-going", false}, kKeepMatteOption,
                                         kToSrgbOption,         kPngLevelOption};

struct ConvertCommand {
  std::vector<std::string> operands;
  std::string outDir = ".";
  int jobs = 1;
  bool layers = false;
  bool render = false;
  bool keepGoing = false;
  PictureOptions picture;
  PngWriteOptions png;
};

int DefaultJobs() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n < kMaxJobs ? n : kMaxJobs);
}

std::string ParseConvertCommand(CommandArgs args, ConvertCommand* out) {
  // "-o" is the one short option; the parser knows long ones.
  std::vector<std::string> spelled;
  bool options = true;
  for (const char* arg : args) {
    const std::string_view text(arg);
    if (text == "--") options = false;
    spelled.emplace_back(options && text == "-o" ? "--output" : arg);
  }
  std::vector<const char*> pointers;
  for (const std::string& arg : spelled) pointers.push_back(arg.c_str());
  const ParsedArgs parsed = ParseArgs(pointers, kConvertOptions);
  if (!parsed.error.empty()) return parsed.error;
  if (parsed.operands.empty()) return "no file or folder given";
  for (const std::string& operand : parsed.operands) {
    if (operand.empty()) return "an empty file name was given";
  }
  out->operands = parsed.operands;
  if (const std::string* dir = parsed.Value("output")) {
    if (dir->empty()) return "the output folder name is empty";
    out->outDir = *dir;
  }
  out->jobs = DefaultJobs();
  if (const std::string* text = parsed.Value("jobs")) {
    const std::optional<std::int32_t> jobs = ParseInt32(*text);
    if (!jobs || *jobs < 1 || *jobs > kMaxJobs) {
      return "option '--jobs' needs a number from 1 to " + std::to_string(kMaxJobs) + ", not '" +
             *text + "'";
    }
    out->jobs = *jobs;
  }
  out->layers = parsed.Has("layers");
  out->render = parsed.Has("render");
  out->keepGoing = parsed.Has("keep-going");
  if (std::string error = TakePictureOptions(parsed, &out->picture); !error.empty()) return error;
  return TakePngLevel(parsed, &out->png);
}

bool StderrIsTerminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

struct Result {
  bool finished = false;  // false: not started, or given up for a stop
  bool ok = false;
  std::int32_t status = 1;
  std::string reason;
  bool outputError = false;  // the failure was the output's, not the document's
};

// What the threads share.  Each result is written by the one thread that
// took its index and read only after the threads are joined.
struct Run {
  const ConvertCommand* command = nullptr;
  std::vector<ConvertInput> inputs;
  std::vector<Result> results;
  // The order the threads take the inputs in: the largest first, so that
  // no big file starts last and keeps one thread busy after the others.
  std::vector<std::size_t> order;
  std::string tag;  // this run's part of temporary names
  bool terminal = false;
  std::chrono::steady_clock::time_point start;

  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<std::uint64_t> bytesDone{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> interrupted{false};
  std::atomic<bool> outputStopped{false};
  std::mutex printing;  // one writer of stderr at a time
};

std::string RunTag() {
  std::random_device device;
  std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return text;
}

ProgressCounts Counts(const Run& run) {
  ProgressCounts counts;
  counts.done = run.done.load();
  counts.total = run.inputs.size();
  counts.bytesDone = run.bytesDone.load();
  for (const ConvertInput& input : run.inputs) counts.bytesTotal += input.bytes;
  counts.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - run.start).count();
  return counts;
}

// "\r" and erase-to-end-of-line: the next text starts on a clean line.
constexpr char kClearLine[] = "\r\x1b[K";

void DrawProgress(Run& run) {
  const std::string line = kClearLine + FormatProgress(Counts(run));
  std::lock_guard<std::mutex> lock(run.printing);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

std::string FailureLine(const ConvertInput& input, const Result& result) {
  return input.path + ": " + result.reason + " (status " + std::to_string(result.status) + ")";
}

void PrintFailure(Run& run, const ConvertInput& input, const Result& result) {
  std::string line = "qfpsd convert: " + FailureLine(input, result) + "\n";
  if (run.terminal) line = kClearLine + line;
  std::lock_guard<std::mutex> lock(run.printing);
  std::fputs(line.c_str(), stderr);
}

Result Fail(std::int32_t status, std::string reason, bool output = false) {
  Result result;
  result.finished = true;
  result.status = status;
  result.reason = std::move(reason);
  result.outputError = output;
  return result;
}

#if defined(QFPSD_HAVE_PNG)
// The composite as `qfpsd load` writes it, or with --render the drawing
// as `qfpsd render --force` writes it, under a temporary name first.
Result WriteComposite(Run& run, std::size_t index, const std::u16string& path16) {
  const ConvertInput& input = run.inputs[index];
  const std::string target = JoinPath(run.command->outDir, input.name + ".png");
  // Written as the rows come, under a temporary name until complete.
  PngFileOutput out(target, run.command->png);
  std::string layoutError;
  std::int32_t status = 1;
  std::string fault;
  if (run.command->render) {
    out.ReserveHelpers(kRenderPngShare);
    const RenderOutcome outcome =
        RenderDocumentRows(path16, true, out, run.command->picture, &layoutError);
    status = outcome.status;
    fault = outcome.fault;
  } else {
    const LoadOutcome outcome =
        SendCompositePicture(path16, run.command->picture, out, &layoutError);
    status = outcome.status;
    fault = outcome.fault;
  }
  if (!out.error().empty()) return Fail(qf::kShortWrite, out.error(), true);
  if (!fault.empty()) return Fail(status, fault);
  if (status != 1) return Fail(status, qf::StatusText(status));
  if (!layoutError.empty()) return Fail(qf::kBadDepth, std::move(layoutError));
  if (run.stop.load()) return Result{};
  const PngWriteResult written = out.Commit();
  if (!written.error.empty()) {
    // A rename that failed names the folder's trouble; anything else the
    // file's.
    return Fail(out.error().rfind("cannot rename", 0) == 0 ? qf::kCannotCreate : qf::kShortWrite,
                written.error, true);
  }
  Result result;
  result.finished = true;
  result.ok = true;
  return result;
}

// OUTDIR/NAME/ as `qfpsd layers` writes it, built in a temporary folder.
Result WriteLayers(Run& run, std::size_t index, const std::u16string& path16) {
  const ConvertInput& input = run.inputs[index];
  TempOutput temp(run.command->outDir, run.tag + "-" + std::to_string(index) + "-layers");
  const LayerFolder folder =
      WriteLayerFolder(input.path, path16, temp.path(), false, run.command->picture);
  if (folder.status != 1) {
    return Fail(folder.status, "layers: " + folder.error, folder.status == qf::kCannotCreate);
  }
  const std::string target = JoinPath(run.command->outDir, input.name);
  if (std::string error = temp.CommitFolder(target); !error.empty()) {
    return Fail(qf::kCannotCreate, std::move(error), true);
  }
  if (folder.failed != 0) {
    return Fail(qf::kBadLayerRequest, "layers: " + std::to_string(folder.failed) + " of " +
                                          std::to_string(folder.count) + " failed, first " +
                                          folder.firstFailure);
  }
  Result result;
  result.finished = true;
  result.ok = true;
  return result;
}
#endif

Result Convert(Run& run, std::size_t index) {
  const ConvertInput& input = run.inputs[index];
  if (!input.error.empty()) return Fail(qf::kCannotOpen, input.error);
  const std::optional<std::u16string> path16 = Utf8ToUtf16(input.path);
  if (!path16) return Fail(qf::kCannotOpen, "the path is not valid UTF-8");
#if defined(QFPSD_HAVE_PNG)
  Result result = WriteComposite(run, index, *path16);
  if (!result.ok || !run.command->layers || run.stop.load()) return result;
  return WriteLayers(run, index, *path16);
#else
  return Fail(qf::kCannotCreate, "this qfpsd was built without libpng", true);
#endif
}

void Work(Run& run) {
  for (;;) {
    if (run.stop.load()) return;
    const std::size_t next = run.next.fetch_add(1);
    if (next >= run.order.size()) return;
    const std::size_t index = run.order[next];
    Result result;
    try {
      result = Convert(run, index);
    } catch (const std::exception& e) {
      result = Fail(qf::kNoMemory, e.what());
    }
    if (!result.finished) return;  // given up for a stop
    if (!result.ok) {
      PrintFailure(run, run.inputs[index], result);
      if (result.outputError && !run.command->keepGoing) {
        run.outputStopped = true;
        run.stop = true;
      }
    }
    run.results[index] = std::move(result);
    run.bytesDone += run.inputs[index].bytes;
    ++run.done;
  }
}

#if defined(_WIN32)
// Windows calls a console control handler on a thread of its own, with no
// way to pass it anything: the one place a flag must live outside a call.
std::atomic<bool> consoleInterrupt{false};

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  consoleInterrupt = true;
  return TRUE;
}
#endif

// Waits for the threads, redrawing the progress line on a terminal, and
// turns SIGINT, SIGTERM and SIGHUP (Ctrl-C and Ctrl-Break on Windows) into
// a stop.  The signals are blocked in every thread and taken here with
// sigtimedwait, so that no handler and no global flag is needed.
class SignalWait {
 public:
  SignalWait() {
#if defined(_WIN32)
    consoleInterrupt = false;
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#else
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
#endif
  }
  SignalWait(const SignalWait&) = delete;
  SignalWait& operator=(const SignalWait&) = delete;
  ~SignalWait() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
#else
    // A signal that came after the stop is taken here too: unblocked, it
    // would end the process before the summary.
    const timespec now{};
    while (sigtimedwait(&set_, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
#endif
  }

  // Sleeps up to `interval`; true when a stop signal came.
  bool Wait(std::chrono::milliseconds interval) {
#if defined(_WIN32)
    std::this_thread::sleep_for(interval);
    return consoleInterrupt.exchange(false);
#else
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(interval.count() / 1000);
    timeout.tv_nsec = static_cast<long>(interval.count() % 1000) * 1000000L;
    return sigtimedwait(&set_, nullptr, &timeout) > 0;
#endif
  }

 private:
#if !defined(_WIN32)
  sigset_t set_{};
  sigset_t previous_{};
#endif
};

// One note per renamed output, up to a few; then how many more, so that a
// folder of copies does not bury the failures.
constexpr int kMaxRenameNotes = 10;

void PrintNotes(const Run& run) {
  int renamed = 0;
  for (const ConvertInput& input : run.inputs) {
    if (!input.renamed || ++renamed > kMaxRenameNotes) continue;
    const std::string line = "qfpsd convert: note: " + input.path + " is written as " +
                             input.name + ".png: an earlier input has its name\n";
    std::fputs(line.c_str(), stderr);
  }
  if (renamed > kMaxRenameNotes) {
    std::fprintf(stderr, "qfpsd convert: note: and %d more inputs written under a name with a number\n",
                 renamed - kMaxRenameNotes);
  }
}

int Summarise(Run& run, double seconds) {
  std::size_t converted = 0;
  std::vector<std::size_t> failed;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < run.inputs.size(); ++i) {
    const Result& r = run.results[i];
    if (r.finished && r.ok) {
      ++converted;
      bytes += run.inputs[i].bytes;
    } else if (r.finished) {
      failed.push_back(i);
    }
  }
  std::printf("converted %zu of %zu files (%s) in %s with %d jobs", converted, run.inputs.size(),
              FormatBytes(bytes).c_str(), FormatDuration(seconds).c_str(), run.command->jobs);
  if (!failed.empty()) std::printf("; %zu failed:", failed.size());
  std::printf("\n");
  for (std::size_t i : failed) {
    std::printf("  %s\n", FailureLine(run.inputs[i], run.results[i]).c_str());
  }
  const std::size_t notDone = run.inputs.size() - converted - failed.size();
  if (run.interrupted) {
    std::printf("interrupted: %zu files not converted\n", notDone);
    return kExitInterrupted;
  }
  if (run.outputStopped) {
    std::printf("stopped at an output that cannot be written (--keep-going goes on): %zu files "
                "not converted\n", notDone);
    return kExitFailed;
  }
  return failed.empty() ? kExitOk : kExitFailed;
}

int ReportLine(const std::string& subject, const std::string& message) {
  const std::string line = "qfpsd convert: " + subject + ": " + message + "\n";
  std::fputs(line.c_str(), stderr);
  return kExitFailed;
}

}  // namespace

int RunConvert(CommandArgs args) {
  ConvertCommand command;
  if (const std::string error = ParseConvertCommand(args, &command); !error.empty()) {
    return ReportUsageError("convert", error);
  }
  if (!kWritesPng) {
    return ReportLine(command.outDir, "this qfpsd was built without libpng and writes no PNG files");
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(command.outDir), ec);
  if (ec) return ReportLine(command.outDir, "cannot create the folder: " + ec.message());

  Run run;
  run.command = &command;
  run.inputs = CollectInputs(command.operands);
  AssignOutputNames(&run.inputs, command.layers);
  run.results.resize(run.inputs.size());
  for (std::size_t i = 0; i < run.inputs.size(); ++i) run.order.push_back(i);
  std::stable_sort(run.order.begin(), run.order.end(), [&run](std::size_t a, std::size_t b) {
    return run.inputs[a].bytes > run.inputs[b].bytes;
  });
  run.tag = RunTag();
  run.terminal = StderrIsTerminal();
  PrintNotes(run);

  const std::size_t threads =
      std::min(static_cast<std::size_t>(command.jobs), run.inputs.size());
  SignalWait signals;  // before the threads start, so that they inherit the mask
  run.start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < threads; ++i) workers.emplace_back([&run] { Work(run); });
  while (run.done.load() < run.inputs.size()) {
    if (signals.Wait(kRedrawInterval)) {
      run.interrupted = true;
      run.stop = true;
    }
    if (run.stop.load()) break;
    if (run.terminal) DrawProgress(run);
  }
  for (std::thread& worker : workers) worker.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - run.start).count();
  if (run.terminal) {
    DrawProgress(run);
    std::fputs("\n", stderr);
  }
  return Summarise(run, seconds);
}

}  // namespace qfpsd

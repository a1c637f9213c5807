// qfpsd convert on folders of good, broken and unreadable documents with
// several jobs: good ones come out as `qfpsd load` writes them, bad ones
// are listed with their status, nothing temporary stays behind, and an
// interrupted run leaves only complete files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "psd_builder.h"
#include "test_files.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using qfpsd_test::RunQfpsd;
using qfpsd_test::ToolRun;

// An RGB document whose pixels differ with `seed`, PackBits-encoded.
qft::Bytes Document(std::uint32_t width, std::uint32_t height, int seed) {
  qft::PsdSpec recipe;
  recipe.width = width;
  recipe.height = height;
  recipe.compression = 1;
  for (int c = 0; c < 3; ++c) {
    qft::Bytes plane(std::size_t{width} * height);
    for (std::size_t i = 0; i < plane.size(); ++i) {
      plane[i] = static_cast<std::uint8_t>((i / width) * 3 + (i % width) * (c + 1) + seed * 41);
    }
    recipe.planes.push_back(plane);
  }
  return qft::BuildPsd(recipe);
}

// A fresh folder under the test's temporary folder, removed afterwards.
class Folder {
 public:
  Folder() : path_(qft::UniqueTempPath("-convert")) { fs::create_directories(path_); }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const qft::Bytes& bytes) const {
    fs::create_directories(fs::path(*this / name).parent_path());
    ASSERT_TRUE(qft::WriteFileBytes(*this / name, bytes)) << name;
  }

 private:
  std::string path_;
};

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The temporary names the tool writes under end in ".tmp".
void ExpectNoTemporaryFiles(const std::string& dir) {
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << "temporary file left: " << entry.path();
  }
}

// What `qfpsd load FILE OUT.png` writes, for comparison.
qft::Bytes LoadOutput(const std::string& file) {
  const std::string out = qft::UniqueTempPath(".png");
  const ToolRun r = RunQfpsd({"load", file, out});
  EXPECT_EQ(r.exitCode, 0) << file << ": " << r.err;
  qft::Bytes bytes = qft::ReadFileBytes(out).value_or(qft::Bytes{});
  std::remove(out.c_str());
  return bytes;
}

#if defined(QFPSD_HAVE_PNG)

TEST(QfpsdConvert, GoodDocumentsConvertAndEveryBadOneIsListed) {
  Folder in;
  Folder out;
  in.Write("a.psd", Document(17, 9, 1));
  in.Write("B.PSD", Document(5, 31, 2));
  in.Write("deep/c.Psd", Document(8, 8, 3));
  in.Write("deep/a.psd", Document(9, 3, 4));  // the same name as ./a.psd
  in.Write("notes.txt", {'h', 'i'});          // not a document: not taken
  qft::Bytes truncated = Document(40, 40, 5);
  truncated.resize(truncated.size() / 2);
  in.Write("truncated.psd", truncated);
  in.Write("junk.psd", qft::Bytes(64, 0x5a));
  fs::create_symlink(in / "nowhere", in / "dangling.psd");
  ASSERT_EQ(mkfifo((in / "pipe.psd").c_str(), 0600), 0);  // must not hang a job
  const std::string single = qft::UniqueTempPath("-single.psd");
  ASSERT_TRUE(qft::WriteFileBytes(single, Document(3, 3, 6)));

  const ToolRun r = RunQfpsd({"convert", in.path(), single, "-o", out.path(), "--jobs", "3"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const std::set<std::string> expected = {"a.png", "B.png", "c.png", "a-2.png",
                                          fs::path(single).stem().string() + ".png"};
  EXPECT_EQ(Names(out.path()), expected);
  struct Good {
    std::string input, output;
  };
  for (const Good& g : std::vector<Good>{{in / "a.psd", "a.png"},
                                         {in / "B.PSD", "B.png"},
                                         {in / "deep/c.Psd", "c.png"},
                                         {in / "deep/a.psd", "a-2.png"}}) {
    EXPECT_EQ(qft::ReadFileBytes(out / g.output), LoadOutput(g.input)) << g.output;
  }
  for (const char* bad : {"truncated.psd", "junk.psd", "dangling.psd", "pipe.psd"}) {
    const std::string path = in / bad;
    EXPECT_NE(r.err.find("qfpsd convert: " + path + ": "), std::string::npos) << bad << r.err;
    EXPECT_NE(r.out.find("  " + path + ": "), std::string::npos) << bad << r.out;
  }
  EXPECT_NE(r.out.find("converted 5 of 9 files"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(status -10)"), std::string::npos) << r.out;  // the dangling link
  EXPECT_NE(r.err.find("deep/a.psd is written as a-2.png"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << "a progress line in a file";
  ExpectNoTemporaryFiles(out.path());
  std::remove(single.c_str());
}

// Without --keep-going an output that cannot be written stops the run
// (every later one would fail alike); with it, the others are written.
TEST(QfpsdConvert, AnOutputThatCannotBeWrittenStopsUnlessKeepGoing) {
  Folder in;
  for (const char* name : {"a.psd", "b.psd", "c.psd"}) in.Write(name, Document(4, 4, name[0]));
  for (const bool keepGoing : {false, true}) {
    Folder out;
    fs::create_directories(out / "a.png/occupied");  // a folder where a.png must go
    std::vector<std::string> args = {"convert", in.path(), "-o", out.path(), "--jobs", "1"};
    if (keepGoing) args.push_back("--keep-going");
    const ToolRun r = RunQfpsd(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.out.find(in / "a.psd"), std::string::npos) << r.out;
    EXPECT_EQ(fs::exists(out / "b.png"), keepGoing);
    EXPECT_EQ(fs::exists(out / "c.png"), keepGoing);
    EXPECT_EQ(r.out.find("stopped") != std::string::npos, !keepGoing) << r.out;
    ExpectNoTemporaryFiles(out.path());
  }
}

// --layers adds NAME/ as `qfpsd layers` writes it, and a second run
// replaces the folder whole.
TEST(QfpsdConvert, LayersWritesTheFolderAsTheLayersCommandDoes) {
  qft::PsdSpec recipe;
  recipe.width = 6;
  recipe.height = 4;
  recipe.hasLayerSection = true;
  for (int c = 0; c < 3; ++c) recipe.planes.push_back(qft::Bytes(24, static_cast<std::uint8_t>(c * 60)));
  qft::LayerSpec layer;
  layer.top = 1, layer.left = 2, layer.bottom = 3, layer.right = 5;
  layer.name = "top";
  for (std::int16_t id : {-1, 0, 1, 2}) layer.channels.push_back({id, 0, qft::Bytes(6, static_cast<std::uint8_t>(90 + id)), {}, {}});
  recipe.layers.push_back(layer);
  Folder in;
  in.Write("doc.psd", qft::BuildPsd(recipe));
  Folder out;
  Folder reference;
  ASSERT_EQ(RunQfpsd({"layers", in / "doc.psd", reference.path()}).exitCode, 0);
  for (int run = 0; run < 2; ++run) {
    if (run == 1) qft::WriteFileBytes(out / "doc/stale.png", {1});
    const ToolRun r = RunQfpsd({"convert", in / "doc.psd", "-o", out.path(), "--layers"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Names(out / "doc"), Names(reference.path()));
    for (const std::string& name : Names(reference.path())) {
      EXPECT_EQ(qft::ReadFileBytes(out / ("doc/" + name)), qft::ReadFileBytes(reference / name)) << name;
    }
    EXPECT_EQ(qft::ReadFileBytes(out / "doc.png"), LoadOutput(in / "doc.psd"));
    ExpectNoTemporaryFiles(out.path());
  }
}

// --render writes what `qfpsd render --force` writes: the document drawn
// from its layers.
TEST(QfpsdConvert, RenderWritesTheDrawingOfTheLayers) {
  qft::PsdSpec recipe;
  recipe.width = 5;
  recipe.height = 3;
  recipe.hasLayerSection = true;
  recipe.planes.assign(3, qft::Bytes(15, 7));  // a composite unlike the layers
  qft::LayerSpec layer;
  layer.right = 4, layer.bottom = 3;
  std::copy_n("mul ", 4, layer.blendKey);
  for (std::int16_t id : {-1, 0, 1, 2}) layer.channels.push_back({id, 0, qft::Bytes(12, static_cast<std::uint8_t>(200 - id * 30)), {}, {}});
  recipe.layers.push_back(layer);
  Folder in;
  in.Write("drawn.psd", qft::BuildPsd(recipe));
  Folder out;
  const ToolRun r = RunQfpsd({"convert", in.path(), "-o", out.path(), "--render"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string expected = qft::UniqueTempPath(".png");
  ASSERT_EQ(RunQfpsd({"render", in / "drawn.psd", expected, "--force"}).exitCode, 0);
  EXPECT_EQ(qft::ReadFileBytes(out / "drawn.png"), qft::ReadFileBytes(expected));
  EXPECT_NE(qft::ReadFileBytes(out / "drawn.png"), LoadOutput(in / "drawn.psd"));
  std::remove(expected.c_str());
}

// The progress line is drawn on a terminal (a pseudo-terminal from
// script(1)) and never into a file or pipe.
TEST(QfpsdConvert, ProgressLineOnlyOnATerminal) {
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "script(1) (util-linux) is not installed";
  Folder in;
  for (int i = 0; i < 6; ++i) in.Write("d" + std::to_string(i) + ".psd", Document(64, 64, i));
  Folder out;
  const std::string typescript = qft::UniqueTempPath(".typescript");
  const std::string command = std::string("/usr/bin/script -q -e -c \"'") + QFPSD_PATH +
                              "' convert '" + in.path() + "' -o '" + out.path() +
                              "' --jobs 2\" '" + typescript + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const qft::Bytes seen = qft::ReadFileBytes(typescript).value_or(qft::Bytes{});
  const std::string text(seen.begin(), seen.end());
  EXPECT_NE(text.find("\r\x1b[K6/6 files, "), std::string::npos) << text;
  EXPECT_NE(text.find(" left"), std::string::npos) << text;
  std::remove(typescript.c_str());

  const ToolRun piped = RunQfpsd({"convert", in.path(), "-o", out.path(), "--jobs", "2"});
  EXPECT_EQ(piped.exitCode, 0);
  EXPECT_EQ(piped.err, "");
  EXPECT_NE(piped.out.find("converted 6 of 6 files"), std::string::npos) << piped.out;
}

// SIGINT in the middle of a run: exit 130, every PNG present complete (the
// same bytes as a finished conversion), nothing temporary left.
TEST(QfpsdConvert, InterruptLeavesOnlyCompleteOutputs) {
  Folder in;
  in.Write("0.psd", Document(700, 700, 7));
  constexpr int kCopies = 300;
  for (int i = 1; i < kCopies; ++i) fs::create_hard_link(in / "0.psd", in / (std::to_string(i) + ".psd"));
  Folder out;
  const qft::Bytes reference = LoadOutput(in / "0.psd");

  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(QFPSD_PATH, QFPSD_PATH, "convert", in.path().c_str(), "-o", out.path().c_str(), "--jobs",
          "2", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Once outputs appear the run is under way.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Names(out.path()).size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 130);
  const std::set<std::string> names = Names(out.path());
  EXPECT_LT(names.size(), static_cast<std::size_t>(kCopies)) << "the run was not interrupted";
  for (const std::string& name : names) {
    ASSERT_EQ(fs::path(name).extension(), ".png") << name;
    EXPECT_EQ(qft::ReadFileBytes(out / name), reference) << name << " is not complete";
  }
}

#endif  // QFPSD_HAVE_PNG

TEST(QfpsdConvertUsage, HelpAndBadArguments) {
  qfpsd_test::ExpectCommandUsage({{"help", "convert"}, {"convert", "--help"}},
                                 "qfpsd convert FILE.psd");
  qfpsd_test::ExpectUsageErrors({
      {"convert"},
      {"convert", "-o", "out"},
      {"convert", "a.psd", "-o"},
      {"convert", "a.psd", "-o", ""},
      {"convert", "a.psd", "--jobs", "0"},
      {"convert", "a.psd", "--jobs", "many"},
      {"convert", "a.psd", "--jobs", "100000"},
      {"convert", "a.psd", "--bogus"},
      {"convert", ""},
  });
}

}  // namespace

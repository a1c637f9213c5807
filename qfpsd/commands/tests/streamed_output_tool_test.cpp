// The PNG files of load, render and convert are written as the rows
// arrive: a document that fails partway, after many rows went out, leaves
// no file under the output's name (what was there stays) and nothing
// temporary beside it; a tall document's rows are not held whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "psd_builder.h"
#include "test_files.h"
#include "tool_run.h"

#if defined(QFPSD_HAVE_PNG)

namespace {

namespace fs = std::filesystem;
using qfpsd_test::RunQfpsd;
using qfpsd_test::ToolRun;

// Grey, `width` x `height`, every run-length row one run of one value.
qft::Bytes TallGrey(std::uint32_t width, std::uint32_t height) {
  qft::PsdSpec recipe;
  recipe.mode = 1;
  recipe.channels = 1;
  recipe.width = width;
  recipe.height = height;
  recipe.compression = 1;
  qft::Bytes row;
  for (std::uint32_t left = width; left > 0;) {
    const std::uint32_t n = left < 128 ? left : 128;
    row.push_back(static_cast<std::uint8_t>(257 - n));
    row.push_back(static_cast<std::uint8_t>(0x40 + left % 7));
    left -= n;
  }
  qft::Bytes data;
  for (std::uint32_t y = 0; y < height; ++y) {
    data.push_back(static_cast<std::uint8_t>(row.size() >> 8));
    data.push_back(static_cast<std::uint8_t>(row.size()));
  }
  for (std::uint32_t y = 0; y < height; ++y) data.insert(data.end(), row.begin(), row.end());
  recipe.rawImageData = data;
  return qft::BuildPsd(recipe);
}

// Grey noise in one deflate stream (compression 2), damaged three
// quarters of the way through: the module delivers the rows before the
// damage, then fails.  A damaged length field or run-length data is found
// before the first row; this is not.
qft::Bytes DamagedPartway(std::uint32_t width, std::uint32_t height) {
  qft::PsdSpec recipe;
  recipe.mode = 1;
  recipe.channels = 1;
  recipe.width = width;
  recipe.height = height;
  recipe.compression = 2;
  qft::Bytes plane(std::size_t{width} * height);
  std::uint32_t state = 7;
  for (std::uint8_t& v : plane) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    v = static_cast<std::uint8_t>(state >> 24);
  }
  recipe.planes.push_back(plane);
  qft::Bytes bytes = qft::BuildPsd(recipe);
  for (std::size_t i = bytes.size() * 3 / 4; i < bytes.size() * 3 / 4 + 64; ++i) bytes[i] ^= 0x5a;
  return bytes;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

TEST(QfpsdStreamedOutput, FailurePartwayLeavesNoFileAndKeepsWhatWasThere) {
  // On one thread many chunks of the PNG are in the file by the time the
  // load fails; with helpers they are in flight.
  const qft::Bytes cut = DamagedPartway(3000, 2000);
  const std::string dir = qft::UniqueTempPath("-streamed");
  fs::create_directories(dir);
  const std::string doc = dir + "/cut.psd";
  ASSERT_TRUE(qft::WriteFileBytes(doc, cut));
  const std::string out = dir + "/out.png";
  const std::string outDir = dir + "/converted";
  fs::create_directories(outDir);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string output;
  };
  const Case cases[] = {
      {"load", {"load", doc, out}, out},
      {"load on 1 PNG thread", {"load", doc, out}, out},
      {"render", {"render", doc, out}, out},
      {"convert", {"convert", doc, "-o", outDir}, outDir + "/cut.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qft::Bytes before = {'o', 'l', 'd'};
    ASSERT_TRUE(qft::WriteFileBytes(c.output, before));
    if (std::string(c.name).find("1 PNG") != std::string::npos) setenv("QFPSD_LOAD_THREADS", "1", 1);
    const ToolRun r = RunQfpsd(c.args);
    unsetenv("QFPSD_LOAD_THREADS");
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("cut.psd"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(status -9)"), std::string::npos) << r.err;
    EXPECT_EQ(qft::ReadFileBytes(c.output), before);
    fs::remove(c.output);
    EXPECT_EQ(Entries(dir), (std::vector<std::string>{"converted", "cut.psd"}));
    EXPECT_TRUE(Entries(outDir).empty());
  }
  fs::remove_all(dir);
}

// A 6000 x 16000 grey document is 92 MiB of rows; written as they arrive
// (on the calling thread, so that no helper holds chunks of its own) the
// process grows by a few rows and the deflater's chunk.
TEST(QfpsdStreamedOutput, TallDocumentIsNotHeldWhole) {
  constexpr std::uint32_t kWidth = 6000, kHeight = 16000;
  constexpr long kMostGrowthKiB = 24 * 1024;
  const qft::TempFile doc(TallGrey(kWidth, kHeight));
  const ToolRun info = RunQfpsd({"info", doc.path()});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  const qft::TempFile out = qft::TempFile::Reserve(".png");
  setenv("QFPSD_LOAD_THREADS", "1", 1);
  const ToolRun load = RunQfpsd({"load", doc.path(), out.path(), "--png-level", "1"});
  unsetenv("QFPSD_LOAD_THREADS");
  ASSERT_EQ(load.exitCode, 0) << load.err;
  EXPECT_NE(load.out.find("6000 x 16000, 8-bit grey"), std::string::npos) << load.out;
  ASSERT_GE(load.peakKiB, 0);
  ASSERT_GE(info.peakKiB, 0);
  EXPECT_LT(load.peakKiB - info.peakKiB, kMostGrowthKiB)
      << "peak " << load.peakKiB << " KiB against " << info.peakKiB << " KiB for info";
}

}  // namespace

#endif  // QFPSD_HAVE_PNG

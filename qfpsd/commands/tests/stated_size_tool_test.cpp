// Every command on documents whose header claims more than the file holds,
// or more than the format allows: each ends with its status at once, and
// no command sizes an output from the header before the module has read
// the data (the process's peak memory hardly moves).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "psd_builder.h"
#include "test_files.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using qft::Bytes;
using qfpsd_test::RunQfpsd;
using qfpsd_test::ToolRun;

// Far below what any of these headers would cost if an output were sized
// from them (hundreds of megabytes to terabytes).
constexpr long kMostGrowthKiB = 32 * 1024;

// A small valid RGB document: two 4 x 3 run-length layers and a 4 x 3
// composite.  Its header is then made to claim `width` x `height`.
Bytes Claiming(std::uint32_t width, std::uint32_t height) {
  qft::PsdSpec recipe;
  recipe.width = 4, recipe.height = 3;
  recipe.compression = 1;
  recipe.hasLayerSection = true;
  for (int i = 0; i < 2; ++i) {
    qft::LayerSpec layer;
    layer.bottom = 3, layer.right = 4;
    for (std::int16_t id : {-1, 0, 1, 2}) {
      layer.channels.push_back({id, 1, Bytes(12, static_cast<std::uint8_t>(60 * i + 40 + id))});
    }
    layer.name = "layer " + std::to_string(i);
    recipe.layers.push_back(layer);
  }
  Bytes bytes = qft::BuildPsd(recipe);
  for (int i = 0; i < 4; ++i) {
    bytes[14 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
    bytes[18 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
  }
  return bytes;
}

struct Claim {
  const char* what;
  std::uint32_t width, height;
  const char* status;  // what a composite read ends with
};

const Claim kClaims[] = {
    {"30000 x 30000 (2.5 GB of RGB)", 30000, 30000, "(status -7)"},
    {"1 x 30000", 1, 30000, "(status -7)"},
    {"1 x 2^31", 1, 0x80000000u, "(status -16)"},
    {"4294901792 x 32767", 0xffff0020u, 32767, "(status -16)"},
    {"0 x 3", 0, 3, "(status -16)"},
};

// The peak of a command that reads nothing large, as the baseline.
long BaselineKiB(const std::string& doc) {
  const ToolRun run = RunQfpsd({"info", doc});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return run.peakKiB;
}

void ExpectSmall(const ToolRun& run, long baseline, const std::string& what) {
  ASSERT_GE(run.peakKiB, 0);
  EXPECT_LT(run.peakKiB - baseline, kMostGrowthKiB) << what;
}

TEST(StatedSizeTool, EveryCommandRefusesWhatTheFileCannotHold) {
  const qft::TempFile valid(Claiming(4, 3));
  const long baseline = BaselineKiB(valid.path());
  for (const Claim& c : kClaims) {
    SCOPED_TRACE(c.what);
    const qft::TempFile doc(Claiming(c.width, c.height));
    const bool withinLimits = std::string(c.status) == "(status -7)";
    const std::string out = qft::UniqueTempPath(".png");
    const std::string dir = qft::UniqueTempPath("-dir");

    const ToolRun info = RunQfpsd({"info", doc.path()});
    EXPECT_EQ(info.exitCode, withinLimits ? 0 : 1) << info.err;
    // A header is only described; nothing is read from it.
    if (!withinLimits) {
      EXPECT_NE(info.err.find("(status -16)"), std::string::npos) << info.err;
    }

#if defined(QFPSD_HAVE_PNG)
    const std::vector<std::vector<std::string>> reads = {
        {"load", doc.path(), out}, {"render", doc.path(), out, "--force"}};
#else
    const std::vector<std::vector<std::string>> reads = {{"load", doc.path(), "--null"}};
#endif
    for (const std::vector<std::string>& args : reads) {
      const ToolRun run = RunQfpsd(args);
      EXPECT_EQ(run.exitCode, 1) << args[0];
      EXPECT_NE(run.err.find(c.status), std::string::npos) << args[0] << ": " << run.err;
      EXPECT_FALSE(fs::exists(out)) << args[0];
      ExpectSmall(run, baseline, args[0]);
    }

    // The layers are whole; only the composite and the drawing are not.
    const ToolRun layer = RunQfpsd({"load", doc.path(), "--null", "--layer", "1"});
    EXPECT_EQ(layer.exitCode, withinLimits ? 0 : 1) << layer.err;
    const ToolRun layers = RunQfpsd({"layers", doc.path(), dir});
    EXPECT_EQ(layers.exitCode, withinLimits ? 0 : 1) << layers.err;
#if defined(QFPSD_HAVE_PNG)
    EXPECT_EQ(fs::exists(dir + "/layer-001.png"), withinLimits);
#endif
    EXPECT_FALSE(fs::exists(dir + "/composite.png"));
    EXPECT_FALSE(fs::exists(dir + "/rendering.png"));
    ExpectSmall(layers, baseline, "layers");
    fs::remove_all(dir);

    const ToolRun convert =
        RunQfpsd({"convert", doc.path(), "-o", dir, "--render", "--layers", "--jobs", "1"});
    EXPECT_EQ(convert.exitCode, 1) << convert.err;
    EXPECT_NE(convert.out.find(c.status), std::string::npos) << convert.out;
    ExpectSmall(convert, baseline, "convert");
    fs::remove_all(dir);
  }
}

// A layer record claims the rows; its channel data cannot hold them.
TEST(StatedSizeTool, ALayerRectangleLargerThanItsData) {
  Bytes bytes = Claiming(4, 3);
  // The first record's bottom, right after the layer count: 100 million rows
  // (1.6 GB of RGBA, within what the record can describe).
  const std::size_t records = 26 + 4 + 4 + 4 + 4 + 2;
  ASSERT_EQ(bytes[records + 11], 3);
  const std::uint32_t bottom = 100000000;
  for (int i = 0; i < 4; ++i) bytes[records + 8 + i] = static_cast<std::uint8_t>(bottom >> (24 - 8 * i));
  const qft::TempFile doc(bytes);
  const qft::TempFile valid(Claiming(4, 3));
  const long baseline = BaselineKiB(valid.path());
  const std::string out = qft::UniqueTempPath(".png");
  const ToolRun run = RunQfpsd({"load", doc.path(), out, "--layer", "0"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("(status -7)"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(out));
  ExpectSmall(run, baseline, "load --layer");
}

// The mutated Photoshop document that first showed a header taken on trust.
TEST(StatedSizeTool, TheHostFindingIsRefused) {
  const std::string finding =
      std::string(QF_SOURCE_ROOT) + "/../shared/fuzz-findings/host/header-width-4294901792.psd";
  if (!fs::exists(finding)) GTEST_SKIP() << finding << " is absent";
  const qft::TempFile valid(Claiming(4, 3));
  const long baseline = BaselineKiB(valid.path());
  const std::string dir = qft::UniqueTempPath("-dir");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"info", finding},
        std::vector<std::string>{"load", finding, "--null"},
        std::vector<std::string>{"render", finding, dir + ".png", "--force"},
        std::vector<std::string>{"layers", finding, dir}}) {
    const ToolRun run = RunQfpsd(args);
    EXPECT_EQ(run.exitCode, 1) << args[0];
    EXPECT_NE(run.err.find("30,000"), std::string::npos) << args[0] << ": " << run.err;
    ExpectSmall(run, baseline, args[0]);
  }
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace

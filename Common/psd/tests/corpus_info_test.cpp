// fltInfo on the real documents of the shared corpus, against the facts
// that MANIFEST.tsv records for each (read independently of this module).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Layer/layer_table.h"
#include "kernel_test.h"
#include "qf_records.h"
#include "test_files.h"
#include "test_host.h"

namespace {

class CorpusInfoTest : public qft::KernelTest {};

int Int(const qft::ManifestRow& row, const char* column) {
  auto it = row.find(column);
  if (it == row.end() || it->second.empty() || it->second == "?") return -1;
  return std::stoi(it->second);
}

// What the module must answer for a document of these header facts.
struct Expected {
  std::int32_t status;
  std::int32_t bitsPerPixel;
};

Expected ExpectedFor(int version, int mode, int depth, int channels) {
  if (version != 1) return {-9, 0};
  if (mode == 7) return {-12, 0};
  const int capped = mode == 4 ? (channels > 5 ? 5 : channels) : (channels > 4 ? 4 : channels);
  // Floats are delivered at 16 bits, for grey and RGB.
  if (depth == 32) {
    if (mode == 1) return {1, 16};
    if (mode == 3) return {1, capped * 16};
    return {-12, 0};
  }
  if (depth != 1 && depth != 8 && depth != 16) return {-12, 0};
  switch (mode) {
    case 1:
    case 8: return {1, depth == 16 ? 16 : 8};
    case 4:
      if (capped == 4) return {1, 24};
      if (capped == 5 && depth == 8) return {1, 32};
      return {-12, 0};
    case 9: return capped >= 3 ? Expected{1, capped * 8} : Expected{-12, 0};
    default: return {1, capped * depth};
  }
}

// Record count and non-empty count of the main layer info, read directly.
bool ReadLayerCounts(const std::u16string& path, std::int32_t* records, std::int32_t* nonEmpty) {
  qft::KernelFile fd(path);
  qf::LayerTable table{0, nullptr};
  if (qf::ReadLayerTable(fd.fd(), &table, nonEmpty) != 1) return false;
  std::vector<qf::LayerRecord> storage(table.layerCount);
  table.records = storage.data();
  *nonEmpty = 0;
  if (table.layerCount != 0 && qf::ReadLayerTable(fd.fd(), &table, nonEmpty) != 1) return false;
  *records = table.layerCount;
  return true;
}

TEST_F(CorpusInfoTest, EveryDocumentIsDescribedAsItsHeaderImplies) {
  const std::vector<qft::ManifestRow> rows = qft::ReadManifest();
  if (rows.empty()) GTEST_SKIP() << "shared corpus not found beside the project (../shared/corpus)";
  int checked = 0;
  for (const qft::ManifestRow& row : rows) {
    const std::string name = row.at("file");
    SCOPED_TRACE(name);
    const std::u16string path = qft::ToU16(qft::CorpusPath(name));
    qft::TestHost host(path);
    host.AttachLoadToInfo(false);
    const std::int32_t status = host.RunInfo(fltInfo);
    ExpectNoKernelLeaks();
    if (name.rfind("malformed-", 0) == 0) continue;  // only: no crash, no leak

    const Expected want = ExpectedFor(Int(row, "version"), Int(row, "mode"), Int(row, "depth"),
                                      Int(row, "channels"));
    ASSERT_EQ(status, want.status);
    ++checked;
    if (status != 1) continue;
    EXPECT_EQ(host.fileInfo.width, Int(row, "width"));
    EXPECT_EQ(host.fileInfo.height, Int(row, "height"));
    EXPECT_EQ(host.fileInfo.bitsPerPixel, want.bitsPerPixel);
    EXPECT_EQ(std::u16string(host.fileInfo.compression),
              Int(row, "compression") == 1 ? u"Run Length" : u"None");

    std::int32_t records = 0, nonEmpty = 0;
    ASSERT_TRUE(ReadLayerCounts(path, &records, &nonEmpty));
    EXPECT_EQ(host.fileInfo.layerCount, nonEmpty);
    // 16- and 32-bit Photoshop files keep their layers in an additional
    // block of the section: counted all the same.
    EXPECT_EQ(records, Int(row, "layers"));
  }
  EXPECT_GT(checked, 50);
}

// Describing each layer and channel of every supported document must stay
// inside the file's tables and release everything.
TEST_F(CorpusInfoTest, LayerAndChannelRequestsOnEveryDocument) {
  const std::vector<qft::ManifestRow> rows = qft::ReadManifest();
  if (rows.empty()) GTEST_SKIP() << "shared corpus not found beside the project (../shared/corpus)";
  for (const qft::ManifestRow& row : rows) {
    const std::string name = row.at("file");
    SCOPED_TRACE(name);
    const std::u16string path = qft::ToU16(qft::CorpusPath(name));
    for (std::int32_t index = -1; index < 6; ++index) {
      qft::TestHost host(path);
      host.UseLayer(index);
      host.UseChannel(index);
      const std::int32_t status = host.RunInfo(fltInfo);
      ExpectNoKernelLeaks();
      if (status != 1) continue;
      EXPECT_GE(host.load.layerIndex, -1);
    }
  }
}

}  // namespace

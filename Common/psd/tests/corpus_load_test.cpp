// fltLoad on every real document of the shared corpus: each one fltInfo
// accepts loads completely, as composite and channel by channel; the
// malformed ones fail cleanly.  Pixels are compared with independent
// decoders by the peer tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_test.h"
#include "qf_records.h"
#include "test_files.h"
#include "test_host.h"

namespace {

class CorpusLoadTest : public qft::KernelTest {};

constexpr std::int32_t kInfoRefused = 1000;

// fltInfo, then fltLoad into a bitmap of the reported size and depth;
// kInfoRefused when fltInfo does not describe the document.
std::int32_t InfoThenLoad(qft::TestHost& host, std::size_t* rows) {
  if (host.RunInfo(fltInfo) != 1) return kInfoRefused;
  BitmapInit(&host.bitmap, kBitmapHandleSize, host.fileInfo.width, host.fileInfo.height,
             host.fileInfo.bitsPerPixel);
  host.rowBytes = static_cast<std::int32_t>(
      (static_cast<std::int64_t>(host.fileInfo.width) * host.fileInfo.bitsPerPixel + 7) / 8);
  const std::int32_t status = host.RunLoad(fltLoad);
  *rows = host.rows.size();
  host.FreeBitmaps();
  host.rows.clear();
  return status;
}

TEST_F(CorpusLoadTest, EverySupportedDocumentLoads) {
  const std::vector<qft::ManifestRow> rows = qft::ReadManifest();
  if (rows.empty()) GTEST_SKIP() << "shared corpus not found beside the project (../shared/corpus)";
  int loaded = 0;
  for (const qft::ManifestRow& row : rows) {
    const std::string name = row.at("file");
    SCOPED_TRACE(name);
    const bool malformed = name.rfind("malformed-", 0) == 0;
    const std::u16string path = qft::ToU16(qft::CorpusPath(name));
    qft::TestHost host(path);
    std::size_t delivered = 0;
    const std::int32_t status = InfoThenLoad(host, &delivered);
    ExpectNoKernelLeaks();
    if (malformed || status == kInfoRefused) continue;
    ASSERT_EQ(status, 1);
    EXPECT_EQ(delivered, static_cast<std::size_t>(std::stoi(row.at("height"))));
    ++loaded;
    const std::int32_t channels = host.fileInfo.channelCount;
    for (std::int32_t c = 0; c < channels; ++c) {
      qft::TestHost channelHost(path);
      channelHost.UseChannel(c);
      std::size_t channelRows = 0;
      const std::int32_t channelStatus = InfoThenLoad(channelHost, &channelRows);
      EXPECT_EQ(channelStatus, 1) << "channel " << c;
      EXPECT_EQ(channelRows, delivered) << "channel " << c;
      ExpectNoKernelLeaks();
    }
  }
  EXPECT_GT(loaded, 40);
}

}  // namespace

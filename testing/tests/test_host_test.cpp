// The stand-in host wires its records as a host would and collects rows.
#include <gtest/gtest.h>

#include "kernel_test.h"
#include "test_files.h"
#include "test_host.h"

namespace qft {
namespace {

// Tests the support code that other tests lean on. The host cases call the row callback and the
// info runner by hand, then inspect what the host recorded. The remaining cases cover text
// conversion, temporary files and manifest lookup.
class TestHostTest : public KernelTest {};

TEST_F(TestHostTest, RecordsPointAtEachOther) {
  TestHost host(u"/nowhere.psd");
  // The records are packed: read their fields by value.
  const std::uint32_t fileInfoSize = host.fileInfo.structSize;
  const std::uint32_t layerInfoSize = host.layerInfo.structSize;
  const FileInfoRecord* infoFileInfo = host.info.fileInfo;
  const LoadRequest* infoLoad = host.info.loadRequest;
  const FileInfoRecord* loadFileInfo = host.load.fileInfo;
  const BitmapHandle* loadBitmap = host.load.bitmap;
  const LayerInfoRecord* loadLayer = host.load.layerInfo;
  const ChannelInfoRecord* loadChannel = host.load.channelInfo;
  EXPECT_EQ(fileInfoSize, 2176u);
  EXPECT_EQ(layerInfoSize, kLayerInfoRecordSize);
  EXPECT_EQ(infoFileInfo, &host.fileInfo);
  EXPECT_EQ(infoLoad, &host.load);
  EXPECT_EQ(loadFileInfo, &host.fileInfo);
  EXPECT_EQ(loadBitmap, &host.bitmap);
  EXPECT_EQ(loadLayer, nullptr);
  EXPECT_EQ(loadChannel, nullptr);
  EXPECT_EQ(std::u16string(host.load.fileName), u"/nowhere.psd");
  host.UseLayer(3);
  host.UseChannel(2);
  host.UseMaskBitmap(true);
  const std::int32_t layerIndex = host.load.layerIndex;
  loadLayer = host.load.layerInfo;
  loadChannel = host.load.channelInfo;
  const BitmapHandle* mask = host.layerInfo.maskBitmap;
  EXPECT_EQ(layerIndex, 3);
  EXPECT_EQ(loadLayer, &host.layerInfo);
  EXPECT_EQ(loadChannel, &host.channelInfo);
  EXPECT_EQ(mask, &host.maskBitmap);
  EXPECT_TRUE(host.ReservedBytesIntact());
  // The check passed just before, so this single zero is what breaks it: the byte must have held a
  // nonzero value.
  host.load.reserved378[5] = 0;
  EXPECT_FALSE(host.ReservedBytesIntact());
}

TEST_F(TestHostTest, CallbackCollectsRowsAndStops) {
  TestHost host;
  // The callback is passed no row length, so this must match the size of the row array below.
  host.rowBytes = 3;
  host.stopAtRow = 1;
  host.stopValue = -77;
  std::uint8_t row[3] = {1, 2, 3};
  EXPECT_EQ(host.load.rowCallback(&host.fileInfo, &host.bitmap, row, 7, 0, 1,
                                  host.load.callbackData),
            1);
  // Reusing the buffer shows that the host copies each row: rows[0] must still hold 1, 2, 3
  // afterwards.
  row[0] = 9;
  // Row 1 is the stop row, so -77 comes back, yet the row is still stored. The null file record is
  // what makes recordsMatch false.
  EXPECT_EQ(host.load.rowCallback(nullptr, &host.bitmap, row, 11, 1, 1,
                                  host.load.callbackData),
            -77);
  ASSERT_EQ(host.rows.size(), 2u);
  EXPECT_EQ(host.rows[0].bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(host.rows[0].flags, 7);
  EXPECT_TRUE(host.rows[0].recordsMatch);
  EXPECT_EQ(host.rows[1].bytes[0], 9);
  EXPECT_EQ(host.rows[1].index, 1);
  EXPECT_FALSE(host.rows[1].recordsMatch);
}

// Returns the byte itself, 0 to 255, so the negative failure codes cannot be mistaken for data. An
// empty file gives -7.
std::int32_t QF_CALL ReadFirstByte(InfoRequest* request) {
  std::uint8_t b = 0;
  if (request->file < 0) return -10;
  return FileRead(request->file, &b, 1) == 1 ? b : -7;
}

TEST_F(TestHostTest, RunInfoOpensAndClosesTheFile) {
  TempFile file({42});
  TestHost host(file.u16path());
  EXPECT_EQ(host.RunInfo(ReadFirstByte), 42);
  const std::int32_t fd = host.info.file;
  EXPECT_EQ(fd, -1);
  host.SetFile(u"/no/such/file.psd");
  EXPECT_EQ(host.RunInfo(ReadFirstByte), -10);
}

TEST(TestFiles, Utf16Conversions) {
  // The characters take 1, 2, 3 and 4 bytes in UTF-8. The last needs a surrogate pair, so 10 bytes
  // become 5 UTF-16 units.
  EXPECT_EQ(ToU16("a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"), u"a\u00e9\u4e2d\U0001f600");
  EXPECT_EQ(ToU8(u"a\u00e9\u4e2d\U0001f600"), "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
  // 0xFF never occurs in valid UTF-8 and becomes one replacement character.
  EXPECT_EQ(ToU16("\xff"), u"\ufffd");
}

TEST(TestFiles, TempFileHoldsBytesAndIsRemoved) {
  // Declared outside the block so the path outlives both TempFile objects.
  std::string path;
  {
    TempFile file({1, 2, 3});
    path = file.path();
    EXPECT_EQ(file.Read(), (std::vector<std::uint8_t>{1, 2, 3}));
    TempFile moved = std::move(file);
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_FALSE(ReadFileBytes(path).has_value());
}

TEST(TestFiles, ManifestRowsByColumn) {
  if (CorpusDir().empty()) GTEST_SKIP() << "corpus not present at ../shared/corpus";
  const std::vector<ManifestRow> rows = ReadManifest();
  // Must be fatal, because front() below is undefined on an empty vector.
  ASSERT_FALSE(rows.empty());
  for (const ManifestRow& row : rows) {
    ASSERT_TRUE(row.count("file"));
    ASSERT_TRUE(row.count("mode"));
  }
  const auto first = FindManifestRow(rows, rows.front().at("file"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->at("version"), rows.front().at("version"));
}

}  // namespace
}  // namespace qft

/*
 * Plays the host's side of the info and load calls. The constructor wires the request records to
 * each other and fills their reserved fields with a pattern that ReservedBytesIntact can check
 * after a run. The Use functions select what to load; RunLoad then passes load to the function
 * under test, whose calls to rowCallback reach OnRow and add to rows. The destructor closes the
 * descriptor and frees the bitmaps.
 */
#include "test_host.h"

#include <cstring>

namespace qft {
namespace {

template <std::size_t N>
void Fill(std::uint8_t (&field)[N]) {
  std::memset(field, kReservedPattern, N);
}
// Packed records: 32-bit fields are assigned and compared by value, never
// through a reference.
constexpr std::uint32_t kReservedWord = 0x01010101u * kReservedPattern;

template <std::size_t N>
bool Intact(const std::uint8_t (&field)[N]) {
  for (std::uint8_t b : field) {
    if (b != kReservedPattern) return false;
  }
  return true;
}

}  // namespace

TestHost::TestHost() {
  fileInfo.structSize = kFileInfoExtendedSize;
  Fill(fileInfo.reserved008);
  // kReservedWord is 0xa5a5a5a5, the same byte four times, so byte order does not matter.
  fileInfo.reserved414 = kReservedWord;
  fileInfo.reserved450 = kReservedWord;
  Fill(fileInfo.reserved45c);

  load.reserved008 = kReservedWord;
  Fill(load.reserved014);
  Fill(load.reserved03c);
  Fill(load.reserved378);
  load.bitmap = &bitmap;
  load.rowCallback = &TestHost::OnRow;
  // OnRow is static and finds its object again through this value.
  load.callbackData = reinterpret_cast<QfPassThrough>(this);
  load.fileInfo = &fileInfo;
  UseComposite();
  UseNoChannel();

  Fill(info.reserved00);
  Fill(info.reserved10);
  // Marks that no file is open; zero would count as a descriptor in CloseForInfo.
  info.file = -1;
  info.fileInfo = &fileInfo;
  info.loadRequest = &load;

  layerInfo.structSize = kLayerInfoRecordSize;
}

TestHost::TestHost(const std::u16string& path) : TestHost() { SetFile(path); }

TestHost::~TestHost() {
  CloseForInfo();
  FreeBitmaps();
}

void TestHost::SetFile(const std::u16string& path) {
  fileName = path;
  // Points into fileName, so change the path through SetFile and not by assigning fileName.
  load.fileName = fileName.c_str();
}

void TestHost::UseLayer(std::int32_t index) {
  // UseComposite stores index 0 too, so the layerInfo pointer is what tells layer 0 from the
  // composite.
  load.layerIndex = index;
  load.layerInfo = &layerInfo;
}

void TestHost::UseComposite() {
  load.layerIndex = 0;
  load.layerInfo = nullptr;
}

void TestHost::UseChannel(std::int32_t index) {
  load.channelIndex = index;
  load.channelInfo = &channelInfo;
}

void TestHost::UseNoChannel() {
  load.channelIndex = 0;
  load.channelInfo = nullptr;
}

void TestHost::UseMaskBitmap(bool use) { layerInfo.maskBitmap = use ? &maskBitmap : nullptr; }

void TestHost::AttachLoadToInfo(bool attach) { info.loadRequest = attach ? &load : nullptr; }

std::int32_t TestHost::OpenForInfo() {
  // Opening twice in a row must not lose the first descriptor.
  CloseForInfo();
  info.file = FileOpen(fileName.c_str(), kFileOpenRead, kFilePermRead);
  return info.file;
}

void TestHost::CloseForInfo() {
  if (info.file >= 0) FileClose(info.file);
  // Lets a second close, such as the destructor's, do nothing.
  info.file = -1;
}

std::int32_t TestHost::RunInfo(InfoFunction fn) {
  OpenForInfo();
  const std::int32_t status = fn(&info);
  CloseForInfo();
  return status;
}

std::int32_t TestHost::RunLoad(LoadFunction fn) {
  rows.clear();
  return fn(&load);
}

void TestHost::FreeBitmaps() {
  BitmapFree(&bitmap);
  BitmapFree(&maskBitmap);
  // Clears the stale handles, since the destructor calls this again after an explicit call.
  bitmap = BitmapHandle{};
  maskBitmap = BitmapHandle{};
}

bool TestHost::ReservedBytesIntact() const {
  return Intact(fileInfo.reserved008) && fileInfo.reserved414 == kReservedWord &&
         fileInfo.reserved450 == kReservedWord && Intact(fileInfo.reserved45c) &&
         load.reserved008 == kReservedWord && Intact(load.reserved014) &&
         Intact(load.reserved03c) && Intact(load.reserved378) &&
         Intact(info.reserved00) && Intact(info.reserved10);
}

std::int32_t QF_CALL TestHost::OnRow(FileInfoRecord* rowFileInfo, BitmapHandle* rowBitmap,
                                     std::uint8_t* row, std::int32_t rowFlags,
                                     std::int32_t rowIndex, std::int32_t rowCount,
                                     QfPassThrough callbackData) {
  TestHost* host = reinterpret_cast<TestHost*>(callbackData);
  DeliveredRow delivered;
  delivered.flags = rowFlags;
  delivered.index = rowIndex;
  delivered.count = rowCount;
  delivered.recordsMatch = rowFileInfo == &host->fileInfo && rowBitmap == &host->bitmap;
  delivered.at = row;
  std::int32_t n = host->rowBytes;
  if (n == 0 && rowBitmap != nullptr) n = rowBitmap->bytesPerRow;
  // A null row is still recorded, but with empty bytes.
  if (row != nullptr && n > 0) delivered.bytes.assign(row, row + n);
  host->rows.push_back(std::move(delivered));
  // The row is stored before the stop rule applies, so with rows delivered in order and stopAtRow
  // 2, rows holds three entries.
  if (rowIndex == host->stopAtRow) return host->stopValue;
  return 1;
}

}  // namespace qft

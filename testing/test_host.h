// A stand-in imaging host for tests of fltInfo and fltLoad: it owns the
// request records, wires them to each other as a host would and collects
// the rows a load delivers.
//
// The records point into the object, so it can be neither copied nor moved.
// Keep it a local of the test body so that its bitmaps are freed before a
// KernelTest checks for leaks (or call FreeBitmaps()).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qf_kernel.h"
#include "qf_records.h"

namespace qft {

struct DeliveredRow {
  std::vector<std::uint8_t> bytes;  // rowBytes of the row (see TestHost)
  std::int32_t flags = 0;
  std::int32_t index = 0;
  std::int32_t count = 0;
  // The callback saw the request's own fileInfo and bitmap.
  bool recordsMatch = false;
  const std::uint8_t* at = nullptr;  // where the row was, valid during the call only
};

using InfoFunction = std::int32_t(QF_CALL*)(InfoRequest*);
using LoadFunction = std::int32_t(QF_CALL*)(LoadRequest*);

// The byte the host writes into every reserved field, to see that the
// module leaves them alone.
inline constexpr std::uint8_t kReservedPattern = 0xa5;

struct TestHost {
  TestHost();
  explicit TestHost(const std::u16string& path);
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;
  ~TestHost();

  // The file both requests name; fltLoad sees load.fileName.
  void SetFile(const std::u16string& path);
  // load.layerIndex/layerInfo: a layer (raw record index) or the composite.
  void UseLayer(std::int32_t index);
  void UseComposite();
  // load.channelIndex/channelInfo: a channel, or none.
  void UseChannel(std::int32_t index);
  void UseNoChannel();
  // Points layerInfo.maskBitmap at the host's mask bitmap (or null).
  void UseMaskBitmap(bool use);
  // info.loadRequest: the load that follows, or null.
  void AttachLoadToInfo(bool attach);

  // Opens the file through the kernel for fltInfo (flags 0, permission
  // 0x100), stores the descriptor in info.file; -1 when it cannot be opened.
  std::int32_t OpenForInfo();
  void CloseForInfo();
  // OpenForInfo, fn(&info), CloseForInfo.  An unopenable file still calls
  // fn with info.file -1.
  std::int32_t RunInfo(InfoFunction fn);
  // Clears the collected rows and calls fn(&load).
  std::int32_t RunLoad(LoadFunction fn);

  // Frees bitmap and maskBitmap (BitmapFree) and clears them.
  void FreeBitmaps();
  // The reserved fields of fileInfo, load and info still hold the pattern.
  bool ReservedBytesIntact() const;

  // The rows collected so far, and the stop rule: the callback returns
  // stopValue at the row whose index is stopAtRow (-1: never).
  std::vector<DeliveredRow> rows;
  std::int32_t stopAtRow = -1;
  std::int32_t stopValue = 0;
  // Bytes copied of each row; 0 takes the bitmap's bytesPerRow.
  std::int32_t rowBytes = 0;

  std::u16string fileName;
  // The records are packed.  Each starts 8-aligned, so that the fields that
  // stand at naturally aligned offsets (all of FileInfoRecord's, for one)
  // may be bound to references; pointer fields of the requests are
  // misaligned on 64-bit targets and must be copied before EXPECT_EQ and
  // the like bind them (UBSan reports it otherwise).
  alignas(8) FileInfoRecord fileInfo{};
  alignas(8) LoadRequest load{};
  alignas(8) InfoRequest info{};
  alignas(8) LayerInfoRecord layerInfo{};
  alignas(8) ChannelInfoRecord channelInfo{};
  alignas(8) BitmapHandle bitmap{};
  alignas(8) BitmapHandle maskBitmap{};

 private:
  static std::int32_t QF_CALL OnRow(FileInfoRecord* fileInfo, BitmapHandle* bitmap,
                                    std::uint8_t* row, std::int32_t rowFlags,
                                    std::int32_t rowIndex, std::int32_t rowCount,
                                    QfPassThrough callbackData);
};

}  // namespace qft

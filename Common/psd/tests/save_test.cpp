// fltSave: the header writer, and the driver as a host sees it through its
// three callbacks and the file it ends up with.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kernel_test.h"
#include "packbits.h"
#include "psd_builder.h"
#include "psd/info.h"
#include "psd/load.h"
#include "psd/save.h"
#include "psd/save_header.h"
#include "qf_kernel.h"
#include "qf_records.h"
#include "qf_status.h"
#include "test_files.h"
#include "test_host.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using qft::Hex;

// Prepare and Fetch compare their second pass-through argument with this value; Release receives
// no pass-through arguments, so it has nothing to compare.
constexpr QfPassThrough kArg2 = 0x5eed1234u;
// What the request's flags hold before a save. kSaveFlagRgbOrder must not be among these bits, or
// the tests could not tell a request that gained the flag from one that did not.
constexpr std::uint32_t kHostFlags = 0x21;
// A bit the host sets in its copy of the flags; the request's flags must
// not see it.
constexpr std::uint32_t kCopyOnlyFlag = 0x8000;

// A palette record: 8 bytes the module skips, then 256 entries of blue,
// green, red, unused.
Bytes PaletteRecord(bool blackFirst) {
  // 8 + 256 * 4 = 1032 bytes, so entry i starts at byte 8 + 4 * i.
  Bytes record(8 + 256 * 4, 0);
  for (int i = 0; i < 256; ++i) {
    std::uint8_t* e = &record[8 + 4 * i];
    // The three formulas give three different values for any i, so a writer that swaps two colours
    // is caught at whichever entry is compared. Entry 1, for example, has blue 0x54, green 254 and
    // red 1.
    e[0] = static_cast<std::uint8_t>(i ^ 0x55);  // blue
    e[1] = static_cast<std::uint8_t>(255 - i);   // green
    e[2] = static_cast<std::uint8_t>(i);         // red
    e[3] = 0xEE;
  }
  // Entries 0 and 1 are overwritten with black and white, in the order the caller asks for.
  // Offsets 8 to 10 are the colours of entry 0 and offsets 12 to 14 those of entry 1; the unused
  // bytes at 11 and 15 keep 0xEE. One-bit saves depend on this pair, while eight-bit saves just
  // store it with the rest.
  const std::uint8_t first = blackFirst ? 0 : 255;
  for (int k = 0; k < 3; ++k) {
    record[8 + k] = first;
    record[12 + k] = static_cast<std::uint8_t>(255 - first);
  }
  return record;
}

// --- A host that saves a known image ----------------------------------------
//
// The image is kept top row first in the layout the host delivers: one byte
// per pixel and channel in red, green, blue(, alpha) order (a 24-bit source
// delivers blue first unless the request asks for red first), or packed
// bits.  The records point into the object: keep it a local of the test.
class SaveHost {
 public:
  // Fills the request, the source bitmap, the palette and the image, so that a test has only to
  // change the field it is about before calling Save. The request keeps raw pointers into path_
  // and source. path_ is declared last but is still built before this body runs, so taking its
  // c_str() here is in order.
  SaveHost(const std::string& path, std::int32_t bits, std::int32_t width, std::int32_t height)
      : path_(qft::ToU16(path)) {
    request.fileName = path_.c_str();
    request.bitmap = &source;
    request.bitsPerPixel = bits;
    request.flags = kHostFlags;
    request.callbackArg1 = reinterpret_cast<QfPassThrough>(this);
    request.callbackArg2 = kArg2;
    request.prepareRows = &SaveHost::Prepare;
    request.fetchRow = &SaveHost::Fetch;
    request.releaseRows = &SaveHost::Release;
    source.structSize = kBitmapHandleSize;
    source.width = width;
    source.height = height;
    source.bitsPerPixel = bits == 32 ? 32 : bits;
    source.orientation = 1;
    xResolution = yResolution = 72;
    palette = PaletteRecord(false);
    const std::size_t rowBytes = RowBytes(bits, width);
    for (std::int32_t y = 0; y < height; ++y) {
      Bytes row(rowBytes);
      // Runs and noise, different in every channel and row.
      for (std::size_t i = 0; i < rowBytes; ++i) {
        // Out of each fifteen bytes the first five are a run of y * 3 and the other ten change
        // from byte to byte, so the encoder meets both repeats and literals. Row 2 begins with
        // five 6s, then (5 * 7 + 26) % 251 = 61, then 68.
        row[i] = static_cast<std::uint8_t>((i / 5 % 3 == 0) ? y * 3 : (i * 7 + y * 13) % 251);
      }
      image.push_back(row);
    }
  }
  // A copy's request would still point at the first object's path, bitmap and callback argument,
  // and its source reference is tied to its own record, so copying is ruled out.
  SaveHost(const SaveHost&) = delete;
  SaveHost& operator=(const SaveHost&) = delete;

  // Bytes of one image row without padding: one-bit rows round up to whole bytes, so 21 pixels
  // take 3, and 37 pixels at 24 bits take 111. Prepare pads its buffer further, to a multiple of
  // four.
  static std::size_t RowBytes(std::int32_t bits, std::int32_t width) {
    return bits == 1 ? (static_cast<std::size_t>(width) + 7) / 8
                     : static_cast<std::size_t>(width) * static_cast<std::size_t>(bits / 8);
  }
  std::int32_t Save() { return fltSave(&request); }
  const std::string& Calls() const { return calls; }

  // One channel of the image as the document must hold it, top row first.
  Bytes ExpectedPlane(std::int32_t c, bool inverted = false) const {
    // Picks byte c of each pixel, row after row, which turns the interleaved image into the planar
    // order ParseSaved returns. At 24 bits channels is 3, so channel 1 takes bytes 1, 4, 7 and so
    // on; at 8 bits it is 1 and the row is taken whole.
    Bytes plane;
    const std::int32_t channels = (request.bitsPerPixel + 7) / 8;
    for (const Bytes& row : image) {
      if (request.bitsPerPixel == 1) {
        // The complement covers the whole byte, so the padding bits past the width are expected to
        // be flipped along with the pixels.
        for (std::uint8_t b : row) plane.push_back(inverted ? static_cast<std::uint8_t>(~b) : b);
        continue;
      }
      for (std::size_t i = static_cast<std::size_t>(c); i < row.size();
           i += static_cast<std::size_t>(channels)) {
        plane.push_back(row[i]);
      }
    }
    return plane;
  }

  // releaseRows has no pass-through argument: the host is found from the
  // source bitmap, the first member of a record that names its owner.
  struct SourceRecord {
    // This has to stay the first member: Release receives a pointer to the bitmap and casts it to
    // the whole record to reach owner.
    BitmapHandle bitmap;
    SaveHost* owner;
  };
  alignas(8) SourceRecord sourceRecord{{}, this};
  // An alias into sourceRecord, so that tests can write host.source while the address given to the
  // module is still one that Release can turn back into the record.
  BitmapHandle& source = sourceRecord.bitmap;
  alignas(8) SaveRequest request{};
  // Prepare fills this and hands out its address, and Fetch expects the same address back with
  // each row.
  alignas(8) BitmapHandle prepared{};
  std::vector<Bytes> image;
  Bytes palette;
  // One buffer for all rows. Prepare sizes it and publishes its address; Fetch then overwrites it
  // in place and must not resize it, since the module goes on using that address.
  Bytes rowBuffer;
  std::uint16_t xResolution, yResolution;

  // Behaviour.
  std::int32_t prepareResult = 1;
  std::int32_t failFetchCall = -1;  // 0-based fetch call that fails
  // Returned by the fetch call that failFetchCall names; the failure tests expect it back
  // unchanged as the status of the save.
  std::int32_t fetchFailure = -5;
  // Lets prepareRows report success and still deliver no bitmap, a case the driver has to notice
  // for itself.
  bool preparedIsNull = false;

  // What the callbacks saw.
  std::string calls;  // P, F, R in call order
  // One entry for each fetchRow call, recorded before a failure is simulated, so the failing call
  // is in the list too. pointersMatch says that the bitmaps, buffer and palette were the ones
  // Prepare handed out and that the second argument was kArg2.
  struct Fetch {
    std::int32_t row, count;
    std::uint32_t flags;
    bool pointersMatch;
  };
  std::vector<Fetch> fetches;
  bool prepareArgsOk = false;
  std::int32_t prepareBits = 0;
  // The flags as they were when Prepare was entered, before it adds kCopyOnlyFlag.
  std::uint32_t flagsSeenInCopy = 0;
  bool releaseArgsOk = false;

 private:
  // Undoes the cast made in the constructor, where callbackArg1 was set to this.
  static SaveHost* Of(QfPassThrough arg1) { return reinterpret_cast<SaveHost*>(arg1); }

  static std::int32_t QF_CALL Prepare(BitmapHandle* src, BitmapHandle** prep, std::int32_t bits,
                                      std::uint32_t* flagsCopy, std::uint8_t** rowBuffer,
                                      std::int32_t rowCount, QfPassThrough arg1,
                                      QfPassThrough arg2, std::uint8_t** paletteRecord) {
    SaveHost* host = Of(arg1);
    host->calls += 'P';
    host->prepareBits = bits;
    host->flagsSeenInCopy = *flagsCopy;
    const std::uint32_t* requestFlags = &host->request.flags;
    // The flags must arrive as a copy: if they pointed into the request, the bit added below would
    // change the host's own record. The row count must be 1, as the buffer built here holds a
    // single row.
    host->prepareArgsOk = src == &host->source && prep != nullptr && flagsCopy != nullptr &&
                          flagsCopy != requestFlags && rowBuffer != nullptr &&
                          rowCount == 1 && arg2 == kArg2 && paletteRecord != nullptr;
    // These are the addresses of the module's own variables, kept so that Release can check it is
    // given the same four.
    host->addresses_ = {prep, flagsCopy, rowBuffer, paletteRecord};
    *flagsCopy |= kCopyOnlyFlag;

    BitmapHandle& p = host->prepared;
    p.structSize = kBitmapHandleSize;
    p.width = src->width;
    p.height = src->height;
    p.bitsPerPixel = bits;
    // Rows are rounded up to a multiple of four bytes: 37 pixels at 24 bits are 888 bits, (888 +
    // 31) / 32 is 28, and 28 * 4 gives 112 bytes for 111 bytes of pixels. The product is taken in
    // 64 bits so that a wide bitmap cannot overflow it.
    p.bytesPerRow = static_cast<std::int32_t>((static_cast<std::int64_t>(src->width) * bits + 31) / 32 * 4);
    p.orientation = src->orientation;
    p.xResolution = host->xResolution;
    p.yResolution = host->yResolution;
    // The buffer gets its size before its address is passed on, as assign may move the storage.
    host->rowBuffer.assign(static_cast<std::size_t>(p.bytesPerRow), 0);
    *prep = host->preparedIsNull ? nullptr : &p;
    *rowBuffer = host->rowBuffer.data();
    *paletteRecord = host->palette.data();
    // The result comes after the outputs are filled, so a simulated failure still leaves the
    // module with pointers, and the tests can require that it gives them back through releaseRows.
    return host->prepareResult;
  }

  static std::int32_t QF_CALL Fetch(BitmapHandle* src, BitmapHandle* prep, std::uint8_t* buffer,
                                    std::int32_t row, std::int32_t rowCount, std::uint32_t flags,
                                    QfPassThrough arg1, QfPassThrough arg2,
                                    std::uint8_t* paletteRecord) {
    SaveHost* host = Of(arg1);
    host->calls += 'F';
    host->fetches.push_back({row, rowCount, flags,
                             src == &host->source && prep == &host->prepared &&
                                 buffer == host->rowBuffer.data() && arg2 == kArg2 &&
                                 paletteRecord == host->palette.data()});
    // The call was just added to the list, so its 0-based number is size minus one. The default of
    // -1 matches no call.
    if (static_cast<std::int32_t>(host->fetches.size()) - 1 == host->failFetchCall) {
      return host->fetchFailure;
    }
    // Stored row `row`; bottom-first storage keeps the image's last row first.
    const std::int32_t height = host->source.height;
    // With orientation 4 the order is mirrored: in an image of 7 rows, stored row 0 is image row 6
    // and stored row 6 is image row 0.
    const std::int32_t y = host->source.orientation == 4 ? height - 1 - row : row;
    // A row outside the image gets a status no test expects, so a wrong row number shows as a
    // failed save instead of a read past the image.
    if (y < 0 || y >= height) return -99;
    Bytes delivered = host->image[static_cast<std::size_t>(y)];
    // The image is kept red first, so a 24-bit source swaps red and blue unless the flag asks for
    // red first. The swap works on a copy, because the same row is fetched again for the next
    // channel.
    if (host->source.bitsPerPixel == 24 && (flags & kSaveFlagRgbOrder) == 0) {
      for (std::size_t i = 0; i + 2 < delivered.size(); i += 3) std::swap(delivered[i], delivered[i + 2]);
    }
    // The whole buffer is filled before the pixels are copied over its start, so the padding holds
    // a non-zero value. A save that encoded padding as pixels would then differ from
    // ExpectedPlane.
    std::fill(host->rowBuffer.begin(), host->rowBuffer.end(), 0xCD);  // padding
    std::copy(delivered.begin(), delivered.end(), host->rowBuffer.begin());
    return 1;
  }

  static std::int32_t QF_CALL Release(BitmapHandle* src, BitmapHandle** prep,
                                      std::uint32_t* flagsCopy, std::uint8_t** rowBuffer,
                                      std::uint8_t** paletteRecord) {
    // This relies on src being the address of sourceRecord.bitmap, which holds as long as the test
    // leaves request.bitmap pointing at source or the save never gets this far.
    SaveHost* host = reinterpret_cast<SourceRecord*>(src)->owner;
    host->calls += 'R';
    const Addresses& a = host->addresses_;
    // Compares addresses and not what they point to: the module has to pass the very variables it
    // passed to Prepare, also after a failed save.
    host->releaseArgsOk = prep == a.prepared && flagsCopy == a.flagsCopy &&
                          rowBuffer == a.rowBuffer && paletteRecord == a.paletteRecord;
    return 1;
  }

  struct Addresses {
    BitmapHandle** prepared = nullptr;
    std::uint32_t* flagsCopy = nullptr;
    std::uint8_t** rowBuffer = nullptr;
    std::uint8_t** paletteRecord = nullptr;
  };
  Addresses addresses_;
  std::u16string path_;
};

// --- Reading a saved document back ---------------------------------------------

struct SavedPsd {
  std::uint16_t channels = 0, depth = 0, mode = 0, compression = 0;
  std::uint32_t height = 0, width = 0;
  Bytes colorData, resources, layerSection;
  // One count for each row of each channel, all rows of the first channel before those of the
  // second, as they stand in the file.
  std::vector<std::uint16_t> counts;
  std::vector<Bytes> planes;  // per channel, rows top first
};

// Parses every byte of `f`; nullopt (with a message) when anything is off,
// including bytes left after the image data.
std::optional<SavedPsd> ParseSaved(const Bytes& f, std::string* error) {
  // Walks the document from front to back with one offset, at, which advances past a part only
  // after need has confirmed that the part is there. Version 1 with 4-byte section lengths and
  // 2-byte row counts is what it accepts, so the large document tests measure their files by hand.
  SavedPsd s;
  std::size_t at = 0;
  // The subtraction cannot wrap, since at never passes the end of the file: each step forward
  // follows a successful check of the same size.
  auto need = [&](std::size_t n) {
    if (f.size() - at < n) {
      *error = "file ends at " + std::to_string(f.size()) + ", need " + std::to_string(at + n);
      return false;
    }
    return true;
  };
  // The length test comes first so that the iterators below stay inside a short file. When it
  // fails it has already set the message, which is why the next line writes one only if there is
  // none.
  if (!need(26) || Bytes(f.begin(), f.begin() + 6) != Hex("38 42 50 53 00 01") ||
      Bytes(f.begin() + 6, f.begin() + 12) != Bytes(6, 0)) {
    if (error->empty()) *error = "bad signature, version or reserved bytes";
    return std::nullopt;
  }
  s.channels = qft::LoadBe16(&f[12]);
  s.height = qft::LoadBe32(&f[14]);
  s.width = qft::LoadBe32(&f[18]);
  s.depth = qft::LoadBe16(&f[22]);
  s.mode = qft::LoadBe16(&f[24]);
  at = 26;
  // The three sections have the same form, a 4-byte big-endian length and then that many bytes,
  // and an empty one is just the four zero bytes.
  for (Bytes* section : {&s.colorData, &s.resources, &s.layerSection}) {
    if (!need(4)) return std::nullopt;
    const std::uint32_t n = qft::LoadBe32(&f[at]);
    at += 4;
    if (!need(n)) return std::nullopt;
    section->assign(f.begin() + static_cast<std::ptrdiff_t>(at),
                    f.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  if (!need(2)) return std::nullopt;
  // The word is stored for the tests to compare. What follows is read as run-length data: a table
  // of 2-byte counts for all the rows, then the rows themselves.
  s.compression = qft::LoadBe16(&f[at]);
  at += 2;
  const std::size_t rows = static_cast<std::size_t>(s.height) * s.channels;
  if (!need(2 * rows)) return std::nullopt;
  for (std::size_t i = 0; i < rows; ++i) s.counts.push_back(qft::LoadBe16(&f[at + 2 * i]));
  at += 2 * rows;
  // Rounded up to whole bytes for one-bit rows: 21 pixels give (21 + 7) / 8 = 3.
  const std::size_t rowBytes = (static_cast<std::size_t>(s.width) * s.depth + 7) / 8;
  s.planes.resize(s.channels);
  for (std::size_t i = 0; i < rows; ++i) {
    if (!need(s.counts[i])) return std::nullopt;
    // The count from the table bounds the input and rowBytes fixes the output, so a count that is
    // off by one fails here or shows up at the following rows or the end of the file.
    const auto row = qft::PackBitsDecode(&f[at], s.counts[i], rowBytes);
    if (!row) {
      *error = "row " + std::to_string(i) + " does not decode to " + std::to_string(rowBytes);
      return std::nullopt;
    }
    // Rows are numbered through all channels: with a height of 5, row 7 belongs to plane 1. A
    // height of zero gives no rows, so the division is not reached.
    Bytes& plane = s.planes[i / s.height];
    plane.insert(plane.end(), row->begin(), row->end());
    at += s.counts[i];
  }
  if (at != f.size()) {
    *error = std::to_string(f.size() - at) + " bytes after the image data";
    return std::nullopt;
  }
  return s;
}

// A folder of its own for each test, so that a stray temporary file shows.
class SaveTest : public qft::KernelTest {
 protected:
  void SetUp() override {
    qft::KernelTest::SetUp();
    dir_ = qft::UniqueTempPath(".save");
    // create_directory returns false for a folder that already exists, so this also makes sure
    // that the test starts with an empty one.
    ASSERT_TRUE(fs::create_directory(dir_));
  }
  void TearDown() override {
    // The overload with an error code does not throw, so the base class still gets to clean up
    // when the folder cannot be removed.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    qft::KernelTest::TearDown();
  }
  std::string Target(const std::string& name = "out.psd") const { return dir_ + "/" + name; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives names in no particular order; sorting lets the tests compare
    // whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }
  Bytes Contents(const std::string& name = "out.psd") const {
    // A missing file reads as empty, so tests that need to know whether it exists look at Entries
    // instead.
    return qft::ReadFileBytes(Target(name)).value_or(Bytes{});
  }
  // Parses the target; fails the test when it is not a whole document.
  SavedPsd Parsed(const std::string& name = "out.psd") const {
    std::string error;
    const auto parsed = ParseSaved(Contents(name), &error);
    // This check does not stop the test, and a failed parse returns a record without planes.
    // Callers therefore assert planes.size() before they index it.
    EXPECT_TRUE(parsed.has_value()) << error;
    return parsed.value_or(SavedPsd{});
  }

  std::string dir_;
};

// --- The header writer -----------------------------------------------------------

class SaveHeaderTest : public SaveTest {
 protected:
  // WriteHeaderAndSections into a fresh file; the bytes written.
  Bytes WriteHeader(std::int32_t bits, std::int32_t width, std::int32_t height,
                    std::uint16_t dpiX, std::uint16_t dpiY, const Bytes* palette,
                    std::int32_t layerCount = 0, SaveRequest* request = nullptr,
                    std::int32_t* status = nullptr) {
    // Sets the size and resolution of the prepared bitmap and leaves its other fields zero; the
    // depth goes to the writer as an argument of its own.
    BitmapHandle prepared{};
    prepared.width = width;
    prepared.height = height;
    prepared.xResolution = dpiX;
    prepared.yResolution = dpiY;
    SaveRequest empty{};
    {
      // The file object lives in this inner block so that it is gone before Contents reads the
      // file. Opening truncates, which lets one test call WriteHeader repeatedly and see just the
      // latest bytes.
      qft::KernelFile file(qft::ToU16(Target()), kFileOpenCreateTruncate, kFilePermWrite);
      EXPECT_NE(file.fd(), -1);
      const std::int32_t result =
          qf::WriteHeaderAndSections(request != nullptr ? request : &empty, bits, file.fd(),
                                     &prepared, layerCount,
                                     palette != nullptr ? palette->data() : nullptr);
      // A caller that passes status judges the result itself; for the others anything but 1 is a
      // test failure.
      if (status != nullptr) {
        *status = result;
      } else {
        EXPECT_EQ(result, 1);
      }
    }
    return Contents();
  }
};

// The lines of the expected bytes are the 26-byte header (3 channels, height 0x32 = 50, width 0x64
// = 100, depth 8, mode 3), an empty colour section, the resources, and then an empty layer section
// with compression 1. The resource length 0x1C is 28: 12 bytes of resource header and 16 of
// resolution data, where 0x60 is 96.
TEST_F(SaveHeaderTest, RgbHeaderResolutionAndEmptySectionsAreByteExact) {
  const Bytes written = WriteHeader(24, 100, 50, 96, 96, nullptr);
  const Bytes expected = Hex(
      "38 42 50 53 00 01 00 00 00 00 00 00 00 03 00 00 00 32 00 00 00 64 00 08 00 03 |"
      " 00 00 00 00 |"
      " 00 00 00 1C 38 42 49 4D 03 ED 00 00 00 00 00 10 |"
      " 00 60 00 00 00 01 00 01 00 60 00 00 00 01 00 01 |"
      " 00 00 00 00 | 00 01");
  EXPECT_EQ(written, expected);
}

TEST_F(SaveHeaderTest, DepthChoosesChannelsDepthAndMode) {
  struct Case {
    std::int32_t bits;
    std::uint16_t channels, depth, mode;
    std::uint32_t colorDataLength;
  };
  const Bytes palette = PaletteRecord(true);
  for (const Case c : {Case{1, 1, 1, 0, 0}, Case{8, 1, 8, 2, 768}, Case{24, 3, 8, 3, 0},
                       Case{32, 4, 8, 3, 0}}) {
    const Bytes f = WriteHeader(c.bits, 7, 3, 72, 300, &palette);
    // 30 is the header and the colour data's length field, 32 the resource section with its
    // length, 4 the empty layer section's length and 2 the compression word. The palette is passed
    // at each depth, but only 8 bits may store its 768 bytes.
    ASSERT_EQ(f.size(), 30 + c.colorDataLength + 32 + 4 + 2) << c.bits;
    EXPECT_EQ(qft::LoadBe16(&f[12]), c.channels) << c.bits;
    EXPECT_EQ(qft::LoadBe32(&f[14]), 3u);
    EXPECT_EQ(qft::LoadBe32(&f[18]), 7u);
    EXPECT_EQ(qft::LoadBe16(&f[22]), c.depth) << c.bits;
    EXPECT_EQ(qft::LoadBe16(&f[24]), c.mode) << c.bits;
    EXPECT_EQ(qft::LoadBe32(&f[26]), c.colorDataLength) << c.bits;
    // The resolution data starts 16 bytes after the colour data: 4 for the section length and 12
    // for the resource header. The vertical value follows 8 bytes after the horizontal one, and
    // the two differ here so that a swap would show.
    const std::size_t res = 30 + c.colorDataLength + 16;
    EXPECT_EQ(Bytes(f.begin() + res, f.begin() + res + 4), Hex("00 48 00 00"));  // 72
    EXPECT_EQ(Bytes(f.begin() + res + 8, f.begin() + res + 12), Hex("01 2C 00 00"));  // 300
    EXPECT_EQ(Bytes(f.end() - 6, f.end()), Hex("00 00 00 00 00 01"));
  }
}

TEST_F(SaveHeaderTest, IndexedColourDataIsRedsGreensBluesOfTheHostsEntries) {
  const Bytes palette = PaletteRecord(false);
  const Bytes f = WriteHeader(8, 1, 1, 72, 72, &palette);
  ASSERT_GE(f.size(), 30u + 768u);
  // The host's interleaved entries become three tables of 256 bytes, reds at offset 30, greens at
  // 286 and blues at 542.
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(f[30 + i], palette[8 + 4 * i + 2]) << "red " << i;
    EXPECT_EQ(f[30 + 256 + i], palette[8 + 4 * i + 1]) << "green " << i;
    EXPECT_EQ(f[30 + 512 + i], palette[8 + 4 * i]) << "blue " << i;
  }
  // Indexed colour cannot be written without a palette, and its absence is reported with the same
  // status as a wrong depth.
  std::int32_t status = 0;
  WriteHeader(8, 1, 1, 72, 72, nullptr, 0, nullptr, &status);
  EXPECT_EQ(status, qf::kBadDepth);
}

TEST_F(SaveHeaderTest, ResolutionIsWholeDotsPerInch) {
  // The value is 16.16 fixed point with the dots per inch in the upper half, so 65535, the most a
  // 16-bit resolution can hold, is stored as FF FF 00 00. Offset 46 is 30 plus the 16 bytes before
  // the resolution data.
  const Bytes f = WriteHeader(24, 1, 1, 65535, 1, nullptr);
  EXPECT_EQ(Bytes(f.begin() + 46, f.begin() + 62),
            Hex("FF FF 00 00 00 01 00 01 00 01 00 00 00 01 00 01"));
}

TEST_F(SaveHeaderTest, LayerCountHandsTheSectionToTheLayerWriter) {
  // Layers counted but no bitmaps: the section stays empty.
  SaveRequest request{};
  Bytes f = WriteHeader(32, 2, 2, 72, 72, nullptr, 3, &request);
  EXPECT_EQ(Bytes(f.end() - 6, f.end()), Hex("00 00 00 00 00 01"));

  BitmapList* list = BitmapListCreate();
  ASSERT_NE(list, nullptr);
  request.layerBitmapList = list;
  std::int32_t status = 0;
  // The request counts one layer but its list is empty. The writer has already put out the header,
  // the empty colour data and the resources by then, 30 + 32 = 62 bytes, and stops there.
  f = WriteHeader(32, 2, 2, 72, 72, nullptr, 1, &request, &status);
  EXPECT_EQ(status, qf::kBadLayerRequest);
  EXPECT_EQ(f.size(), 62u);  // nothing of a layer section, no compression word
  BitmapListDestroy(list);
}

TEST_F(SaveHeaderTest, EveryShortWriteSeekAndAllocationFails) {
  const Bytes palette = PaletteRecord(false);
  const struct {
    KernelFault kind;
    std::int32_t status;
  } kinds[] = {{kFaultWrite, qf::kShortWrite}, {kFaultSeek, qf::kSeekFailed},
               {kFaultAlloc, qf::kNoMemory}};
  // Fails the first operation of a kind, then the second, and so on until nth lies past the last
  // one and the call succeeds. The bound of 50 ends the loop if success never comes, and nth above
  // 1 afterwards proves that at least one fault was hit. Eight bits with a palette is used so that
  // the colour data's writes take part.
  for (const auto& k : kinds) {
    std::uint32_t nth = 1;
    for (;; ++nth) {
      ASSERT_LT(nth, 50u);
      KernelFailNth(k.kind, nth);
      std::int32_t status = 0;
      WriteHeader(8, 4, 4, 72, 72, &palette, 0, nullptr, &status);
      // The fault is cleared before anything else runs, since one that was not reached would still
      // be armed for the next call.
      KernelResetFaults();
      if (status == 1) break;
      EXPECT_EQ(status, k.status) << "fault " << k.kind << " at " << nth;
    }
    EXPECT_GT(nth, 1u) << "fault kind " << k.kind << " never reached";
  }
}

// --- The driver ----------------------------------------------------------------------

TEST_F(SaveTest, RgbImageIsWrittenChannelByChannelThroughTheCallbacks) {
  SaveHost host(Target(), 24, 37, 5);
  ASSERT_EQ(host.Save(), 1);
  EXPECT_EQ(Entries(), std::vector<std::string>{"out.psd"});

  const SavedPsd s = Parsed();
  EXPECT_EQ(s.channels, 3);
  EXPECT_EQ(s.width, 37u);
  EXPECT_EQ(s.height, 5u);
  EXPECT_EQ(s.compression, 1);
  ASSERT_EQ(s.planes.size(), 3u);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(s.planes[c], host.ExpectedPlane(c)) << "channel " << c;
  // ParseSaved decoded every row from exactly the bytes its count gives.
  EXPECT_EQ(s.counts.size(), 15u);

  // Three channels of five rows are 15 fetches: the driver asks for each row again for each
  // channel instead of keeping the image.
  EXPECT_EQ(host.Calls(), "P" + std::string(15, 'F') + "R");
  EXPECT_TRUE(host.prepareArgsOk);
  EXPECT_EQ(host.prepareBits, 24);
  EXPECT_EQ(host.flagsSeenInCopy, kHostFlags);
  EXPECT_TRUE(host.releaseArgsOk);
  const std::uint32_t flags = host.request.flags;
  // The red-first bit is added to the request's own flags and is still there after the save, while
  // the copy that Prepare saw was without it. The bit Prepare added to its copy must appear
  // neither here nor in the fetches.
  EXPECT_EQ(flags, kHostFlags | kSaveFlagRgbOrder);
  for (std::size_t i = 0; i < host.fetches.size(); ++i) {
    const auto& f = host.fetches[i];
    // The row runs fastest, from 0 to 4 and then again for the next channel, so call 7 asks for
    // row 2.
    EXPECT_EQ(f.row, static_cast<std::int32_t>(i % 5)) << i;
    EXPECT_EQ(f.count, 1);
    EXPECT_EQ(f.flags, kHostFlags | kSaveFlagRgbOrder) << i;
    EXPECT_TRUE(f.pointersMatch) << i;
  }
}

TEST_F(SaveTest, RgbOrderIsAskedOnlyForA24BitSourceSavedAt24Bits) {
  {
    SaveHost host(Target(), 8, 4, 2);
    ASSERT_EQ(host.Save(), 1);
    const std::uint32_t flags = host.request.flags;
    EXPECT_EQ(flags, kHostFlags);
    EXPECT_EQ(host.fetches.at(0).flags, kHostFlags);
  }
  {
    // A 32-bit source written at 24 bits delivers its order unchanged.
    SaveHost host(Target(), 24, 4, 2);
    // Only the source's depth changes; the request still asks for 24 bits. The flag thus depends
    // on both depths, not on the requested one alone.
    host.source.bitsPerPixel = 32;
    ASSERT_EQ(host.Save(), 1);
    EXPECT_EQ(host.fetches.at(0).flags, kHostFlags);
  }
}

TEST_F(SaveTest, DepthsAreCheckedBeforeAnyCallback) {
  struct Case {
    std::int32_t bits, layerCount, status;
  };
  for (const Case c : {Case{1, 0, 1}, Case{8, 0, 1}, Case{24, 0, 1}, Case{32, 0, -27},
                       Case{32, 2, 1}, Case{4, 0, -27}, Case{16, 0, -27}, Case{0, 0, -27},
                       Case{48, 2, -27}, Case{16, 2, -27}}) {
    // Removes the file of the case before, so that an empty folder means this case wrote nothing.
    fs::remove(Target());
    const bool known = c.bits == 1 || c.bits == 8 || c.bits == 24 || c.bits == 32;
    // The image is built at a depth the host knows and the request is changed afterwards. Built
    // directly at 4 bits, for example, a row would be 4 / 8 = 0 bytes a pixel and the image would
    // have no data.
    SaveHost host(Target(), known ? c.bits : 24, 3, 2);
    host.request.bitsPerPixel = c.bits;
    host.request.layerCount = c.layerCount;
    EXPECT_EQ(host.Save(), c.status) << c.bits << " bits, " << c.layerCount << " layers";
    if (c.status != 1) {
      EXPECT_EQ(host.Calls(), "") << c.bits;
      EXPECT_TRUE(Entries().empty()) << c.bits;
    } else {
      // Gives 1 channel for 1 and 8 bits, 3 for 24 and 4 for 32. The last is accepted only when
      // the request counts layers, as the two 32-bit cases show.
      EXPECT_EQ(Parsed().channels, (c.bits + 7) / 8) << c.bits;
    }
  }
}

TEST_F(SaveTest, MissingRequestPartsAreRefusedBeforeAnyCallback) {
  EXPECT_EQ(fltSave(nullptr), qf::kNoFileName);
  EXPECT_EQ(qf::SaveFile(nullptr, qf::kPsdFormat), qf::kNoFileName);
  SaveHost host(Target(), 24, 3, 2);
  host.request.fileName = nullptr;
  EXPECT_EQ(host.Save(), qf::kNoFileName);
  // One part is removed at a time from an otherwise complete request, so each refusal can be put
  // down to that part.
  for (int missing = 0; missing < 4; ++missing) {
    SaveHost h(Target(), 24, 3, 2);
    if (missing == 0) h.request.bitmap = nullptr;
    if (missing == 1) h.request.prepareRows = nullptr;
    if (missing == 2) h.request.fetchRow = nullptr;
    if (missing == 3) h.request.releaseRows = nullptr;
    EXPECT_EQ(h.Save(), qf::kBadDepth) << missing;
    EXPECT_EQ(h.Calls(), "") << missing;
  }
  EXPECT_EQ(host.Calls(), "");
  EXPECT_TRUE(Entries().empty());
}

TEST_F(SaveTest, FailuresReleaseTheRowsOnceAndLeaveThePreviousFile) {
  const Bytes previous(5000, 0x77);
  struct Case {
    const char* name;
    std::int32_t prepareResult, failFetchCall, status;
    bool nullPrepared;
  };
  // The five cases fail before, during and at the end of the image. 3 * 4 - 1 = 11 is the last of
  // the twelve fetches for three channels of four rows, when nearly all of the document has been
  // produced.
  const Case cases[] = {
      {"prepareRows 0", 0, -1, 0, false},
      {"prepareRows -5", -5, -1, -5, false},
      {"fetchRow fails on the last row", 1, 3 * 4 - 1, -5, false},
      {"fetchRow fails on the first row", 1, 0, -5, false},
      {"no prepared bitmap", 1, -1, qf::kBadDepth, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(qft::WriteFileBytes(Target(), previous));
    SaveHost host(Target(), 24, 9, 4);
    host.prepareResult = c.prepareResult;
    host.failFetchCall = c.failFetchCall;
    host.preparedIsNull = c.nullPrepared;
    EXPECT_EQ(host.Save(), c.status) << c.name;
    EXPECT_EQ(host.Calls().front(), 'P') << c.name;
    // releaseRows has to follow prepareRows even when prepareRows itself reported a failure or
    // gave no bitmap, and it has to come exactly once.
    EXPECT_EQ(host.Calls().back(), 'R') << c.name;
    EXPECT_EQ(std::count(host.Calls().begin(), host.Calls().end(), 'R'), 1) << c.name;
    EXPECT_TRUE(host.releaseArgsOk) << c.name;
    EXPECT_EQ(Entries(), std::vector<std::string>{"out.psd"}) << c.name;
    // The earlier bytes must survive a failure on the very last row too, so a save may not touch
    // the target before the new document is complete.
    EXPECT_EQ(Contents(), previous) << c.name;
    ExpectNoKernelLeaks();
  }
}

// Every kernel write, seek and allocation of a save fails once in turn; each
// failure leaves the earlier document, no temporary file and nothing
// allocated, and the rows are released once.
TEST_F(SaveTest, EveryKernelFaultLeavesThePreviousDocumentWhole) {
  Bytes reference;
  {
    SaveHost host(Target("reference.psd"), 8, 40, 6);
    ASSERT_EQ(host.Save(), 1);
    reference = Contents("reference.psd");
    // The reference is kept in memory and its file removed, because the checks below expect
    // out.psd to be the only entry.
    fs::remove(Target("reference.psd"));
  }
  const Bytes previous(3000, 0x42);
  const struct {
    KernelFault kind;
    std::int32_t status;
  } kinds[] = {{kFaultWrite, qf::kShortWrite}, {kFaultSeek, qf::kSeekFailed},
               {kFaultAlloc, qf::kNoMemory}};
  for (const auto& k : kinds) {
    std::uint32_t nth = 1;
    for (;; ++nth) {
      ASSERT_LT(nth, 200u);
      // Written anew for each round, and before the fault is armed, so the test's own file is not
      // what fails.
      ASSERT_TRUE(qft::WriteFileBytes(Target(), previous));
      SaveHost host(Target(), 8, 40, 6);
      host.palette = PaletteRecord(true);
      KernelFailNth(k.kind, nth);
      const std::int32_t status = host.Save();
      KernelResetFaults();
      EXPECT_EQ(std::count(host.Calls().begin(), host.Calls().end(), 'R'), 1);
      ExpectNoKernelLeaks();
      if (status == 1) break;
      EXPECT_EQ(status, k.status) << "fault " << k.kind << " at " << nth;
      EXPECT_EQ(Entries(), std::vector<std::string>{"out.psd"}) << k.kind << " at " << nth;
      EXPECT_EQ(Contents(), previous) << k.kind << " at " << nth;
    }
    EXPECT_GT(nth, 1u) << "fault kind " << k.kind << " never reached";
    EXPECT_EQ(Entries(), std::vector<std::string>{"out.psd"});
    Bytes saved = Contents();
    // The palette differs from the reference's; the image data must not.
    ASSERT_EQ(saved.size(), reference.size());
    // The colour data is 768 bytes at offset 30, after the 26-byte header and its 4-byte length.
    // With it copied over, all other bytes must match, which also shows that a black first entry
    // does not invert an 8-bit image as it does a one-bit one.
    std::copy(reference.begin() + 30, reference.begin() + 30 + 768, saved.begin() + 30);
    EXPECT_EQ(saved, reference) << k.kind;
  }
}

TEST_F(SaveTest, SavingOverALongerFileLeavesNothingOfIt) {
  ASSERT_TRUE(qft::WriteFileBytes(Target(), Bytes(100000, 0xAB)));
  SaveHost host(Target(), 24, 16, 3);
  ASSERT_EQ(host.Save(), 1);
  SaveHost fresh(Target("fresh.psd"), 24, 16, 3);
  ASSERT_EQ(fresh.Save(), 1);
  EXPECT_EQ(Contents(), Contents("fresh.psd"));
  Parsed();  // no bytes after the image data
}

TEST_F(SaveTest, BottomFirstRowsGiveTheSameDocument) {
  SaveHost top(Target("top.psd"), 24, 11, 7);
  ASSERT_EQ(top.Save(), 1);
  SaveHost bottom(Target("bottom.psd"), 24, 11, 7);
  bottom.source.orientation = 4;
  ASSERT_EQ(bottom.Save(), 1);
  EXPECT_EQ(Contents("bottom.psd"), Contents("top.psd"));
  // The document is stored top row first, so a bottom-first source of 7 rows is asked for stored
  // row 6 first and row 0 last.
  EXPECT_EQ(bottom.fetches.at(0).row, 6);
  EXPECT_EQ(bottom.fetches.at(6).row, 0);
  EXPECT_EQ(bottom.fetches.at(7).row, 6);  // every channel starts again
}

TEST_F(SaveTest, BitmapsAreInvertedWhenTheirFirstEntryIsNotWhite) {
  for (bool blackFirst : {true, false}) {
    // The 21 pixels fill 3 bytes with 3 bits to spare, and ExpectedPlane compares those bits as
    // well. Bitmap documents have no palette and count 1 as black, so a source whose entry 0 is
    // black has to be complemented to keep its look.
    SaveHost host(Target(), 1, 21, 4);  // 3 bytes a row, 3 padding bits
    host.palette = PaletteRecord(blackFirst);
    ASSERT_EQ(host.Save(), 1);
    const SavedPsd s = Parsed();
    EXPECT_EQ(s.channels, 1);
    EXPECT_EQ(s.depth, 1);
    EXPECT_EQ(s.mode, 0);
    EXPECT_TRUE(s.colorData.empty());
    ASSERT_EQ(s.planes.size(), 1u);
    EXPECT_EQ(s.planes[0], host.ExpectedPlane(0, blackFirst)) << blackFirst;
  }
}

TEST_F(SaveTest, ThirtyTwoBitsWithLayersWritesFourChannels) {
  SaveHost host(Target(), 32, 6, 3);
  // Without a layer count a 32-bit request is refused, so this makes the depth acceptable while
  // there is no list to write layers from.
  host.request.layerCount = 1;  // counted, but no layer bitmaps
  ASSERT_EQ(host.Save(), 1);
  const SavedPsd s = Parsed();
  EXPECT_EQ(s.channels, 4);
  EXPECT_EQ(s.mode, 3);
  ASSERT_EQ(s.planes.size(), 4u);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(s.planes[c], host.ExpectedPlane(c)) << c;
}

TEST_F(SaveTest, LayerBitmapsWithoutAttributesGetDefaultsForTheSave) {
  BitmapList* list = BitmapListCreate();
  ASSERT_NE(list, nullptr);
  for (int i = 0; i < 2; ++i) {
    BitmapHandle layer{};
    ASSERT_EQ(BitmapCreate(&layer, kBitmapHandleSize, 0, 2, 2, 32, 0, nullptr, 1, 0, 0), 1);
    ASSERT_EQ(BitmapListAppend(list, &layer), 1);
    BitmapFree(&layer);
  }
  {
    SaveHost host(Target(), 32, 2, 2);
    host.request.layerBitmapList = list;
    host.request.layerCount = 2;
    // The driver's table names the layers; it is gone after the save.
    EXPECT_EQ(host.Save(), 1);
    LayerInfoRecord* info = host.request.layerInfo;
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(host.request.layerCount, 2);
    // Two rows for each of four channels are 8 fetches, all for the composite; the layers' pixels
    // do not pass through the callbacks.
    EXPECT_EQ(host.Calls(), "P" + std::string(8, 'F') + "R");
    EXPECT_FALSE(Parsed().layerSection.empty());
    // Clears the folder so that the failing save below can be seen to leave nothing.
    fs::remove(Target());
    EXPECT_TRUE(Entries().empty());

    // The table is allocated: a fault there is the save's status.
    SaveHost faulty(Target(), 32, 2, 2);
    faulty.request.layerBitmapList = list;
    faulty.request.layerCount = 2;
    KernelFailNth(kFaultAlloc, 2);  // after the encode buffer
    EXPECT_EQ(faulty.Save(), qf::kNoMemory);
    KernelResetFaults();
    // A failed save must not leave a pointer to the driver's table in the request either.
    info = faulty.request.layerInfo;
    EXPECT_EQ(info, nullptr);
    EXPECT_TRUE(Entries().empty());

    // Attributes the host gives are its own: kept as they are.
    SaveHost given(Target(), 32, 2, 2);
    LayerInfoRecord records[2] = {};
    given.request.layerBitmapList = list;
    given.request.layerInfo = records;
    given.request.layerCount = 2;
    EXPECT_EQ(given.Save(), 1);
    info = given.request.layerInfo;
    // The same pointer must still be there: the driver clears only a table it made itself.
    EXPECT_EQ(info, records);
    fs::remove(Target());
  }
  BitmapListDestroy(list);
  {
    // An empty list: no layers, an empty section and no table.
    BitmapList* empty = BitmapListCreate();
    SaveHost host(Target(), 24, 2, 2);
    host.request.layerBitmapList = empty;
    // The count disagrees with the empty list on purpose; the list wins, and the driver writes 0
    // back into the request.
    host.request.layerCount = 5;
    EXPECT_EQ(host.Save(), 1);
    EXPECT_EQ(host.request.layerCount, 0);
    LayerInfoRecord* info = host.request.layerInfo;
    EXPECT_EQ(info, nullptr);
    EXPECT_TRUE(Parsed().layerSection.empty());
    BitmapListDestroy(empty);
  }
}

TEST_F(SaveTest, RowsWhoseCountCannotBeStoredAreRefusedBeforeTheFile) {
  struct Case {
    std::int32_t bits, width, status;
  };
  // Rows past 32511 bytes are refused first (-27); below them a side past
  // 30,000 pixels is a large document's (-16).
  for (const Case c : {Case{8, 30000, 1}, Case{8, 30001, -16}, Case{8, 32511, -16},
                       Case{8, 32512, -27}, Case{24, 32512, -27}, Case{1, 30000, 1},
                       Case{1, 30001, -16}, Case{1, 32511 * 8 + 1, -27}}) {
    fs::remove(Target());
    SaveHost host(Target(), c.bits, c.width, 1);
    // Rows without runs: the largest encoding.
    for (std::size_t i = 0; i < host.image[0].size(); ++i) {
      // Neighbouring bytes differ by 7 modulo 251, so no two in a row are equal and the encoder
      // finds nothing to repeat.
      host.image[0][i] = static_cast<std::uint8_t>(i * 7 % 251);
    }
    EXPECT_EQ(host.Save(), c.status) << c.bits << " x " << c.width;
    if (c.status == 1) {
      const SavedPsd s = Parsed();
      ASSERT_FALSE(s.counts.empty());
      const std::uint32_t rowBytes = static_cast<std::uint32_t>(host.image[0].size()) /
                                     static_cast<std::uint32_t>(s.channels);
      // For 30000 bytes this is 30000 + 30126 / 127 = 30000 + 237 = 30237.
      EXPECT_EQ(s.counts[0], rowBytes + (rowBytes + 126) / 127);
      EXPECT_LE(s.counts[0], 32767);
    } else {
      // The refusal comes after prepareRows and before the first fetch, so the rows are still
      // released.
      EXPECT_EQ(host.Calls(), "PR");
      EXPECT_TRUE(Entries().empty());
    }
  }
}

TEST_F(SaveTest, AnImageWithoutRowsEndsAfterTheCompressionWord) {
  SaveHost host(Target(), 24, 5, 0);
  ASSERT_EQ(host.Save(), 1);
  const Bytes f = Contents();
  // The header with its empty colour data, the resources, the empty layer section and the
  // compression word add up to 68 bytes; with no rows there is no table of counts.
  ASSERT_EQ(f.size(), 30u + 32u + 4u + 2u);
  EXPECT_EQ(Bytes(f.end() - 2, f.end()), Hex("00 01"));
  EXPECT_EQ(host.Calls(), "PR");
}

TEST_F(SaveTest, AFileThatCannotBeCreatedIsRefused) {
  // The folder named here does not exist. The file is opened after prepareRows, so this failure
  // too has to release the rows.
  SaveHost host(Target("missing/out.psd"), 24, 3, 2);
  EXPECT_EQ(host.Save(), qf::kCannotCreate);
  EXPECT_EQ(host.Calls(), "PR");
  // An existing folder in the target's place has to be refused with the same status, and with no
  // temporary file left beside it.
  ASSERT_TRUE(fs::create_directory(Target("folder.psd")));
  SaveHost onFolder(Target("folder.psd"), 24, 3, 2);
  EXPECT_EQ(onFolder.Save(), qf::kCannotCreate);
  EXPECT_EQ(Entries(), std::vector<std::string>{"folder.psd"});
}

// --- Round trips through fltLoad ----------------------------------------------------

TEST_F(SaveTest, SavedDocumentsLoadBackPixelIdentical) {
  struct Case {
    std::int32_t bits, width, height;
    bool blackFirst;
  };
  // Widths 33 and 17 are not multiples of four, so the saver's row buffer is padded; 29 leaves a
  // partly used last byte; 16 fills its bytes, so the inverted case needs no mask.
  for (const Case c : {Case{24, 33, 9, false}, Case{8, 17, 5, false}, Case{1, 29, 6, false},
                       Case{1, 16, 3, true}}) {
    SaveHost saver(Target(), c.bits, c.width, c.height);
    saver.palette = PaletteRecord(c.blackFirst);
    ASSERT_EQ(saver.Save(), 1) << c.bits;

    qft::TestHost loader(qft::ToU16(Target()));
    ASSERT_EQ(loader.RunInfo(fltInfo), 1) << c.bits;
    EXPECT_EQ(loader.fileInfo.width, c.width);
    EXPECT_EQ(loader.fileInfo.height, c.height);
    const std::int32_t loadedBits = loader.fileInfo.bitsPerPixel;
    EXPECT_EQ(loadedBits, c.bits);
    BitmapInit(&loader.bitmap, kBitmapHandleSize, c.width, c.height, loadedBits);
    loader.rowBytes = static_cast<std::int32_t>(SaveHost::RowBytes(c.bits, c.width));
    ASSERT_EQ(loader.RunLoad(fltLoad), 1) << c.bits;
    loader.FreeBitmaps();
    ASSERT_EQ(loader.rows.size(), static_cast<std::size_t>(c.height));
    for (std::int32_t y = 0; y < c.height; ++y) {
      Bytes expected = saver.image[static_cast<std::size_t>(y)];
      // Black is 1 in the document: a black-first palette came back flipped.
      if (c.blackFirst) {
        for (std::uint8_t& b : expected) b = static_cast<std::uint8_t>(~b);
      }
      if (c.bits == 1 && c.width % 8 != 0) {
        // The loader may clear the bits past the width.
        const std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - c.width % 8));
        expected.back() &= mask;
        Bytes got = loader.rows[static_cast<std::size_t>(y)].bytes;
        got.back() &= mask;
        EXPECT_EQ(got, expected) << c.bits << " row " << y;
        continue;
      }
      EXPECT_EQ(loader.rows[static_cast<std::size_t>(y)].bytes, expected) << c.bits << " row " << y;
    }
  }
}

}  // namespace

namespace {

// --- Large documents -------------------------------------------------------------

std::int32_t QF_CALL PsbInfo(InfoRequest* r) { return qf::QueryFileInfo(r, qf::kPsbFormat); }
// RunInfo and RunLoad take functions with the one-argument form of fltInfo and fltLoad, so these
// two wrappers fix the format argument.
std::int32_t QF_CALL PsbLoad(LoadRequest* r) { return qf::LoadFile(r, qf::kPsbFormat); }

// The composite rows a module delivers from the document at `path`.
std::vector<Bytes> LoadedRows(const std::string& path, qft::InfoFunction info,
                              qft::LoadFunction load) {
  // Returns no rows when the info or the load call fails. Two failed loads would therefore compare
  // equal, which is why the callers also check the number of rows.
  qft::TestHost host(qft::ToU16(path));
  if (host.RunInfo(info) != 1) return {};
  BitmapInit(&host.bitmap, kBitmapHandleSize, host.fileInfo.width, host.fileInfo.height,
             host.fileInfo.bitsPerPixel);
  const std::int32_t status = host.RunLoad(load);
  host.FreeBitmaps();
  std::vector<Bytes> rows;
  if (status == 1) {
    for (const auto& row : host.rows) rows.push_back(row.bytes);
  }
  return rows;
}

// Qfpsbu's save writes the large document format (version 2, a layer and
// mask section length of 8 bytes, row counts of 4) and reads back as the
// PSD of the same picture; Qfpsdu's refuses sides past 30,000 pixels, and
// rows past 32,511 bytes, whose counts a PSD cannot hold.
TEST_F(SaveTest, LargeDocumentsAreWrittenAtTheirWidths) {
  {
    SaveHost psd(Target("a.psd"), 24, 37, 5);
    SaveHost psb(Target("a.psb"), 24, 37, 5);
    ASSERT_EQ(qf::SaveFile(&psd.request, qf::kPsdFormat), 1);
    ASSERT_EQ(qf::SaveFile(&psb.request, qf::kPsbFormat), 1);
  }
  const Bytes file = Contents("a.psb");
  ASSERT_GT(file.size(), 26u + 4 + 4 + 28 + 8 + 2);
  EXPECT_EQ(Bytes(file.begin() + 4, file.begin() + 6), (Bytes{0, 2}));
  // The offset of the layer section is 62 in both formats: header 26, colour length 4, resource
  // length 4 and 28 bytes of resources. From there the large format has 8 + 2 bytes before the
  // counts and the PSD 4 + 2.
  const std::size_t section = 26 + 4 + 4 + 28;
  EXPECT_EQ(Bytes(file.begin() + section, file.begin() + section + 10),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));  // no layers; run-length
  // 3 channels of 5 rows of 4-byte counts, then the rows.
  EXPECT_EQ(file.size() - (section + 10) - 3 * 5 * 4,
            Contents("a.psd").size() - (section + 6) - 3 * 5 * 2);
  const std::vector<Bytes> rows = LoadedRows(Target("a.psb"), PsbInfo, PsbLoad);
  // Checked before the comparison, so that two empty results cannot pass for equal pictures.
  EXPECT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows, LoadedRows(Target("a.psd"), fltInfo, fltLoad));

  struct Case {
    std::int32_t width, psd, psb;
  };
  // At 8 bits the width is also the row's byte count. 30001 breaks just the PSD's limit on sides,
  // while 40000 is past 32511 bytes as well and gets the status of that earlier check; the large
  // format accepts all three.
  for (const Case c : {Case{30000, 1, 1}, Case{30001, -16, 1}, Case{40000, -27, 1}}) {
    SaveHost psd(Target("w.psd"), 8, c.width, 2);
    SaveHost psb(Target("w.psb"), 8, c.width, 2);
    EXPECT_EQ(qf::SaveFile(&psd.request, qf::kPsdFormat), c.psd) << c.width;
    EXPECT_EQ(qf::SaveFile(&psb.request, qf::kPsbFormat), c.psb) << c.width;
  }
  // The file still there is the last case's, 40000 pixels wide and two rows high.
  EXPECT_EQ(LoadedRows(Target("w.psb"), PsbInfo, PsbLoad).size(), 2u);
}

// Every write, seek and allocation of a large document's save fails in
// turn: the failure's status, the earlier file whole, nothing left behind.
TEST_F(SaveTest, LargeDocumentSaveFaultSweep) {
  // A successful save supplies the earlier file, and the rounds below save the same picture over
  // it.
  SaveHost first(Target("out.psb"), 24, 300, 4);
  ASSERT_EQ(qf::SaveFile(&first.request, qf::kPsbFormat), 1);
  const Bytes whole = Contents("out.psb");
  const struct {
    KernelFault kind;
    std::int32_t status;
  } kinds[] = {{kFaultWrite, qf::kShortWrite}, {kFaultSeek, qf::kSeekFailed},
               {kFaultAlloc, qf::kNoMemory}};
  for (const auto& k : kinds) {
    std::uint32_t nth = 1;
    for (;; ++nth) {
      ASSERT_LT(nth, 200u);
      SaveHost host(Target("out.psb"), 24, 300, 4);
      KernelFailNth(k.kind, nth);
      const std::int32_t status = qf::SaveFile(&host.request, qf::kPsbFormat);
      KernelResetFaults();
      ExpectNoKernelLeaks();
      if (status == 1) break;
      // Each round that did not succeed must report a negative status, and the file in place must
      // still be complete, with no temporary file next to it.
      EXPECT_LT(status, 0) << k.kind << " at " << nth;
      EXPECT_EQ(Contents("out.psb"), whole) << k.kind << " at " << nth;
      EXPECT_EQ(Entries(), std::vector<std::string>{"out.psb"});
    }
    EXPECT_GT(nth, 1u) << "fault kind " << k.kind << " never reached";
  }
}

}  // namespace

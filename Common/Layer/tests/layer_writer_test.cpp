// The layer section writer: record bytes, names, channel data and lengths,
// the refusals that come before the section's first byte, every failure
// path, and documents with layers read back by the module's readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Layer/layer_names.h"
#include "Layer/layer_table.h"
#include "Layer/layer_writer.h"
#include "kernel_test.h"
#include "packbits.h"
#include "psd_builder.h"
#include "qf_kernel.h"
#include "qf_records.h"
#include "qf_status.h"
#include "qvkrnu_testing.h"
#include "test_env.h"
#include "test_files.h"
#include "test_host.h"

namespace {

using qft::Bytes;
using qft::Hex;

// --- Layer bitmaps ----------------------------------------------------------

// A layer image top row first: `channels` bytes per pixel in red, green,
// blue(, alpha) order, or one byte for 8 bits.
struct LayerImage {
  std::int32_t width = 0, height = 0, bits = 24;
  std::vector<Bytes> rows;
  Bytes Plane(std::size_t c) const {
    const std::size_t n = static_cast<std::size_t>(bits / 8);
    Bytes plane;
    for (const Bytes& row : rows) {
      for (std::size_t i = c; i < row.size(); i += n) plane.push_back(row[i]);
    }
    return plane;
  }
};

LayerImage MakeImage(std::int32_t width, std::int32_t height, std::int32_t bits,
                     std::uint32_t seed) {
  LayerImage image{width, height, bits, {}};
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(bits / 8);
  for (std::int32_t y = 0; y < height; ++y) {
    Bytes row(n);
    // Runs and noise, different in every channel.
    for (std::size_t i = 0; i < n; ++i) {
      row[i] = static_cast<std::uint8_t>(i / 6 % 2 == 0 ? seed + 40 * static_cast<std::uint32_t>(y)
                                                        : (i * 29 + y * 7 + seed) % 253);
    }
    image.rows.push_back(row);
  }
  return image;
}

// A kernel bitmap that stores the image's rows as they are (colour order
// red first) with the given orientation, owned by the test.
struct KernelBitmap {
  BitmapHandle handle{};
  KernelBitmap() = default;
  KernelBitmap(const KernelBitmap&) = delete;
  KernelBitmap& operator=(const KernelBitmap&) = delete;
  ~KernelBitmap() { BitmapFree(&handle); }
};

void CreateBitmap(const LayerImage& image, KernelBitmap* out, std::int32_t orientation = 1) {
  ASSERT_EQ(BitmapCreate(&out->handle, kBitmapHandleSize, 0, image.width, image.height,
                         image.bits, image.bits == 8 ? 2 : 0, nullptr, orientation, 0, 0),
            1);
  for (std::int32_t y = 0; y < image.height; ++y) {
    const Bytes& row = image.rows[static_cast<std::size_t>(y)];
    if (!row.empty()) {
      ASSERT_EQ(BitmapPutRow(&out->handle, row.data(), y, static_cast<std::int32_t>(row.size())),
                static_cast<std::int32_t>(row.size()));
    }
  }
}

// The host's list; destroyed with the object.
struct LayerList {
  BitmapList* list = BitmapListCreate();
  LayerList() = default;
  LayerList(const LayerList&) = delete;
  LayerList& operator=(const LayerList&) = delete;
  ~LayerList() { BitmapListDestroy(list); }
  void Add(const LayerImage& image, std::int32_t orientation = 1) {
    KernelBitmap bitmap;
    CreateBitmap(image, &bitmap, orientation);
    ASSERT_EQ(BitmapListAppend(list, &bitmap.handle), 1);
  }
};

LayerInfoRecord Attributes(const std::u16string& name, std::int32_t left = 0,
                           std::int32_t top = 0) {
  LayerInfoRecord r{};
  r.structSize = kLayerInfoRecordSize;
  r.left = left;
  r.top = top;
  r.opacity = 255;
  std::memcpy(r.blendKey, "norm", 4);
  const std::size_t n = std::min<std::size_t>(name.size(), kLayerNameUnits);
  std::memcpy(reinterpret_cast<std::uint8_t*>(&r) + offsetof(LayerInfoRecord, name),
              name.data(), n * sizeof(char16_t));
  return r;
}

// --- Reading a section back, field by field ------------------------------------

struct ParsedChannel {
  std::int16_t id = 0;
  std::uint32_t length = 0;  // as stored in the record
  std::uint16_t compression = 0;
  std::vector<std::uint16_t> counts;
  Bytes samples;             // decoded, top row first
  std::uint32_t bytes = 0;   // in the file, compression word included
};

struct ParsedLayer {
  std::int32_t top = 0, left = 0, bottom = 0, right = 0;
  std::vector<ParsedChannel> channels;
  Bytes blend;  // signature, key, opacity, clipping, flags, filler
  std::uint32_t extraLength = 0;
  std::uint32_t nameField = 0;
  std::string name;
  std::uint32_t luniLength = 0;
  std::u16string luni;
  Bytes recordBytes;
};

struct ParsedSection {
  std::uint32_t sectionLength = 0, infoLength = 0;
  std::int16_t count = 0;
  std::vector<ParsedLayer> layers;
  std::size_t size = 0;  // bytes from the section length field to the end
};

// Reads the section that starts at `at` exactly as it must be laid out:
// every length agrees with the bytes it covers, and the section holds
// nothing else.
std::optional<ParsedSection> ParseSection(const Bytes& f, std::size_t at, std::string* error) {
  std::size_t p = at;
  auto need = [&](std::size_t n, const char* what) {
    if (f.size() < p || f.size() - p < n) {
      *error = std::string("file ends in ") + what + " at " + std::to_string(p);
      return false;
    }
    return true;
  };
  auto u32 = [&]() { const std::uint32_t v = qft::LoadBe32(&f[p]); p += 4; return v; };
  auto u16 = [&]() { const std::uint16_t v = qft::LoadBe16(&f[p]); p += 2; return v; };
  ParsedSection s;
  if (!need(10, "section head")) return std::nullopt;
  s.sectionLength = u32();
  s.infoLength = u32();
  s.count = static_cast<std::int16_t>(u16());
  for (int i = 0; i < s.count; ++i) {
    ParsedLayer l;
    const std::size_t recordStart = p;
    if (!need(18, "rectangle")) return std::nullopt;
    l.top = static_cast<std::int32_t>(u32());
    l.left = static_cast<std::int32_t>(u32());
    l.bottom = static_cast<std::int32_t>(u32());
    l.right = static_cast<std::int32_t>(u32());
    const std::uint16_t channels = u16();
    if (!need(6u * channels + 16, "channel information")) return std::nullopt;
    for (int k = 0; k < channels; ++k) {
      ParsedChannel c;
      c.id = static_cast<std::int16_t>(u16());
      c.length = u32();
      l.channels.push_back(c);
    }
    l.blend.assign(f.begin() + static_cast<std::ptrdiff_t>(p),
                   f.begin() + static_cast<std::ptrdiff_t>(p + 12));
    p += 12;
    l.extraLength = u32();
    const std::size_t extraStart = p;
    if (!need(l.extraLength, "extra data")) return std::nullopt;
    const std::size_t extraEnd = p + l.extraLength;
    if (l.extraLength < 8 + 40 + 4 + 16) {
      *error = "extra data too short";
      return std::nullopt;
    }
    if (u32() != 0 || u32() != 40) {
      *error = "mask data or blending ranges length";
      return std::nullopt;
    }
    p += 40;
    const std::uint8_t nameLength = f[p];
    l.nameField = (1u + nameLength + 3) / 4 * 4;
    l.name.assign(reinterpret_cast<const char*>(&f[p + 1]), nameLength);
    for (std::size_t k = 1 + nameLength; k < l.nameField; ++k) {
      if (f[p + k] != 0) {
        *error = "name padding is not zero";
        return std::nullopt;
      }
    }
    p += l.nameField;
    if (extraEnd < p + 16 || std::memcmp(&f[p], "8BIMluni", 8) != 0) {
      *error = "no luni block where it belongs";
      return std::nullopt;
    }
    p += 8;
    l.luniLength = u32();
    const std::uint32_t units = u32();
    if (l.luniLength != 4 + 2 * units || p + 2 * units != extraEnd) {
      *error = "luni length " + std::to_string(l.luniLength) + " for " + std::to_string(units) +
               " units does not end the extra data";
      return std::nullopt;
    }
    for (std::uint32_t u = 0; u < units; ++u) l.luni.push_back(static_cast<char16_t>(u16()));
    (void)extraStart;
    l.recordBytes.assign(f.begin() + static_cast<std::ptrdiff_t>(recordStart),
                         f.begin() + static_cast<std::ptrdiff_t>(p));
    s.layers.push_back(l);
  }
  for (ParsedLayer& l : s.layers) {
    const std::size_t w = static_cast<std::size_t>(l.right - l.left);
    const std::size_t h = static_cast<std::size_t>(l.bottom - l.top);
    for (ParsedChannel& c : l.channels) {
      const std::size_t start = p;
      if (!need(2, "compression word")) return std::nullopt;
      c.compression = u16();
      if (c.compression == 1) {
        if (!need(2 * h, "row counts")) return std::nullopt;
        for (std::size_t r = 0; r < h; ++r) c.counts.push_back(u16());
        for (std::uint16_t count : c.counts) {
          if (!need(count, "rows")) return std::nullopt;
          const auto row = qft::PackBitsDecode(&f[p], count, w);
          if (!row) {
            *error = "a row does not decode to the layer's width";
            return std::nullopt;
          }
          c.samples.insert(c.samples.end(), row->begin(), row->end());
          p += count;
        }
      } else if (c.compression == 0) {
        if (!need(w * h, "raw samples")) return std::nullopt;
        c.samples.assign(f.begin() + static_cast<std::ptrdiff_t>(p),
                         f.begin() + static_cast<std::ptrdiff_t>(p + w * h));
        p += w * h;
      } else {
        *error = "compression " + std::to_string(c.compression);
        return std::nullopt;
      }
      c.bytes = static_cast<std::uint32_t>(p - start);
    }
  }
  if ((p - at - 4) % 2 != 0) {
    if (!need(1, "pad byte") || f[p] != 0) return std::nullopt;
    ++p;
  }
  s.size = p - at;
  return s;
}

// WriteLayerSection into a fresh file after `prefix` bytes; the whole file.
struct Written {
  std::int32_t status = 0;
  Bytes file;
  std::int32_t positionAfter = -1;
};

constexpr std::size_t kPrefix = 7;

Written WriteSection(SaveRequest* request) {
  Written w;
  const qft::TempFile target = qft::TempFile::Reserve();
  {
    qft::KernelFile file(target.u16path(), kFileOpenCreateTruncate, kFilePermWrite);
    EXPECT_NE(file.fd(), -1);
    const Bytes prefix(kPrefix, 0xAB);
    EXPECT_EQ(FileWrite(file.fd(), prefix.data(), kPrefix), static_cast<std::int32_t>(kPrefix));
    w.status = qf::WriteLayerSection(request, file.fd());
    w.positionAfter = file.Position();
  }
  w.file = target.Read();
  return w;
}

SaveRequest Request(std::int32_t bits, LayerList& list, LayerInfoRecord* info,
                    std::int32_t count) {
  SaveRequest r{};
  r.bitsPerPixel = bits;
  r.layerBitmapList = list.list;
  r.layerInfo = info;
  r.layerCount = count;
  return r;
}

class LayerWriterTest : public qft::KernelTest {
 protected:
  // The kernel's live blocks and open files now; a call that releases what
  // it takes leaves them as they were (the test's own list stays live).
  static KernelMemoryStats Live() {
    KernelMemoryStats stats{};
    KernelGetMemoryStats(&stats);
    return stats;
  }
  static void ExpectSameLive(const KernelMemoryStats& before, const std::string& where) {
    const KernelMemoryStats now = Live();
    EXPECT_EQ(now.liveBlocks, before.liveBlocks) << where << "\n" << qft::DescribeLiveBlocks();
    EXPECT_EQ(now.liveBytes, before.liveBytes) << where;
    EXPECT_EQ(now.openFiles, before.openFiles) << where;
    EXPECT_EQ(now.badFrees, before.badFrees) << where;
  }

  // Writes and parses; fails the test when the section is malformed.
  ParsedSection WriteAndParse(SaveRequest* request) {
    const Written w = WriteSection(request);
    EXPECT_EQ(w.status, 1) << qf::StatusText(w.status);
    std::string error;
    const auto s = ParseSection(w.file, kPrefix, &error);
    EXPECT_TRUE(s.has_value()) << error;
    if (!s) return {};
    EXPECT_EQ(kPrefix + s->size, w.file.size()) << "bytes after the section";
    EXPECT_EQ(static_cast<std::size_t>(w.positionAfter), w.file.size());
    // The section length covers everything after its own field, and the
    // layer info everything after its own: no global mask information.
    EXPECT_EQ(s->sectionLength, s->size - 4);
    EXPECT_EQ(s->sectionLength % 2, 0u);
    EXPECT_EQ(s->infoLength + 4, s->sectionLength);
    for (const ParsedLayer& l : s->layers) {
      for (const ParsedChannel& c : l.channels) {
        EXPECT_EQ(c.length, c.bytes) << "channel " << c.id;
        if (c.compression == 1) {
          std::uint32_t sum = 0;
          for (std::uint16_t n : c.counts) sum += n;
          EXPECT_EQ(c.length, 2 + 2 * static_cast<std::uint32_t>(l.bottom - l.top) + sum);
        }
      }
    }
    return *s;
  }
};

// --- Records and names -------------------------------------------------------------

TEST_F(LayerWriterTest, DefaultRgbLayerRecordIsByteExact) {
  LayerList list;
  const LayerImage image = MakeImage(10, 4, 24, 3);
  list.Add(image);
  LayerInfoRecord info = Attributes(u"Layer");
  SaveRequest request = Request(24, list, &info, 1);
  const ParsedSection s = WriteAndParse(&request);
  ASSERT_EQ(s.layers.size(), 1u);
  EXPECT_EQ(s.count, 1);
  const Bytes expected = Hex(
      "00 00 00 00 00 00 00 00 00 00 00 04 00 00 00 0A | 00 04 |"
      "FF FF 00 00 00 2A 00 00 00 00 00 2A 00 01 00 00 00 2A 00 02 00 00 00 2A |"
      "38 42 49 4D 6E 6F 72 6D FF 00 09 00 00 00 00 52 | 00 00 00 00 00 00 00 28 |"
      "00 00 FF FF 00 00 FF FF 00 00 FF FF 00 00 FF FF 00 00 FF FF |"
      "00 00 FF FF 00 00 FF FF 00 00 FF FF 00 00 FF FF 00 00 FF FF |"
      "05 4C 61 79 65 72 00 00 |"
      "38 42 49 4D 6C 75 6E 69 00 00 00 0E 00 00 00 05 00 4C 00 61 00 79 00 65 00 72");
  Bytes record = s.layers[0].recordBytes;
  // The channel lengths are patched once the data is written.
  for (int k = 0; k < 4; ++k) {
    const std::size_t at = 18 + 6 * static_cast<std::size_t>(k) + 2;
    EXPECT_EQ(qft::LoadBe32(&record[at]), s.layers[0].channels[static_cast<std::size_t>(k)].bytes);
    qft::StoreBe32(&record[at], 42);
  }
  EXPECT_EQ(record, expected);

  const ParsedLayer& l = s.layers[0];
  ASSERT_EQ(l.channels.size(), 4u);
  EXPECT_EQ(l.channels[0].samples, Bytes(40, 255));  // opaque without alpha
  for (std::size_t k = 1; k < 4; ++k) {
    EXPECT_EQ(l.channels[k].compression, 1);
    EXPECT_EQ(l.channels[k].samples, image.Plane(k - 1)) << "channel " << k - 1;
  }
}

TEST_F(LayerWriterTest, NameFieldsArePaddedToFourAndExtraLengthFollows) {
  struct Case {
    std::u16string name;
    std::uint32_t field;
  };
  const Case cases[] = {{u"A", 4}, {u"abc", 4}, {u"abcd", 8}, {u"abcdefg", 8}};
  LayerList list;
  std::vector<LayerInfoRecord> info;
  for (const Case& c : cases) {
    list.Add(MakeImage(3, 2, 32, 9));
    info.push_back(Attributes(c.name));
  }
  SaveRequest request = Request(32, list, info.data(), 4);
  const ParsedSection s = WriteAndParse(&request);
  ASSERT_EQ(s.layers.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const ParsedLayer& l = s.layers[i];
    EXPECT_EQ(l.nameField, cases[i].field) << i;
    EXPECT_EQ(l.name, qft::ToU8(cases[i].name));
    EXPECT_EQ(l.luni, cases[i].name);
    EXPECT_EQ(l.extraLength, 64 + cases[i].field + 2 * cases[i].name.size());
  }
  EXPECT_EQ(s.layers[0].extraLength, 70u);
  const Bytes& a = s.layers[0].recordBytes;
  EXPECT_EQ(Bytes(a.begin() + 42 + 16 + 48, a.begin() + 42 + 16 + 52), Hex("01 41 00 00"));
}

TEST_F(LayerWriterTest, UnnamedLayersAreNamedAfterTheirIndex) {
  struct Case {
    std::uint32_t index;
    const char* text;
  };
  for (const Case c : {Case{0, "NERU  0"}, Case{12, "NERU 12"}, Case{123, "NERU123"},
                       Case{1000, "NERU1000"}}) {
    const LayerInfoRecord info = Attributes(u"");
    qf::LayerName name;
    qf::FormLayerName(info, c.index, &name);
    EXPECT_EQ(std::string(name.text, name.textLength), c.text);
    EXPECT_EQ(std::u16string(name.units, name.unitCount), qft::ToU16(c.text));
    EXPECT_EQ(name.fieldSize, c.index == 1000 ? 12u : 8u);
  }
  // In the file: no padding after seven characters, seven units.
  LayerList list;
  list.Add(MakeImage(2, 2, 24, 1));
  LayerInfoRecord info = Attributes(u"");
  SaveRequest request = Request(24, list, &info, 1);
  const ParsedSection s = WriteAndParse(&request);
  ASSERT_EQ(s.layers.size(), 1u);
  const Bytes& r = s.layers[0].recordBytes;
  EXPECT_EQ(Bytes(r.begin() + 42 + 16 + 48, r.begin() + 42 + 16 + 56),
            Hex("07 4E 45 52 55 20 20 30"));
  EXPECT_EQ(s.layers[0].luni, u"NERU  0");
}

TEST_F(LayerWriterTest, LongAndMultiByteNamesKeepWholeCharactersAndTheExactLuni) {
  std::u16string pairs;
  for (int i = 0; i < 100; ++i) pairs += u"\U0001F600";  // four bytes each
  struct Case {
    const char* what;
    std::u16string name;
    std::string text;  // the 8-bit text expected
    std::size_t luniUnits = 259;  // the host's field holds 259 units and the terminator
  };
  const Case cases[] = {
      {"259 ASCII units", std::u16string(300, u'x'), std::string(255, 'x')},
      {"two-byte characters", std::u16string(200, u'\u00e9'),
       qft::ToU8(std::u16string(127, u'\u00e9'))},
      {"three-byte characters, short", u"\u65e5\u672c\u8a9e", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
      {"surrogate pairs", pairs, qft::ToU8(pairs.substr(0, 2 * 63))},
      {"an unpaired surrogate", u"a\xd800" u"b", "a?b"},
      // The field ends inside a pair: the whole pair goes, not half of it.
      {"a pair cut by the field's end", std::u16string(258, u'x') + u"\U0001F600",
       std::string(255, 'x'), 258},
  };
  LayerList list;
  std::vector<LayerInfoRecord> info;
  for (const Case& c : cases) {
    list.Add(MakeImage(2, 1, 24, 5));
    info.push_back(Attributes(c.name));
  }
  SaveRequest request = Request(24, list, info.data(), static_cast<std::int32_t>(info.size()));
  const ParsedSection s = WriteAndParse(&request);
  ASSERT_EQ(s.layers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const ParsedLayer& l = s.layers[i];
    // The expected texts beyond ASCII are UTF-8, the stand-in's code page.
    const bool ascii = std::all_of(cases[i].text.begin(), cases[i].text.end(),
                                   [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    if (ascii || qft::AnsiCodePageIsUtf8()) {
      EXPECT_EQ(l.name, cases[i].text) << cases[i].what;
    }
    EXPECT_LE(l.name.size(), 255u);
    EXPECT_EQ(l.luni, cases[i].name.substr(0, cases[i].luniUnits)) << cases[i].what;
    EXPECT_EQ(l.extraLength, 64 + l.nameField + 2 * l.luni.size()) << cases[i].what;
  }
}

// --- Geometry and channel sources ---------------------------------------------------

TEST_F(LayerWriterTest, ExchangedOrientationGivesTheShownRectangleAndImage) {
  LayerList list;
  const LayerImage image = MakeImage(10, 4, 32, 11);
  list.Add(image, 6);  // stored 10 × 4, shown 4 × 10
  // What the kernel shows for orientation 6, as the writer must store it.
  KernelBitmap shown;
  CreateBitmap(image, &shown, 6);
  ASSERT_EQ(BitmapSetOrientation(&shown.handle, &shown.handle, kBitmapHandleSize, 1), 1);
  LayerInfoRecord info = Attributes(u"turned", 5, -3);
  SaveRequest request = Request(32, list, &info, 1);
  const ParsedSection s = WriteAndParse(&request);
  ASSERT_EQ(s.layers.size(), 1u);
  const ParsedLayer& l = s.layers[0];
  EXPECT_EQ(l.top, -3);
  EXPECT_EQ(l.left, 5);
  EXPECT_EQ(l.right - l.left, 4);
  EXPECT_EQ(l.bottom - l.top, 10);
  Bytes red, alpha;
  for (std::int32_t y = 0; y < 10; ++y) {
    Bytes row(16);
    ASSERT_EQ(BitmapGetRow(&shown.handle, row.data(), y, 16), 16);
    for (int x = 0; x < 4; ++x) {
      red.push_back(row[4 * static_cast<std::size_t>(x)]);
      alpha.push_back(row[4 * static_cast<std::size_t>(x) + 3]);
    }
  }
  EXPECT_EQ(l.channels[1].samples, red);
  EXPECT_EQ(l.channels[0].samples, alpha);
}

TEST_F(LayerWriterTest, TransparencyComesFromAlphaMaskOrIsOpaque) {
  LayerList list;
  const LayerImage rgba = MakeImage(5, 3, 32, 21);
  const LayerImage rgb = MakeImage(5, 3, 24, 22);
  list.Add(rgba);
  list.Add(rgb);
  list.Add(rgba);
  const LayerImage maskImage = MakeImage(5, 3, 8, 77);
  KernelBitmap mask;
  CreateBitmap(maskImage, &mask);
  KernelBitmap noPixels;  // a mask without storage is no transparency source
  ASSERT_EQ(BitmapInit(&noPixels.handle, kBitmapHandleSize, 9, 9, 8), 1);
  LayerInfoRecord info[3] = {Attributes(u"alpha"), Attributes(u"opaque"), Attributes(u"mask")};
  info[1].maskBitmap = &noPixels.handle;
  info[2].maskBitmap = &mask.handle;
  SaveRequest request = Request(32, list, info, 3);
  const ParsedSection s = WriteAndParse(&request);
  ASSERT_EQ(s.layers.size(), 3u);
  EXPECT_EQ(s.layers[0].channels[0].samples, rgba.Plane(3));
  EXPECT_EQ(s.layers[1].channels[0].samples, Bytes(15, 255));
  EXPECT_EQ(s.layers[2].channels[0].samples, maskImage.Plane(0));
  for (std::size_t k = 1; k < 4; ++k) {
    EXPECT_EQ(s.layers[1].channels[k].samples, rgb.Plane(k - 1));
    EXPECT_EQ(s.layers[2].channels[k].samples, rgba.Plane(k - 1));
  }
}

TEST_F(LayerWriterTest, EightBitDocumentWritesTransparencyAndOneChannel) {
  LayerList list;
  const LayerImage image = MakeImage(7, 3, 8, 4);
  list.Add(image);
  LayerInfoRecord info = Attributes(u"index");
  info.opacity = 128;
  info.clipping = 1;
  std::memcpy(info.blendKey, "mul ", 4);
  SaveRequest request = Request(8, list, &info, 1);
  const ParsedSection s = WriteAndParse(&request);
  ASSERT_EQ(s.layers.size(), 1u);
  const ParsedLayer& l = s.layers[0];
  ASSERT_EQ(l.channels.size(), 2u);
  EXPECT_EQ(l.channels[0].id, -1);
  EXPECT_EQ(l.channels[1].id, 0);
  EXPECT_EQ(l.channels[1].samples, image.Plane(0));
  EXPECT_EQ(l.blend, Hex("38 42 49 4D 6D 75 6C 20 80 01 09 00"));
}

TEST_F(LayerWriterTest, EmptyLayerKeepsEveryLaterLayerReadable) {
  LayerList list;
  const LayerImage first = MakeImage(3, 2, 24, 1);
  const LayerImage last = MakeImage(4, 3, 24, 2);
  list.Add(first);
  list.Add(MakeImage(0, 5, 24, 0));
  list.Add(MakeImage(6, 0, 24, 0));
  list.Add(last);
  LayerInfoRecord info[4] = {Attributes(u"a"), Attributes(u"no width", 2, 2),
                             Attributes(u"no height"), Attributes(u"d", 1, 1)};
  SaveRequest request = Request(24, list, info, 4);
  const ParsedSection s = WriteAndParse(&request);
  ASSERT_EQ(s.layers.size(), 4u);
  for (std::size_t i : {1u, 2u}) {
    for (const ParsedChannel& c : s.layers[i].channels) {
      EXPECT_EQ(c.compression, 0) << i;  // raw and without samples
      EXPECT_EQ(c.length, 2u) << i;
    }
  }
  for (std::size_t k = 1; k < 4; ++k) {
    EXPECT_EQ(s.layers[0].channels[k].samples, first.Plane(k - 1));
    EXPECT_EQ(s.layers[3].channels[k].samples, last.Plane(k - 1));
  }
}

// --- Refusals --------------------------------------------------------------------

TEST_F(LayerWriterTest, RefusalsComeBeforeAnyByteOfTheSection) {
  struct Case {
    const char* what;
    std::int32_t bits;
    std::int32_t layerBits;
    std::int32_t count;
    int mask;  // 0 none, 1 wrong size, 2 wrong depth
  };
  const Case cases[] = {
      {"count differs", 24, 24, 2, 0},
      {"one-bit document", 1, 24, 3, 0},
      {"sixteen-bit document", 16, 24, 3, 0},
      {"24-bit layer in an 8-bit document", 8, 24, 3, 0},
      {"8-bit layer in a 24-bit document", 24, 8, 3, 0},
      {"mask of another size", 24, 24, 3, 1},
      {"mask of another depth", 32, 32, 3, 2},
  };
  for (const Case& c : cases) {
    LayerList list;
    for (int i = 0; i < 3; ++i) list.Add(MakeImage(4, 3, i == 2 ? c.layerBits : (c.bits == 8 ? 8 : 24), 1));
    KernelBitmap mask;
    if (c.mask != 0) CreateBitmap(MakeImage(c.mask == 1 ? 3 : 4, 3, c.mask == 1 ? 8 : 24, 1), &mask);
    LayerInfoRecord info[3] = {Attributes(u"a"), Attributes(u"b"), Attributes(u"c")};
    if (c.mask != 0) info[2].maskBitmap = &mask.handle;
    SaveRequest request = Request(c.bits, list, info, c.count);
    const KernelMemoryStats before = Live();
    const Written w = WriteSection(&request);
    EXPECT_EQ(w.status, qf::kBadLayerRequest) << c.what;
    EXPECT_EQ(w.file.size(), kPrefix) << c.what;
    ExpectSameLive(before, c.what);
  }
  {
    // Rows whose 16-bit byte count could not hold their encoding.
    LayerList list;
    list.Add(MakeImage(32512, 1, 24, 1));
    LayerInfoRecord info = Attributes(u"wide");
    SaveRequest request = Request(24, list, &info, 1);
    const Written w = WriteSection(&request);
    EXPECT_EQ(w.status, qf::kBadLayerRequest);
    EXPECT_EQ(w.file.size(), kPrefix);
  }
  // No list: the empty section.
  SaveRequest none{};
  none.bitsPerPixel = 24;
  none.layerCount = 2;
  const Written w = WriteSection(&none);
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(Bytes(w.file.begin() + kPrefix, w.file.end()), Hex("00 00 00 00"));
}

// --- Failures -----------------------------------------------------------------------

TEST_F(LayerWriterTest, EveryFailureIsReportedAndReleasesEverything) {
  LayerList list;
  list.Add(MakeImage(6, 3, 32, 1));
  list.Add(MakeImage(0, 3, 32, 2));
  list.Add(MakeImage(5, 4, 24, 3), 6);
  KernelBitmap mask;
  CreateBitmap(MakeImage(5, 3, 8, 9), &mask);
  list.Add(MakeImage(5, 3, 32, 4));
  LayerInfoRecord info[4] = {Attributes(u"a"), Attributes(u""), Attributes(u"c"),
                             Attributes(u"masked")};
  info[3].maskBitmap = &mask.handle;
  SaveRequest request = Request(32, list, info, 4);
  const Written reference = WriteSection(&request);
  ASSERT_EQ(reference.status, 1);

  const struct {
    KernelFault kind;
    std::int32_t status;
  } kinds[] = {{kFaultAlloc, qf::kNoMemory}, {kFaultWrite, qf::kShortWrite},
               {kFaultSeek, qf::kSeekFailed}};
  for (const auto& k : kinds) {
    std::uint32_t nth = 1;
    for (;; ++nth) {
      ASSERT_LT(nth, 2000u);
      const qft::TempFile target = qft::TempFile::Reserve();
      qft::KernelFile file(target.u16path(), kFileOpenCreateTruncate, kFilePermWrite);
      ASSERT_NE(file.fd(), -1);
      const Bytes prefix(kPrefix, 0xAB);
      ASSERT_EQ(FileWrite(file.fd(), prefix.data(), kPrefix), static_cast<std::int32_t>(kPrefix));
      const KernelMemoryStats before = Live();
      KernelFailNth(k.kind, nth);
      const std::int32_t status = qf::WriteLayerSection(&request, file.fd());
      KernelResetFaults();
      ExpectSameLive(before, "fault " + std::to_string(k.kind) + " at " + std::to_string(nth));
      file.Close();
      if (status == 1) {
        EXPECT_EQ(target.Read(), reference.file) << k.kind;
        break;
      }
      EXPECT_EQ(status, k.status) << "fault " << k.kind << " at " << nth;
    }
    EXPECT_GT(nth, 1u) << "fault kind " << k.kind << " never reached";
  }
}

// --- Read back by the module's readers ----------------------------------------------

// A section written past 4 GiB (after a sparse gap): a large document's
// is byte for byte the one written near the file's start, its positions
// being 64-bit; a PSD's stops at 2 GiB with kSeekFailed, as PSD ends there.
// Rows longer than a PSD's 16-bit counts hold are a large document's only.
TEST_F(LayerWriterTest, LargeDocumentSectionsAreWrittenPast4GiB) {
  LayerList list;
  list.Add(MakeImage(6, 3, 32, 1));
  list.Add(MakeImage(40000, 2, 32, 3));
  LayerInfoRecord info[2] = {Attributes(u"a", 1, 2), Attributes(u"b", 0, 0)};
  SaveRequest request = Request(32, list, info, 2);
  constexpr std::int64_t kFar = 4500000000ll;
  // The kernel seeks only within a file: the gap is made first.
  auto write = [&request](std::int64_t at, const qf::FileFormat& format, std::int32_t* status) {
    const qft::TempFile target(Bytes{}, ".psb");
    Bytes section;
    std::error_code error;
    std::filesystem::resize_file(target.path(), static_cast<std::uintmax_t>(at), error);
    if (error) {
      *status = 0;
      return section;
    }
    {
      qft::KernelFile file(target.u16path(), kFileReadWrite, kFilePermWrite);
      EXPECT_NE(file.fd(), -1);
      EXPECT_EQ(FileSeek64(file.fd(), at, kSeekSet), at);
      *status = qf::WriteLayerSection(&request, file.fd(), format);
    }
    const auto size = std::filesystem::file_size(target.path(), error);
    if (!error && size > static_cast<std::uintmax_t>(at)) {
      std::ifstream in(target.path(), std::ios::binary);
      in.seekg(at);
      section.resize(static_cast<std::size_t>(size - static_cast<std::uintmax_t>(at)));
      in.read(reinterpret_cast<char*>(section.data()), static_cast<std::streamsize>(section.size()));
    }
    return section;
  };
  std::int32_t status = 0;
  const Bytes near = write(kPrefix, qf::kPsbFormat, &status);
  ASSERT_EQ(status, 1);
  const Bytes far = write(kFar, qf::kPsbFormat, &status);
  if (status == 0) GTEST_SKIP() << "no sparse file of 4.5 GB here";
  EXPECT_EQ(status, 1);
  EXPECT_EQ(far, near);
  write(kFar, qf::kPsdFormat, &status);
  EXPECT_EQ(status, qf::kSeekFailed);
  EXPECT_TRUE(write(kPrefix, qf::kPsdFormat, &status).empty());
  EXPECT_EQ(status, qf::kBadLayerRequest);
}

TEST_F(LayerWriterTest, LayerTableReadsTheWrittenRecords) {
  LayerList list;
  list.Add(MakeImage(6, 3, 32, 1));
  list.Add(MakeImage(0, 3, 32, 2));
  list.Add(MakeImage(5, 4, 32, 3), 6);
  LayerInfoRecord info[3] = {Attributes(u"a", 10, 20), Attributes(u"", 0, 0),
                             Attributes(u"c", -7, 2)};
  SaveRequest request = Request(32, list, info, 3);
  // A document around the section: header, no colour data, no resources.
  qft::PsdSpec recipe;
  recipe.channels = 4;
  recipe.width = recipe.height = 2;
  Bytes head = qft::BuildPsd(recipe);
  head.resize(qft::LayoutOf(recipe).layerSectionLength);
  const qft::TempFile target = qft::TempFile::Reserve();
  {
    qft::KernelFile file(target.u16path(), kFileOpenCreateTruncate, kFilePermWrite);
    ASSERT_EQ(FileWrite(file.fd(), head.data(), static_cast<std::uint32_t>(head.size())),
              static_cast<std::int32_t>(head.size()));
    ASSERT_EQ(qf::WriteLayerSection(&request, file.fd()), 1);
  }
  qft::KernelFile file(target.u16path());
  qf::LayerTable table{0, nullptr};
  std::int32_t nonEmpty = -1;
  ASSERT_EQ(qf::ReadLayerTable(file.fd(), &table, &nonEmpty), 1);
  ASSERT_EQ(table.layerCount, 3);
  std::vector<qf::LayerRecord> records(3);
  table.records = records.data();
  ASSERT_EQ(qf::ReadLayerTable(file.fd(), &table, &nonEmpty), 1);
  EXPECT_EQ(nonEmpty, 2);
  struct Rect {
    std::int32_t top, left, bottom, right;
  };
  const Rect expected[] = {{20, 10, 23, 16}, {0, 0, 3, 0}, {2, -7, 7, -3}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].top, expected[i].top) << i;
    EXPECT_EQ(records[i].left, expected[i].left) << i;
    EXPECT_EQ(records[i].bottom, expected[i].bottom) << i;
    EXPECT_EQ(records[i].right, expected[i].right) << i;
    EXPECT_EQ(records[i].channelCount, 4) << i;
    EXPECT_EQ(records[i].maskTop | records[i].maskBottom, 0) << i;
  }
}

// --- Whole documents through the exports ------------------------------------------

// A host that saves a grey-ramp composite of `bits` with the request's
// layers; the composite itself is save_test's concern.
class LayerSaveHost {
 public:
  LayerSaveHost(const std::u16string& path, std::int32_t bits, LayerList& list,
                LayerInfoRecord* info, std::int32_t count)
      : path_(path) {
    request.fileName = path_.c_str();
    request.bitmap = &source;
    request.bitsPerPixel = bits;
    request.callbackArg1 = reinterpret_cast<QfPassThrough>(this);
    request.layerBitmapList = list.list;
    request.layerInfo = info;
    request.layerCount = count;
    request.prepareRows = &Prepare;
    request.fetchRow = &Fetch;
    request.releaseRows = &Release;
    source.structSize = kBitmapHandleSize;
    source.width = 6;
    source.height = 4;
    source.bitsPerPixel = bits;
    source.orientation = 1;
  }
  LayerSaveHost(const LayerSaveHost&) = delete;
  LayerSaveHost& operator=(const LayerSaveHost&) = delete;

  alignas(8) SaveRequest request{};
  alignas(8) BitmapHandle source{};
  alignas(8) BitmapHandle prepared{};
  Bytes rowBuffer;

 private:
  static std::int32_t QF_CALL Prepare(BitmapHandle* src, BitmapHandle** prep, std::int32_t bits,
                                      std::uint32_t*, std::uint8_t** rows, std::int32_t,
                                      QfPassThrough arg1, QfPassThrough,
                                      std::uint8_t** palette) {
    LayerSaveHost* host = reinterpret_cast<LayerSaveHost*>(arg1);
    BitmapHandle& p = host->prepared;
    p.structSize = kBitmapHandleSize;
    p.width = src->width;
    p.height = src->height;
    p.bitsPerPixel = bits;
    p.bytesPerRow = (src->width * bits + 31) / 32 * 4;
    p.xResolution = p.yResolution = 72;
    host->rowBuffer.assign(static_cast<std::size_t>(p.bytesPerRow), 0);
    *prep = &p;
    *rows = host->rowBuffer.data();
    *palette = nullptr;
    return 1;
  }
  static std::int32_t QF_CALL Fetch(BitmapHandle*, BitmapHandle*, std::uint8_t* buffer,
                                    std::int32_t row, std::int32_t, std::uint32_t,
                                    QfPassThrough arg1, QfPassThrough, std::uint8_t*) {
    LayerSaveHost* host = reinterpret_cast<LayerSaveHost*>(arg1);
    for (std::size_t i = 0; i < host->rowBuffer.size(); ++i) {
      buffer[i] = static_cast<std::uint8_t>(row * 16 + static_cast<std::int32_t>(i));
    }
    return 1;
  }
  static std::int32_t QF_CALL Release(BitmapHandle*, BitmapHandle**, std::uint32_t*,
                                      std::uint8_t**, std::uint8_t**) {
    return 1;
  }

  std::u16string path_;
};

class LayerDocumentTest : public LayerWriterTest {
 protected:
  void SetUp() override {
    LayerWriterTest::SetUp();
    dir_ = qft::UniqueTempPath(".layers");
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    LayerWriterTest::TearDown();
  }
  std::string Target() const { return dir_ + "/layers.psd"; }
  bool DirectoryEmpty() const { return std::filesystem::is_empty(dir_); }

  std::string dir_;
};

Bytes InterleaveRgba(const LayerImage& image, const Bytes& alpha) {
  Bytes out;
  const Bytes r = image.Plane(0), g = image.Plane(1), b = image.Plane(2);
  for (std::size_t i = 0; i < r.size(); ++i) {
    out.insert(out.end(), {r[i], g[i], b[i], alpha[i]});
  }
  return out;
}

TEST_F(LayerDocumentTest, SavedLayersLoadBackThroughTheExports) {
  LayerList list;
  const LayerImage rgba = MakeImage(5, 3, 32, 31);
  const LayerImage rgb = MakeImage(4, 6, 24, 32);
  const LayerImage maskImage = MakeImage(4, 6, 8, 90);
  KernelBitmap mask;
  CreateBitmap(maskImage, &mask);
  list.Add(rgba);
  list.Add(MakeImage(0, 2, 32, 0));  // empty: hosts do not see it
  list.Add(rgb);
  LayerInfoRecord info[3] = {Attributes(u"first \u00e9t\u00e9", 1, 2), Attributes(u""),
                             Attributes(u"", -2, 3)};
  info[0].opacity = 200;
  info[0].clipping = 1;
  std::memcpy(info[0].blendKey, "scrn", 4);
  info[2].maskBitmap = &mask.handle;
  {
    LayerSaveHost saver(qft::ToU16(Target()), 32, list, info, 3);
    ASSERT_EQ(fltSave(&saver.request), 1);
  }
  struct Expected {
    std::int32_t hostIndex;
    std::int32_t width, height, left, top;
    Bytes pixels;
    std::u16string name;
    std::uint8_t opacity, clipping;
    const char* key;
  };
  const Expected expected[] = {
      {0, 5, 3, 1, 2, InterleaveRgba(rgba, rgba.Plane(3)), u"first \u00e9t\u00e9", 200, 1, "scrn"},
      {1, 4, 6, -2, 3, InterleaveRgba(rgb, maskImage.Plane(0)), u"NERU  2", 255, 0, "norm"},
  };
  for (const Expected& e : expected) {
    qft::TestHost host(qft::ToU16(Target()));
    host.UseLayer(e.hostIndex);
    ASSERT_EQ(host.RunInfo(fltInfo), 1) << e.hostIndex;
    EXPECT_EQ(host.fileInfo.layerCount, 2);
    ASSERT_EQ(host.fileInfo.width, e.width);
    ASSERT_EQ(host.fileInfo.height, e.height);
    ASSERT_EQ(host.fileInfo.bitsPerPixel, 32);
    ASSERT_EQ(BitmapCreate(&host.bitmap, kBitmapHandleSize, 1, e.width, e.height, 32, 0, nullptr,
                           1, 0, 0),
              1);
    host.rowBytes = 4 * e.width;
    ASSERT_EQ(host.RunLoad(fltLoad), 1) << e.hostIndex;
    Bytes pixels;
    for (const auto& row : host.rows) pixels.insert(pixels.end(), row.bytes.begin(), row.bytes.end());
    EXPECT_EQ(pixels, e.pixels) << e.hostIndex;
    EXPECT_EQ(std::u16string(host.layerInfo.name), e.name);
    EXPECT_EQ(host.layerInfo.left, e.left);
    EXPECT_EQ(host.layerInfo.top, e.top);
    EXPECT_EQ(host.layerInfo.opacity, e.opacity);
    EXPECT_EQ(host.layerInfo.clipping, e.clipping);
    EXPECT_EQ(std::string(host.layerInfo.blendKey, 4), e.key);
  }
}

TEST_F(LayerDocumentTest, FailedSavesWithLayersLeaveNothingBehind) {
  LayerList list;
  list.Add(MakeImage(5, 3, 32, 1));
  list.Add(MakeImage(4, 2, 24, 2), 6);
  const struct {
    KernelFault kind;
    std::int32_t status;
  } kinds[] = {{kFaultAlloc, qf::kNoMemory}, {kFaultWrite, qf::kShortWrite},
               {kFaultSeek, qf::kSeekFailed}};
  for (const auto& k : kinds) {
    std::uint32_t nth = 1;
    for (;; ++nth) {
      ASSERT_LT(nth, 2000u);
      // No attribute table: the driver makes the default one.
      LayerSaveHost saver(qft::ToU16(Target()), 24, list, nullptr, 2);
      const KernelMemoryStats before = Live();
      KernelFailNth(k.kind, nth);
      const std::int32_t status = fltSave(&saver.request);
      KernelResetFaults();
      ExpectSameLive(before, "fault " + std::to_string(k.kind) + " at " + std::to_string(nth));
      if (status == 1) break;
      // A write the kernel defers may surface only when the file is closed.
      EXPECT_EQ(status, k.status) << "fault " << k.kind << " at " << nth;
      EXPECT_TRUE(DirectoryEmpty()) << k.kind << " at " << nth;
    }
    EXPECT_GT(nth, 1u) << "fault kind " << k.kind << " never reached";
    std::filesystem::remove(Target());
  }
}

}  // namespace

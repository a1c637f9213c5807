// The sample document, read back by a reader written here from the file
// layout: every length must account for exactly the bytes that follow it,
// and every RLE row must decode to its row width.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "packbits.h"
#include "sample.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A bounds-checked big-endian reader; running past the end throws, which
// fails the test that did it.
class Reader {
 public:
  explicit Reader(const Bytes& bytes) : bytes_(bytes) {}
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return bytes_.size() - pos_; }
  const std::uint8_t* Take(std::size_t n) {
    if (n > left()) throw std::out_of_range("read past the end at " + std::to_string(pos_));
    const std::uint8_t* p = bytes_.data() + pos_;
    pos_ += n;
    return p;
  }
  std::uint8_t U8() { return *Take(1); }
  std::uint16_t U16() {
    const std::uint8_t* p = Take(2);
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
  }
  std::uint32_t U32() {
    const std::uint32_t high = U16();
    return high << 16 | U16();
  }
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
  std::string Text(std::size_t n) {
    const std::uint8_t* p = Take(n);
    return std::string(p, p + n);
  }

 private:
  const Bytes& bytes_;
  std::size_t pos_ = 0;
};

// Reads RLE planes (count table first) and returns each plane's samples.
std::vector<Bytes> ReadRlePlanes(Reader& r, std::size_t planes, std::size_t width,
                                 std::size_t height) {
  std::vector<std::uint16_t> counts;
  for (std::size_t i = 0; i < planes * height; ++i) counts.push_back(r.U16());
  std::vector<Bytes> out(planes);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const std::uint8_t* packed = r.Take(counts[i]);
    const auto row = qft::PackBitsDecode(packed, counts[i], width);
    if (!row) throw std::runtime_error("bad RLE row " + std::to_string(i));
    out[i / height].insert(out[i / height].end(), row->begin(), row->end());
  }
  return out;
}

struct ReadLayer {
  std::int32_t top, left, bottom, right;
  std::vector<std::int16_t> ids;
  std::vector<std::uint32_t> lengths;
  std::string name;
  std::u16string unicodeName;
};

ReadLayer ReadLayerRecord(Reader& r) {
  ReadLayer l;
  l.top = r.I32();
  l.left = r.I32();
  l.bottom = r.I32();
  l.right = r.I32();
  const std::uint16_t channels = r.U16();
  for (std::uint16_t c = 0; c < channels; ++c) {
    l.ids.push_back(static_cast<std::int16_t>(r.U16()));
    l.lengths.push_back(r.U32());
  }
  EXPECT_EQ(r.Text(8), "8BIMnorm");
  EXPECT_EQ(r.U8(), 255);  // opacity
  r.Take(3);
  const std::uint32_t extraLength = r.U32();
  const std::size_t extraEnd = r.pos() + extraLength;
  EXPECT_EQ(r.U32(), 0u);  // mask
  EXPECT_EQ(r.U32(), 0u);  // blending ranges
  const std::size_t nameStart = r.pos();
  l.name = r.Text(r.U8());
  while ((r.pos() - nameStart) % 4 != 0) EXPECT_EQ(r.U8(), 0);
  while (r.pos() < extraEnd) {
    EXPECT_EQ(r.Text(4), "8BIM");
    const std::string key = r.Text(4);
    const std::uint32_t length = r.U32();
    EXPECT_EQ(length % 4, 0u) << key;
    const std::size_t blockEnd = r.pos() + length;
    if (key == "luni") {
      const std::uint32_t units = r.U32();
      EXPECT_LE(4 + 2 * units, length);
      for (std::uint32_t i = 0; i < units; ++i) l.unicodeName.push_back(r.U16());
    }
    r.Take(blockEnd - r.pos());
  }
  EXPECT_EQ(r.pos(), extraEnd) << "extra data of layer " << l.name;
  return l;
}

TEST(QfpsdSampleDocument, EveryLengthAddsUpAndEveryPlaneDecodes) {
  const Bytes doc = qfpsd::BuildSampleDocument();
  Reader r(doc);
  EXPECT_EQ(r.Text(4), "8BPS");
  EXPECT_EQ(r.U16(), 1);
  EXPECT_EQ(r.Text(6), std::string(6, '\0'));
  EXPECT_EQ(r.U16(), 3);    // channels
  EXPECT_EQ(r.U32(), 48u);  // height
  EXPECT_EQ(r.U32(), 64u);  // width
  EXPECT_EQ(r.U16(), 8);
  EXPECT_EQ(r.U16(), 3);  // RGB
  EXPECT_EQ(r.U32(), 0u);

  // Resources: one resolution block of 72 dpi both ways.
  ASSERT_EQ(r.U32(), 28u);
  EXPECT_EQ(r.Text(4), "8BIM");
  EXPECT_EQ(r.U16(), 1005);
  EXPECT_EQ(r.U16(), 0);  // empty name, padded
  ASSERT_EQ(r.U32(), 16u);
  for (int axis = 0; axis < 2; ++axis) {
    EXPECT_EQ(r.U32(), 72u << 16);
    EXPECT_EQ(r.U16(), 1);
    EXPECT_EQ(r.U16(), 1);
  }

  const std::uint32_t sectionLength = r.U32();
  const std::size_t sectionEnd = r.pos() + sectionLength;
  const std::uint32_t infoLength = r.U32();
  EXPECT_EQ(infoLength % 2, 0u);
  const std::size_t infoEnd = r.pos() + infoLength;
  ASSERT_EQ(r.U16(), 3);
  std::vector<ReadLayer> layers;
  for (int i = 0; i < 3; ++i) layers.push_back(ReadLayerRecord(r));

  struct Expected {
    std::int32_t top, left, bottom, right;
    std::string name;
    std::u16string unicodeName;
    std::uint16_t compression;
  };
  const Expected expected[] = {
      {4, 6, 20, 22, "Raw square", u"", 0},
      {0, 0, 0, 0, "Empty", u"", 0},
      {14, 28, 44, 58, "RLE disc", u"RLE disc \u2013 \u00e9t\u00e9", 1},
  };
  for (int i = 0; i < 3; ++i) {
    const ReadLayer& l = layers[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ((std::vector<std::int32_t>{l.top, l.left, l.bottom, l.right}),
              (std::vector<std::int32_t>{e.top, e.left, e.bottom, e.right}));
    EXPECT_EQ(l.name, e.name);
    EXPECT_EQ(l.unicodeName, e.unicodeName);
    EXPECT_EQ(l.ids, (std::vector<std::int16_t>{-1, 0, 1, 2}));
  }
  // Channel image data, in record order; each length covers its channel.
  std::vector<Bytes> discAlpha;
  for (int i = 0; i < 3; ++i) {
    const ReadLayer& l = layers[i];
    const auto w = static_cast<std::size_t>(l.right - l.left);
    const auto h = static_cast<std::size_t>(l.bottom - l.top);
    for (std::size_t c = 0; c < l.ids.size(); ++c) {
      SCOPED_TRACE(l.name + " channel " + std::to_string(l.ids[c]));
      const std::size_t start = r.pos();
      const std::uint16_t compression = r.U16();
      EXPECT_EQ(compression, expected[i].compression);
      if (w * h == 0) {
        // nothing but the compression word
      } else if (compression == 1) {
        const std::vector<Bytes> plane = ReadRlePlanes(r, 1, w, h);
        if (c == 0) discAlpha = plane;
      } else {
        r.Take(w * h);
      }
      EXPECT_EQ(r.pos() - start, l.lengths[c]);
    }
  }
  ASSERT_LE(r.pos(), infoEnd);
  EXPECT_LE(infoEnd - r.pos(), 1u);  // at most the pad byte
  r.Take(infoEnd - r.pos());
  EXPECT_EQ(r.U32(), 0u);  // global layer mask
  EXPECT_EQ(r.pos(), sectionEnd);
  // The disc is transparent in its corners and opaque in its centre.
  ASSERT_EQ(discAlpha.size(), 1u);
  EXPECT_EQ(discAlpha[0][0], 0);
  EXPECT_EQ(discAlpha[0][15 * 30 + 15], 255);

  // The RLE composite fills the rest of the file exactly.
  EXPECT_EQ(r.U16(), 1);
  const std::vector<Bytes> rgb = ReadRlePlanes(r, 3, 64, 48);
  EXPECT_EQ(r.left(), 0u);
  auto pixel = [&](int x, int y) {
    const auto at = static_cast<std::size_t>(y * 64 + x);
    return std::vector<int>{rgb[0][at], rgb[1][at], rgb[2][at]};
  };
  EXPECT_EQ(pixel(0, 0), (std::vector<int>{0, 0, 0x40}));       // background
  EXPECT_EQ(pixel(63, 47), (std::vector<int>{252, 235, 0x40}));  // its far corner
  EXPECT_EQ(pixel(8, 0), (std::vector<int>{32, 0, 0xC0}));       // the next check
  EXPECT_EQ(pixel(6, 4), (std::vector<int>{255, 0, 0x40}));      // the square
  EXPECT_EQ(pixel(43, 29), (std::vector<int>{0x20, 15 * 8, 0xE0}));  // the disc
}

}  // namespace

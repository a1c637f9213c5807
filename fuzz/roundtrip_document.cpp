#include "roundtrip_document.h"

#include <cstdio>
#include <cstring>

#include "qf_platform.h"
#include "qf_records.h"

namespace qfrt {
namespace {

constexpr std::uint32_t kMaxNameUnits = kLayerNameUnits - 1;
constexpr std::size_t kMaxNameBytes = 255;

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Big-endian fields of the saved file, each read checked against its end;
// the first field that is not there or not as expected is remembered.
class Reader {
 public:
  explicit Reader(const Bytes& file) : f_(file) {}

  bool Has(std::size_t n) {
    if (pos_ + n <= f_.size()) return true;
    Fail("the file ends inside a field");
    return false;
  }
  std::uint32_t Be(std::size_t n) {
    if (!Has(n)) return 0;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | f_[pos_ + i];
    pos_ += n;
    return v;
  }
  // A length field, 8 bytes wide in a large document; the documents here
  // are small, so its upper half is 0.
  std::uint32_t Length(bool wide, const std::string& what) {
    if (wide) Expect(Be(4), 0, what + " (upper half)");
    return Be(4);
  }
  std::string Text(std::size_t n) {
    if (!Has(n)) return {};
    std::string s(reinterpret_cast<const char*>(f_.data() + pos_), n);
    pos_ += n;
    return s;
  }
  void Expect(std::uint32_t got, std::uint32_t want, const std::string& what) {
    if (got != want) {
      Fail(what + " is " + std::to_string(got) + ", expected " + std::to_string(want));
    }
  }
  void ExpectText(std::size_t n, const char* want, const std::string& what) {
    if (Text(n) != std::string(want, n)) Fail(what + " is not \"" + std::string(want, n) + "\"");
  }
  void Fail(const std::string& what) {
    if (error_.empty()) error_ = what + " (offset " + std::to_string(pos_) + ")";
  }
  std::size_t pos() const { return pos_; }
  void Seek(std::size_t p) { pos_ = p; }
  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }

 private:
  const Bytes& f_;
  std::size_t pos_ = 0;
  std::string error_;
};

// One run-length block: a count for each of `rows` rows, then the rows,
// each of which must decode to exactly `rowLength` bytes with no packet
// the encoder never writes.  Returns the bytes the rows take.
// Counts are 4 bytes in a large document (`large`), 2 in a PSD.
std::uint32_t ReadRleBlock(Reader& in, const Bytes& file, std::uint32_t rows,
                           std::size_t rowLength, const std::string& what, Bytes* decoded,
                           bool large) {
  std::vector<std::uint32_t> counts(rows);
  std::uint32_t total = 0;
  for (std::uint32_t r = 0; r < rows; ++r) total += counts[r] = in.Be(large ? 4 : 2);
  for (std::uint32_t r = 0; r < rows && in.ok(); ++r) {
    if (!in.Has(counts[r])) return total;
    std::size_t p = in.pos();
    const std::size_t end = p + counts[r];
    std::size_t produced = 0;
    while (p < end) {
      const std::uint8_t h = file[p++];
      if (h == 0x7F || h == 0x80 || h == 0x81) {
        in.Fail(what + " row " + std::to_string(r) + ": packet header " + std::to_string(h));
        return total;
      }
      const std::size_t n = h < 0x80 ? h + 1u : 257u - h;
      const std::size_t take = h < 0x80 ? n : 1;
      if (p + take > end) break;
      for (std::size_t k = 0; k < n; ++k) decoded->push_back(file[h < 0x80 ? p + k : p]);
      produced += n;
      p += take;
    }
    if (p != end || produced != rowLength) {
      in.Fail(what + " row " + std::to_string(r) + " decodes to " + std::to_string(produced) +
              " bytes, expected " + std::to_string(rowLength));
    }
    in.Seek(end);
  }
  return total;
}

// A layer record from its rectangle to the end of its name blocks.
void ReadLayerRecord(Reader& in, const LayerCase& l, std::size_t index, std::uint32_t channels,
                     bool large, std::vector<std::uint32_t>* lengths) {
  const std::string at = "layer " + std::to_string(index) + " ";
  in.Expect(in.Be(4), static_cast<std::uint32_t>(l.top), at + "top");
  in.Expect(in.Be(4), static_cast<std::uint32_t>(l.left), at + "left");
  in.Expect(in.Be(4), static_cast<std::uint32_t>(l.top + l.height), at + "bottom");
  in.Expect(in.Be(4), static_cast<std::uint32_t>(l.left + l.width), at + "right");
  in.Expect(in.Be(2), channels, at + "channel count");
  for (std::uint32_t k = 0; k < channels; ++k) {
    in.Expect(in.Be(2), (k + 0xFFFFu) & 0xFFFFu, at + "channel id");
    lengths->push_back(in.Length(large, at + "channel length"));
  }
  in.ExpectText(4, "8BIM", at + "blend signature");
  in.ExpectText(4, l.blendKey, at + "blend key");
  in.Expect(in.Be(1), l.opacity, at + "opacity");
  in.Expect(in.Be(1), l.clipping, at + "clipping");
  in.Expect(in.Be(1), 9, at + "flags");
  in.Expect(in.Be(1), 0, at + "filler");
  const std::uint32_t extra = in.Be(4);
  const std::size_t extraStart = in.pos();
  in.Expect(in.Be(4), 0, at + "mask data length");
  in.Expect(in.Be(4), 40, at + "blending ranges length");
  for (int i = 0; i < 10; ++i) in.Expect(in.Be(4), 0xFFFF, at + "blending range");

  const std::u16string units = ExpectedUnicodeName(l, index);
  const std::string text = ExpectedTextName(units);
  const std::uint32_t length = in.Be(1);
  in.Expect(length, static_cast<std::uint32_t>(text.size()), at + "name length");
  if (in.ok() && in.Text(length) != text) in.Fail(at + "8-bit name");
  const std::size_t field = (1 + length + 3) / 4 * 4;
  for (std::size_t i = 1 + length; i < field; ++i) in.Expect(in.Be(1), 0, at + "name padding");

  in.ExpectText(8, "8BIMluni", at + "unicode block");
  in.Expect(in.Be(4), 4 + 2 * static_cast<std::uint32_t>(units.size()), at + "luni length");
  in.Expect(in.Be(4), static_cast<std::uint32_t>(units.size()), at + "luni count");
  for (std::size_t u = 0; u < units.size() && in.ok(); ++u) {
    if (in.Be(2) != units[u]) in.Fail(at + "luni unit " + std::to_string(u));
  }
  in.Expect(static_cast<std::uint32_t>(in.pos() - extraStart), extra, at + "extra data length");
}

}  // namespace

std::vector<LayerCase> LayersAsSaved(const SaveCase& c) {
  std::vector<LayerCase> layers = c.layers;
  if (!c.defaultAttributes) return layers;
  for (LayerCase& l : layers) {
    l.left = l.top = 0;
    l.opacity = 255;
    l.clipping = 0;
    std::memcpy(l.blendKey, "norm", 4);
    l.name = u"Layer";
    l.mask = MaskKind::kNone;
  }
  return layers;
}

bool SavesLayers(const SaveCase& c) {
  return c.withList && (c.defaultAttributes ? !c.layers.empty() : c.layerCount != 0);
}

std::size_t RowLength(const SaveCase& c) {
  return c.bits == 1 ? (static_cast<std::size_t>(c.width) + 7) / 8
                     : static_cast<std::size_t>(c.width);
}

std::vector<Bytes> ExpectedPlanes(const SaveCase& c) {
  const std::size_t channels = static_cast<std::size_t>(c.bits + 7) / 8;
  const bool invert = c.bits == 1 && c.palette[2] != 255;  // red of entry 0
  std::vector<Bytes> planes(channels);
  for (const Bytes& row : c.rows) {
    for (std::size_t k = 0; k < channels; ++k) {
      for (std::size_t i = 0; i < RowLength(c); ++i) {
        const std::uint8_t b = c.bits == 1 ? row[i] : row[i * channels + k];
        planes[k].push_back(invert ? static_cast<std::uint8_t>(~b) : b);
      }
    }
  }
  return planes;
}

std::u16string ExpectedUnicodeName(const LayerCase& l, std::size_t index) {
  std::u16string units;
  for (std::size_t i = 0; i < l.name.size() && i < kMaxNameUnits && l.name[i] != 0; ++i) {
    units.push_back(l.name[i]);
  }
  // A pair that the field's end cuts goes whole.
  if (units.size() == kMaxNameUnits && l.name.size() > kMaxNameUnits && IsHigh(units.back()) &&
      IsLow(l.name[kMaxNameUnits])) {
    units.pop_back();
  }
  if (!units.empty()) return units;
  char text[16];
  std::snprintf(text, sizeof text, "NERU%3d", static_cast<int>(index));
  for (const char* p = text; *p != 0; ++p) units.push_back(static_cast<char16_t>(*p));
  return units;
}

std::string ExpectedTextName(const std::u16string& units) {
  // The code page's form of the longest prefix of whole characters (a
  // surrogate pair is one) that fits the length byte.
  const auto convert = [&](std::size_t n) -> std::string {
    char out[4 * kLayerNameUnits];
    const std::int32_t bytes =
        PlatformWideToAnsi(units.data(), static_cast<std::int32_t>(n), out, sizeof out);
    return bytes > 0 ? std::string(out, static_cast<std::size_t>(bytes)) : std::string();
  };
  for (std::size_t n = units.size(); n > 0;) {
    const std::string text = convert(n);
    if (text.empty()) return text;
    if (text.size() <= kMaxNameBytes) return text;
    n -= n >= 2 && IsLow(units[n - 1]) && IsHigh(units[n - 2]) ? 2 : 1;
  }
  return {};
}

Bytes ExpectedLayerRgba(const LayerCase& l) {
  const std::size_t pixels = static_cast<std::size_t>(l.width) * static_cast<std::size_t>(l.height);
  const std::size_t n = static_cast<std::size_t>(l.bits / 8);
  Bytes rgba;
  for (std::size_t p = 0; p < pixels; ++p) {
    for (std::size_t k = 0; k < 3; ++k) rgba.push_back(l.pixels[p * n + (n == 1 ? 0 : k)]);
    rgba.push_back(l.mask == MaskKind::kPlane ? l.maskPixels[p]
                   : l.bits == 32            ? l.pixels[p * 4 + 3]
                                             : 255);
  }
  return rgba;
}

std::string CheckSavedRequest(const SaveCase& c, const SaveResult& saved) {
  const bool rgbOrder = c.sourceBits == 24 && c.bits == 24;
  if (saved.flagsAfter != (kHostFlags | (rgbOrder ? kRgbOrderFlag : 0))) {
    return "flags after the save: " + std::to_string(saved.flagsAfter);
  }
  if (c.withList && c.defaultAttributes) {
    if (!saved.layerInfoAfterIsNull) return "the module's default records stay in the request";
    if (saved.layerCountAfter != static_cast<std::int32_t>(c.layers.size())) {
      return "layerCount after the save: " + std::to_string(saved.layerCountAfter);
    }
  } else if (saved.layerCountAfter != c.layerCount) {
    return "layerCount changed to " + std::to_string(saved.layerCountAfter);
  }
  return "";
}

std::string CheckDocumentBytes(const SaveCase& c, const Bytes& file) {
  Reader in(file);
  const std::uint32_t channels = static_cast<std::uint32_t>(c.bits + 7) / 8;
  in.ExpectText(4, "8BPS", "signature");
  in.Expect(in.Be(2), c.large ? 2 : 1, "version");
  for (int i = 0; i < 6; ++i) in.Expect(in.Be(1), 0, "reserved byte");
  in.Expect(in.Be(2), channels, "channels");
  in.Expect(in.Be(4), static_cast<std::uint32_t>(c.height), "height");
  in.Expect(in.Be(4), static_cast<std::uint32_t>(c.width), "width");
  in.Expect(in.Be(2), c.bits == 1 ? 1 : 8, "depth");
  in.Expect(in.Be(2), c.bits == 1 ? 0 : c.bits == 8 ? 2 : 3, "colour mode");
  in.Expect(in.Be(4), c.bits == 8 ? 768 : 0, "colour mode data length");
  if (c.bits == 8) {
    // Planar: all reds, all greens, all blues; the host's entries are
    // blue, green, red.
    for (std::size_t plane = 0; plane < 3; ++plane) {
      for (std::size_t i = 0; i < 256; ++i) {
        if (in.Be(1) != c.palette[4 * i + 2 - plane]) in.Fail("palette entry " + std::to_string(i));
      }
    }
  }
  in.Expect(in.Be(4), 28, "image resources length");
  in.ExpectText(4, "8BIM", "resource signature");
  in.Expect(in.Be(2), 1005, "resource id");
  in.Expect(in.Be(2), 0, "resource name");
  in.Expect(in.Be(4), 16, "resource size");
  for (std::uint16_t res : {c.xResolution, c.yResolution}) {
    in.Expect(in.Be(4), static_cast<std::uint32_t>(res) << 16, "resolution");
    in.Expect(in.Be(2), 1, "resolution unit");
    in.Expect(in.Be(2), 1, "display unit");
  }

  const std::uint32_t sectionLength = in.Length(c.large, "layer section length");
  const std::size_t sectionStart = in.pos();
  const bool layered = SavesLayers(c);
  if (!layered) {
    in.Expect(sectionLength, 0, "layer section length");
  } else {
    const std::vector<LayerCase> layers = LayersAsSaved(c);
    const std::uint32_t layerChannels = c.bits == 8 ? 2 : 4;
    const std::uint32_t lengthBytes = c.large ? 8 : 4;
    in.Expect(in.Length(c.large, "layer info length"), sectionLength - lengthBytes,
              "layer info length");
    in.Expect(in.Be(2), static_cast<std::uint32_t>(layers.size()), "layer count");
    std::vector<std::uint32_t> lengths;
    for (std::size_t i = 0; i < layers.size() && in.ok(); ++i) {
      ReadLayerRecord(in, layers[i], i, layerChannels, c.large, &lengths);
    }
    for (std::size_t i = 0; i < layers.size() && in.ok(); ++i) {
      const LayerCase& l = layers[i];
      for (std::uint32_t k = 0; k < layerChannels && in.ok(); ++k) {
        const std::string what = "layer " + std::to_string(i) + " channel " + std::to_string(k);
        const std::size_t start = in.pos();
        const std::uint32_t compression = in.Be(2);
        Bytes samples;
        if (l.width == 0 || l.height == 0) {
          in.Expect(compression, 0, what + " compression");
        } else {
          in.Expect(compression, 1, what + " compression");
          ReadRleBlock(in, file, static_cast<std::uint32_t>(l.height),
                       static_cast<std::size_t>(l.width), what, &samples, c.large);
        }
        in.Expect(static_cast<std::uint32_t>(in.pos() - start), lengths[i * layerChannels + k],
                  what + " length");
        // Transparency first, then red, green, blue (or the index).
        const Bytes rgba = ExpectedLayerRgba(l);
        const std::size_t sample = k == 0 ? 3 : k - 1;
        for (std::size_t p = 0; p < samples.size() && in.ok(); ++p) {
          if (samples[p] != rgba[4 * p + sample]) in.Fail(what + " sample " + std::to_string(p));
        }
      }
    }
    if ((in.pos() - sectionStart) % 2 != 0) in.Expect(in.Be(1), 0, "pad byte");
    in.Expect(static_cast<std::uint32_t>(in.pos() - sectionStart), sectionLength,
              "layer section length");
  }

  in.Expect(in.Be(2), 1, "image data compression");
  Bytes decoded;
  ReadRleBlock(in, file, static_cast<std::uint32_t>(c.height) * channels, RowLength(c),
               "image data", &decoded, c.large);
  if (in.ok() && in.pos() != file.size()) in.Fail("bytes after the image data");
  if (in.ok()) {
    Bytes planes;
    for (const Bytes& p : ExpectedPlanes(c)) planes.insert(planes.end(), p.begin(), p.end());
    if (decoded != planes) in.Fail("image data differs from the delivered rows");
  }
  return in.ok() ? "" : "file: " + in.error();
}

}  // namespace qfrt

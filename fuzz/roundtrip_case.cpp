#include "roundtrip_case.h"

#include <algorithm>
#include <cstring>

namespace qfrt {
namespace {

// The input's bytes one by one; past their end, an xorshift generator
// seeded from them, so that a short input still gives pixels and names
// that are not all zero.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
    for (std::size_t i = 0; i < size; ++i) state_ = (state_ ^ data[i]) * 0x100000001b3ull;
  }

  std::uint8_t Byte() {
    if (pos_ < size_) return data_[pos_++];
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::uint8_t>(state_ >> 24);
  }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() << 8 | Byte()); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(U16()) << 16 | U16(); }
  // A value in [0, n).
  std::uint32_t Below(std::uint32_t n) { return n <= 256 ? Byte() % n : U32() % n; }
  bool OneIn(std::uint32_t n) { return Below(n) == 0; }

  // Pixel bytes with the runs the encoder must handle: literal stretches,
  // runs shorter and longer than a packet, and pairs.
  void Fill(Bytes* out, std::size_t n) {
    out->resize(n);
    std::size_t i = 0;
    while (i < n) {
      const std::uint8_t mode = Byte();
      const std::uint8_t value = Byte();
      std::size_t run = 0;
      switch (mode & 3) {
        case 0: run = 1 + (mode >> 2); break;             // literals
        case 1: run = 2 + (mode >> 2) * 4; break;         // up to 254 equal bytes
        case 2: run = 2; break;                           // a pair
        default: run = 1 + (mode >> 2) % 8; break;        // a short literal tail
      }
      for (std::size_t k = 0; k < run && i < n; ++k, ++i) {
        (*out)[i] = (mode & 3) == 0 || (mode & 3) == 3 ? Byte() : value;
      }
    }
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::uint64_t state_ = 0xcbf29ce484222325ull;
};

// Rows longer than this cannot have their encoded size recorded; widths on
// both sides of it are worth a case.
constexpr std::int32_t kLongestRow = 32511;

std::int32_t DocumentWidth(Input& in, std::int32_t bits) {
  switch (in.Below(16)) {
    case 0: return 1;
    case 1: return 0;
    case 2: {
      // At the longest row the writer takes, and one past it.
      const std::int32_t edge = bits == 1 ? kLongestRow * 8 : kLongestRow;
      return edge + static_cast<std::int32_t>(in.Below(2)) * (bits == 1 ? 8 : 1);
    }
    case 3: return 100 + static_cast<std::int32_t>(in.Below(300));
    default: return 1 + static_cast<std::int32_t>(in.Below(40));
  }
}

// A position: mostly near the document, sometimes far outside it, now and
// then at the edge of the 32-bit coordinates.
std::int32_t Position(Input& in, std::int32_t extent) {
  switch (in.Below(8)) {
    case 0: return static_cast<std::int32_t>(in.U32());
    case 1: return INT32_MAX - static_cast<std::int32_t>(in.Below(64));
    case 2: return INT32_MIN + static_cast<std::int32_t>(in.Below(64));
    case 3: return -static_cast<std::int32_t>(in.Below(64));
    default: return static_cast<std::int32_t>(in.Below(static_cast<std::uint32_t>(extent) + 16)) - 8;
  }
}

std::u16string Name(Input& in) {
  std::u16string name;
  std::uint32_t length = 0;
  switch (in.Below(8)) {
    case 0: length = 0; break;
    case 1: length = 255 + in.Below(46); break;  // around every limit, up to 300
    default: length = in.Below(24); break;
  }
  for (std::uint32_t i = 0; i < length; ++i) {
    char16_t u = 0;
    switch (in.Below(8)) {
      case 0: u = static_cast<char16_t>(0xD800 + in.Below(0x400)); break;  // high surrogate
      case 1: u = static_cast<char16_t>(0xDC00 + in.Below(0x400)); break;  // low surrogate
      case 2: u = static_cast<char16_t>(in.U16()); break;
      case 3: u = static_cast<char16_t>(0x80 + in.Below(0x780)); break;    // two UTF-8 bytes
      default: u = static_cast<char16_t>(0x20 + in.Below(0x5f)); break;
    }
    if (in.OneIn(64)) u = 0;
    name.push_back(u);
  }
  return name;
}

constexpr const char* kBlendKeys[] = {"norm", "mul ", "scrn", "over", "diss", "dark", "lite",
                                      "diff", "hue ", "sat ", "colr", "lum ", "pass", "lddg"};

LayerCase Layer(Input& in, std::int32_t documentBits, const SaveCase& doc) {
  LayerCase l;
  l.left = Position(in, doc.width);
  l.top = Position(in, doc.height);
  l.opacity = in.OneIn(2) ? 255 : in.Byte();
  l.clipping = in.OneIn(2) ? 0 : in.Byte();
  if (in.OneIn(4)) {
    for (char& c : l.blendKey) c = static_cast<char>(in.Byte());
  } else {
    std::memcpy(l.blendKey, kBlendKeys[in.Below(sizeof kBlendKeys / sizeof kBlendKeys[0])], 4);
  }
  l.name = Name(in);
  l.bits = documentBits == 8 ? 8 : (in.OneIn(2) ? 24 : 32);
  // A layer that does not fit the document's depth is refused.
  if (in.OneIn(48)) l.bits = documentBits == 8 ? 24 : 8;
  l.orientation = in.OneIn(2) ? 1 : 1 + static_cast<std::int32_t>(in.Below(8));
  l.width = in.OneIn(10) ? 0 : static_cast<std::int32_t>(in.Below(24));
  l.height = in.OneIn(10) ? 0 : static_cast<std::int32_t>(in.Below(24));
  if (in.OneIn(64)) {
    // One row at the longest the writer takes, or one byte past it.
    l.width = kLongestRow + static_cast<std::int32_t>(in.Below(2));
    l.height = 1;
  }
  in.Fill(&l.pixels, static_cast<std::size_t>(l.width) * static_cast<std::size_t>(l.height) *
                         static_cast<std::size_t>(l.bits / 8));
  switch (in.Below(16)) {
    case 0: case 1: case 2: case 3: l.mask = MaskKind::kPlane; break;
    case 4: l.mask = MaskKind::kUnallocated; break;
    case 5: if (in.OneIn(4)) l.mask = MaskKind::kWrongSize; break;
    case 6: if (in.OneIn(4)) l.mask = MaskKind::kWrongDepth; break;
    default: break;
  }
  l.maskOrientation = in.OneIn(2) ? 1 : 1 + static_cast<std::int32_t>(in.Below(8));
  if (l.mask == MaskKind::kPlane) {
    in.Fill(&l.maskPixels, static_cast<std::size_t>(l.width) * static_cast<std::size_t>(l.height));
  }
  return l;
}

}  // namespace

std::size_t DeliveredRowBytes(std::int32_t bits, std::int32_t width) {
  const auto w = static_cast<std::size_t>(width);
  return bits == 1 ? (w + 7) / 8 : w * static_cast<std::size_t>(bits / 8);
}

SaveCase DecodeSaveCase(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  SaveCase c;
  static constexpr std::int32_t kDepths[] = {1, 8, 24, 32};
  c.bits = kDepths[in.Below(4)];
  c.sourceBits = in.OneIn(2) ? c.bits : kDepths[in.Below(4)];
  c.orientation = in.OneIn(2) ? 1 : 1 + static_cast<std::int32_t>(in.Below(8));
  c.width = DocumentWidth(in, c.bits);
  // Long rows come one or two at a time, to keep a run short.
  c.height = c.width > 1000 ? 1 + static_cast<std::int32_t>(in.Below(2))
             : in.OneIn(24) ? 0
                            : 1 + static_cast<std::int32_t>(in.Below(40));
  c.xResolution = in.OneIn(4) ? in.U16() : static_cast<std::uint16_t>(1 + in.Below(600));
  c.yResolution = in.OneIn(2) ? c.xResolution : in.U16();
  c.rowPadding = in.OneIn(4) ? in.Below(9) : 0;

  c.palette.resize(256 * 4);
  if (in.OneIn(2)) {
    in.Fill(&c.palette, c.palette.size());
  } else {
    // A grey ramp, white or black first (the sense of 1-bit images).
    const bool blackFirst = in.OneIn(2);
    for (std::uint32_t i = 0; i < 256; ++i) {
      const auto g = static_cast<std::uint8_t>(blackFirst ? i : 255 - i);
      c.palette[4 * i] = c.palette[4 * i + 1] = c.palette[4 * i + 2] = g;
      c.palette[4 * i + 3] = in.Byte();
    }
  }

  const std::size_t rowBytes = DeliveredRowBytes(c.bits, c.width) + c.rowPadding;
  for (std::int32_t y = 0; y < c.height; ++y) {
    Bytes row;
    in.Fill(&row, rowBytes);
    c.rows.push_back(std::move(row));
  }

  // Layers are a matter of 8-, 24- and 32-bit documents; a 1-bit request
  // with layers is refused, and a 32-bit one needs them.
  c.withList = c.bits == 32 ? !in.OneIn(16) : (c.bits == 1 ? in.OneIn(16) : in.OneIn(2));
  if (c.withList) {
    const std::uint32_t count = c.bits == 1 ? 1 : in.Below(9);
    for (std::uint32_t i = 0; i < count; ++i) c.layers.push_back(Layer(in, c.bits, c));
    c.defaultAttributes = in.OneIn(6);
    c.layerCount = static_cast<std::int32_t>(count);
    if (in.OneIn(32)) c.layerCount += in.OneIn(2) ? 1 : -1;
  } else if (c.bits == 32) {
    // A 32-bit request names layers, or is refused without them.
    c.layerCount = in.OneIn(4) ? 0 : 1;
  }

  if (in.OneIn(2)) {
    c.fault.active = true;
    c.fault.inCallback = in.OneIn(5);
    c.fault.kind = static_cast<KernelFault>(in.Below(kFaultKinds));
    c.fault.nth = in.OneIn(2) ? 1 + in.Below(16) : 1 + in.Below(400);
    if (c.fault.inCallback) {
      c.fault.nth = in.Below(static_cast<std::uint32_t>(c.height) * 4 + 1);
      c.fault.callbackStatus = in.OneIn(2) ? -5 : -static_cast<std::int32_t>(in.Below(3000)) - 1;
    }
  }
  // Decided last, so that every earlier choice of an input stays as it was.
  c.large = in.OneIn(4);
  return c;
}

}  // namespace qfrt

// The reading side of the round trip: the saved document through fltInfo
// and fltLoad, as a host asks for it.
#include <cstring>
#include <memory>

#include "Format/file_format.h"
#include "psd/info.h"
#include "psd/load.h"
#include "qf_kernel.h"
#include "qf_records.h"
#include "roundtrip_document.h"

namespace qfrt {
namespace {

constexpr char16_t kRunLength[] = u"Run Length";

// One request of a host: fltInfo with the load that follows, then (when
// asked) fltLoad into a bitmap of the size and depth fltInfo reported.
struct Read {
  std::int32_t infoStatus = 0;
  std::int32_t loadStatus = 0;
  alignas(8) FileInfoRecord info{};
  alignas(8) LayerInfoRecord layer{};
  alignas(8) ChannelInfoRecord channel{};
  std::vector<Bytes> rows;
  std::string breach;
  Bytes palette;  // the loaded bitmap's entries: blue, green, red, unused
  std::size_t rowBytes = 0;
  BitmapHandle* bitmap = nullptr;

  static std::int32_t QF_CALL OnRow(FileInfoRecord* fileInfo, BitmapHandle* target,
                                    std::uint8_t* row, std::int32_t flags, std::int32_t index,
                                    std::int32_t count, QfPassThrough data) {
    Read* r = reinterpret_cast<Read*>(data);
    const auto expected = static_cast<std::int32_t>(r->rows.size());
    const std::int32_t last = r->info.height - 1;
    const std::int32_t wantFlags = 3 | (index == 0 ? 4 : 0) | (index == last ? 8 : 0);
    if (fileInfo != &r->info || target != r->bitmap || index != expected || count != 1 ||
        flags != wantFlags) {
      if (r->breach.empty()) {
        r->breach = "row callback: row " + std::to_string(index) + " flags " +
                    std::to_string(flags) + " (expected row " + std::to_string(expected) + ")";
      }
      return -1;
    }
    // The load frees the bitmap at its end: its palette is seen here.
    if (index == 0 && target->palette != nullptr && target->colorCount > 0) {
      r->palette.assign(target->palette, target->palette + 4 * target->colorCount);
    }
    r->rows.emplace_back(row, row + r->rowBytes);
    return 1;
  }
};

// layer: host layer number or -1; channel: index or -1.
// `large`: through Qfpsbu (the drivers with the large document format).
std::unique_ptr<Read> Ask(const std::u16string& path, std::int32_t layer, std::int32_t channel,
                          bool load, bool large) {
  auto r = std::make_unique<Read>();
  r->info.structSize = kFileInfoExtendedSize;
  r->layer.structSize = kLayerInfoRecordSize;
  alignas(8) LoadRequest request{};
  request.fileName = path.c_str();
  request.fileInfo = &r->info;
  if (layer >= 0) {
    request.layerIndex = layer;
    request.layerInfo = &r->layer;
  }
  if (channel >= 0) {
    request.channelIndex = channel;
    request.channelInfo = &r->channel;
  }
  const std::int32_t fd = FileOpen(path.c_str(), kFileOpenRead, kFilePermRead);
  if (fd == -1) {
    r->breach = "the document cannot be opened";
    return r;
  }
  alignas(8) InfoRequest info{};
  info.file = fd;
  info.fileInfo = &r->info;
  info.loadRequest = &request;
  r->infoStatus = large ? qf::QueryFileInfo(&info, qf::kPsbFormat) : fltInfo(&info);
  FileClose(fd);
  if (r->infoStatus != 1 || !load || r->info.width <= 0 || r->info.height <= 0) return r;

  alignas(8) BitmapHandle bitmap{};
  if (BitmapCreate(&bitmap, kBitmapHandleSize, 1, r->info.width, r->info.height,
                   r->info.bitsPerPixel, 0, nullptr, 1, 0, 0) != 1) {
    r->breach = "host: no bitmap for the load";
    return r;
  }
  r->bitmap = &bitmap;
  r->rowBytes = (static_cast<std::size_t>(r->info.width) *
                     static_cast<std::size_t>(r->info.bitsPerPixel) + 7) / 8;
  request.bitmap = &bitmap;
  request.rowCallback = &Read::OnRow;
  request.callbackData = reinterpret_cast<QfPassThrough>(r.get());
  r->loadStatus = large ? qf::LoadFile(&request, qf::kPsbFormat) : fltLoad(&request);
  BitmapFree(&bitmap);
  r->bitmap = nullptr;
  return r;
}

std::string Int(std::int64_t v) { return std::to_string(v); }

// The rows of a load against width × height samples of `bits` each, taken
// from `expected` (packed rows for 1 bit); padding bits of the last byte
// are not compared.
std::string CompareRows(const Read& r, const Bytes& expected, std::int32_t bits,
                        const std::string& what) {
  if (!r.breach.empty()) return what + ": " + r.breach;
  if (r.loadStatus != 1) return what + ": fltLoad returned " + Int(r.loadStatus);
  if (r.rows.size() != static_cast<std::size_t>(r.info.height)) {
    return what + ": " + Int(static_cast<std::int64_t>(r.rows.size())) + " rows";
  }
  const std::size_t bitsPerRow = static_cast<std::size_t>(r.info.width) * static_cast<std::size_t>(bits);
  for (std::size_t y = 0; y < r.rows.size(); ++y) {
    const std::uint8_t* want = expected.data() + y * r.rowBytes;
    const Bytes& got = r.rows[y];
    const std::size_t whole = bitsPerRow / 8;
    bool same = std::memcmp(got.data(), want, whole) == 0;
    if (same && bitsPerRow % 8 != 0) {
      const auto mask = static_cast<std::uint8_t>(0xFF << (8 - bitsPerRow % 8));
      same = ((got[whole] ^ want[whole]) & mask) == 0;
    }
    if (!same) return what + ": row " + Int(static_cast<std::int64_t>(y)) + " differs";
  }
  return "";
}

std::string CheckComposite(const SaveCase& c, const std::u16string& path) {
  const std::vector<Bytes> planes = ExpectedPlanes(c);
  const std::size_t channels = planes.size();
  const std::unique_ptr<Read> r = Ask(path, -1, -1, true, c.large);
  if (!r->breach.empty()) return "composite: " + r->breach;
  if (r->infoStatus != 1) return "fltInfo returned " + Int(r->infoStatus);
  const FileInfoRecord& info = r->info;
  if (info.width != c.width || info.height != c.height || info.bitsPerPixel != c.bits) {
    return "fltInfo: " + Int(info.width) + "x" + Int(info.height) + " at " + Int(info.bitsPerPixel);
  }
  if (info.xResolution != c.xResolution || info.yResolution != c.yResolution) {
    return "fltInfo: resolution " + Int(info.xResolution) + "/" + Int(info.yResolution);
  }
  if (std::memcmp(info.compression, kRunLength, sizeof kRunLength) != 0) {
    return "fltInfo: compression is not Run Length";
  }
  if (info.channelCount != static_cast<std::int32_t>(channels) || info.colorSpace != 0) {
    return "fltInfo: channels " + Int(info.channelCount);
  }
  if (c.width == 0 || c.height == 0) return "";

  // Interleaved as delivered: channel k is byte k of each pixel.
  Bytes expected;
  if (c.bits == 1) {
    expected = planes[0];
  } else {
    for (std::size_t i = 0; i < planes[0].size(); ++i) {
      for (std::size_t k = 0; k < channels; ++k) expected.push_back(planes[k][i]);
    }
  }
  std::string problem = CompareRows(*r, expected, c.bits, "composite");
  if (!problem.empty()) return problem;
  if (c.bits == 8) {
    // The document's palette, entry by entry.
    if (r->palette.size() != 256 * 4) return "composite: palette of " + Int(static_cast<std::int64_t>(r->palette.size() / 4));
    for (std::size_t i = 0; i < 256; ++i) {
      if (std::memcmp(&r->palette[4 * i], &c.palette[4 * i], 3) != 0) {
        return "composite: palette entry " + Int(static_cast<std::int64_t>(i));
      }
    }
  }
  if (c.bits == 1) {
    // Set bits are black, whatever the host's palette said.
    if (r->palette.size() < 8 || r->palette[0] != 255 || r->palette[1] != 255 ||
        r->palette[2] != 255 || r->palette[4] != 0 || r->palette[5] != 0 || r->palette[6] != 0) {
      return "composite: a 1-bit document loads without white and black";
    }
  }
  for (std::size_t k = 0; k < channels; ++k) {
    const std::unique_ptr<Read> one = Ask(path, -1, static_cast<std::int32_t>(k), true, c.large);
    const std::string what = "channel " + Int(static_cast<std::int64_t>(k));
    if (one->infoStatus != 1 || one->info.bitsPerPixel != (c.bits == 1 ? 1 : 8)) {
      return what + ": fltInfo " + Int(one->infoStatus) + ", " + Int(one->info.bitsPerPixel) + " bits";
    }
    problem = CompareRows(*one, planes[k], one->info.bitsPerPixel, what);
    if (!problem.empty()) return problem;
  }
  return "";
}

std::string CheckLayers(const SaveCase& c, const std::u16string& path) {
  const std::vector<LayerCase> layers = SavesLayers(c) ? LayersAsSaved(c) : std::vector<LayerCase>{};
  // A host sees the layers whose bottom and right are not 0.
  std::vector<std::size_t> shown;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (layers[i].top + layers[i].height != 0 && layers[i].left + layers[i].width != 0) {
      shown.push_back(i);
    }
  }
  const std::unique_ptr<Read> doc = Ask(path, -1, -1, false, c.large);
  if (doc->info.layerCount != static_cast<std::int32_t>(shown.size())) {
    return "fltInfo: layerCount " + Int(doc->info.layerCount) + ", expected " +
           Int(static_cast<std::int64_t>(shown.size()));
  }
  for (std::size_t j = 0; j < shown.size(); ++j) {
    const LayerCase& l = layers[shown[j]];
    const std::string what = "layer " + Int(static_cast<std::int64_t>(shown[j]));
    const std::unique_ptr<Read> r = Ask(path, static_cast<std::int32_t>(j), -1, true, c.large);
    if (r->infoStatus != 1) return what + ": fltInfo returned " + Int(r->infoStatus);
    const FileInfoRecord& info = r->info;
    const std::int32_t bits = c.bits == 8 ? 8 : 32;
    if (info.width != l.width || info.height != l.height || info.bitsPerPixel != bits ||
        r->layer.left != l.left || r->layer.top != l.top) {
      return what + ": fltInfo " + Int(info.width) + "x" + Int(info.height) + " at " +
             Int(r->layer.left) + "," + Int(r->layer.top) + ", " + Int(info.bitsPerPixel) + " bits";
    }
    // The layer loader composes grey, RGB and CMYK layers only: the layers
    // of an indexed document are checked in its bytes.
    if (l.width == 0 || l.height == 0 || c.bits == 8) continue;
    if (r->layer.opacity != l.opacity || r->layer.clipping != l.clipping ||
        std::memcmp(r->layer.blendKey, l.blendKey, 4) != 0) {
      return what + ": opacity, clipping or blend key";
    }
    char16_t name[kLayerNameUnits];
    std::memcpy(name, reinterpret_cast<const std::uint8_t*>(&r->layer) + offsetof(LayerInfoRecord, name),
                sizeof name);
    std::u16string want = ExpectedUnicodeName(l, shown[j]);
    // The reader keeps no lone high surrogate at the end of a full field.
    if (want.size() == kLayerNameUnits - 1 && want.back() >= 0xD800 && want.back() <= 0xDBFF) {
      want.pop_back();
    }
    std::size_t units = 0;
    while (units < kLayerNameUnits && name[units] != 0) ++units;
    if (units == kLayerNameUnits) return what + ": the loaded name is not terminated";
    if (std::u16string(name, units) != want) {
      std::size_t same = 0;
      while (same < units && same < want.size() && name[same] == want[same]) ++same;
      return what + ": name of " + Int(static_cast<std::int64_t>(units)) + " units, expected " +
             Int(static_cast<std::int64_t>(want.size())) + ", first difference at " +
             Int(static_cast<std::int64_t>(same));
    }
    const Bytes rgba = ExpectedLayerRgba(l);
    Bytes expected;
    if (bits == 32) {
      expected = rgba;
    } else {
      for (std::size_t p = 0; p < rgba.size(); p += 4) expected.push_back(rgba[p]);
    }
    const std::string problem = CompareRows(*r, expected, bits, what);
    if (!problem.empty()) return problem;
  }
  return "";
}

}  // namespace

std::string CheckDocumentLoads(const SaveCase& c, const std::u16string& path) {
  // The writer takes any size its rows can be recorded at; the readers take
  // only the format's, 1 to 30,000 on a side (300,000 in a large
  // document), and refuse the rest whole.
  const std::int32_t kMostPixels = c.large ? 300000 : 30000;
  constexpr std::int32_t kBadDimensions = -16;
  if (c.width < 1 || c.width > kMostPixels || c.height < 1 || c.height > kMostPixels) {
    const std::unique_ptr<Read> r = Ask(path, -1, -1, true, c.large);
    if (!r->breach.empty()) return "composite: " + r->breach;
    if (r->infoStatus != kBadDimensions) {
      return "fltInfo returned " + Int(r->infoStatus) + " for a document of " + Int(c.width) +
             "x" + Int(c.height);
    }
    return "";
  }
  const std::string problem = CheckComposite(c, path);
  return problem.empty() ? CheckLayers(c, path) : problem;
}

}  // namespace qfrt

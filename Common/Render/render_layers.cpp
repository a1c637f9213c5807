#include "Render/render_layers.h"

#include <cstdlib>

#include "Layer/layer_table.h"
#include "Render/render_tags.h"
#include "psd/data_budget.h"
#include "psd/psd_io.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qf {
namespace {

// rectangle, channel count, blend signature and key, four bytes, extra length
constexpr std::uint32_t kMinRecordBytes = 34;
constexpr std::uint16_t kResourceVersionInfo = 1057;

// Mask flags.
constexpr std::uint8_t kMaskFromVector = 0x08;

bool KeyIs(const std::uint8_t* p, const char (&key)[5]) {
  return p[0] == key[0] && p[1] == key[1] && p[2] == key[2] && p[3] == key[3];
}

bool IsBlockSignature(const std::uint8_t* p) { return KeyIs(p, "8BIM") || KeyIs(p, "8B64"); }

bool IsAnyKey(const std::uint8_t* p, const char (*const keys)[5], int n) {
  for (int i = 0; i < n; ++i) {
    if (KeyIs(p, keys[i])) return true;
  }
  return false;
}

constexpr char kAdjustmentKeys[][5] = {
    "levl", "curv", "brit", "blnc", "blwh", "hue ", "hue2", "selc", "mixr", "grdm",
    "phfl", "expA", "vibA", "nvrt", "thrs", "post", "clrL"};
// Fill layers store their drawing as pixels beside the fill's settings.
constexpr char kFillKeys[][5] = {"SoCo", "GdFl", "PtFl"};
constexpr char kEffectKeys[][5] = {"lrFX", "lfx2", "lmfx"};
constexpr char kSmartObjectKeys[][5] = {"SoLd", "PlLd", "SoLE"};
constexpr char kVectorMaskKeys[][5] = {"vmsk", "vsms"};

std::int32_t Position(std::int32_t fd, std::int64_t* pos) {
  std::int32_t p = 0;
  const std::int32_t status = Tell(fd, &p);
  *pos = p;
  return status;
}

std::int32_t I32At(const std::uint8_t* p) {
  return static_cast<std::int32_t>(LoadBe32NoBoundsCheck(p));
}

// What the mask data says, before the channels are known.
struct MaskData {
  bool present = false;
  RenderMask user{};     // the first rectangle
  bool userDisabled = false;
  bool userFromVector = false;
  bool hasReal = false;
  RenderMask real{};
  bool realDisabled = false;
  std::uint8_t userDensity = 255;
  std::uint8_t vectorDensity = 255;
  bool feathered = false;  // a feather radius other than 0
};

RenderMask MaskRect(std::int32_t top, std::int32_t left, std::int32_t bottom, std::int32_t right,
                    std::uint8_t defaultColor) {
  RenderMask m{};
  m.top = top, m.left = left, m.bottom = bottom, m.right = right;
  m.defaultColor = defaultColor;
  m.density = 255;
  return m;
}

// The mask data as the layer loader reads it; a form the loader refuses
// leaves the layer drawn without a mask.
void ParseMaskData(const std::uint8_t* buf, std::uint32_t n, MaskData* m) {
  LayerMaskData d{};
  if (n == 0 || ParseLayerMaskData(buf, n, &d) != kOk) return;
  m->present = true;
  m->user = MaskRect(d.top, d.left, d.bottom, d.right, d.defaultColor);
  m->userDisabled = (d.flags & kMaskDisabled) != 0;
  m->userFromVector = (d.flags & kMaskFromVector) != 0;
  m->hasReal = d.hasReal;
  if (d.hasReal) {
    m->real = MaskRect(d.realTop, d.realLeft, d.realBottom, d.realRight, d.realDefaultColor);
    m->realDisabled = (d.realFlags & kMaskDisabled) != 0;
  }
  m->userDensity = d.userDensity;
  m->vectorDensity = d.vectorDensity;
  m->feathered = d.feathered;
}

// The double that follows `key` and "doub" in a descriptor's bytes.
bool FindDouble(const std::uint8_t* data, std::uint32_t n, const char (&key)[5], double* value) {
  for (std::uint32_t i = 0; i + 16 <= n; ++i) {
    if (KeyIs(data + i, key) && KeyIs(data + i + 4, "doub")) {
      const std::uint64_t bits = (static_cast<std::uint64_t>(LoadBe32NoBoundsCheck(data + i + 8)) << 32) |
                                 LoadBe32NoBoundsCheck(data + i + 12);
      MemCopy(value, &bits, 8);
      return *value == *value;  // not NaN
    }
  }
  return false;
}

// A solid colour fill's colour: red, green and blue of 0..255, or a grey of
// 0 (white) .. 100 (black).
std::int32_t ReadSolidColour(std::int32_t fd, std::uint32_t length, RenderLayer* layer) {
  std::uint8_t data[512];
  const std::uint32_t n = length < sizeof data ? length : sizeof data;
  const std::int32_t status = ReadExact(fd, data, n);
  if (status != kOk) return status;
  double r = 0, g = 0, b = 0;
  if (FindDouble(data, n, "Rd  ", &r) && FindDouble(data, n, "Grn ", &g) &&
      FindDouble(data, n, "Bl  ", &b)) {
    const double c[3] = {r / 255.0, g / 255.0, b / 255.0};
    for (int i = 0; i < 3; ++i) layer->fillColour[i] = static_cast<float>(c[i] < 0 ? 0 : c[i] > 1 ? 1 : c[i]);
    layer->drawFill = true;
  } else if (FindDouble(data, n, "Gry ", &g)) {
    const double v = 1.0 - g / 100.0;
    layer->fillColour[0] = layer->fillColour[1] = layer->fillColour[2] =
        static_cast<float>(v < 0 ? 0 : v > 1 ? 1 : v);
    layer->drawFill = true;
  }
  return kOk;
}

// A layer's additional information blocks, from the current position to
// `end`.
std::int32_t ParseExtraBlocks(std::int32_t fd, std::int64_t end, RenderLayer* layer,
                              bool* hasVectorMask, bool* hasSmartObject, bool* hasUnicode,
                              bool* isFill) {
  std::int64_t pos = 0;
  std::int32_t status = Position(fd, &pos);
  while (status == kOk && pos + 12 <= end) {
    std::uint8_t head[12];
    status = ReadExact(fd, head, 12);
    if (status != kOk) return status;
    if (!IsBlockSignature(head)) break;
    const std::uint32_t length = LoadBe32NoBoundsCheck(head + 8);
    const std::int64_t blockEnd = pos + 12 + length;
    if (blockEnd > end) break;
    const std::uint8_t* key = head + 4;
    if (KeyIs(key, "lsct") || KeyIs(key, "lsdk")) {
      std::uint8_t data[12];
      const std::uint32_t n = length < 12 ? length : 12;
      status = ReadExact(fd, data, n);
      if (status != kOk) return status;
      if (n >= 4) {
        const std::uint32_t type = LoadBe32NoBoundsCheck(data);
        layer->section = static_cast<std::uint8_t>(type <= 3 ? type : 0u);
      }
      BlendMode mode;
      if (n >= 12 && KeyIs(data + 4, "8BIM") &&
          BlendModeFromKey(reinterpret_cast<const char*>(data + 8), &mode)) {
        layer->mode = mode;
      }
    } else if (KeyIs(key, "iOpa") && length >= 1) {
      status = ReadU8(fd, &layer->fill);
    } else if (KeyIs(key, "luni") && length >= 4) {
      std::uint32_t units = 0;
      status = ReadBeU32(fd, &units);
      const std::uint32_t fit = (length - 4) / 2;
      if (units > fit) units = fit;
      if (units > kRenderNameUnits - 1) units = kRenderNameUnits - 1;
      for (std::uint32_t i = 0; status == kOk && i < units; ++i) {
        std::uint16_t u = 0;
        status = ReadBeU16(fd, &u);
        layer->name[i] = static_cast<char16_t>(u);
      }
      if (status == kOk) {
        layer->name[units] = 0;
        *hasUnicode = true;
      }
    } else if (IsAnyKey(key, kAdjustmentKeys, sizeof kAdjustmentKeys / sizeof kAdjustmentKeys[0])) {
      layer->skip |= kSkipAdjustment;
    } else if (IsAnyKey(key, kFillKeys, sizeof kFillKeys / sizeof kFillKeys[0])) {
      *isFill = true;
      if (KeyIs(key, "SoCo")) status = ReadSolidColour(fd, length, layer);
    } else if (IsAnyKey(key, kEffectKeys, sizeof kEffectKeys / sizeof kEffectKeys[0])) {
      layer->skip |= kSkipEffects;
    } else if (IsAnyKey(key, kSmartObjectKeys, sizeof kSmartObjectKeys / sizeof kSmartObjectKeys[0])) {
      *hasSmartObject = true;
    } else if (IsAnyKey(key, kVectorMaskKeys, sizeof kVectorMaskKeys / sizeof kVectorMaskKeys[0])) {
      *hasVectorMask = true;
      layer->vectorPos = pos + 12;
      layer->vectorLength = length;
    }
    if (status != kOk) return status;
    pos = blockEnd;
    status = SeekTo(fd, pos);
  }
  return status;
}

// Relative offsets of the channels the renderer uses, kept while the
// records are read; the data positions follow once all records are known.
struct PendingLayer {
  std::uint64_t channelBytes;
};

void AddMask(RenderLayer* layer, const RenderMask& mask, std::int16_t channel,
             std::uint8_t density) {
  RenderMask& m = layer->masks[layer->maskCount++];
  m = mask;
  m.channel = channel;
  m.density = density;
}

bool HasChannel(const RenderLayer& layer, std::int16_t id) {
  for (std::uint32_t i = 0; i < layer.channelCount; ++i) {
    if (layer.channels[i].id == id) return true;
  }
  return false;
}

void ChooseMasks(const MaskData& m, RenderLayer* layer) {
  if (!m.present) return;
  const bool user = HasChannel(*layer, -2);
  const bool real = m.hasReal && HasChannel(*layer, -3);
  if (user && !m.userDisabled) {
    // With a real user mask beside it, the user mask is the vector mask's
    // rendering.
    const bool vector = real || m.userFromVector;
    AddMask(layer, m.user, -2, vector ? m.vectorDensity : m.userDensity);
  }
  if (real && !m.realDisabled) AddMask(layer, m.real, -3, m.userDensity);
}

std::int32_t ReadRecord(std::int32_t fd, std::int64_t end, RenderLayer* layer,
                        PendingLayer* pending) {
  std::uint8_t head[18];
  std::int32_t status = ReadExact(fd, head, 18);
  if (status != kOk) return status;
  layer->top = I32At(head);
  layer->left = I32At(head + 4);
  layer->bottom = I32At(head + 8);
  layer->right = I32At(head + 12);
  const std::uint16_t channels = LoadBe16NoBoundsCheck(head + 16);
  std::uint64_t offset = 0;
  for (std::uint32_t c = 0; c < channels; ++c) {
    std::uint8_t entry[6];
    status = ReadExact(fd, entry, 6);
    if (status != kOk) return status;
    const auto id = static_cast<std::int16_t>(LoadBe16NoBoundsCheck(entry));
    const std::uint32_t length = LoadBe32NoBoundsCheck(entry + 2);
    if (id >= -3 && id <= 3 && layer->channelCount < kRenderChannelSlots &&
        !HasChannel(*layer, id)) {
      RenderChannel& ch = layer->channels[layer->channelCount++];
      ch.id = id;
      ch.dataPos = static_cast<std::int64_t>(offset);  // relative until fixed up
      ch.dataLength = length;
    }
    offset += length;
  }
  pending->channelBytes = offset;
  std::uint8_t blend[16];
  status = ReadExact(fd, blend, 16);
  if (status != kOk) return status;
  if (!KeyIs(blend, "8BIM")) return kNotPsd;
  if (!BlendModeFromKey(reinterpret_cast<const char*>(blend + 4), &layer->mode)) {
    layer->mode = BlendMode::kNormal;
    layer->skip |= kSkipUnknownMode;
  }
  layer->opacity = blend[8];
  layer->clipping = blend[9];
  layer->hidden = (blend[10] & 0x02) != 0;
  layer->fill = 255;
  const std::uint32_t extraLength = LoadBe32NoBoundsCheck(blend + 12);
  std::int64_t pos = 0;
  status = Position(fd, &pos);
  if (status != kOk) return status;
  const std::int64_t extraEnd = pos + extraLength;
  if (extraEnd > end) return kNotPsd;

  MaskData mask;
  std::uint32_t maskLength = 0;
  if (pos + 4 <= extraEnd) status = ReadBeU32(fd, &maskLength);
  if (status != kOk) return status;
  if (maskLength > extraEnd - pos - 4) return kNotPsd;
  std::uint8_t maskBytes[kLongestMaskData];
  const std::uint32_t maskRead = maskLength < kLongestMaskData ? maskLength : kLongestMaskData;
  status = ReadExact(fd, maskBytes, maskRead);
  if (status == kOk) status = SeekTo(fd, pos + 4 + maskLength);
  if (status != kOk) return status;
  if (maskLength <= kLongestMaskData) ParseMaskData(maskBytes, maskLength, &mask);
  pos += 4 + maskLength;

  std::uint32_t rangesLength = 0;
  if (pos + 4 <= extraEnd) status = ReadBeU32(fd, &rangesLength);
  if (status != kOk) return status;
  pos += 4;
  if (rangesLength > extraEnd - pos) return kNotPsd;
  pos += rangesLength;
  status = SeekTo(fd, pos);
  std::uint8_t nameLength = 0;
  if (status == kOk && pos + 1 <= extraEnd) status = ReadU8(fd, &nameLength);
  if (status != kOk) return status;
  std::uint8_t name[256];
  const std::uint32_t padded = (1u + nameLength + 3u) & ~3u;
  if (pos + padded <= extraEnd) {
    status = ReadExact(fd, name, nameLength);
    if (status != kOk) return status;
    const std::uint32_t n = nameLength < kRenderNameUnits - 1 ? nameLength : kRenderNameUnits - 1;
    for (std::uint32_t i = 0; i < n; ++i) layer->name[i] = name[i];
    layer->name[n] = 0;
    pos += padded;
    status = SeekTo(fd, pos);
  }
  bool vectorMask = false, smartObject = false, unicode = false, fill = false;
  if (status == kOk) {
    status = ParseExtraBlocks(fd, extraEnd, layer, &vectorMask, &smartObject, &unicode, &fill);
  }
  if (status != kOk) return status;
  ChooseMasks(mask, layer);
  if (mask.feathered && layer->maskCount != 0) layer->skip |= kSkipMaskFeather;
  // A shape's transparency is its vector mask drawn; elsewhere the vector
  // mask's drawing is the user mask channel.
  const bool empty = layer->right <= layer->left || layer->bottom <= layer->top;
  // A fill layer with pixels draws them; one without draws its colour.
  layer->drawFill = layer->drawFill && fill && empty;
  if (vectorMask && !layer->drawFill && !HasChannel(*layer, -1) && !HasChannel(*layer, -2)) {
    layer->skip |= kSkipVectorMask;
  }
  if ((smartObject || fill) && empty && !layer->drawFill) layer->skip |= kSkipNoPixels;
  return SeekTo(fd, extraEnd);
}

// The layer info from its count field at the current position to `end`.
std::int32_t ReadLayerInfo(std::int32_t fd, std::int64_t end, RenderLayerList* list) {
  std::int64_t pos = 0;
  std::int32_t status = Position(fd, &pos);
  std::int16_t stored = 0;
  if (status == kOk) status = ReadBeI16(fd, &stored);
  if (status != kOk) return status;
  const std::uint32_t count = static_cast<std::uint32_t>(std::abs(static_cast<int>(stored)));
  if (count == 0) return kOk;
  // No allocation before the section is shown to hold that many records.
  if (static_cast<std::int64_t>(count) * kMinRecordBytes > end - pos - 2) return kNotPsd;
  list->layers = static_cast<RenderLayer*>(MemAlloc(count, sizeof(RenderLayer), __LINE__, kTagRender));
  if (list->layers == nullptr) return kNoMemory;
  list->count = count;
  MemSet(list->layers, 0, static_cast<std::int32_t>(count * sizeof(RenderLayer)));
  auto* pending = static_cast<PendingLayer*>(MemAlloc(count, sizeof(PendingLayer), __LINE__, kTagRender));
  if (pending == nullptr) return kNoMemory;
  for (std::uint32_t i = 0; status == kOk && i < count; ++i) {
    status = ReadRecord(fd, end, &list->layers[i], &pending[i]);
  }
  std::int64_t data = 0;
  if (status == kOk) status = Position(fd, &data);
  for (std::uint32_t i = 0; status == kOk && i < count; ++i) {
    RenderLayer& layer = list->layers[i];
    if (static_cast<std::uint64_t>(end - data) < pending[i].channelBytes) {
      status = kNotPsd;
      break;
    }
    for (std::uint32_t c = 0; status == kOk && c < layer.channelCount; ++c) {
      RenderChannel& ch = layer.channels[c];
      ch.dataPos += data;
      std::uint16_t compression = 0xffff;
      if (ch.dataLength >= 2) {
        status = SeekTo(fd, ch.dataPos);
        if (status == kOk) status = ReadBeU16(fd, &compression);
      }
      ch.compression = compression;
      ch.dataPos += 2;
      ch.dataLength = ch.dataLength >= 2 ? ch.dataLength - 2 : 0;
    }
    data += static_cast<std::int64_t>(pending[i].channelBytes);
  }
  MemFree(pending, __LINE__, kTagRender);
  return status;
}

}  // namespace

std::int32_t ReadRenderLayers(std::int32_t fd, const PsdHeader& header, RenderLayerList* list) {
  list->layers = nullptr;
  list->count = 0;
  std::int64_t fileSize = 0;
  std::int32_t status = FileSize(fd, &fileSize);
  std::int32_t offset = 0;
  if (status == kOk) status = FindLayerSection(fd, &offset);
  if (status == kOk) status = SeekTo(fd, offset);
  std::uint32_t sectionLength = 0;
  if (status == kOk) status = ReadBeU32(fd, &sectionLength);
  if (status != kOk || sectionLength == 0) return status;
  const std::int64_t sectionEnd = static_cast<std::int64_t>(offset) + 4 + sectionLength;
  if (sectionEnd > fileSize) return kShortRead;
  std::uint32_t infoLength = 0;
  status = ReadBeU32(fd, &infoLength);
  if (status != kOk) return status;
  const std::int64_t infoStart = static_cast<std::int64_t>(offset) + 8;
  const std::int64_t infoEnd = infoStart + infoLength;
  if (infoEnd > sectionEnd) return kNotPsd;
  if (infoLength >= 2) return ReadLayerInfo(fd, infoEnd, list);

  // 16- and 32-bit documents keep their layers in a block after the global
  // mask information.
  std::uint32_t globalLength = 0;
  status = SeekTo(fd, infoEnd);
  if (status == kOk) status = ReadBeU32(fd, &globalLength);
  if (status != kOk) return status;
  std::int64_t pos = infoEnd + 4 + globalLength;
  while (status == kOk && pos + 12 <= sectionEnd) {
    std::uint8_t head[12];
    status = SeekTo(fd, pos);
    if (status == kOk) status = ReadExact(fd, head, 12);
    if (status != kOk) return status;
    if (!IsBlockSignature(head)) return kOk;
    const std::uint32_t length = LoadBe32NoBoundsCheck(head + 8);
    const std::int64_t blockEnd = pos + 12 + length;
    if (blockEnd > sectionEnd) return kNotPsd;
    const bool wanted = header.depth == 16 ? KeyIs(head + 4, "Lr16") : KeyIs(head + 4, "Lr32");
    if (wanted && length >= 2) return ReadLayerInfo(fd, blockEnd, list);
    pos = blockEnd;
  }
  return status;
}

void FreeRenderLayers(RenderLayerList* list) {
  if (list->layers != nullptr) MemFree(list->layers, __LINE__, kTagRender);
  list->layers = nullptr;
  list->count = 0;
}

std::int32_t ReadHasRealMergedData(std::int32_t fd, bool* known, bool* hasReal) {
  *known = false;
  *hasReal = true;
  // A malformed section leaves the answer unknown; only reads of bytes the
  // file holds can fail the call.
  std::int64_t fileSize = 0;
  std::int32_t status = FileSize(fd, &fileSize);
  if (status == kOk) status = SeekTo(fd, kColorModeLengthOffset);
  std::uint32_t colorLength = 0;
  if (status == kOk) status = ReadBeU32(fd, &colorLength);
  if (status != kOk) return status;
  std::int64_t pos = kColorModeLengthOffset + 4 + static_cast<std::int64_t>(colorLength);
  if (pos + 4 > fileSize) return kOk;
  std::uint32_t length = 0;
  status = SeekTo(fd, pos);
  if (status == kOk) status = ReadBeU32(fd, &length);
  if (status != kOk) return status;
  pos += 4;
  const std::int64_t end = pos + length;
  if (end > fileSize) return kOk;
  while (pos + 12 <= end) {
    std::uint8_t head[8];
    status = SeekTo(fd, pos);
    if (status == kOk) status = ReadExact(fd, head, 7);
    if (status != kOk) return status;
    const std::uint32_t nameBytes = (1u + head[6] + 1u) & ~1u;  // length byte, text, even
    std::uint32_t size = 0;
    status = SeekTo(fd, pos + 6 + nameBytes);
    if (status == kOk) status = ReadBeU32(fd, &size);
    if (status != kOk) return status;
    const std::int64_t data = pos + 6 + nameBytes + 4;
    if (data + size > end) return kOk;
    const std::uint16_t id = LoadBe16NoBoundsCheck(head + 4);
    if (KeyIs(head, "8BIM") && id == kResourceVersionInfo && size >= 5) {
      std::uint8_t info[5];
      status = ReadExact(fd, info, 5);
      if (status != kOk) return status;
      *known = true;
      *hasReal = info[4] != 0;
      return kOk;
    }
    pos = data + size + (size & 1u);
  }
  return kOk;
}

}  // namespace qf

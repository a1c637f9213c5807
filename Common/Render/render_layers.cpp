#include "Render/render_layers.h"

#include "Format/data_budget.h"
#include "Format/guards.h"
#include "Format/psd_io.h"
#include "Format/resource_walk.h"
#include "Layer/layer_section.h"
#include "Layer/layer_table.h"
#include "Render/render_tags.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qf {
namespace {

constexpr std::uint16_t kResourceVersionInfo = 1057;
constexpr LayerSectionFormat kFormat = kPsdLayerFormat;

// Mask flags.
constexpr std::uint8_t kMaskFromVector = 0x08;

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
  float userFeather = 0;  // radii in pixels
  float vectorFeather = 0;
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
void TakeMaskData(const LayerMaskData& d, MaskData* m) {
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
  m->userFeather = static_cast<float>(d.userFeather);
  m->vectorFeather = static_cast<float>(d.vectorFeather);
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
std::int32_t ReadSolidColour(const ByteSource& source, const TaggedBlock& block,
                             RenderLayer* layer) {
  std::uint8_t data[512];
  const std::uint32_t n = block.length < sizeof data ? static_cast<std::uint32_t>(block.length)
                                                     : static_cast<std::uint32_t>(sizeof data);
  const std::int32_t status = ReadAt(source, block.data, data, n);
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

// What the blocks say beyond the layer's own fields.
struct BlockFacts {
  bool vectorMask = false;
  bool smartObject = false;
  bool fill = false;
};

// The divider's type and, where it carries one, the group's blend key.
std::int32_t ReadDivider(const ByteSource& source, const TaggedBlock& block, RenderLayer* layer) {
  std::uint8_t data[12];
  const std::uint32_t n = block.length < 12 ? static_cast<std::uint32_t>(block.length) : 12;
  const std::int32_t status = ReadAt(source, block.data, data, n);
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
  return kOk;
}

std::int32_t ReadUnicodeName(const ByteSource& source, const TaggedBlock& block,
                             RenderLayer* layer) {
  std::uint8_t count[4];
  std::int32_t status = ReadAt(source, block.data, count, sizeof count);
  if (status != kOk) return status;
  std::uint32_t units = LoadBe32NoBoundsCheck(count);
  const std::uint64_t fit = (block.length - 4) / 2;
  if (units > fit) units = static_cast<std::uint32_t>(fit);
  if (units > kRenderNameUnits - 1) units = kRenderNameUnits - 1;
  std::uint8_t text[2 * kRenderNameUnits];
  status = ReadAt(source, block.data + 4, text, 2 * units);
  if (status != kOk) return status;
  for (std::uint32_t i = 0; i < units; ++i) {
    layer->name[i] = static_cast<char16_t>(LoadBe16NoBoundsCheck(text + 2 * i));
  }
  layer->name[units] = 0;
  return kOk;
}

// What the effects are drawn with beside their own block: where linked
// patterns start ("fxrp", two doubles x and y) and whether the inside
// effects blend with the content as a group ("infx").
std::int32_t ReadEffectsSetting(const ByteSource& source, const TaggedBlock& block,
                                RenderLayer* layer) {
  if (KeyIs(block.key, "infx")) {
    std::uint8_t flag = 0;
    const std::int32_t status = block.length >= 1 ? ReadAt(source, block.data, &flag, 1) : kOk;
    layer->interiorAsGroup = flag != 0;
    return status;
  }
  if (block.length < 16) return kOk;
  std::uint8_t point[16];
  const std::int32_t status = ReadAt(source, block.data, point, sizeof point);
  for (int i = 0; status == kOk && i < 2; ++i) {
    const std::uint64_t bits = (static_cast<std::uint64_t>(LoadBe32NoBoundsCheck(point + 8 * i)) << 32) |
                               LoadBe32NoBoundsCheck(point + 8 * i + 4);
    double v = 0;
    MemCopy(&v, &bits, 8);
    if (v == v && v > -1e7 && v < 1e7) layer->effectsOrigin[i] = static_cast<float>(v);
  }
  return status;
}

// A layer's additional information blocks, each followed by the next at its
// stated length.
std::int32_t ParseExtraBlocks(TaggedBlockCursor blocks, RenderLayer* layer, BlockFacts* facts) {
  const ByteSource& source = blocks.source;
  for (;;) {
    TaggedBlock block;
    bool found = false;
    std::int32_t status = PeekTaggedBlock(blocks, &block, &found);
    if (status != kOk || !found || !block.fits) return status;
    switch (block.kind) {
      case BlockKind::kDivider:
        status = ReadDivider(source, block, layer);
        break;
      case BlockKind::kFillOpacity:
        if (block.length >= 1) status = ReadAt(source, block.data, &layer->fill, 1);
        break;
      case BlockKind::kUnicodeName:
        if (block.length >= 4) status = ReadUnicodeName(source, block, layer);
        break;
      case BlockKind::kAdjustment:
        layer->skip |= kSkipAdjustment;
        break;
      case BlockKind::kFill:
        // Fill layers store their drawing as pixels beside the fill's settings.
        facts->fill = true;
        if (KeyIs(block.key, "SoCo")) status = ReadSolidColour(source, block, layer);
        break;
      case BlockKind::kEffects: {
        // lmfx holds all of lfx2 and more; lrFX only counts without either.
        const std::uint8_t form = KeyIs(block.key, "lmfx")   ? kEffectsMulti
                                  : KeyIs(block.key, "lfx2") ? kEffectsDescriptor
                                                             : kEffectsLegacy;
        const bool better = layer->effectsForm == kEffectsNone ||
                            layer->effectsForm == kEffectsLegacy ||
                            (form == kEffectsMulti && layer->effectsForm == kEffectsDescriptor);
        if (better && form != layer->effectsForm && block.length <= 0xffffffffu) {
          layer->effectsForm = form;
          layer->effectsPos = block.data;
          layer->effectsLength = static_cast<std::uint32_t>(block.length);
        }
        break;
      }
      case BlockKind::kSmartObject:
        facts->smartObject = true;
        break;
      case BlockKind::kVectorMask:
        facts->vectorMask = true;
        layer->vectorPos = block.data;
        layer->vectorLength = static_cast<std::uint32_t>(block.length);
        break;
      default:
        if (KeyIs(block.key, "fxrp") || KeyIs(block.key, "infx")) {
          status = ReadEffectsSetting(source, block, layer);
        }
        break;
    }
    if (status == kOk) status = StepPastBlock(&blocks, block);
    if (status != kOk) return status;
  }
}

// Relative offsets of the channels the renderer uses, kept while the
// records are read; the data positions follow once all records are known.
struct PendingLayer {
  std::uint64_t channelBytes;
};

void AddMask(RenderLayer* layer, const RenderMask& mask, std::int16_t channel,
             std::uint8_t density, float feather) {
  RenderMask& m = layer->masks[layer->maskCount++];
  m = mask;
  m.channel = channel;
  m.density = density;
  m.feather = feather;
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
    AddMask(layer, m.user, -2, vector ? m.vectorDensity : m.userDensity,
            vector ? m.vectorFeather : m.userFeather);
  }
  if (real && !m.realDisabled) AddMask(layer, m.real, -3, m.userDensity, m.userFeather);
}

// The record at `pos`, whose extra data must end by `end`; *next is where
// the next record begins.
std::int32_t ReadRecord(const ByteSource& source, std::int64_t pos, std::int64_t end,
                        RenderLayer* layer, PendingLayer* pending, std::int64_t* next) {
  LayerRecordView record;
  std::int32_t status = ReadLayerRecordAt(source, kFormat, pos, &record);
  if (status != kOk) return status;
  layer->top = record.top;
  layer->left = record.left;
  layer->bottom = record.bottom;
  layer->right = record.right;
  LayerChannelCursor channels = RecordChannels(source, kFormat, record);
  std::uint64_t offset = 0;
  while (channels.left != 0) {
    LayerChannelEntry entry;
    status = NextChannelEntry(&channels, &entry);
    if (status != kOk) return status;
    const std::int16_t id = entry.id;
    if (id >= -3 && id <= 3 && layer->channelCount < kRenderChannelSlots &&
        !HasChannel(*layer, id)) {
      RenderChannel& ch = layer->channels[layer->channelCount++];
      ch.id = id;
      ch.dataPos = static_cast<std::int64_t>(offset);  // relative until fixed up
      ch.dataLength = static_cast<std::uint32_t>(entry.length);
    }
    offset += entry.length;
  }
  pending->channelBytes = offset;
  if (!KeyIs(record.blendSignature, "8BIM")) return kNotPsd;
  if (!BlendModeFromKey(reinterpret_cast<const char*>(record.blendKey), &layer->mode)) {
    layer->mode = BlendMode::kNormal;
    layer->skip |= kSkipUnknownMode;
  }
  layer->opacity = record.opacity;
  layer->clipping = record.clipping;
  layer->hidden = (record.flags & 0x02) != 0;
  layer->fill = 255;
  layer->effectsOrigin[0] = static_cast<float>(layer->left);
  layer->effectsOrigin[1] = static_cast<float>(layer->top);
  // The extra data, and in it the mask data and the blending ranges, must
  // lie within the layer info; the name may be cut.
  if (record.extraEnd > end || !record.partsFit) return kNotPsd;

  MaskData mask;
  LayerMaskData maskData{};
  bool parsed = false;
  status = ReadRecordMask(source, record, &maskData, &parsed);
  if (status != kOk) return status;
  if (parsed && record.maskLength != 0) TakeMaskData(maskData, &mask);

  TaggedBlockCursor blocks = RecordBlocks(source, kFormat, record, BlockPadding::kNone);
  if (record.paddedNameFits) {
    std::uint8_t name[256];
    status = ReadAt(source, record.name + 1, name, record.nameLength);
    if (status != kOk) return status;
    const std::uint32_t n = record.nameLength < kRenderNameUnits - 1 ? record.nameLength
                                                                      : kRenderNameUnits - 1;
    for (std::uint32_t i = 0; i < n; ++i) layer->name[i] = name[i];
    layer->name[n] = 0;
  } else if (record.hasName) {
    // A name longer than the extra data: the blocks are looked for right
    // after its length byte.
    blocks.pos = record.name + 1;
  }
  BlockFacts facts;
  status = ParseExtraBlocks(blocks, layer, &facts);
  if (status != kOk) return status;
  ChooseMasks(mask, layer);
  // A shape's transparency is its vector mask drawn; elsewhere the vector
  // mask's drawing is the user mask channel.
  const bool empty = layer->right <= layer->left || layer->bottom <= layer->top;
  // A fill layer with pixels draws them; one without draws its colour.
  layer->drawFill = layer->drawFill && facts.fill && empty;
  // A fill drawn from its vector mask keeps the shape's edge sharp.
  if (layer->drawFill && facts.vectorMask && mask.vectorFeather > 0) layer->skip |= kSkipMaskFeather;
  if (facts.vectorMask && !layer->drawFill && !HasChannel(*layer, -1) && !HasChannel(*layer, -2)) {
    layer->skip |= kSkipVectorMask;
  }
  if ((facts.smartObject || facts.fill) && empty && !layer->drawFill) layer->skip |= kSkipNoPixels;
  *next = record.extraEnd;
  return kOk;
}

// The layer info from its count field at `pos` to `end`.
std::int32_t ReadLayerInfo(const ByteSource& source, std::int64_t pos, std::int64_t end,
                           RenderLayerList* list) {
  std::uint8_t stored[2];
  std::int32_t status = ReadAt(source, pos, stored, sizeof stored);
  if (status != kOk) return status;
  const std::uint32_t count = LayerCountOf(static_cast<std::int16_t>(LoadBe16NoBoundsCheck(stored)));
  if (count == 0) return kOk;
  // No allocation before the section is shown to hold that many records.
  if (static_cast<std::int64_t>(count) * MinRecordBytes(kFormat) > end - pos - 2) return kNotPsd;
  list->layers = static_cast<RenderLayer*>(MemAlloc(count, sizeof(RenderLayer), __LINE__, kTagRender));
  if (list->layers == nullptr) return kNoMemory;
  list->count = count;
  MemSet(list->layers, 0, static_cast<std::int32_t>(count * sizeof(RenderLayer)));
  KernelArray<PendingLayer> pending(kTagRender);
  if (!pending.Allocate(count, __LINE__)) return kNoMemory;
  std::int64_t data = pos + 2;
  for (std::uint32_t i = 0; status == kOk && i < count; ++i) {
    status = ReadRecord(source, data, end, &list->layers[i], &pending[i], &data);
  }
  for (std::uint32_t i = 0; status == kOk && i < count; ++i) {
    RenderLayer& layer = list->layers[i];
    if (static_cast<std::uint64_t>(end - data) < pending[i].channelBytes) {
      status = kNotPsd;
      break;
    }
    for (std::uint32_t c = 0; status == kOk && c < layer.channelCount; ++c) {
      RenderChannel& ch = layer.channels[c];
      ch.dataPos += data;
      std::uint8_t compression[2] = {0xff, 0xff};
      if (ch.dataLength >= 2) status = ReadAt(source, ch.dataPos, compression, sizeof compression);
      ch.compression = LoadBe16NoBoundsCheck(compression);
      ch.dataPos += 2;
      ch.dataLength = ch.dataLength >= 2 ? ch.dataLength - 2 : 0;
    }
    data += static_cast<std::int64_t>(pending[i].channelBytes);
  }
  return status;
}

}  // namespace

std::int32_t ReadRenderLayers(std::int32_t fd, const PsdHeader& header, RenderLayerList* list) {
  list->layers = nullptr;
  list->count = 0;
  ByteSource source;
  std::int32_t status = FileByteSource(fd, &source);
  std::int32_t offset = 0;
  if (status == kOk) status = FindLayerSection(fd, &offset);
  LayerSectionHead head;
  if (status == kOk) status = ReadLayerSectionHead(source, kFormat, offset, &head);
  if (status != kOk || head.sectionLength == 0) return status;
  const std::int64_t sectionEnd = head.sectionEnd;
  if (sectionEnd > source.size || !head.hasInfoLength) return kShortRead;
  const std::int64_t infoEnd = head.info + static_cast<std::int64_t>(head.infoLength);
  if (infoEnd > sectionEnd) return kNotPsd;
  if (head.infoLength >= 2) return ReadLayerInfo(source, head.info, infoEnd, list);

  // 16- and 32-bit documents keep their layers in a block after the global
  // mask information.
  std::uint64_t globalLength = 0;
  std::uint32_t width = 0;
  status = ReadLength(source, kFormat, LengthField::kGlobalMask, infoEnd, &globalLength, &width);
  if (status != kOk) return status;
  TaggedBlockCursor blocks{source, kFormat, infoEnd + width + static_cast<std::int64_t>(globalLength),
                           sectionEnd, BlockPadding::kNone};
  for (;;) {
    TaggedBlock block;
    bool found = false;
    status = PeekTaggedBlock(blocks, &block, &found);
    if (status != kOk || !found) return status;
    if (!block.fits) return kNotPsd;
    const bool wanted = header.depth == 16 ? KeyIs(block.key, "Lr16") : KeyIs(block.key, "Lr32");
    if (wanted && block.length >= 2) {
      return ReadLayerInfo(source, block.data, block.data + static_cast<std::int64_t>(block.length),
                           list);
    }
    status = StepPastBlock(&blocks, block);
    if (status != kOk) return status;
  }
}

void FreeRenderLayers(RenderLayerList* list) {
  if (list->layers != nullptr) MemFree(list->layers, __LINE__, kTagRender);
  list->layers = nullptr;
  list->count = 0;
}

std::int32_t ReadHasRealMergedData(std::int32_t fd, bool* known, bool* hasReal) {
  *known = false;
  *hasReal = true;
  // A malformed section leaves the answer unknown; only reads can fail the
  // call.
  struct Answer {
    bool* known;
    bool* hasReal;
  } answer{known, hasReal};
  return VisitImageResources(
      fd,
      [](void* context, std::int32_t file, const ResourceBlock& block, bool* stop) -> std::int32_t {
        if (!KeyIs(block.signature, "8BIM") || block.id != kResourceVersionInfo || block.size < 5) {
          return kOk;
        }
        std::uint8_t info[5];
        const std::int32_t status = ReadExact(file, info, sizeof info);
        if (status != kOk) return status;
        auto* a = static_cast<Answer*>(context);
        *a->known = true;
        *a->hasReal = info[4] != 0;
        *stop = true;
        return kOk;
      },
      &answer, nullptr);
}

}  // namespace qf

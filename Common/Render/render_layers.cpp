#include "Render/render_layers.h"

#include "Format/data_budget.h"
#include "Format/guards.h"
#include "Format/psd_io.h"
#include "Format/resource_walk.h"
#include "Layer/layer_section.h"
#include "Layer/layer_table.h"
#include "Render/adjustments.h"
#include "Render/render_tags.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qf {
namespace {

constexpr std::uint16_t kResourceVersionInfo = 1057;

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

float Clamp01(double v) { return static_cast<float>(v < 0 ? 0 : v > 1 ? 1 : v); }

// A solid colour fill's colour, as the document's samples would hold it:
// red, green and blue of 0..255; a grey of 0 (white) .. 100 (black); cyan,
// magenta, yellow and black in percent of ink (stored inverted); or L of
// 0..100 with a and b of -128..127 (stored with 128 added).
std::int32_t ReadSolidColour(const ByteSource& source, const TaggedBlock& block,
                             RenderLayer* layer) {
  std::uint8_t data[512];
  const std::uint32_t n = block.length < sizeof data ? static_cast<std::uint32_t>(block.length)
                                                     : static_cast<std::uint32_t>(sizeof data);
  const std::int32_t status = ReadAt(source, block.data, data, n);
  if (status != kOk) return status;
  double v[4] = {};
  if (FindDouble(data, n, "Rd  ", &v[0]) && FindDouble(data, n, "Grn ", &v[1]) &&
      FindDouble(data, n, "Bl  ", &v[2])) {
    for (int i = 0; i < 3; ++i) layer->fillColour[i] = Clamp01(v[i] / 255.0);
    layer->fillSpace = kModeRgb;
  } else if (FindDouble(data, n, "Gry ", &v[0])) {
    layer->fillColour[0] = layer->fillColour[1] = layer->fillColour[2] = Clamp01(1.0 - v[0] / 100.0);
    layer->fillSpace = kModeGrey;
  } else if (FindDouble(data, n, "Cyn ", &v[0]) && FindDouble(data, n, "Mgnt", &v[1]) &&
             FindDouble(data, n, "Ylw ", &v[2]) && FindDouble(data, n, "Blck", &v[3])) {
    for (int i = 0; i < 4; ++i) layer->fillColour[i] = Clamp01(1.0 - v[i] / 100.0);
    layer->fillSpace = kModeCmyk;
  } else if (FindDouble(data, n, "Lmnc", &v[0]) && FindDouble(data, n, "A   ", &v[1]) &&
             FindDouble(data, n, "B   ", &v[2])) {
    layer->fillColour[0] = Clamp01(v[0] / 100.0);
    layer->fillColour[1] = Clamp01((v[1] + 128.0) / 255.0);
    layer->fillColour[2] = Clamp01((v[2] + 128.0) / 255.0);
    layer->fillSpace = kModeLab;
  } else {
    return kOk;
  }
  layer->drawFill = true;
  return kOk;
}

// An artboard's rectangle, from its descriptor's "artboardRect".
std::int32_t ReadArtboard(const ByteSource& source, const TaggedBlock& block, RenderLayer* layer) {
  std::uint8_t data[512];
  const std::uint32_t n = block.length < sizeof data ? static_cast<std::uint32_t>(block.length)
                                                     : static_cast<std::uint32_t>(sizeof data);
  const std::int32_t status = ReadAt(source, block.data, data, n);
  if (status != kOk) return status;
  double t = 0, l = 0, b = 0, r = 0;
  if (!FindDouble(data, n, "Top ", &t) || !FindDouble(data, n, "Left", &l) ||
      !FindDouble(data, n, "Btom", &b) || !FindDouble(data, n, "Rght", &r)) {
    return kOk;
  }
  // Coordinates beyond the format's reach are not a rectangle to clip to.
  constexpr double kReach = 1 << 30;
  const double sides[4] = {t, l, b, r};
  for (double v : sides) {
    if (!(v > -kReach && v < kReach)) return kOk;
  }
  layer->artboard = true;
  // The background: a long after its 22-letter key; the colour's doubles.
  constexpr char kType[] = "artboardBackgroundType";
  constexpr std::uint32_t kTypeLength = sizeof kType - 1;
  for (std::uint32_t i = 4; i + kTypeLength + 8 <= n; ++i) {
    bool named = LoadBe32NoBoundsCheck(data + i - 4) == kTypeLength;
    for (std::uint32_t k = 0; named && k < kTypeLength; ++k) named = data[i + k] == kType[k];
    if (named && KeyIs(data + i + kTypeLength, "long")) {
      const std::uint32_t type = LoadBe32NoBoundsCheck(data + i + kTypeLength + 4);
      layer->artBackground = static_cast<std::uint8_t>(type <= 4 ? type : 0u);
      break;
    }
  }
  double rgb[3] = {1, 1, 1};
  if (FindDouble(data, n, "Rd  ", &rgb[0]) && FindDouble(data, n, "Grn ", &rgb[1]) &&
      FindDouble(data, n, "Bl  ", &rgb[2])) {
    for (int i = 0; i < 3; ++i) layer->artColour[i] = Clamp01(rgb[i] / 255.0);
  } else if (layer->artBackground == 4) {
    layer->artBackground = 0;  // another colour, not given
  }
  layer->artTop = static_cast<std::int32_t>(t);
  layer->artLeft = static_cast<std::int32_t>(l);
  layer->artBottom = static_cast<std::int32_t>(b);
  layer->artRight = static_cast<std::int32_t>(r);
  return kOk;
}

// An adjustment's settings.  Brightness and contrast is stored twice, as
// "CgEd" and the legacy "brit"; the first says which formula is drawn.
void TakeAdjustmentBlock(const TaggedBlock& block, RenderLayer* layer) {
  if (AdjustmentKindOf(block.key) == AdjustmentKind::kNone) {
    layer->skip |= kSkipAdjustment;
    return;
  }
  if (layer->drawAdjustment && KeyIs(block.key, "brit")) return;
  layer->drawAdjustment = true;
  for (int i = 0; i < 4; ++i) layer->adjustmentKey[i] = block.key[i];
  layer->adjustmentPos = block.data;
  layer->adjustmentLength = block.length > 0xffffffffu ? 0xffffffffu
                                                       : static_cast<std::uint32_t>(block.length);
}

// What the blocks say beyond the layer's own fields.
struct BlockFacts {
  bool vectorMask = false;
  bool vectorDisabled = false;  // its flags' "disabled" bit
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

// "brst": the channels left out of the blend, a 4-byte index each.  Only
// the first eight can be colour channels (the most a mode has is four);
// later ones, an alpha or spot channel's, change nothing of the composite.
std::int32_t ReadLeftOut(const ByteSource& source, const TaggedBlock& block, RenderLayer* layer) {
  constexpr std::uint32_t kMost = 8;
  std::uint8_t data[4 * kMost];
  const std::uint64_t count = block.length / 4 < kMost ? block.length / 4 : kMost;
  const auto n = static_cast<std::uint32_t>(4 * count);
  if (n == 0) return kOk;
  const std::int32_t status = ReadAt(source, block.data, data, n);
  if (status != kOk) return status;
  for (std::uint32_t i = 0; i < n; i += 4) {
    const std::uint32_t channel = LoadBe32NoBoundsCheck(data + i);
    if (channel < 8) layer->leftOut = static_cast<std::uint8_t>(layer->leftOut | (1u << channel));
  }
  return kOk;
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
        TakeAdjustmentBlock(block, layer);
        break;
      case BlockKind::kFill:
        // Fill layers store their drawing as pixels beside the fill's settings.
        facts->fill = true;
        if (KeyIs(block.key, "SoCo")) status = ReadSolidColour(source, block, layer);
        // Kept below only where the layer has pixels.
        if (layer->fillPixels < 2) layer->fillPixels = KeyIs(block.key, "SoCo") ? 1 : 2;
        if (KeyIs(block.key, "GdFl") || KeyIs(block.key, "PtFl")) {
          layer->drawFill = true;
          layer->fillGradient = KeyIs(block.key, "GdFl");
          layer->fillPattern = !layer->fillGradient;
          layer->fillPos = block.data;
          layer->fillLength = block.length > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(block.length);
        }
        break;
      case BlockKind::kEffects: {
        // lmfx (lfxs on groups) holds all of lfx2 and more; lrFX only
        // counts without either.
        const bool multi = KeyIs(block.key, "lmfx") || KeyIs(block.key, "lfxs");
        const std::uint8_t form = multi                      ? kEffectsMulti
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
      case BlockKind::kKnockout:
        if (block.length >= 1) status = ReadAt(source, block.data, &layer->knockout, 1);
        break;
      case BlockKind::kVectorMask:
        facts->vectorMask = true;
        layer->vectorPos = block.data;
        layer->vectorLength = static_cast<std::uint32_t>(block.length);
        if (block.length >= 8) {
          std::uint8_t head[8];
          status = ReadAt(source, block.data, head, sizeof head);
          facts->vectorDisabled = status == kOk && (LoadBe32NoBoundsCheck(head + 4) & 4) != 0;
        }
        break;
      default:
        if (KeyIs(block.key, "artb") || KeyIs(block.key, "artd") || KeyIs(block.key, "abdd")) {
          status = ReadArtboard(source, block, layer);
          break;
        }
        if (KeyIs(block.key, "fxrp") || KeyIs(block.key, "infx")) {
          status = ReadEffectsSetting(source, block, layer);
          break;
        }
        // A shape's stroke style and its fill: the shape is a fill layer.
        if (KeyIs(block.key, "vscg") && layer->fillPixels == 0) layer->fillPixels = 1;
        // A shape's own stroke style, read where its effects are drawn (a
        // length past 32 bits stays too long to be read).
        if (KeyIs(block.key, "vstk")) {
          layer->shapeStrokePos = block.data;
          layer->shapeStrokeLength = block.length > 0xffffffffu ? 0xffffffffu
                                                                : static_cast<std::uint32_t>(block.length);
        }
        if (KeyIs(block.key, "brst")) {
          status = ReadLeftOut(source, block, layer);
          break;
        }
        if (KeyIs(block.key, "TySh")) layer->type = true;
        // The blending options' flags, one byte each.
        if (block.length >= 1 && (KeyIs(block.key, "clbl") || KeyIs(block.key, "tsly"))) {
          std::uint8_t flag = 1;
          status = ReadAt(source, block.data, &flag, 1);
          bool* to = KeyIs(block.key, "clbl") ? &layer->blendClippedAsGroup : &layer->transparencyShapes;
          *to = flag != 0;
        }
        break;
    }
    if (status == kOk) status = StepPastBlock(&blocks, block);
    if (status != kOk) return status;
  }
}

// Whether any blending range is other than the open one: each range is a
// black and a white slider of two bytes (low, high), for the source and
// the backdrop of the grey composite and then of each channel.
std::int32_t ReadBlendIf(const ByteSource& source, const LayerRecordView& record,
                         RenderLayer* layer) {
  if (!record.hasRangesLength || record.rangesLength == 0) return kOk;
  std::uint8_t data[8 * 11];  // grey composite and up to ten channels
  const std::uint32_t n = record.rangesLength < sizeof data
                              ? static_cast<std::uint32_t>(record.rangesLength) / 4 * 4
                              : static_cast<std::uint32_t>(sizeof data);
  const std::int32_t status = ReadAt(source, record.ranges, data, n);
  if (status != kOk) return status;
  for (std::uint32_t i = 0; i + 4 <= n; i += 4) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 255 || data[i + 3] != 255) {
      layer->blendIf = true;
    }
  }
  const std::uint32_t pairs = n / 8 < 5 ? n / 8 : 5;
  layer->rangeCount = static_cast<std::uint8_t>(pairs);
  for (std::uint32_t p = 0; p < pairs; ++p) MemCopy(layer->ranges[p], data + 8 * p, 8);
  return kOk;
}

// Relative offsets of the channels the renderer uses, kept while the
// records are read; the data positions follow once all records are known.
struct PendingLayer {
  std::uint64_t channelBytes;
};

void AddMask(RenderLayer* layer, const RenderMask& mask, std::int16_t channel,
             std::uint8_t density, float feather, bool vector) {
  RenderMask& m = layer->masks[layer->maskCount++];
  m = mask;
  m.channel = channel;
  m.density = density;
  m.feather = feather;
  m.vector = vector;
}

bool HasChannel(const RenderLayer& layer, std::int16_t id) {
  for (std::uint32_t i = 0; i < layer.channelCount; ++i) {
    if (layer.channels[i].id == id) return true;
  }
  return false;
}

// A shape's stored transparency (a fill layer's, or a stroked shape's) is
// its vector mask drawn sharp at full density; a user mask channel beside
// it that came from rendering holds that drawing again (times the real
// user mask, where one lies beside it), and Photoshop shapes the layer by
// the vector mask once.
bool TransparencyIsVectorMask(const BlockFacts& facts, const RenderLayer& layer) {
  return (facts.fill || layer.fillPixels != 0) && facts.vectorMask && !facts.vectorDisabled &&
         layer.right > layer.left && layer.bottom > layer.top && HasChannel(layer, -1);
}

void ChooseMasks(const MaskData& m, const BlockFacts& facts, RenderLayer* layer) {
  if (!m.present) return;
  const bool user = HasChannel(*layer, -2);
  const bool real = m.hasReal && HasChannel(*layer, -3);
  if (user && !m.userDisabled && real && !m.realDisabled) {
    // The user mask channel holds the vector mask times the real user
    // mask, both drawn sharp at full density: Photoshop's own product,
    // exact while neither has parameters.  With parameters the two are
    // drawn apart, the vector mask from its path.
    const bool userParameters = m.userDensity != 255 || m.userFeather > 0;
    const bool vectorParameters = m.vectorDensity != 255 || m.vectorFeather > 0;
    // A shape whose transparency is the vector mask takes the real user
    // mask alone, as with parameters below.
    if (!userParameters && !vectorParameters && TransparencyIsVectorMask(facts, *layer)) {
      AddMask(layer, m.real, -3, 255, 0, false);
      return;
    }
    if (!userParameters && !vectorParameters) {
      AddMask(layer, m.user, -2, 255, 0, true);
      return;
    }
    const bool group = layer->section == kSectionOpenGroup || layer->section == kSectionClosedGroup;
    const bool pixels = layer->right > layer->left && layer->bottom > layer->top;
    if (facts.fill && pixels && HasChannel(*layer, -1)) {
      // A fill's transparency is already its vector mask, drawn sharp at
      // full density: the real user mask alone is added.
      AddMask(layer, m.real, -3, m.userDensity, m.userFeather, false);
      return;
    }
    if (!group && pixels && !layer->drawAdjustment && facts.vectorMask && !facts.vectorDisabled) {
      AddMask(layer, MaskRect(0, 0, 0, 0, 0), kMaskFromPath, m.vectorDensity, m.vectorFeather, true);
      AddMask(layer, m.real, -3, m.userDensity, m.userFeather, false);
      return;
    }
    // Otherwise the product stands for the vector mask, and the real
    // user mask counts twice.
    layer->skip |= kSkipVectorMask;
  }
  // A user mask rendered from the vector mask is the shape's transparency
  // again: drawn once, not squared at the antialiased edges.  With
  // parameters it is kept, for its density and feather.
  const bool vectorParameters = m.vectorDensity != 255 || m.vectorFeather > 0;
  const bool again =
      m.userFromVector && !real && !vectorParameters && TransparencyIsVectorMask(facts, *layer);
  if (user && !m.userDisabled && !again) {
    // With a real user mask beside it, the user mask is the vector mask's
    // rendering.
    const bool vector = real || m.userFromVector;
    AddMask(layer, m.user, -2, vector ? m.vectorDensity : m.userDensity,
            vector ? m.vectorFeather : m.userFeather, vector);
  }
  if (real && !m.realDisabled) AddMask(layer, m.real, -3, m.userDensity, m.userFeather, false);
}

// Photoshop draws a shape as its colour over the whole canvas, shaped by
// the vector mask and the user mask, each with its own density and
// feather.  The stored pixels are that colour within the shape's bounds,
// their transparency the vector mask drawn sharp at full density; with the
// user mask beside it the user mask channel holds the product of both,
// drawn the same way, and the real user mask channel the user mask alone.
// Where the parameters reach past the pixels (a vector mask of lowered
// density shows the colour everywhere, a feather spreads it) or the
// product would count the user mask twice, the shape is drawn from its
// colour: the transparency becomes the vector mask.
bool DrawsShapeFromMasks(const MaskData& m, const RenderLayer& layer, const BlockFacts& facts,
                         bool solid) {
  if (!solid || !m.present || !facts.vectorMask || facts.vectorDisabled) return false;
  if (!HasChannel(layer, -1) || layer.right <= layer.left || layer.bottom <= layer.top) return false;
  const bool vectorReaches = m.vectorDensity != 255 || m.vectorFeather > 0;
  const bool product = m.userFromVector && m.hasReal && HasChannel(layer, -3) && !m.realDisabled &&
                       (m.userDensity != 255 || m.userFeather > 0);
  return vectorReaches || product;
}

void ChooseShapeMasks(const MaskData& m, RenderLayer* layer) {
  AddMask(layer, MaskRect(layer->top, layer->left, layer->bottom, layer->right, 0), -1,
          m.vectorDensity, m.vectorFeather, true);
  if (m.userFromVector) {
    if (m.hasReal && HasChannel(*layer, -3) && !m.realDisabled) {
      AddMask(layer, m.real, -3, m.userDensity, m.userFeather, false);
    }
  } else if (HasChannel(*layer, -2) && !m.userDisabled) {
    AddMask(layer, m.user, -2, m.userDensity, m.userFeather, false);
  }
}

// What of the blending options the renderer does not draw.
void MarkBlendingOptions(RenderLayer* layer) {
  // Blend-if is drawn for layers; a group's is not.
  const bool isGroup = layer->section == kSectionOpenGroup || layer->section == kSectionClosedGroup;
  if (layer->blendIf && isGroup) layer->skip |= kSkipBlendIf;
  if (layer->knockout != 0) layer->skip |= kSkipKnockout;
  // Channels left out are drawn for layers outside any group (over the
  // document's own backdrop); a group's, or a layer's inside one, are not.
  if (layer->leftOut != 0 && isGroup) {
    layer->skip |= kSkipBlendOptions;
    layer->leftOut = 0;
  }
  // Without a transparency channel or mask the layer is opaque, and the
  // flag changes nothing.
  if (!layer->transparencyShapes) layer->skip |= kSkipBlendOptions;
  // Dissolve shows partial coverage through a pattern of Photoshop's own.
  if (layer->mode == BlendMode::kDissolve &&
      (layer->opacity != 255 || layer->fill != 255 || HasChannel(*layer, -1) || layer->maskCount != 0)) {
    layer->skip |= kSkipDissolve;
  }
  // A pass-through group's fill is not its opacity (passthrough_fill_blendmode.psd:
  // a lighter-colour layer in a group of fill 120 tints a lighter backdrop);
  // drawn as opacity, unless the renderer finds it can draw it into the
  // group's layers (and takes the report back).
  const bool group = layer->section == kSectionOpenGroup || layer->section == kSectionClosedGroup;
  if (group && layer->mode == BlendMode::kPassThrough && layer->fill != 255) {
    layer->skip |= kSkipFillMode;
  }
  // Fill differs from opacity in these modes: it scales the blend, not the
  // coverage.
  switch (layer->mode) {
    case BlendMode::kColorBurn: case BlendMode::kLinearBurn: case BlendMode::kColorDodge:
    case BlendMode::kLinearDodge: case BlendMode::kVividLight: case BlendMode::kLinearLight:
    case BlendMode::kHardMix: case BlendMode::kDifference:
      if (layer->fill != 255) layer->skip |= kSkipFillMode;
      break;
    default:
      break;
  }
}

// The record at `pos`, whose extra data must end by `end`; *next is where
// the next record begins.
std::int32_t ReadRecord(const ByteSource& source, const LayerSectionFormat& format,
                        std::int64_t pos, std::int64_t end, RenderLayer* layer,
                        PendingLayer* pending, std::int64_t* next) {
  LayerRecordView record;
  std::int32_t status = ReadLayerRecordAt(source, format, pos, &record);
  if (status != kOk) return status;
  layer->top = record.top;
  layer->left = record.left;
  layer->bottom = record.bottom;
  layer->right = record.right;
  LayerChannelCursor channels = RecordChannels(source, format, record);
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
      ch.dataLength = entry.length;
      ch.rowCountBytes = format.rowCountBytes;
    }
    if (entry.length > UINT64_MAX - offset) return kNotPsd;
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
  layer->blendClippedAsGroup = layer->transparencyShapes = true;
  layer->effectsOrigin[0] = static_cast<float>(layer->left);
  layer->effectsOrigin[1] = static_cast<float>(layer->top);
  // The extra data, and in it the mask data and the blending ranges, must
  // lie within the layer info; the name may be cut.
  if (record.extraEnd > end || !record.partsFit) return kNotPsd;

  status = ReadBlendIf(source, record, layer);
  if (status != kOk) return status;

  MaskData mask;
  LayerMaskData maskData{};
  bool parsed = false;
  status = ReadRecordMask(source, record, &maskData, &parsed);
  if (status != kOk) return status;
  if (parsed && record.maskLength != 0) TakeMaskData(maskData, &mask);
  layer->vectorDensity = mask.vectorDensity;

  TaggedBlockCursor blocks = RecordBlocks(source, format, record, BlockPadding::kNone);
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
  const bool solid = layer->drawFill && !layer->fillGradient && !layer->fillPattern;
  layer->fillShapeFromMask = DrawsShapeFromMasks(mask, *layer, facts, solid);
  if (layer->fillShapeFromMask) ChooseShapeMasks(mask, layer);
  else ChooseMasks(mask, facts, layer);
  // A kind it cannot draw beside one it can leaves the layer out.
  if ((layer->skip & kSkipAdjustment) != 0) layer->drawAdjustment = false;
  // A shape's transparency is its vector mask drawn; elsewhere the vector
  // mask's drawing is the user mask channel.
  const bool empty = layer->right <= layer->left || layer->bottom <= layer->top;
  // A fill layer with pixels draws them; one without draws its colour.
  layer->drawFill = layer->drawFill && facts.fill && (empty || layer->fillShapeFromMask);
  if (empty) layer->fillPixels = 0;
  // A fill drawn from its vector mask's path takes the path as a mask when
  // it is feathered, the feather blurring it as any mask's.
  if (layer->drawFill && !layer->fillShapeFromMask && facts.vectorMask && mask.vectorFeather > 0) {
    if (facts.vectorDisabled || layer->maskCount >= 2) {
      layer->skip |= kSkipMaskFeather;
    } else {
      AddMask(layer, MaskRect(0, 0, 0, 0, 0), kMaskFromPath, mask.vectorDensity, mask.vectorFeather, true);
      layer->fillShapeFromMask = true;
    }
  }
  // A fill drawn from its pixels whose vector mask has a lowered density
  // or a feather shows beyond them in Photoshop (only solid colours are
  // drawn over the whole canvas here).
  const bool vectorParameters = mask.present && (mask.vectorDensity != 255 || mask.vectorFeather > 0);
  if (facts.fill && !empty && !layer->drawFill && facts.vectorMask && vectorParameters) {
    layer->skip |= kSkipVectorMask;
  }
  if (facts.vectorMask && !layer->drawFill && !layer->drawAdjustment && !HasChannel(*layer, -1) &&
      !HasChannel(*layer, -2)) {
    layer->skip |= kSkipVectorMask;
  }
  if ((facts.smartObject || facts.fill) && empty && !layer->drawFill) layer->skip |= kSkipNoPixels;
  MarkBlendingOptions(layer);
  *next = record.extraEnd;
  return kOk;
}

// The layer info from its count field at `pos` to `end`.
std::int32_t ReadLayerInfo(const ByteSource& source, const LayerSectionFormat& format,
                           std::int64_t pos, std::int64_t end, RenderLayerList* list) {
  std::uint8_t stored[2];
  std::int32_t status = ReadAt(source, pos, stored, sizeof stored);
  if (status != kOk) return status;
  const std::uint32_t count = LayerCountOf(static_cast<std::int16_t>(LoadBe16NoBoundsCheck(stored)));
  if (count == 0) return kOk;
  // No allocation before the section is shown to hold that many records.
  if (static_cast<std::int64_t>(count) * MinRecordBytes(format) > end - pos - 2) return kNotPsd;
  list->layers = static_cast<RenderLayer*>(MemAlloc(count, sizeof(RenderLayer), __LINE__, kTagRender));
  if (list->layers == nullptr) return kNoMemory;
  list->count = count;
  MemSet(list->layers, 0, static_cast<std::int32_t>(count * sizeof(RenderLayer)));
  KernelArray<PendingLayer> pending(kTagRender);
  if (!pending.Allocate(count, __LINE__)) return kNoMemory;
  std::int64_t data = pos + 2;
  for (std::uint32_t i = 0; status == kOk && i < count; ++i) {
    status = ReadRecord(source, format, data, end, &list->layers[i], &pending[i], &data);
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
  const LayerSectionFormat& format = FormatOf(header);
  ByteSource source;
  std::int32_t status = FileByteSource(fd, &source);
  std::int64_t offset = 0;
  if (status == kOk) status = FindLayerSection(fd, &offset, format);
  LayerSectionHead head;
  if (status == kOk) status = ReadLayerSectionHead(source, format, offset, &head);
  if (status != kOk || head.sectionLength == 0) return status;
  const std::int64_t sectionEnd = head.sectionEnd;
  if (sectionEnd > source.size || !head.hasInfoLength) return kShortRead;
  // Lengths of 8 bytes may pass any offset: compared before they are added.
  if (head.info > sectionEnd ||
      head.infoLength > static_cast<std::uint64_t>(sectionEnd - head.info)) {
    return kNotPsd;
  }
  const std::int64_t infoEnd = head.info + static_cast<std::int64_t>(head.infoLength);
  if (head.infoLength >= 2) return ReadLayerInfo(source, format, head.info, infoEnd, list);

  // 16- and 32-bit documents keep their layers in a block after the global
  // mask information.
  std::uint64_t globalLength = 0;
  std::uint32_t width = 0;
  status = ReadLength(source, format, LengthField::kGlobalMask, infoEnd, &globalLength, &width);
  if (status != kOk) return status;
  TaggedBlockCursor blocks{source, format, infoEnd + width + static_cast<std::int64_t>(globalLength),
                           sectionEnd, BlockPadding::kNone};
  for (;;) {
    TaggedBlock block;
    bool found = false;
    status = PeekTaggedBlock(blocks, &block, &found);
    if (status != kOk || !found) return status;
    if (!block.fits) return kNotPsd;
    const bool wanted = header.depth == 16 ? KeyIs(block.key, "Lr16") : KeyIs(block.key, "Lr32");
    if (wanted && block.length >= 2) {
      return ReadLayerInfo(source, format, block.data,
                           block.data + static_cast<std::int64_t>(block.length), list);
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

bool ReaderBlendsTypeWithGamma(const char* name, std::uint32_t length) {
  static constexpr char kPrefix[] = "Adobe Photoshop ";
  constexpr std::uint32_t kPrefixLength = sizeof kPrefix - 1;
  if (length < kPrefixLength + 2) return false;
  for (std::uint32_t i = 0; i < kPrefixLength; ++i) {
    if (name[i] != kPrefix[i]) return false;
  }
  const char* v = name + kPrefixLength;
  const std::uint32_t n = length - kPrefixLength;
  // "CS6", the "CC" releases, and the releases named by their year.
  if (v[0] == 'C' && v[1] == 'C') return true;
  if (n >= 3 && v[0] == 'C' && v[1] == 'S' && v[2] == '6') return true;
  return n >= 4 && v[0] == '2' && v[1] == '0' && v[2] >= '0' && v[2] <= '9' && v[3] >= '0' && v[3] <= '9';
}

std::int32_t ReadTypeGamma(std::int32_t fd, bool* gamma) {
  *gamma = false;
  return VisitImageResources(
      fd,
      [](void* context, std::int32_t file, const ResourceBlock& block, bool* stop) -> std::int32_t {
        if (!KeyIs(block.signature, "8BIM") || block.id != kResourceVersionInfo) return kOk;
        *stop = true;
        // Version, "has real merged data", then the writer's and the
        // reader's names (a count of UTF-16 units each); names past this
        // are no Photoshop's.
        constexpr std::uint32_t kMost = 256;
        std::uint8_t data[kMost];
        const std::uint32_t n = block.size < kMost ? static_cast<std::uint32_t>(block.size) : kMost;
        if (n < 9) return kOk;
        const std::int32_t status = ReadExact(file, data, n);
        if (status != kOk) return status;
        const std::uint32_t writer = LoadBe32NoBoundsCheck(data + 5);
        if (writer > (n - 9) / 2 || 9 + 2 * writer + 4 > n) return kOk;
        const std::uint32_t at = 9 + 2 * writer;
        std::uint32_t reader = LoadBe32NoBoundsCheck(data + at);
        const std::uint32_t room = (n - at - 4) / 2;
        if (reader > room) reader = room;
        char name[kMost / 2];
        for (std::uint32_t i = 0; i < reader; ++i) {
          const std::uint8_t* u = data + at + 4 + 2 * i;
          name[i] = u[0] == 0 && u[1] < 0x80 ? static_cast<char>(u[1]) : '?';
        }
        *static_cast<bool*>(context) = ReaderBlendsTypeWithGamma(name, reader);
        return kOk;
      },
      gamma, nullptr);
}

}  // namespace qf

#include "Render/effects.h"

#include <cmath>

#include "Format/descriptor.h"
#include "Format/psd_io.h"
#include "Format/resource_walk.h"
#include "Render/render_layers.h"
#include "qf_status.h"

namespace qf {
namespace {

constexpr std::uint16_t kResourceGlobalAngle = 1037;
constexpr std::uint16_t kResourceGlobalAltitude = 1049;

// Nesting the walk follows; effects descriptors use five levels.
constexpr int kMaxDepth = 16;
// Keys are cut to this; no key the renderer acts on is longer.
constexpr std::uint32_t kKeyBytes = 48;

bool TypeIs(const std::uint8_t* p, const char (&name)[5]) {
  return p[0] == name[0] && p[1] == name[1] && p[2] == name[2] && p[3] == name[3];
}

struct Key {
  char text[kKeyBytes];
  std::uint32_t length;  // as stored; a cut key matches nothing longer
};

bool Is(const Key& k, const char* name) {
  std::uint32_t i = 0;
  for (; name[i] != 0; ++i) {
    if (i >= k.length || i >= kKeyBytes || k.text[i] != name[i]) return false;
  }
  return i == k.length;
}

// A descriptor leaf: a number, an enumeration value or a text.
struct Leaf {
  double number = 0;
  bool isNumber = false;
  Key value{};  // enum value, or the text's first units
};

struct Frame {
  Key key;
  std::uint32_t index;  // list elements: their place in the list
};

struct Walk {
  Frame path[kMaxDepth];
  int depth;
  LayerEffects* fx;
  Effect* current;  // the effect being read, or null
  int effectDepth;  // its frame
  bool fromMulti[kMaxEffects];
};

Key KeyOf(const std::uint8_t* bytes, std::uint32_t length) {
  Key key{};
  key.length = length;
  for (std::uint32_t i = 0; i < length && i < kKeyBytes; ++i) key.text[i] = static_cast<char>(bytes[i]);
  return key;
}

// A text's first units, as ASCII.
Key KeyOf(const DescriptorText& text) {
  Key key{};
  key.length = text.length;
  const std::uint8_t* p = text.units;
  for (std::uint32_t i = 0; i < text.length && i < kKeyBytes; ++i) {
    key.text[i] = p[2 * i] == 0 ? static_cast<char>(p[2 * i + 1]) : '?';
  }
  return key;
}

bool EffectKindOf(const Key& k, EffectKind* kind, bool* multi) {
  struct Name {
    const char* single;
    const char* many;
    EffectKind kind;
  };
  static constexpr Name kNames[] = {
      {"DrSh", "dropShadowMulti", EffectKind::kDropShadow},
      {"IrSh", "innerShadowMulti", EffectKind::kInnerShadow},
      {"OrGl", nullptr, EffectKind::kOuterGlow},
      {"IrGl", nullptr, EffectKind::kInnerGlow},
      {"ebbl", nullptr, EffectKind::kBevel},
      {"ChFX", nullptr, EffectKind::kSatin},
      {"SoFi", "solidFillMulti", EffectKind::kColourOverlay},
      {"GrFl", "gradientFillMulti", EffectKind::kGradientOverlay},
      {"patternFill", nullptr, EffectKind::kPatternOverlay},
      {"FrFX", "frameFXMulti", EffectKind::kStroke},
  };
  for (const Name& n : kNames) {
    if (Is(k, n.single)) {
      *kind = n.kind;
      *multi = false;
      return true;
    }
    if (n.many != nullptr && Is(k, n.many)) {
      *kind = n.kind;
      *multi = true;
      return true;
    }
  }
  return false;
}

bool BlendModeOfEnum(const Key& k, BlendMode* mode) {
  struct Name {
    const char* key;
    BlendMode mode;
  };
  static constexpr Name kModes[] = {
      {"Nrml", BlendMode::kNormal},        {"Dslv", BlendMode::kDissolve},
      {"Drkn", BlendMode::kDarken},        {"Mltp", BlendMode::kMultiply},
      {"CBrn", BlendMode::kColorBurn},     {"linearBurn", BlendMode::kLinearBurn},
      {"darkerColor", BlendMode::kDarkerColor}, {"Lghn", BlendMode::kLighten},
      {"Scrn", BlendMode::kScreen},        {"CDdg", BlendMode::kColorDodge},
      {"linearDodge", BlendMode::kLinearDodge}, {"lighterColor", BlendMode::kLighterColor},
      {"Ovrl", BlendMode::kOverlay},       {"SftL", BlendMode::kSoftLight},
      {"HrdL", BlendMode::kHardLight},     {"vividLight", BlendMode::kVividLight},
      {"linearLight", BlendMode::kLinearLight}, {"pinLight", BlendMode::kPinLight},
      {"hardMix", BlendMode::kHardMix},    {"Dfrn", BlendMode::kDifference},
      {"Xclu", BlendMode::kExclusion},     {"blendSubtraction", BlendMode::kSubtract},
      {"blendDivide", BlendMode::kDivide}, {"H   ", BlendMode::kHue},
      {"Strt", BlendMode::kSaturation},    {"Clr ", BlendMode::kColor},
      {"Lmns", BlendMode::kLuminosity},
  };
  for (const Name& n : kModes) {
    if (Is(k, n.key)) {
      *mode = n.mode;
      return true;
    }
  }
  return false;
}

float Clamp01(double v) { return static_cast<float>(v < 0 ? 0 : v > 1 ? 1 : v); }

void HsbToRgb(double h, double s, double b, float* rgb) {
  h = std::fmod(h < 0 ? h + 360.0 : h, 360.0) / 60.0;
  s /= 100.0;
  b /= 100.0;
  const double c = b * s;
  const double x = c * (1.0 - std::fabs(std::fmod(h, 2.0) - 1.0));
  double r = 0, g = 0, bl = 0;
  switch (static_cast<int>(h)) {
    case 0: r = c, g = x; break;
    case 1: r = x, g = c; break;
    case 2: g = c, bl = x; break;
    case 3: g = x, bl = c; break;
    case 4: r = x, bl = c; break;
    default: r = c, bl = x; break;
  }
  const double m = b - c;
  rgb[0] = Clamp01(r + m), rgb[1] = Clamp01(g + m), rgb[2] = Clamp01(bl + m);
}

// A colour component of an RGB, HSB or grey colour object.  HSB needs all
// three, so its parts are kept in `hsb` until the last arrives.
bool TakeColour(const Key& part, double v, float* rgb, bool* hasGrey, float* grey, double* hsb,
                std::uint32_t* missing) {
  if (Is(part, "Rd  ") || Is(part, "redFloat")) {
    rgb[0] = Clamp01(Is(part, "Rd  ") ? v / 255.0 : v);
  } else if (Is(part, "Grn ") || Is(part, "greenFloat")) {
    rgb[1] = Clamp01(Is(part, "Grn ") ? v / 255.0 : v);
  } else if (Is(part, "Bl  ") || Is(part, "blueFloat")) {
    rgb[2] = Clamp01(Is(part, "Bl  ") ? v / 255.0 : v);
  } else if (Is(part, "Gry ")) {
    *hasGrey = true;
    *grey = Clamp01(1.0 - v / 100.0);
    rgb[0] = rgb[1] = rgb[2] = *grey;
  } else if (Is(part, "H   ") || Is(part, "Strt") || Is(part, "Brgh")) {
    hsb[Is(part, "H   ") ? 0 : Is(part, "Strt") ? 1 : 2] = v;
    HsbToRgb(hsb[0], hsb[1], hsb[2], rgb);
  } else if (Is(part, "Cyn ") || Is(part, "Lmnc") || Is(part, "Mgnt") || Is(part, "Ylw ") ||
             Is(part, "Blck") || Is(part, "A   ") || Is(part, "B   ")) {
    *missing |= kSkipFxOther;  // a colour form the renderer does not convert
  } else {
    return false;
  }
  return true;
}

void StartEffect(Effect* e, EffectKind kind) {
  *e = Effect{};
  e->kind = kind;
  e->enabled = true;
  e->mode = BlendMode::kNormal;
  e->opacity = 1.0f;
  e->angle = 120.0f;
  e->range = 0.5f;
  e->knockout = true;
  e->linearContour = true;
  e->gradientAngle = 90.0f;
  e->scale = 1.0f;
  e->alignWithLayer = true;
  e->altitude = 30.0f;
  e->depth = 1.0f;
  e->shadowMode = BlendMode::kMultiply;
  e->shadowOpacity = 0.75f;
}

// The leaf `key` at the current path, for the effect being read.
void TakeEffectLeaf(Walk* w, const Key& key, const Leaf& leaf, double* hsb) {
  Effect& e = *w->current;
  LayerEffects& fx = *w->fx;
  // Frames below the effect's own.
  const int rel = w->depth - (w->effectDepth + 1);
  const Frame* below = w->path + w->effectDepth + 1;
  const double v = leaf.number;
  if (rel == 0) {
    if (Is(key, "enab")) e.enabled = v != 0;
    else if (Is(key, "Md  ")) {
      if (!BlendModeOfEnum(leaf.value, &e.mode)) fx.missing |= kSkipFxOther;
    } else if (Is(key, "Opct")) e.opacity = Clamp01(v / 100.0);
    else if (Is(key, "uglg")) e.useGlobalAngle = v != 0;
    else if (Is(key, "lagl")) e.angle = static_cast<float>(v);
    else if (Is(key, "Dstn")) e.distance = static_cast<float>(v < 0 ? 0 : v);
    else if (Is(key, "blur") || Is(key, "Sz  ")) e.size = static_cast<float>(v < 0 ? 0 : v);
    else if (Is(key, "Ckmt")) e.spread = Clamp01(v / 100.0);
    else if (Is(key, "Nose")) e.noise = Clamp01(v / 100.0);
    else if (Is(key, "Inpr")) e.range = Clamp01(v / 100.0);
    else if (Is(key, "layerConceals")) e.knockout = v != 0;
    else if (Is(key, "Invr")) e.invert = v != 0;
    else if (Is(key, "hglM")) {
      if (!BlendModeOfEnum(leaf.value, &e.mode)) fx.missing |= kSkipFxOther;
    } else if (Is(key, "sdwM")) {
      if (!BlendModeOfEnum(leaf.value, &e.shadowMode)) fx.missing |= kSkipFxOther;
    } else if (Is(key, "hglO")) e.opacity = Clamp01(v / 100.0);
    else if (Is(key, "sdwO")) e.shadowOpacity = Clamp01(v / 100.0);
    else if (Is(key, "Lald")) e.altitude = static_cast<float>(v < 0 ? 0 : v > 90 ? 90 : v);
    else if (Is(key, "srgR")) e.depth = static_cast<float>(v < 0 ? 0 : v > 1000 ? 10 : v / 100.0);
    else if (Is(key, "Sftn")) e.soften = static_cast<float>(v < 0 ? 0 : v);
    else if (Is(key, "bvlD")) e.down = Is(leaf.value, "Out ");
    else if (Is(key, "bvlT")) e.chisel = !Is(leaf.value, "SfBL");
    else if (Is(key, "useTexture") && v != 0) fx.missing |= kSkipFxOther;
    else if (Is(key, "bvlS")) {
      e.bevel = Is(leaf.value, "OtrB")   ? BevelStyle::kOuter
                : Is(leaf.value, "Embs") ? BevelStyle::kEmboss
                : Is(leaf.value, "PlEb") ? BevelStyle::kPillow
                : Is(leaf.value, "strokeEmboss") ? BevelStyle::kStroke
                                         : BevelStyle::kInner;
    }
    else if (Is(key, "GlwT")) e.precise = Is(leaf.value, "PrBL");
    else if (Is(key, "glwS")) e.centreSource = Is(leaf.value, "SrcC");
    else if (Is(key, "Styl")) {
      e.position = Is(leaf.value, "InsF")   ? StrokePosition::kInside
                   : Is(leaf.value, "CtrF") ? StrokePosition::kCentre
                                            : StrokePosition::kOutside;
    } else if (Is(key, "PntT")) {
      e.fill = Is(leaf.value, "GrFl")   ? EffectFill::kGradient
               : Is(leaf.value, "Ptrn") ? EffectFill::kPattern
                                        : EffectFill::kColour;
    } else if (Is(key, "Type")) {
      e.style = Is(leaf.value, "Rdl ")   ? GradientStyle::kRadial
                : Is(leaf.value, "Angl") ? GradientStyle::kAngle
                : Is(leaf.value, "Rflc") ? GradientStyle::kReflected
                : Is(leaf.value, "Dmnd") ? GradientStyle::kDiamond
                                         : GradientStyle::kLinear;
    } else if (Is(key, "Angl")) e.gradientAngle = static_cast<float>(v);
    else if (Is(key, "Rvrs")) e.reverse = v != 0;
    else if (Is(key, "Dthr")) e.dither = v != 0;
    else if (Is(key, "Scl ")) e.scale = static_cast<float>(v < 0 ? 0 : v / 100.0);
    else if (Is(key, "Algn")) e.alignWithLayer = v != 0;
    return;
  }
  if (rel == 1 && (Is(below[0].key, "Clr ") || Is(below[0].key, "hglC")) && leaf.isNumber) {
    e.hasColour = true;
    TakeColour(key, v, e.colour, &e.hasGrey, &e.grey, hsb, &fx.missing);
    return;
  }
  if (rel == 1 && Is(below[0].key, "sdwC") && leaf.isNumber) {
    bool grey = false;
    float level = 0;
    TakeColour(key, v, e.shadowColour, &grey, &level, hsb, &fx.missing);
    return;
  }
  if (rel == 1 && Is(below[0].key, "Ptrn") && Is(key, "Idnt") && !leaf.isNumber) {
    const std::uint32_t n = leaf.value.length;
    if (n <= kKeyBytes && n <= static_cast<std::uint32_t>(kPatternIdBytes)) {
      e.patternIdLength = static_cast<std::uint8_t>(n);
      for (std::uint32_t i = 0; i < n; ++i) e.patternId[i] = leaf.value.text[i];
    }
    return;
  }
  if (rel == 1 && Is(below[0].key, "phase")) {
    if (Is(key, "Hrzn")) e.phase[0] = static_cast<float>(v);
    if (Is(key, "Vrtc")) e.phase[1] = static_cast<float>(v);
    return;
  }
  if (rel == 1 && Is(below[0].key, "Ofst")) {
    if (Is(key, "Hrzn")) e.offset[0] = static_cast<float>(v);
    if (Is(key, "Vrtc")) e.offset[1] = static_cast<float>(v);
    return;
  }
  // A contour's curve: the straight line has each point on the diagonal.
  if (rel == 3 && (Is(below[0].key, "TrnS") || Is(below[0].key, "MpgS")) && Is(below[1].key, "Crv ")) {
    // A corner point bends the curve sharply there; drawn smooth.
    if (Is(key, "Cnty") && v == 0 && Is(below[0].key, "TrnS")) fx.missing |= kSkipFxContour;
    if (Is(key, "Hrzn")) hsb[0] = v;
    if (!Is(key, "Vrtc")) return;
    if (std::fabs(v - hsb[0]) > 0.5) e.linearContour = false;
    // The effect's own contour (a bevel's "MpgS" shapes its surface).
    const std::uint8_t n = e.contourPoints;
    const float in = Clamp01(hsb[0] / 255.0), out = Clamp01(v / 255.0);
    if (Is(below[0].key, "TrnS") && n < kMaxContourPoints && (n == 0 || in > e.contourIn[n - 1])) {
      e.contourIn[n] = in;
      e.contourOut[n] = out;
      e.contourPoints = static_cast<std::uint8_t>(n + 1);
    } else if (Is(below[0].key, "TrnS")) {
      fx.missing |= kSkipFxContour;  // a point out of order or beyond the table
    }
    return;
  }
  if (rel >= 1 && Is(below[0].key, "Grad")) {
    e.hasGradient = true;
    if (rel == 1 && Is(key, "GrdF")) e.noiseGradient = Is(leaf.value, "ClNs");
    if (rel == 1 && Is(key, "Intr")) e.gradient.smoothness = Clamp01(v / 4096.0);
    if (rel < 3) return;
    const bool colours = Is(below[1].key, "Clrs");
    const bool alphas = Is(below[1].key, "Trns");
    const std::uint32_t i = below[2].index;
    if ((!colours && !alphas) || i >= kMaxGradientStops) {
      if (i >= kMaxGradientStops) fx.missing |= kSkipFxOther;
      return;
    }
    EffectGradient& g = e.gradient;
    std::uint8_t& count = colours ? g.colourStops : g.alphaStops;
    if (count < i + 1) count = static_cast<std::uint8_t>(i + 1);
    if (rel == 3 && Is(key, "Lctn")) {
      (colours ? g.colourAt : g.alphaAt)[i] = Clamp01(v / 4096.0);
    } else if (rel == 3 && Is(key, "Mdpn")) {
      (colours ? g.colourMid : g.alphaMid)[i] = Clamp01(v / 100.0);
    } else if (rel == 3 && alphas && Is(key, "Opct")) {
      g.alphas[i] = Clamp01(v / 100.0);
    } else if (rel == 4 && colours && Is(below[3].key, "Clr ") && leaf.isNumber) {
      bool grey = false;
      float level = 0;
      TakeColour(key, v, g.colours[i], &grey, &level, hsb, &fx.missing);
    }
  }
}

void TakeLeaf(Walk* w, const Key& key, const Leaf& leaf, double* hsb) {
  if (w->current != nullptr) {
    TakeEffectLeaf(w, key, leaf, hsb);
    return;
  }
  if (w->depth != 0) return;
  if (Is(key, "Scl ")) w->fx->scale = static_cast<float>(leaf.number < 0 ? 0 : leaf.number / 100.0);
  if (Is(key, "masterFXSwitch")) w->fx->master = leaf.number != 0;
}

bool Descriptor(Walk* w, DescriptorCursor cursor);
bool Value(Walk* w, const Key& key, const DescriptorItem& item, std::uint32_t depth, std::uint32_t index);

bool Push(Walk* w, const Key& key, std::uint32_t index) {
  if (w->depth >= kMaxDepth) return false;
  w->path[w->depth].key = key;
  w->path[w->depth].index = index;
  ++w->depth;
  return true;
}

// An object of the descriptor at `key`: an effect begins where its key (or
// the list of several of its kind) names one.
bool Object(Walk* w, const Key& key, const DescriptorItem& item, std::uint32_t depth, std::uint32_t index) {
  DescriptorCursor inner;
  if (!ItemObject(item, depth, &inner) || !Push(w, key, index)) return false;
  bool starts = false;
  if (w->current == nullptr) {
    EffectKind kind{};
    bool multi = false;
    const int d = w->depth - 1;
    if (d == 0 && EffectKindOf(key, &kind, &multi) && !multi) {
      starts = true;
    } else if (d == 1 && EffectKindOf(w->path[0].key, &kind, &multi) && multi) {
      starts = true;
    }
    if (starts && w->fx->count < kMaxEffects) {
      w->current = &w->fx->effects[w->fx->count];
      w->fromMulti[w->fx->count] = multi;
      StartEffect(w->current, kind);
      w->effectDepth = d;
    } else if (starts) {
      w->fx->missing |= kSkipFxOther;
      starts = false;
    }
  }
  const bool ok = Descriptor(w, inner);
  if (starts && w->current != nullptr) {
    ++w->fx->count;
    w->current = nullptr;
  }
  --w->depth;
  return ok;
}

bool List(Walk* w, const Key& key, const DescriptorItem& item, std::uint32_t depth) {
  DescriptorList list;
  if (!ItemList(item, depth, &list) || !Push(w, key, 0)) return false;
  static constexpr Key kElement{{'#'}, 1};
  DescriptorItem value;
  for (std::uint32_t i = 0; list.left > 0; ++i) {
    if (!NextListValue(&list, &value) || !Value(w, kElement, value, list.depth, i)) return false;
  }
  --w->depth;
  return true;
}

bool IsContainer(const DescriptorItem& item) {
  return ItemTypeIs(item, "Objc") || ItemTypeIs(item, "GlbO") || ItemTypeIs(item, "VlLs");
}

// The numbers, enumeration values and texts of a value that holds no items
// of its own come back in *leaf; the rest says nothing the renderer uses.
bool ReadLeaf(const DescriptorItem& item, Leaf* leaf) {
  // Identifiers stand only inside references; as values they end the walk.
  if (ItemTypeIs(item, "Idnt") || ItemTypeIs(item, "indx")) return false;
  std::int32_t whole = 0;
  bool flag = false;
  DescriptorId id{};
  DescriptorText text{};
  if (ItemLong(item, &whole)) {
    leaf->number = whole;
    leaf->isNumber = true;
  } else if (ItemBool(item, &flag)) {
    leaf->number = flag;
    leaf->isNumber = true;
  } else if (ItemTypeIs(item, "doub") || ItemTypeIs(item, "UntF")) {
    double v = 0;
    if (!ItemNumber(item, &v) || v > 1e9 || v < -1e9) v = 0;  // NaN and the absurd read as 0
    leaf->number = v;
    leaf->isNumber = true;
  } else if (ItemEnum(item, nullptr, &id)) {
    leaf->value = KeyOf(id.bytes, id.length);
  } else if (ItemText(item, &text)) {
    leaf->value = KeyOf(text);
  }
  return true;
}

bool Value(Walk* w, const Key& key, const DescriptorItem& item, std::uint32_t depth, std::uint32_t index) {
  if (ItemTypeIs(item, "VlLs")) return List(w, key, item, depth);
  if (IsContainer(item)) return Object(w, key, item, depth, index);
  Leaf leaf;
  return ReadLeaf(item, &leaf);  // a list's own leaves say nothing the renderer uses
}

bool Descriptor(Walk* w, DescriptorCursor cursor) {
  // Colour parts and contour points need their siblings.
  double siblings[3] = {0, 0, 0};
  DescriptorItem item;
  while (cursor.left > 0) {
    if (!NextDescriptorItem(&cursor, &item)) return false;
    const Key key = KeyOf(item.longKey, item.keyLength);
    if (IsContainer(item)) {
      if (!Value(w, key, item, cursor.depth, 0)) return false;
      continue;
    }
    Leaf leaf;
    if (!ReadLeaf(item, &leaf)) return false;
    TakeLeaf(w, key, leaf, siblings);
  }
  return true;
}

}  // namespace

bool ParseEffects(const std::uint8_t* data, std::uint32_t length, const GlobalLight& light,
                  LayerEffects* out) {
  *out = LayerEffects{};
  out->master = true;
  out->scale = 1.0f;
  // The object effects version (0) and the descriptor version (16).
  if (length < 8 || LoadBe32NoBoundsCheck(data) != 0 || LoadBe32NoBoundsCheck(data + 4) != 16) {
    return false;
  }
  Walk w{};
  w.fx = out;
  DescriptorCursor top;
  if (!OpenDescriptor(MakeByteReader(data + 8, length - 8), &top) || !Descriptor(&w, top)) {
    out->missing |= kSkipFxOther;  // the items before the one that did not fit are drawn
  }
  // Where several effects of a kind are listed, a single one beside them
  // repeats the first.
  bool multiKind[kEffectKinds] = {};
  for (std::uint32_t i = 0; i < out->count; ++i) {
    if (w.fromMulti[i]) multiKind[static_cast<int>(out->effects[i].kind)] = true;
  }
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < out->count; ++i) {
    Effect& e = out->effects[i];
    if (!w.fromMulti[i] && multiKind[static_cast<int>(e.kind)]) continue;
    if (e.useGlobalAngle) {
      e.angle = light.angle;
      e.altitude = light.altitude;
    }
    out->effects[kept++] = e;
  }
  out->count = kept;
  for (std::uint32_t i = 0; i < out->count; ++i) {
    const Effect& e = out->effects[i];
    if (!e.enabled || !out->master) continue;
    switch (e.kind) {
      case EffectKind::kBevel:
        // Smooth inner bevels, embosses and pillow embosses are drawn; the
        // rest is not, and the gloss contour is drawn as the straight one.
        if (e.chisel || e.bevel == BevelStyle::kStroke || e.bevel == BevelStyle::kOuter) {
          out->missing |= kSkipFxBevel;
        }
        if (!e.linearContour) out->missing |= kSkipFxContour;
        break;
      case EffectKind::kPatternOverlay:
        if (e.patternIdLength == 0) out->missing |= kSkipFxPattern;
        break;
      default: break;
    }
    if (e.kind == EffectKind::kStroke && e.fill == EffectFill::kPattern && e.patternIdLength == 0) {
      out->missing |= kSkipFxPattern;
    }
    if (e.hasGradient && e.noiseGradient &&
        (e.kind == EffectKind::kGradientOverlay || e.fill == EffectFill::kGradient)) {
      out->missing |= kSkipFxOther;
    }
    const bool gradient = e.kind == EffectKind::kGradientOverlay ||
                          (e.kind == EffectKind::kStroke && e.fill == EffectFill::kGradient);
    if (gradient && e.dither) out->missing |= kSkipFxDither;
    const bool contoured = e.kind == EffectKind::kDropShadow || e.kind == EffectKind::kInnerShadow ||
                           e.kind == EffectKind::kOuterGlow || e.kind == EffectKind::kInnerGlow ||
                           e.kind == EffectKind::kSatin;
    if (contoured && e.noise > 0) out->missing |= kSkipFxOther;
    // The precise technique keeps a glow's edge hard; it is drawn softer.
    if ((e.kind == EffectKind::kOuterGlow || e.kind == EffectKind::kInnerGlow) && e.precise) {
      out->missing |= kSkipFxOther;
    }
  }
  return true;
}

bool ParseShapeStroke(const std::uint8_t* data, std::uint32_t length, ShapeStroke* out) {
  *out = ShapeStroke{};
  DescriptorCursor d;
  if (!OpenVersionedDescriptor(MakeByteReader(data, length), 0, &d)) return false;
  bool enabled = false;
  double width = 0, opacity = 100;
  FindBool(d, "strokeEnabled", &enabled);
  FindNumber(d, "strokeStyleLineWidth", &width);
  FindNumber(d, "strokeStyleOpacity", &opacity);
  DescriptorItem item;
  DescriptorId value{};
  bool normal = true;
  if (FindDescriptorItem(d, "strokeStyleBlendMode", &item) && ItemEnum(item, nullptr, &value)) {
    normal = IdIs(value, "Nrml");
  }
  out->inside = FindDescriptorItem(d, "strokeStyleLineAlignment", &item) && ItemEnum(item, nullptr, &value) &&
                IdIs(value, "strokeStyleAlignInside");
  // NaN and the absurd read as no stroke.
  out->enabled = enabled && width > 0 && width < 1000;
  out->width = out->enabled ? static_cast<float>(width) : 0.0f;
  out->plain = normal && opacity >= 100;
  return true;
}

std::int32_t ReadGlobalLight(std::int32_t fd, GlobalLight* light) {
  return VisitImageResources(
      fd,
      [](void* context, std::int32_t file, const ResourceBlock& block, bool*) -> std::int32_t {
        if (!TypeIs(block.signature, "8BIM") || block.size < 4 ||
            (block.id != kResourceGlobalAngle && block.id != kResourceGlobalAltitude)) {
          return kOk;
        }
        std::uint8_t v[4];
        const std::int32_t status = ReadExact(file, v, sizeof v);
        if (status != kOk) return status;
        auto* l = static_cast<GlobalLight*>(context);
        const auto value = static_cast<float>(static_cast<std::int32_t>(LoadBe32NoBoundsCheck(v)));
        if (block.id == kResourceGlobalAngle) l->angle = value;
        else l->altitude = value;
        return kOk;
      },
      light, nullptr);
}

bool AnyEffectShows(const LayerEffects& fx) {
  if (!fx.master) return false;
  for (std::uint32_t i = 0; i < fx.count; ++i) {
    if (fx.effects[i].enabled) return true;
  }
  return false;
}

std::uint32_t EffectReach(const Effect& e) {
  const float size = e.size;
  const float distance = e.distance;
  float reach = 0;
  switch (e.kind) {
    case EffectKind::kDropShadow:
    case EffectKind::kInnerShadow:
    case EffectKind::kSatin:
      reach = distance + 1.5f * size + 2.0f;
      break;
    case EffectKind::kOuterGlow:
    case EffectKind::kInnerGlow:
    case EffectKind::kBevel:
      reach = 1.5f * size + 2.0f;
      break;
    case EffectKind::kStroke:
      reach = size + 2.0f;
      break;
    default:
      break;
  }
  if (!(reach < 4096.0f)) reach = 4096.0f;
  return static_cast<std::uint32_t>(std::ceil(reach));
}

std::uint32_t EffectsReach(const LayerEffects& fx) {
  std::uint32_t most = 0;
  for (std::uint32_t i = 0; i < fx.count; ++i) {
    if (!fx.effects[i].enabled) continue;
    const std::uint32_t r = EffectReach(fx.effects[i]);
    if (r > most) most = r;
  }
  return most;
}

}  // namespace qf

#include "Render/render.h"

#include "Format/data_budget.h"
#include "Format/psd_io.h"
#include "Render/blur.h"
#include "Render/channel_rows.h"
#include "Render/composite.h"
#include "Render/effects.h"
#include "Render/effects_draw.h"
#include "Render/patterns.h"
#include "Render/render_layers.h"
#include "Render/render_tags.h"
#include "Render/row_window.h"
#include "Render/vector_mask.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qf {
namespace {

// Group nesting the renderer follows; deeper documents are refused.
constexpr std::uint32_t kMaxDepth = 64;
// A row wider than this cannot come from a document within the format's
// limits; refusing keeps every buffer size inside 32 bits.
constexpr std::uint64_t kMaxRowBytes = 1u << 26;
// Slots of the decoded rows: colour 0..2, transparency, mask.
constexpr std::uint32_t kAlphaSlot = 3;
constexpr std::uint32_t kMaskSlot = 4;
constexpr std::uint32_t kSlots = 5;

// Kernel blocks of one render, freed together.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    while (head_ != nullptr) {
      Block* next = head_->next;
      MemFree(head_, __LINE__, kTagRender);
      head_ = next;
    }
  }
  // Zeroed bytes, 16-aligned; null when the kernel refuses.
  void* Take(std::uint64_t bytes) {
    if (bytes > kMaxRowBytes * 4) return nullptr;
    const auto n = static_cast<std::uint32_t>(bytes);
    auto* block = static_cast<Block*>(MemAlloc(1, sizeof(Block) + n, __LINE__, kTagRender));
    if (block == nullptr) return nullptr;
    block->next = head_;
    head_ = block;
    std::uint8_t* data = reinterpret_cast<std::uint8_t*>(block) + sizeof(Block);
    MemSet(data, 0, static_cast<std::int32_t>(n));
    return data;
  }
  template <typename T>
  T* TakeArray(std::uint64_t count) {
    return static_cast<T*>(Take(count * sizeof(T)));
  }

 private:
  struct alignas(16) Block {
    Block* next;
  };
  Block* head_ = nullptr;
};

class ScopedLayers {
 public:
  ScopedLayers() = default;
  ScopedLayers(const ScopedLayers&) = delete;
  ScopedLayers& operator=(const ScopedLayers&) = delete;
  ~ScopedLayers() { FreeRenderLayers(&list_); }
  RenderLayerList* get() { return &list_; }
  const RenderLayerList& operator*() const { return list_; }

 private:
  RenderLayerList list_{nullptr, 0};
};

// A feathered mask's rows, read ahead of the output row by the blur's
// reach, and its blur.
struct MaskFeather {
  RowWindow window;        // mask values, one float a document column
  std::uint32_t radius;
  float* weights;          // 2 × radius + 1
  const float** rowPointers;
  float* columns;          // the band blurred down its columns
  float* blurred;          // and along the row
};

struct MaskRows {
  RenderMask mask;
  bool hasRows;
  ChannelRows rows;
  MaskFeather* feather;    // null for a sharp mask
};

struct Node {
  std::int32_t record;  // -1: the root, or a group whose header is missing
  bool group;
  std::int32_t firstChild = -1, lastChild = -1, next = -1;
  bool active = false;
  // Layers: colour channels, transparency; groups and layers: masks.
  bool hasColour[3] = {};
  ChannelRows colour[3] = {};
  bool hasAlpha = false;
  ChannelRows alpha = {};
  std::uint8_t maskCount = 0;
  MaskRows masks[2] = {};
  // A fill layer drawn from its colour, shaped by its vector mask if any.
  bool fill = false;
  VectorShape* shape = nullptr;
  // A layer with effects: drawn from a band of its rows.
  LayerStyle* style = nullptr;
};

// Rows of one nesting level.
struct LevelRows {
  float* group;  // a group's own isolated result
  float* clip;   // a clipping base and the layers clipped to it
  float* saved;  // the backdrop before a pass-through group
  float* mask;   // mask values of the node being drawn
};

struct Renderer {
  std::int32_t fd;
  std::uint32_t width, height, nc, bps;
  const RenderLayer* layers;
  Node* nodes;
  std::uint32_t nodeCount;
  LevelRows* levels;
  std::uint32_t depth;
  std::uint8_t* bytes;  // decoded channel rows, one slot each
  std::uint32_t slotBytes;
  float* source;        // one layer row, nc + 1 values a pixel
  std::int32_t y;
  // Vector mask scratch: coverage, one subpath's part, edge crossings.
  std::uint32_t mostEdges;
  float* coverage;
  float* part;
  float* crossings;
  GlobalLight light;
  float* styleMask;     // mask values of a styled layer's row read ahead
};

// A feather or effect whose band of rows would take more than this is not
// drawn (and is reported).
constexpr std::uint64_t kMaxBandBytes = 64ull << 20;

// Vector mask blocks larger than this are not drawn.
constexpr std::uint32_t kMaxVectorBytes = 1u << 20;

const RenderLayer* LayerOf(const Renderer& r, const Node& n) {
  return n.record >= 0 ? &r.layers[n.record] : nullptr;
}

bool IsClippedMember(const Renderer& r, const Node& n) {
  const RenderLayer* l = LayerOf(r, n);
  return l != nullptr && l->clipping != 0;
}

void Append(Node* nodes, std::int32_t parent, std::int32_t child) {
  Node& p = nodes[parent];
  if (p.lastChild < 0) p.firstChild = child;
  else nodes[p.lastChild].next = child;
  p.lastChild = child;
}

// Groups from their dividers: a divider opens a group at its place among
// its siblings, the group's header record closes it.
std::int32_t BuildTree(const RenderLayerList& list, Arena* arena, Node** out,
                       std::uint32_t* nodeCount, std::uint32_t* depth) {
  const std::uint32_t count = list.count + 1;
  Node* nodes = arena->TakeArray<Node>(count);
  auto* stack = arena->TakeArray<std::int32_t>(count);
  if (nodes == nullptr || stack == nullptr) return kNoMemory;
  std::uint32_t used = 1;
  nodes[0] = Node{};
  nodes[0].record = -1;
  nodes[0].group = true;
  std::uint32_t top = 0;
  stack[0] = 0;
  std::uint32_t deepest = 0;
  for (std::uint32_t i = 0; i < list.count; ++i) {
    const RenderLayer& l = list.layers[i];
    if (l.section == kSectionOpenGroup || l.section == kSectionClosedGroup) {
      if (top == 0) continue;  // a header without its divider holds nothing
      nodes[stack[top]].record = static_cast<std::int32_t>(i);
      --top;
      continue;
    }
    const auto index = static_cast<std::int32_t>(used++);
    nodes[index] = Node{};
    nodes[index].record = l.section == kSectionDivider ? -1 : static_cast<std::int32_t>(i);
    nodes[index].group = l.section == kSectionDivider;
    Append(nodes, stack[top], index);
    if (nodes[index].group) {
      if (top + 1 >= kMaxDepth) return kNotPsd;
      stack[++top] = index;
      if (top > deepest) deepest = top;
    }
  }
  *out = nodes;
  *nodeCount = used;
  *depth = deepest + 1;
  return kOk;
}

std::int32_t OpenRows(Renderer& r, const RenderChannel& ch, std::int32_t top, std::int32_t left,
                      std::int32_t bottom, std::int32_t right, Arena* arena, ChannelRows* rows) {
  const auto w = static_cast<std::uint64_t>(static_cast<std::int64_t>(right) - left);
  const auto h = static_cast<std::uint64_t>(static_cast<std::int64_t>(bottom) - top);
  const std::uint64_t rowBytes = w * r.bps;
  if (rowBytes > kMaxRowBytes || h > 0x7fffffff) return kNotPsd;
  auto* work = arena->TakeArray<std::uint8_t>(
      ChannelRowsWorkBytes(ch, static_cast<std::uint32_t>(rowBytes)));
  if (work == nullptr) return kNoMemory;
  std::int32_t status = OpenChannelRows(r.fd, ch, static_cast<std::uint32_t>(h),
                                        static_cast<std::uint32_t>(rowBytes), r.bps, work, rows);
  // Rows above the document are never shown.
  if (status == kOk && top < 0) {
    const std::int64_t skip = -static_cast<std::int64_t>(top);
    status = SkipChannelRows(rows, static_cast<std::uint32_t>(skip < static_cast<std::int64_t>(h) ? skip : h));
  }
  return status;
}

const RenderChannel* FindChannel(const RenderLayer& l, std::int16_t id) {
  for (std::uint32_t i = 0; i < l.channelCount; ++i) {
    if (l.channels[i].id == id && l.channels[i].dataLength != 0) return &l.channels[i];
  }
  return nullptr;
}

bool HasArea(std::int32_t top, std::int32_t left, std::int32_t bottom, std::int32_t right) {
  return bottom > top && right > left;
}

// Photoshop's feather radius is the Gaussian's standard deviation (against
// its own drawing of feathered masks, 0.5, 0.7 or 1.3 times it match worse).
float FeatherSigma(float radius) { return radius; }

// The band and blur of a feathered mask; a band too large to hold leaves
// the edge sharp, reported.
std::uint64_t FeatherBandBytes(const Renderer& r, float feather) {
  const std::uint32_t radius = GaussianRadius(FeatherSigma(feather));
  return static_cast<std::uint64_t>(RowWindowCapacity(radius, static_cast<std::int32_t>(r.height))) *
         r.width * sizeof(float);
}

std::int32_t OpenFeather(Renderer& r, MaskRows* mr, Arena* arena) {
  const float sigma = FeatherSigma(mr->mask.feather);
  const std::uint32_t radius = GaussianRadius(sigma);
  if (radius == 0) return kOk;
  const std::uint32_t capacity = RowWindowCapacity(radius, static_cast<std::int32_t>(r.height));
  auto* f = arena->TakeArray<MaskFeather>(1);
  if (f == nullptr) return kNoMemory;
  auto* rows = arena->TakeArray<float>(static_cast<std::uint64_t>(capacity) * r.width);
  f->weights = arena->TakeArray<float>(2ull * radius + 1);
  f->rowPointers = arena->TakeArray<const float*>(2ull * radius + 1);
  f->columns = arena->TakeArray<float>(r.width);
  f->blurred = arena->TakeArray<float>(r.width);
  if (rows == nullptr || f->weights == nullptr || f->rowPointers == nullptr ||
      f->columns == nullptr || f->blurred == nullptr) {
    return kNoMemory;
  }
  f->radius = radius;
  FillGaussian(sigma, radius, f->weights);
  f->window = MakeRowWindow(rows, r.width, radius, static_cast<std::int32_t>(r.height));
  mr->feather = f;
  return kOk;
}

std::int32_t OpenMasks(Renderer& r, Node& n, RenderLayer& l, Arena* arena) {
  for (std::uint32_t m = 0; m < l.maskCount; ++m) {
    MaskRows& mr = n.masks[n.maskCount++];
    mr.mask = l.masks[m];
    if (mr.mask.feather > 0) {
      const std::int32_t status = OpenFeather(r, &mr, arena);
      if (status != kOk) return status;
    }
    const RenderChannel* ch = FindChannel(l, mr.mask.channel);
    mr.hasRows = ch != nullptr && HasArea(mr.mask.top, mr.mask.left, mr.mask.bottom, mr.mask.right);
    if (!mr.hasRows) continue;
    const std::int32_t status = OpenRows(r, *ch, mr.mask.top, mr.mask.left, mr.mask.bottom,
                                         mr.mask.right, arena, &mr.rows);
    if (status != kOk) return status;
  }
  return kOk;
}

bool CanDecode(const RenderLayer& l) {
  for (std::uint32_t i = 0; i < l.channelCount; ++i) {
    const RenderChannel& ch = l.channels[i];
    if (ch.dataLength != 0 && ch.compression > 3) return false;
  }
  return true;
}

// Closes every channel the render opened, before the arena frees them.
class ChannelCloser {
 public:
  explicit ChannelCloser(const Renderer& r) : r_(r) {}
  ChannelCloser(const ChannelCloser&) = delete;
  ChannelCloser& operator=(const ChannelCloser&) = delete;
  ~ChannelCloser() {
    for (std::uint32_t i = 0; r_.nodes != nullptr && i < r_.nodeCount; ++i) {
      Node& n = r_.nodes[i];
      for (ChannelRows& c : n.colour) CloseChannelRows(&c);
      CloseChannelRows(&n.alpha);
      for (MaskRows& m : n.masks) CloseChannelRows(&m.rows);
    }
  }

 private:
  const Renderer& r_;
};

// Reads and flattens a fill layer's vector mask; without one (or with a
// disabled one) the fill covers the document.
std::int32_t OpenShape(Renderer& r, Node& n, const RenderLayer& l, Arena* arena) {
  if (l.vectorPos == 0 || l.vectorLength == 0 || l.vectorLength > kMaxVectorBytes) return kOk;
  auto* bytes = arena->TakeArray<std::uint8_t>(l.vectorLength);
  if (bytes == nullptr) return kNoMemory;
  std::int32_t status = SeekTo(r.fd, l.vectorPos);
  if (status == kOk) status = ReadExact(r.fd, bytes, l.vectorLength);
  if (status != kOk) return status;
  std::uint32_t subpaths = 0, edges = 0;
  CountVectorShape(bytes, l.vectorLength, &subpaths, &edges);
  auto* shape = arena->TakeArray<VectorShape>(1);
  if (shape == nullptr) return kNoMemory;
  shape->subpaths = arena->TakeArray<VectorSubpath>(subpaths + 1);
  shape->edges = arena->TakeArray<VectorEdge>(edges + 1);
  if (shape->subpaths == nullptr || shape->edges == nullptr) return kNoMemory;
  if (!BuildVectorShape(bytes, l.vectorLength, r.width, r.height, shape)) return kOk;
  n.shape = shape;
  if (edges > r.mostEdges) r.mostEdges = edges;
  return kOk;
}

void* TakeFromArena(void* context, std::uint64_t bytes) {
  return static_cast<Arena*>(context)->Take(bytes);
}

// Effects blocks larger than this are not read (no effects descriptor
// comes near it).
constexpr std::uint32_t kMaxEffectsBytes = 1u << 20;

// Reads the layer's effects and prepares the band they are drawn from;
// what is not drawn is marked in the layer's skip bits.  Feathers whose
// band would be too large are dropped here too, before the report.
std::int32_t PrepareStyle(Renderer& r, Node& n, RenderLayer* l, Arena* arena) {
  for (std::uint32_t m = 0; m < l->maskCount; ++m) {
    if (l->masks[m].feather > 0 && FeatherBandBytes(r, l->masks[m].feather) > kMaxBandBytes) {
      l->masks[m].feather = 0;
      l->skip |= kSkipMaskFeather;
    }
  }
  if (l->effectsForm == kEffectsNone) return kOk;
  if (l->effectsForm == kEffectsLegacy || l->effectsLength > kMaxEffectsBytes) {
    l->skip |= kSkipEffects;
    return kOk;
  }
  auto* bytes = arena->TakeArray<std::uint8_t>(l->effectsLength);
  auto* fx = arena->TakeArray<LayerEffects>(1);
  if (bytes == nullptr || fx == nullptr) return kNoMemory;
  std::int32_t status = SeekTo(r.fd, l->effectsPos);
  if (status == kOk) status = ReadExact(r.fd, bytes, l->effectsLength);
  if (status != kOk) return status;
  if (!ParseEffects(bytes, l->effectsLength, r.light, fx)) {
    l->skip |= kSkipEffects;
    return kOk;
  }
  if (!AnyEffectShows(*fx)) return kOk;
  if (n.group) {
    l->skip |= kSkipEffects | kSkipFxGroup;
    return kOk;
  }
  if (LayerStyleBandBytes(*fx, r.width, r.nc, static_cast<std::int32_t>(r.height)) > kMaxBandBytes) {
    l->skip |= kSkipEffects;
    return kOk;
  }
  auto* style = arena->TakeArray<LayerStyle>(1);
  if (style == nullptr) return kNoMemory;
  if (!PrepareLayerStyle(*fx, r.width, r.nc, static_cast<std::int32_t>(r.height), TakeFromArena,
                         arena, style)) {
    return kNoMemory;
  }
  // Pattern fills come from the document's patterns.
  for (std::uint32_t i = 0; i < fx->count; ++i) {
    const Effect& e = fx->effects[i];
    const bool wants = e.kind == EffectKind::kPatternOverlay ||
                       (e.kind == EffectKind::kStroke && e.fill == EffectFill::kPattern);
    if (!wants || !e.enabled || e.patternIdLength == 0) continue;
    auto* pattern = arena->TakeArray<PatternImage>(1);
    if (pattern == nullptr) return kNoMemory;
    bool found = false;
    status = ReadPattern(r.fd, e.patternId, e.patternIdLength, TakeFromArena, arena, pattern, &found);
    if (status != kOk) return status;
    if (found) style->patterns[i] = pattern;
    else fx->missing |= kSkipFxPattern;
  }
  // Photoshop draws a clipped layer's effects from its shape as its base
  // clips it; here they follow the layer's own shape (overlays alone are
  // the same either way).
  if (l->clipping != 0) {
    for (std::uint32_t i = 0; i < fx->count; ++i) {
      const EffectKind kind = fx->effects[i].kind;
      const bool overlay = kind == EffectKind::kColourOverlay || kind == EffectKind::kGradientOverlay ||
                           kind == EffectKind::kPatternOverlay;
      if (fx->effects[i].enabled && !overlay) fx->missing |= kSkipFxClipped;
    }
  }
  if (fx->missing != 0) l->skip |= kSkipEffectPart | fx->missing;
  style->top = l->top, style->left = l->left, style->bottom = l->bottom, style->right = l->right;
  style->interiorAsGroup = l->interiorAsGroup;
  style->origin[0] = l->effectsOrigin[0];
  style->origin[1] = l->effectsOrigin[1];
  n.style = style;
  return kOk;
}

// Marks what shows and opens its channels; reports what is left out.
std::int32_t Activate(Renderer& r, std::int32_t index, RenderLayerList* list, Arena* arena,
                      const RenderSkipSink* skips) {
  Node& n = r.nodes[index];
  RenderLayer* l = n.record >= 0 ? &list->layers[n.record] : nullptr;
  if (l != nullptr && l->hidden) return kOk;
  if (l != nullptr && !n.group && !CanDecode(*l)) l->skip |= kSkipCompression;
  if (l != nullptr && (l->skip & kSkipWholeLayer) == 0) {
    const std::int32_t prepared = PrepareStyle(r, n, l, arena);
    if (prepared != kOk) return prepared;
  }
  if (l != nullptr && l->skip != 0 && skips != nullptr) {
    skips->skipped(skips->context, static_cast<std::uint32_t>(n.record), l->skip, l->name);
  }
  if (l != nullptr && (l->skip & kSkipWholeLayer) != 0) return kOk;
  n.active = true;
  std::int32_t status = kOk;
  if (n.group) {
    for (std::int32_t c = n.firstChild; status == kOk && c >= 0; c = r.nodes[c].next) {
      status = Activate(r, c, list, arena, skips);
    }
    if (status == kOk && l != nullptr) status = OpenMasks(r, n, *l, arena);
    return status;
  }
  if (l->drawFill) {
    n.fill = true;
    status = OpenShape(r, n, *l, arena);
    if (status == kOk) status = OpenMasks(r, n, *l, arena);
    return status;
  }
  if (!HasArea(l->top, l->left, l->bottom, l->right)) {
    n.active = false;
    return kOk;
  }
  for (std::uint32_t c = 0; status == kOk && c < r.nc; ++c) {
    const RenderChannel* ch = FindChannel(*l, static_cast<std::int16_t>(c));
    n.hasColour[c] = ch != nullptr;
    if (ch != nullptr) status = OpenRows(r, *ch, l->top, l->left, l->bottom, l->right, arena, &n.colour[c]);
  }
  const RenderChannel* alpha = FindChannel(*l, -1);
  n.hasAlpha = alpha != nullptr;
  if (status == kOk && alpha != nullptr) {
    status = OpenRows(r, *alpha, l->top, l->left, l->bottom, l->right, arena, &n.alpha);
  }
  if (status == kOk) status = OpenMasks(r, n, *l, arena);
  return status;
}

// Decodes row y of a channel whose rows start at document row `top` into
// decoded row `slot`, skipping rows that were not asked for.
std::int32_t RowOf(Renderer& r, ChannelRows* rows, std::int32_t top, std::uint32_t slot) {
  const auto want = static_cast<std::uint32_t>(r.y - top);
  if (rows->nextRow < want) {
    const std::int32_t status = SkipChannelRows(rows, want - rows->nextRow);
    if (status != kOk) return status;
  }
  return NextChannelRow(rows, r.bytes + slot * r.slotBytes);
}

float SampleAt(const Renderer& r, std::uint32_t slot, std::uint32_t i) {
  const std::uint8_t* in = r.bytes + slot * r.slotBytes;
  if (r.bps == 1) return FromSample8(in[i]);
  return FromSample16(static_cast<std::uint32_t>(in[2 * i] << 8) | in[2 * i + 1]);
}

template <std::uint32_t kBytes>
inline float Sample(const std::uint8_t* p, std::uint32_t i) {
  if constexpr (kBytes == 1) return static_cast<float>(p[i]) * (1.0f / 255.0f);
  return static_cast<float>((p[2 * i] << 8) | p[2 * i + 1]) * (1.0f / 65535.0f);
}

// Four planes into pixels of four floats.  The rows never overlap the
// pixels (they are separate kernel blocks), which __restrict__ tells the
// compiler.
template <std::uint32_t kBytes>
void InterleaveFour(const std::uint8_t* __restrict__ p0, const std::uint8_t* __restrict__ p1,
                    const std::uint8_t* __restrict__ p2, const std::uint8_t* __restrict__ p3,
                    std::uint32_t count, float alphaScale, float* __restrict__ out) {
  const float k = kBytes == 1 ? 1.0f / 255.0f : 1.0f / 65535.0f;
  const float ka = k * alphaScale;
  for (std::uint32_t i = 0; i < count; ++i) {
    if constexpr (kBytes == 1) {
      out[4 * i] = static_cast<float>(p0[i]) * k;
      out[4 * i + 1] = static_cast<float>(p1[i]) * k;
      out[4 * i + 2] = static_cast<float>(p2[i]) * k;
      out[4 * i + 3] = static_cast<float>(p3[i]) * ka;
    } else {
      out[4 * i] = static_cast<float>((p0[2 * i] << 8) | p0[2 * i + 1]) * k;
      out[4 * i + 1] = static_cast<float>((p1[2 * i] << 8) | p1[2 * i + 1]) * k;
      out[4 * i + 2] = static_cast<float>((p2[2 * i] << 8) | p2[2 * i + 1]) * k;
      out[4 * i + 3] = static_cast<float>((p3[2 * i] << 8) | p3[2 * i + 1]) * ka;
    }
  }
}

// Interleaves the decoded slots (colour 0..nc-1, transparency in slot 3)
// from `offset` into count source pixels; missing colour is 0 and missing
// transparency opaque, both times `scale` for the alpha.
template <std::uint32_t kNc, std::uint32_t kBytes>
void InterleaveSlots(const Renderer& r, const bool* hasColour, bool hasAlpha,
                     std::uint32_t offset, std::uint32_t count, float scale) {
  const std::uint8_t* in[kNc];
  for (std::uint32_t c = 0; c < kNc; ++c) in[c] = r.bytes + c * r.slotBytes + offset * kBytes;
  const std::uint8_t* alpha = r.bytes + kAlphaSlot * r.slotBytes + offset * kBytes;
  float* out = r.source;
  bool whole = hasAlpha;
  for (std::uint32_t c = 0; c < kNc; ++c) whole = whole && hasColour[c];
  if (whole && kNc == 3) {  // the usual layer, in a loop the compiler vectorises
    InterleaveFour<kBytes>(in[0], in[1], in[2], alpha, count, scale, out);
    return;
  }
  if (whole) {
    for (std::uint32_t i = 0; i < count; ++i, out += kNc + 1) {
      for (std::uint32_t c = 0; c < kNc; ++c) out[c] = Sample<kBytes>(in[c], i);
      out[kNc] = Sample<kBytes>(alpha, i) * scale;
    }
    return;
  }
  for (std::uint32_t i = 0; i < count; ++i, out += kNc + 1) {
    for (std::uint32_t c = 0; c < kNc; ++c) out[c] = hasColour[c] ? Sample<kBytes>(in[c], i) : 0.0f;
    out[kNc] = hasAlpha ? Sample<kBytes>(alpha, i) * scale : scale;
  }
}

// One mask's values on row r.y over document columns x0..x1, multiplied
// into out.
std::int32_t MultiplyMask(Renderer& r, MaskRows& mr, std::int32_t x0, std::int32_t x1, float* out) {
  const auto count = static_cast<std::uint32_t>(x1 - x0);
  const RenderMask& k = mr.mask;
  const float density = FromSample8(k.density);
  const float outside = 1.0f - density * (1.0f - FromSample8(k.defaultColor));
  const bool rowInside = mr.hasRows && r.y >= k.top && r.y < k.bottom;
  if (rowInside) {
    const std::int32_t status = RowOf(r, &mr.rows, k.top, kMaskSlot);
    if (status != kOk) return status;
  }
  // Columns x0..x1 meet the rectangle's columns in [in0, in1).
  std::int32_t in0 = x1, in1 = x1;
  if (rowInside) {
    in0 = k.left > x0 ? (k.left < x1 ? k.left : x1) : x0;
    in1 = k.right < x1 ? (k.right > in0 ? k.right : in0) : x1;
  }
  const auto a = static_cast<std::uint32_t>(in0 - x0), b = static_cast<std::uint32_t>(in1 - x0);
  for (std::uint32_t i = 0; i < a; ++i) out[i] *= outside;
  for (std::uint32_t i = b; i < count; ++i) out[i] *= outside;
  if (a < b) {
    const std::uint8_t* row = r.bytes + kMaskSlot * r.slotBytes;
    const auto from = static_cast<std::uint32_t>(in0 - k.left);
    if (r.bps == 1) {
      const float d = density * (1.0f / 255.0f);
      for (std::uint32_t i = a; i < b; ++i) {
        out[i] *= 1.0f - d * static_cast<float>(255 - row[from + i - a]);
      }
    } else {
      for (std::uint32_t i = a; i < b; ++i) {
        out[i] *= 1.0f - density * (1.0f - SampleAt(r, kMaskSlot, from + i - a));
      }
    }
  }
  return kOk;
}

struct FeatherProducer {
  Renderer* r;
  MaskRows* mask;
};

// A feathered mask's row y over the document's width.  The channel readers
// read row r.y, which stands at y while the row is made.
std::int32_t ProduceMaskRow(void* context, std::int32_t y, float* row) {
  auto* p = static_cast<FeatherProducer*>(context);
  Renderer& r = *p->r;
  for (std::uint32_t i = 0; i < r.width; ++i) row[i] = 1.0f;
  const std::int32_t saved = r.y;
  r.y = y;
  const std::int32_t status = MultiplyMask(r, *p->mask, 0, static_cast<std::int32_t>(r.width), row);
  r.y = saved;
  return status;
}

// A feathered mask on row r.y: the band around it blurred, multiplied
// into out over x0..x1.
std::int32_t MultiplyFeathered(Renderer& r, MaskRows& mr, std::int32_t x0, std::int32_t x1,
                               float* out) {
  MaskFeather& f = *mr.feather;
  FeatherProducer producer{&r, &mr};
  const std::int32_t status = AdvanceRowWindow(&f.window, r.y, ProduceMaskRow, &producer);
  if (status != kOk) return status;
  const auto radius = static_cast<std::int32_t>(f.radius);
  for (std::int32_t k = -radius; k <= radius; ++k) {
    f.rowPointers[k + radius] = RowWindowAt(f.window, r.y + k);
  }
  BlurColumns(f.rowPointers, 2 * f.radius + 1, f.weights, r.width, 1, 0, f.columns);
  BlurRow(f.columns, r.width, f.weights, f.radius, 0, f.blurred);
  const auto count = static_cast<std::uint32_t>(x1 - x0);
  for (std::uint32_t i = 0; i < count; ++i) out[i] *= f.blurred[static_cast<std::uint32_t>(x0) + i];
  return kOk;
}

// The product of the node's masks over document columns x0..x1 into out.
std::int32_t MaskValues(Renderer& r, Node& n, std::int32_t x0, std::int32_t x1, float* out) {
  const auto count = static_cast<std::uint32_t>(x1 - x0);
  for (std::uint32_t i = 0; i < count; ++i) out[i] = 1.0f;
  for (std::uint32_t m = 0; m < n.maskCount; ++m) {
    MaskRows& mr = n.masks[m];
    const std::int32_t status = mr.feather != nullptr ? MultiplyFeathered(r, mr, x0, x1, out)
                                                      : MultiplyMask(r, mr, x0, x1, out);
    if (status != kOk) return status;
  }
  return kOk;
}

// The layer's row y over x0..x1 into r.source, its alpha times `alphaScale`
// and its masks.
std::int32_t LayerRow(Renderer& r, Node& n, const RenderLayer& l, std::int32_t x0,
                      std::int32_t x1, float alphaScale, float* mask) {
  const std::uint32_t stride = r.nc + 1;
  const auto count = static_cast<std::uint32_t>(x1 - x0);
  const auto offset = static_cast<std::uint32_t>(x0 - l.left);
  std::int32_t status = kOk;
  for (std::uint32_t c = 0; c < r.nc; ++c) {
    if (!n.hasColour[c]) continue;
    status = RowOf(r, &n.colour[c], l.top, c);
    if (status != kOk) return status;
  }
  if (n.hasAlpha) {
    status = RowOf(r, &n.alpha, l.top, kAlphaSlot);
    if (status != kOk) return status;
  }
  if (r.nc == 3 && r.bps == 1) InterleaveSlots<3, 1>(r, n.hasColour, n.hasAlpha, offset, count, alphaScale);
  else if (r.nc == 3) InterleaveSlots<3, 2>(r, n.hasColour, n.hasAlpha, offset, count, alphaScale);
  else if (r.bps == 1) InterleaveSlots<1, 1>(r, n.hasColour, n.hasAlpha, offset, count, alphaScale);
  else InterleaveSlots<1, 2>(r, n.hasColour, n.hasAlpha, offset, count, alphaScale);
  float* alpha = r.source + r.nc;
  if (n.maskCount != 0) {
    status = MaskValues(r, n, x0, x1, mask);
    if (status != kOk) return status;
    for (std::uint32_t i = 0; i < count; ++i) alpha[i * stride] *= mask[i];
  }
  return kOk;
}

// A fill layer's row over the whole width into r.source.
std::int32_t FillRow(Renderer& r, Node& n, const RenderLayer& l, float alphaScale, float* mask) {
  const std::uint32_t stride = r.nc + 1;
  if (n.shape != nullptr) {
    VectorCoverageRow(*n.shape, r.y, r.width, r.coverage, r.part, r.crossings);
  }
  if (n.maskCount != 0) {
    const std::int32_t status = MaskValues(r, n, 0, static_cast<std::int32_t>(r.width), mask);
    if (status != kOk) return status;
  }
  for (std::uint32_t i = 0; i < r.width; ++i) {
    float* out = r.source + i * stride;
    for (std::uint32_t c = 0; c < r.nc; ++c) out[c] = l.fillColour[c];
    float a = alphaScale;
    if (n.shape != nullptr) a *= r.coverage[i];
    if (n.maskCount != 0) a *= mask[i];
    out[r.nc] = a;
  }
  return kOk;
}

void ClearRow(const Renderer& r, float* row) {
  MemSet(row, 0, static_cast<std::int32_t>(r.width * (r.nc + 1) * sizeof(float)));
}

std::int32_t DrawGroupChildren(Renderer& r, std::int32_t group, float* dst, std::uint32_t level);

struct StyleProducer {
  Renderer* r;
  Node* node;
  const RenderLayer* layer;
};

// A styled layer's row y over the document's width: its colour and its
// alpha with its masks, before opacities.  The channel readers read row
// r.y, which stands at y while the row is made.
std::int32_t ProduceLayerRow(void* context, std::int32_t y, float* row) {
  auto* p = static_cast<StyleProducer*>(context);
  Renderer& r = *p->r;
  Node& n = *p->node;
  const RenderLayer& l = *p->layer;
  const std::uint32_t stride = r.nc + 1;
  MemSet(row, 0, static_cast<std::int32_t>(r.width * stride * sizeof(float)));
  const std::int32_t saved = r.y;
  r.y = y;
  std::int32_t status = kOk;
  if (n.fill) {
    status = FillRow(r, n, l, 1.0f, r.styleMask);
    if (status == kOk) MemCopy(row, r.source, r.width * stride * sizeof(float));
  } else if (y >= l.top && y < l.bottom) {
    const std::int32_t x0 = l.left > 0 ? l.left : 0;
    const std::int32_t x1 = l.right < static_cast<std::int32_t>(r.width) ? l.right
                                                                         : static_cast<std::int32_t>(r.width);
    if (x0 < x1) {
      status = LayerRow(r, n, l, x0, x1, 1.0f, r.styleMask);
      if (status == kOk) {
        MemCopy(row + static_cast<std::uint32_t>(x0) * stride, r.source,
                static_cast<std::uint32_t>(x1 - x0) * stride * sizeof(float));
      }
    }
  }
  r.y = saved;
  return status;
}

// A layer with effects: its band advanced to the row, then drawn.
std::int32_t DrawStyled(Renderer& r, Node& n, const RenderLayer& l, float* dst, Coverage coverage,
                        bool asBase) {
  LayerStyle& style = *n.style;
  const auto reach = static_cast<std::int64_t>(style.reach);
  if (!n.fill && (r.y < l.top - reach || r.y >= static_cast<std::int64_t>(l.bottom) + reach)) {
    return kOk;
  }
  StyleProducer producer{&r, &n, &l};
  const std::int32_t status = AdvanceRowWindow(&style.window, r.y, ProduceLayerRow, &producer);
  if (status != kOk) return status;
  DrawStyledRow(&style, r.y, asBase ? BlendMode::kNormal : l.mode,
                asBase ? 1.0f : FromSample8(l.opacity), FromSample8(l.fill), coverage, dst);
  return kOk;
}

// Draws node `index` into dst.  A clipping base is drawn with kNormal and
// without its opacity (isolated), the rest of its group follows.
std::int32_t DrawNode(Renderer& r, std::int32_t index, float* dst, std::uint32_t level,
                      Coverage coverage, bool asBase) {
  Node& n = r.nodes[index];
  const RenderLayer* l = LayerOf(r, n);
  const float opacity = l != nullptr ? FromSample8(l->opacity) : 1.0f;
  const float fill = l != nullptr ? FromSample8(l->fill) : 1.0f;
  const BlendMode mode = l != nullptr ? l->mode : BlendMode::kPassThrough;
  LevelRows& rows = r.levels[level];
  const std::uint32_t stride = r.nc + 1;
  if (n.style != nullptr) return DrawStyled(r, n, *l, dst, coverage, asBase);
  if (n.fill) {
    const std::int32_t status = FillRow(r, n, *l, asBase ? fill : opacity * fill, rows.mask);
    if (status != kOk) return status;
    CompositeSpan(dst, r.source, r.width, r.nc, asBase ? BlendMode::kNormal : mode, coverage, 0, r.y);
    return kOk;
  }
  if (!n.group) {
    if (r.y < l->top || r.y >= l->bottom) return kOk;
    const std::int32_t x0 = l->left > 0 ? l->left : 0;
    const std::int32_t x1 = l->right < static_cast<std::int32_t>(r.width) ? l->right
                                                                          : static_cast<std::int32_t>(r.width);
    if (x0 >= x1) return kOk;
    const float scale = asBase ? fill : opacity * fill;
    const std::int32_t status = LayerRow(r, n, *l, x0, x1, scale, rows.mask);
    if (status != kOk) return status;
    CompositeSpan(dst + static_cast<std::uint32_t>(x0) * stride, r.source,
                  static_cast<std::uint32_t>(x1 - x0), r.nc, asBase ? BlendMode::kNormal : mode,
                  coverage, x0, r.y);
    return kOk;
  }
  if (mode == BlendMode::kPassThrough && coverage == Coverage::kOver && !asBase) {
    MemCopy(rows.saved, dst, r.width * stride * sizeof(float));
    std::int32_t status = DrawGroupChildren(r, index, dst, level + 1);
    if (status == kOk) status = MaskValues(r, n, 0, static_cast<std::int32_t>(r.width), rows.mask);
    if (status != kOk) return status;
    for (std::uint32_t i = 0; i < r.width; ++i) rows.mask[i] *= opacity * fill;
    MixSpan(dst, rows.saved, rows.mask, r.width, r.nc);
    return kOk;
  }
  float* own = r.levels[level + 1].group;
  ClearRow(r, own);
  std::int32_t status = DrawGroupChildren(r, index, own, level + 1);
  if (status == kOk) status = MaskValues(r, n, 0, static_cast<std::int32_t>(r.width), rows.mask);
  if (status != kOk) return status;
  const float scale = asBase ? 1.0f : opacity * fill;
  for (std::uint32_t i = 0; i < r.width; ++i) own[i * stride + r.nc] *= rows.mask[i] * scale;
  const BlendMode used = asBase || mode == BlendMode::kPassThrough ? BlendMode::kNormal : mode;
  CompositeSpan(dst, own, r.width, r.nc, used, coverage, 0, r.y);
  return kOk;
}

// A clipping group on a base with effects: the base's outside effects go
// below the group; its clipped layers join its content before the effects
// inside it, which then cover them too (unless those are blended as a
// group with the content), as Photoshop draws a clipping group's base.
std::int32_t DrawStyledClipping(Renderer& r, std::int32_t base, std::int32_t end, float* dst,
                                std::uint32_t level) {
  LevelRows& rows = r.levels[level];
  Node& n = r.nodes[base];
  const RenderLayer& l = *LayerOf(r, n);
  LayerStyle& style = *n.style;
  StyleProducer producer{&r, &n, &l};
  std::int32_t status = AdvanceRowWindow(&style.window, r.y, ProduceLayerRow, &producer);
  if (status != kOk) return status;
  const float opacity = FromSample8(l.opacity);
  DrawStyleOutside(&style, r.y, opacity, Coverage::kOver, dst);
  // Over the backdrop at full coverage, as a styled layer alone; the
  // layer's shape clips the whole when it is mixed in.
  float* styled = rows.clip;
  MemCopy(styled, dst, r.width * (r.nc + 1) * sizeof(float));
  const BlendMode mode = l.mode == BlendMode::kPassThrough ? BlendMode::kNormal : l.mode;
  DrawStyleContent(&style, r.y, mode, FromSample8(l.fill), Coverage::kOver, styled);
  for (std::int32_t m = n.next; m != end; m = r.nodes[m].next) {
    if (r.nodes[m].active) status = DrawNode(r, m, styled, level, Coverage::kOver, false);
    if (status != kOk) return status;
  }
  DrawStyleInterior(&style, r.y, Coverage::kOver, styled);
  MixStyled(&style, opacity, styled, dst);
  return kOk;
}

std::int32_t DrawGroupChildren(Renderer& r, std::int32_t group, float* dst, std::uint32_t level) {
  LevelRows& rows = r.levels[level];
  for (std::int32_t c = r.nodes[group].firstChild; c >= 0;) {
    Node& base = r.nodes[c];
    std::int32_t next = base.next;
    bool clipped = false;
    while (next >= 0 && IsClippedMember(r, r.nodes[next])) {
      clipped = clipped || r.nodes[next].active;
      next = r.nodes[next].next;
    }
    // Layers clipped to a hidden base are hidden with it.
    if (!base.active) {
      c = next;
      continue;
    }
    std::int32_t status = kOk;
    if (!clipped) {
      status = DrawNode(r, c, dst, level, Coverage::kOver, false);
    } else if (base.style != nullptr) {
      status = DrawStyledClipping(r, c, next, dst, level);
    } else {
      ClearRow(r, rows.clip);
      status = DrawNode(r, c, rows.clip, level, Coverage::kOver, true);
      for (std::int32_t m = base.next; status == kOk && m != next; m = r.nodes[m].next) {
        if (r.nodes[m].active) status = DrawNode(r, m, rows.clip, level, Coverage::kAtop, false);
      }
      if (status == kOk) {
        // The base's opacity and mode apply to the whole clipping group.
        const RenderLayer* l = LayerOf(r, base);
        const std::uint32_t stride = r.nc + 1;
        const float opacity = l != nullptr ? FromSample8(l->opacity) : 1.0f;
        for (std::uint32_t i = 0; i < r.width; ++i) rows.clip[i * stride + r.nc] *= opacity;
        BlendMode mode = l != nullptr ? l->mode : BlendMode::kNormal;
        if (mode == BlendMode::kPassThrough) mode = BlendMode::kNormal;
        CompositeSpan(dst, rows.clip, r.width, r.nc, mode, Coverage::kOver, 0, r.y);
      }
    }
    if (status != kOk) return status;
    c = next;
  }
  return kOk;
}

}  // namespace

bool IsRenderable(const PsdHeader& header) {
  return (header.mode == kModeGrey || header.mode == kModeRgb) &&
         (header.depth == 8 || header.depth == 16);
}

std::uint32_t RenderColourCount(const PsdHeader& header) {
  return header.mode == kModeRgb ? 3 : 1;
}

std::int32_t RenderDocument(std::int32_t fd, const PsdHeader& header, const RenderRowSink& sink,
                            const RenderSkipSink* skips) {
  if (!IsRenderable(header)) return kUnsupportedMode;
  std::int32_t status = CheckPsdDimensions(header);
  if (status != kOk) return status;
  const std::uint32_t nc = RenderColourCount(header);
  const std::uint64_t rowFloats = static_cast<std::uint64_t>(header.width) * (nc + 1);
  if (header.width == 0 || header.height == 0 || rowFloats * sizeof(float) > kMaxRowBytes) {
    return kBadDepth;
  }
  ScopedLayers layers;
  status = ReadRenderLayers(fd, header, layers.get());
  if (status != kOk) return status;
  if ((*layers).count == 0) return kBadLayerRequest;
  // Nothing is drawn for a canvas the file does not vouch for: a few
  // hundred bytes of layers must not buy rows of 30,000 pixels by the
  // thousand.
  status = CheckCanvasFits(fd);
  if (status != kOk) return status;

  Arena arena;
  Renderer r{};
  r.fd = fd;
  r.width = header.width;
  r.height = header.height;
  r.nc = nc;
  r.bps = header.depth / 8;
  r.layers = (*layers).layers;
  status = BuildTree(*layers, &arena, &r.nodes, &r.nodeCount, &r.depth);
  if (status != kOk) return status;
  const ChannelCloser closer(r);
  status = ReadGlobalLight(fd, &r.light);
  if (status != kOk) return status;
  status = Activate(r, 0, layers.get(), &arena, skips);
  if (status != kOk) return status;

  // The widest channel row any open channel decodes.
  std::uint64_t widest = r.width;
  for (std::uint32_t i = 0; i < r.nodeCount; ++i) {
    const Node& n = r.nodes[i];
    if (!n.active) continue;
    const RenderLayer* l = LayerOf(r, n);
    if (l == nullptr) continue;
    const auto w = static_cast<std::uint64_t>(static_cast<std::int64_t>(l->right) - l->left);
    if (!n.group && w > widest) widest = w;
    for (std::uint32_t m = 0; m < n.maskCount; ++m) {
      const auto mw = static_cast<std::uint64_t>(
          static_cast<std::int64_t>(n.masks[m].mask.right) - n.masks[m].mask.left);
      if (n.masks[m].hasRows && mw > widest) widest = mw;
    }
  }
  if (widest * r.bps > kMaxRowBytes) return kNotPsd;
  r.slotBytes = static_cast<std::uint32_t>(widest * r.bps);
  r.bytes = arena.TakeArray<std::uint8_t>(static_cast<std::uint64_t>(kSlots) * r.slotBytes);
  r.source = arena.TakeArray<float>(rowFloats);
  r.levels = arena.TakeArray<LevelRows>(r.depth + 1);
  float* output = arena.TakeArray<float>(rowFloats);
  r.coverage = arena.TakeArray<float>(r.width);
  r.part = arena.TakeArray<float>(r.width);
  r.crossings = arena.TakeArray<float>(static_cast<std::uint64_t>(r.mostEdges) + 1);
  r.styleMask = arena.TakeArray<float>(r.width);
  if (r.styleMask == nullptr) return kNoMemory;
  if (r.coverage == nullptr || r.part == nullptr || r.crossings == nullptr) return kNoMemory;
  if (r.bytes == nullptr || r.source == nullptr || r.levels == nullptr || output == nullptr) {
    return kNoMemory;
  }
  for (std::uint32_t d = 0; d <= r.depth; ++d) {
    LevelRows& lr = r.levels[d];
    lr.group = arena.TakeArray<float>(rowFloats);
    lr.clip = arena.TakeArray<float>(rowFloats);
    lr.saved = arena.TakeArray<float>(rowFloats);
    lr.mask = arena.TakeArray<float>(r.width);
    if (lr.group == nullptr || lr.clip == nullptr || lr.saved == nullptr || lr.mask == nullptr) {
      return kNoMemory;
    }
  }
  for (std::uint32_t y = 0; y < r.height; ++y) {
    r.y = static_cast<std::int32_t>(y);
    ClearRow(r, output);
    status = DrawGroupChildren(r, 0, output, 0);
    if (status == kOk) status = sink.row(sink.context, y, output);
    if (status != kOk) return status;
  }
  return kOk;
}

}  // namespace qf

#include "Render/render.h"

#include <cmath>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Format/band_crew.h"
#include "Format/data_budget.h"
#include "Format/float_samples.h"
#include "Format/guards.h"
#include "Format/load_color.h"
#include "Format/psd_io.h"
#include "Render/adjustments.h"
#include "Render/artboard.h"
#include "Render/blur.h"
#include "Render/channel_rows.h"
#include "Render/composite.h"
#include "Render/effects.h"
#include "Render/effects_draw.h"
#include "Render/feather.h"
#include "Render/fill_layers.h"
#include "Render/knockout.h"
#include "Render/pattern_fill.h"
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
// Slots of the decoded rows: colour 0..3, transparency, mask.
constexpr std::uint32_t kAlphaSlot = 4;
constexpr std::uint32_t kMaskSlot = 5;
constexpr std::uint32_t kSlots = 6;
// Colour channels blended at most: CMYK's four.
constexpr std::uint32_t kMaxColours = 4;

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
  const VectorShape* shape;  // a mask drawn from the vector mask's path
  MaskFeather* feather;    // null for a sharp mask
};

struct Node {
  std::int32_t record;  // -1: the root, or a group whose header is missing
  bool group;
  std::int32_t firstChild = -1, lastChild = -1, next = -1;
  bool active = false;
  // Layers: colour channels, transparency; groups and layers: masks.
  bool hasColour[kMaxColours] = {};
  ChannelRows colour[kMaxColours] = {};
  bool hasAlpha = false;
  ChannelRows alpha = {};
  std::uint8_t maskCount = 0;
  MaskRows masks[2] = {};
  // A fill layer drawn from its colour, shaped by its vector mask if any.
  bool fill = false;
  VectorShape* shape = nullptr;
  // An adjustment layer: its settings, parsed once.
  Adjustment* adjustment = nullptr;
  // A gradient fill's settings.
  GradientFill* gradient = nullptr;
  // A pattern fill's settings and the document's pattern it tiles.
  PatternFill* patternFill = nullptr;
  const PatternImage* pattern = nullptr;
  // A layer with effects: drawn from a band of its rows.
  LayerStyle* style = nullptr;
  // Knockout drawn (KnockoutKind); a knockout the renderer cannot draw
  // stays none, reported.
  std::uint8_t knockout = kKnockoutNone;
  // A pass-through group whose fill is drawn into each of its layers'
  // coverage (FillIntoLayers), not mixed over the whole as its opacity is.
  bool fillIntoLayers = false;
  // An artboard: the background laid under its layers.
  bool artboardBackground = false;
  float artboardColour[kMaxColours] = {};
};

// Rows of one nesting level.
struct LevelRows {
  float* group;  // a group's own isolated result
  float* clip;   // a clipping base and the layers clipped to it
  float* saved;  // the backdrop before a pass-through group
  float* mask;   // mask values of the node being drawn
  float* clipSaved;     // the backdrop before a clipping group drawn in sequence
  float* clipCoverage;  // its base's coverage, which clips the layers above it
  // What a shallow and a deep knockout of this level's layers reveal
  // (null: transparency).
  const float* knockBase;
  const float* knockDeepBase;
  // The fill of the pass-through group this level's layers are drawn in,
  // when it goes into their coverage (Node::fillIntoLayers); 1 otherwise.
  float groupFill;
};

struct Renderer {
  std::int32_t fd;
  const FileFormat* format;  // the document's (FormatOf its header): the widths its readers walk
  std::uint32_t width, height, nc, bps;  // nc: the colour values blended (1, 3 or 4)
  std::uint32_t sampleLevels;  // 255, 65535, or 0 for floats: Photoshop's integer steps (CompositeSpan)
  std::uint16_t mode;          // the document's colour mode
  std::uint32_t readChunk;  // of the channel readers (kChannelChunk...)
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
  // While a pass-through group is drawn as a clipping base: the row it
  // draws into, and the union of the coverages composited onto that row.
  const float* trackRow;
  float* tracked;
  GlobalLight light;
  float* styleMask;     // mask values of a styled layer's row read ahead
  float* leftOutSaved;  // the backdrop of a layer that leaves channels out (null: none does)
  // Type layers blend with gamma (ReadTypeGamma; RGB of 8 or 16 bits),
  // through these rows: the backdrop and the type's coverage.
  bool typeGamma;
  float* typeSaved;
  float* typeCoverage;
  // Knockout: the document's row just after its background layer (null
  // without a background or without knockout), and the span's scratch.
  std::int32_t backgroundNode;
  float* background;
  float* knockRow;
  float* knockShape;
};

// Adds the coverage of n source pixels composited at column x0 of dst to
// the tracked coverage, when dst is the tracked row.
void Track(const Renderer& r, const float* dst, const float* src, std::int32_t x0,
           std::uint32_t n) {
  if (r.trackRow == nullptr || dst != r.trackRow) return;
  const std::uint32_t stride = r.nc + 1;
  float* k = r.tracked + x0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const float a = src[i * stride + r.nc];
    k[i] += a * (1.0f - k[i]);
  }
}

// Tracks what drawing a styled layer onto dst added to its coverage, from
// dst before (`before`) and after: the layer's effects leave no single
// source row.  Over an opaque pixel the coverage cannot be told from the
// alpha; a changed colour counts as covered there.
void TrackDrawn(const Renderer& r, const float* dst, const float* before) {
  if (r.trackRow == nullptr || dst != r.trackRow) return;
  const std::uint32_t stride = r.nc + 1;
  for (std::uint32_t i = 0; i < r.width; ++i) {
    const float* was = before + i * stride;
    const float* now = dst + i * stride;
    float s = 0.0f;
    if (was[r.nc] < 1.0f) {
      s = (now[r.nc] - was[r.nc]) / (1.0f - was[r.nc]);
    } else {
      for (std::uint32_t c = 0; c < r.nc; ++c) s = now[c] != was[c] ? 1.0f : s;
    }
    s = s < 0.0f ? 0.0f : s > 1.0f ? 1.0f : s;
    r.tracked[i] += s * (1.0f - r.tracked[i]);
  }
}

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
      ChannelRowsWorkBytes(ch, static_cast<std::uint32_t>(rowBytes), r.readChunk));
  if (work == nullptr) return kNoMemory;
  std::int32_t status = OpenChannelRows(r.fd, ch, static_cast<std::uint32_t>(h),
                                        static_cast<std::uint32_t>(rowBytes), r.bps, work,
                                        r.readChunk, rows);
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

FeatherKind FeatherKindOf(const RenderMask& m) {
  return m.vector ? FeatherKind::kVectorMask : FeatherKind::kUserMask;
}

// The band and blur of a feathered mask; a band too large to hold leaves
// the edge sharp, reported.
std::uint64_t FeatherBandBytes(const Renderer& r, const RenderMask& m) {
  const std::uint32_t radius = FeatherReach(FeatherKindOf(m), m.feather);
  return static_cast<std::uint64_t>(RowWindowCapacity(radius, static_cast<std::int32_t>(r.height))) *
         r.width * sizeof(float);
}

std::int32_t OpenFeather(Renderer& r, MaskRows* mr, Arena* arena) {
  const FeatherKind kind = FeatherKindOf(mr->mask);
  const std::uint32_t radius = FeatherReach(kind, mr->mask.feather);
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
  FillFeatherWeights(kind, mr->mask.feather, radius, f->weights);
  f->window = MakeRowWindow(rows, r.width, radius, static_cast<std::int32_t>(r.height));
  mr->feather = f;
  return kOk;
}

std::int32_t OpenShape(Renderer& r, Node& n, const RenderLayer& l, Arena* arena);

std::int32_t OpenMasks(Renderer& r, Node& n, RenderLayer& l, Arena* arena) {
  for (std::uint32_t m = 0; m < l.maskCount; ++m) {
    MaskRows& mr = n.masks[n.maskCount++];
    mr.mask = l.masks[m];
    if (mr.mask.feather > 0) {
      const std::int32_t status = OpenFeather(r, &mr, arena);
      if (status != kOk) return status;
    }
    if (mr.mask.channel == kMaskFromPath) {
      if (n.shape == nullptr) {
        const std::int32_t status = OpenShape(r, n, l, arena);
        if (status != kOk) return status;
      }
      mr.shape = n.shape;  // none (a path it cannot draw): no mask
      mr.hasRows = false;
      continue;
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

// Adjustment settings larger than this are not drawn (the largest kinds,
// levels and curves, take a few hundred bytes).
constexpr std::uint32_t kMaxAdjustmentBytes = 1u << 16;

// Reads and parses an adjustment layer's settings; settings it cannot draw
// leave the layer out, reported.
std::int32_t OpenAdjustment(Renderer& r, Node& n, RenderLayer* l, Arena* arena) {
  // The adjustments' maps are of three colour channels: over a CMYK
  // document's four inks they are not drawn.
  if (l->adjustmentLength > kMaxAdjustmentBytes || r.nc > 3) {
    l->skip |= kSkipAdjustment;
    return kOk;
  }
  auto* bytes = arena->TakeArray<std::uint8_t>(l->adjustmentLength + 1);
  auto* adjustment = arena->TakeArray<Adjustment>(1);
  if (bytes == nullptr || adjustment == nullptr) return kNoMemory;
  std::int32_t status = SeekTo(r.fd, l->adjustmentPos);
  if (status == kOk) status = ReadExact(r.fd, bytes, l->adjustmentLength);
  if (status != kOk) return status;
  if (ParseAdjustment(l->adjustmentKey, bytes, l->adjustmentLength, adjustment)) {
    n.adjustment = adjustment;
    if (adjustment->approximate || (adjustment->approximateDeep && r.bps > 1)) {
      l->skip |= kSkipApproximate;
    }
  } else {
    l->skip |= kSkipAdjustment;
  }
  return kOk;
}

// Reads and parses a gradient fill's settings; a gradient it cannot draw
// leaves the layer out, reported as a fill without pixels.
std::int32_t OpenGradient(Renderer& r, Node& n, RenderLayer* l, Arena* arena) {
  if (l->fillLength > kMaxAdjustmentBytes) {
    l->skip |= kSkipNoPixels;
    return kOk;
  }
  auto* bytes = arena->TakeArray<std::uint8_t>(l->fillLength + 1);
  auto* gradient = arena->TakeArray<GradientFill>(1);
  if (bytes == nullptr || gradient == nullptr) return kNoMemory;
  std::int32_t status = SeekTo(r.fd, l->fillPos);
  if (status == kOk) status = ReadExact(r.fd, bytes, l->fillLength);
  if (status != kOk) return status;
  if (ParseGradientFill(bytes, l->fillLength, gradient)) n.gradient = gradient;
  else l->skip |= kSkipNoPixels;
  return kOk;
}

float SrgbToLinear(float v) {
  return v <= 0.04045f ? v / 12.92f : static_cast<float>(std::pow((v + 0.055) / 1.055, 2.4));
}

// Whether a fill colour given in `space` is drawn in a document of `mode`:
// grey and RGB documents take grey and RGB colours (a grey one as its
// first value), CMYK and Lab documents their own.
bool FillShowsIn(std::uint16_t mode, std::uint16_t space) {
  if (mode == kModeCmyk || mode == kModeLab) return space == mode;
  return space == kModeGrey || space == kModeRgb;
}

bool IsNonSeparable(BlendMode mode) {
  return BlendEntryOf(mode).separable == nullptr;
}

void* TakeFromArena(void* context, std::uint64_t bytes) {
  return static_cast<Arena*>(context)->Take(bytes);
}

// Reads a pattern fill's settings and the pattern they name; one the
// renderer cannot draw (a pattern the document lacks or of another kind, a
// turned one, one in a CMYK or Lab document) leaves the layer out, reported
// as a fill without pixels.
std::int32_t OpenPatternFill(Renderer& r, Node& n, RenderLayer* l, Arena* arena) {
  if (l->fillLength > kMaxAdjustmentBytes || (r.mode != kModeGrey && r.mode != kModeRgb)) {
    l->skip |= kSkipNoPixels;
    return kOk;
  }
  auto* bytes = arena->TakeArray<std::uint8_t>(l->fillLength + 1);
  auto* fill = arena->TakeArray<PatternFill>(1);
  auto* pattern = arena->TakeArray<PatternImage>(1);
  if (bytes == nullptr || fill == nullptr || pattern == nullptr) return kNoMemory;
  std::int32_t status = SeekTo(r.fd, l->fillPos);
  if (status == kOk) status = ReadExact(r.fd, bytes, l->fillLength);
  if (status != kOk) return status;
  bool found = false;
  if (ParsePatternFill(bytes, l->fillLength, fill)) {
    status = ReadPattern(r.fd, *r.format, fill->id, fill->idLength, TakeFromArena, arena, pattern, &found);
    if (status != kOk) return status;
  }
  if (!found) {
    l->skip |= kSkipNoPixels;
    return kOk;
  }
  // Pattern samples are encoded; a float document blends linear light.
  for (std::uint32_t i = 0; i < 256; ++i) {
    const float v = FromSample8(static_cast<std::uint8_t>(i));
    fill->levels[i] = r.bps == 4 ? SrgbToLinear(v) : v;
  }
  // Photoshop resamples a scaled pattern (nearest samples here), and turns
  // an RGB pattern grey by its own conversion.
  if (fill->scale != 1.0 || (r.nc == 1 && pattern->planes == 3)) l->skip |= kSkipApproximate;
  n.patternFill = fill;
  n.pattern = pattern;
  return kOk;
}

// Effects blocks larger than this are not read (no effects descriptor
// comes near it).
constexpr std::uint32_t kMaxEffectsBytes = 1u << 20;

void ShapeBox(const VectorShape& shape, double box[4]);
bool IsClippingBase(const Renderer& r, const Node& n);

// The width of a styled shape's own stroke that is drawn again over its
// inside effects (0: none).  Only an opaque, normal stroke of a layer of
// normal mode hides what lies beneath it; one of a shape whose effects
// follow its outline (not its pixels) is followed only inside it.  A
// stroke left under the effects is named in *under.
std::int32_t ReadShapeStroke(Renderer& r, const Node& n, const RenderLayer& l, bool ownShape, Arena* arena,
                             float* width, bool* under) {
  *width = 0.0f;
  *under = false;
  const bool normal = l.mode == BlendMode::kNormal || l.mode == BlendMode::kPassThrough;
  if (n.shape == nullptr || n.fill || l.shapeStrokePos == 0 || l.shapeStrokeLength > kMaxEffectsBytes) {
    return kOk;
  }
  auto* bytes = arena->TakeArray<std::uint8_t>(l.shapeStrokeLength + 1);
  if (bytes == nullptr) return kNoMemory;
  std::int32_t status = SeekTo(r.fd, l.shapeStrokePos);
  if (status == kOk) status = ReadExact(r.fd, bytes, l.shapeStrokeLength);
  if (status != kOk) return status;
  ShapeStroke stroke;
  if (!ParseShapeStroke(bytes, l.shapeStrokeLength, &stroke) || !stroke.enabled) return kOk;
  if (normal && stroke.plain && (!ownShape || stroke.inside)) {
    *width = stroke.width;
  } else {
    *under = true;
  }
  return kOk;
}

// Reads the layer's effects and prepares the band they are drawn from;
// what is not drawn is marked in the layer's skip bits.  Feathers whose
// band would be too large are dropped here too, before the report.
std::int32_t PrepareStyle(Renderer& r, Node& n, RenderLayer* l, Arena* arena) {
  for (std::uint32_t m = 0; m < l->maskCount; ++m) {
    if (l->masks[m].feather > 0 && FeatherBandBytes(r, l->masks[m]) > kMaxBandBytes) {
      l->masks[m].feather = 0;
      l->skip |= kSkipMaskFeather;
    }
  }
  // A shape's own stroke covers the layers clipped to it: such a base is
  // drawn as a styled one, its stroke drawn again over them.
  const bool strokedBase = l->shapeStrokePos != 0 && l->fillPixels != 0 && l->vectorPos != 0 &&
                           !n.group && !n.fill && n.adjustment == nullptr && l->blendClippedAsGroup &&
                           IsClippingBase(r, n);
  if (l->effectsForm == kEffectsNone && !strokedBase) return kOk;
  if (l->effectsForm == kEffectsLegacy || l->effectsLength > kMaxEffectsBytes) {
    l->skip |= kSkipEffects;
    return kOk;
  }
  auto* fx = arena->TakeArray<LayerEffects>(1);
  if (fx == nullptr) return kNoMemory;
  std::int32_t status = kOk;
  if (l->effectsForm == kEffectsNone) {
    *fx = LayerEffects{};
    fx->master = true;
    fx->scale = 1.0f;
  } else {
    auto* bytes = arena->TakeArray<std::uint8_t>(l->effectsLength);
    if (bytes == nullptr) return kNoMemory;
    status = SeekTo(r.fd, l->effectsPos);
    if (status == kOk) status = ReadExact(r.fd, bytes, l->effectsLength);
    if (status != kOk) return status;
    if (!ParseEffects(bytes, l->effectsLength, r.light, fx)) {
      l->skip |= kSkipEffects;
      return kOk;
    }
  }
  const bool shows = AnyEffectShows(*fx);
  if (!shows && !strokedBase) return kOk;
  if (n.group) {
    l->skip |= kSkipEffects | kSkipFxGroup;
    return kOk;
  }
  // Effect colours are drawn as grey or RGB samples: CMYK and Lab
  // documents, and float ones (linear light), are drawn without them, as
  // are effects on an adjustment layer.
  const bool colourFits = (r.mode == kModeGrey || r.mode == kModeDuotone || r.mode == kModeRgb) &&
                          r.bps != 4;
  if (n.adjustment != nullptr || !colourFits) {
    if (shows) l->skip |= kSkipEffects;
    return kOk;
  }
  // A fill layer drawn from its pixels: its effects follow its vector
  // shape, whatever the transparency of the fill's gradient (the shape is
  // read for its bounds in any case).
  if (l->fillPixels != 0 && l->vectorPos != 0 && n.shape == nullptr) {
    status = OpenShape(r, n, *l, arena);
    if (status != kOk) return status;
  }
  const bool ownShape = l->fillPixels == 2 && n.shape != nullptr;
  float shapeStroke = 0.0f;
  bool strokeUnder = false;
  status = ReadShapeStroke(r, n, *l, ownShape, arena, &shapeStroke, &strokeUnder);
  if (status != kOk) return status;
  if (!shows && !(shapeStroke > 0.0f)) return kOk;
  // A stroke that does not hide what lies beneath it stays in the content,
  // under the effects inside the layer.
  for (std::uint32_t i = 0; strokeUnder && i < fx->count; ++i) {
    const EffectKind kind = fx->effects[i].kind;
    const bool inner = kind != EffectKind::kDropShadow && kind != EffectKind::kOuterGlow &&
                       kind != EffectKind::kStroke;
    if (fx->master && fx->effects[i].enabled && inner) fx->missing |= kSkipFxOther;
  }
  // Masks cut the shape the effects follow, not the outline its stroke
  // follows: the band then holds the outline too.
  const bool outline = shapeStroke > 0.0f && !ownShape && l->maskCount != 0;
  if (LayerStyleBandBytes(*fx, r.width, r.nc, static_cast<std::int32_t>(r.height), ownShape,
                          shapeStroke, outline) > kMaxBandBytes) {
    if (shows) l->skip |= kSkipEffects;
    return kOk;
  }
  auto* style = arena->TakeArray<LayerStyle>(1);
  if (style == nullptr) return kNoMemory;
  if (!PrepareLayerStyle(*fx, r.width, r.nc, static_cast<std::int32_t>(r.height), ownShape, shapeStroke,
                         outline, TakeFromArena, arena, style)) {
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
    status = ReadPattern(r.fd, *r.format, e.patternId, e.patternIdLength, TakeFromArena, arena, pattern, &found);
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
  style->rasterBox = n.shape == nullptr && !n.fill;
  if (n.shape != nullptr) {
    // A shape's bounds are its outlines', without the antialiased edge or
    // the stroke its pixels hold: its effects' gradients span those.
    double box[4] = {static_cast<double>(l->left), static_cast<double>(l->top),
                     static_cast<double>(l->right), static_cast<double>(l->bottom)};
    ShapeBox(*n.shape, box);
    style->left = static_cast<std::int32_t>(std::floor(box[0]));
    style->top = static_cast<std::int32_t>(std::floor(box[1]));
    style->right = static_cast<std::int32_t>(std::ceil(box[2]));
    style->bottom = static_cast<std::int32_t>(std::ceil(box[3]));
  }
  style->shapeStrokeFill = FromSample8(l->fill);
  style->interiorAsGroup = l->interiorAsGroup;
  style->typeGamma = r.typeGamma && l->type;
  style->levels = r.sampleLevels;
  style->origin[0] = l->effectsOrigin[0];
  style->origin[1] = l->effectsOrigin[1];
  n.style = style;
  return kOk;
}

bool IsClippingBase(const Renderer& r, const Node& n) {
  return n.next >= 0 && IsClippedMember(r, r.nodes[n.next]);
}

// Knockout is drawn for a layer of pixels, a fill or an isolated group
// that blends alone onto its group's row: not clipped, no clipping base,
// no effects, no blend-if, no dissolve and no fill of the modes where fill
// is not opacity.
void DecideKnockout(const Renderer& r, Node& n, RenderLayer* l) {
  if (l->knockout != kKnockoutShallow && l->knockout != kKnockoutDeep) return;
  const bool drawable = n.group ? l->mode != BlendMode::kPassThrough
                                : !l->drawAdjustment && n.style == nullptr;
  if (!drawable || l->clipping != 0 || IsClippingBase(r, n) || l->blendIf ||
      l->mode == BlendMode::kDissolve || (l->skip & (kSkipFillMode | kSkipWholeLayer)) != 0) {
    return;
  }
  n.knockout = l->knockout;
  l->skip &= ~static_cast<std::uint32_t>(kSkipKnockout);
}

// Whether a pass-through group's lowered fill is drawn as Photoshop draws
// it: multiplied into the coverage of each of its layers, whose blend
// modes then show part of their own colour (CompositeSpan's groupFill).
// That is known for layers of pixels in normal (level for level) and
// lighter colour (within a level) alone; a group holding anything else
// (other modes, groups, adjustments, fills, effects, clipping, knockout)
// keeps its fill mixed as opacity, reported.
bool FillIntoLayers(const Renderer& r, const Node& n, const RenderLayer& l) {
  if (!n.group || l.mode != BlendMode::kPassThrough || l.fill == 255) return false;
  if (l.clipping != 0 || IsClippingBase(r, n) || l.knockout != 0) return false;
  for (std::int32_t c = n.firstChild; c >= 0; c = r.nodes[c].next) {
    const Node& child = r.nodes[c];
    if (child.record < 0) return false;
    const RenderLayer& cl = r.layers[child.record];
    if (cl.hidden) continue;
    if (child.group || cl.drawAdjustment || cl.drawFill || cl.fillPixels != 0 ||
        cl.effectsForm != kEffectsNone || cl.clipping != 0 || IsClippingBase(r, child) ||
        cl.knockout != 0 || cl.blendIf ||
        (cl.mode != BlendMode::kNormal && cl.mode != BlendMode::kLighterColor) ||
        (cl.skip & kSkipWholeLayer) != 0) {
      return false;
    }
  }
  return true;
}

// Channels left out of the blend are drawn where the layer goes straight
// onto the document's backdrop: outside any group, neither clipped nor a
// clipping base.  Elsewhere they are reported and drawn with all channels.
void KeepLeftOutAtTop(const Renderer& r, const Node& parent, std::int32_t child, RenderLayerList* list) {
  const Node& c = r.nodes[child];
  if (c.record < 0) return;
  RenderLayer& l = list->layers[c.record];
  if (l.leftOut == 0) return;
  const bool base = c.next >= 0 && IsClippedMember(r, r.nodes[c.next]);
  if (parent.record >= 0 || l.clipping != 0 || base) {
    l.leftOut = 0;
    l.skip |= kSkipBlendOptions;
  }
}

// Marks what shows and opens its channels; reports what is left out.
std::int32_t Activate(Renderer& r, std::int32_t index, RenderLayerList* list, Arena* arena,
                      const RenderSkipSink* skips) {
  Node& n = r.nodes[index];
  RenderLayer* l = n.record >= 0 ? &list->layers[n.record] : nullptr;
  if (l != nullptr && l->hidden) return kOk;
  // Photoshop's hue, saturation, colour and luminosity (and darker and
  // lighter colour) work on RGB: on CMYK and Lab samples they are drawn as
  // if the samples were red, green and blue.
  if (l != nullptr && (r.mode == kModeCmyk || r.mode == kModeLab) && IsNonSeparable(l->mode)) {
    l->skip |= kSkipColourMode;
  }
  // Blend-if is drawn on grey and RGB values; in CMYK and Lab it is left out.
  if (l != nullptr && l->blendIf && (r.mode == kModeCmyk || r.mode == kModeLab)) {
    l->skip |= kSkipBlendIf;
    l->blendIf = false;
  }
  if (l != nullptr && !n.group && !CanDecode(*l)) l->skip |= kSkipCompression;
  // Adjustments are worked out on grey and RGB values; a CMYK or Lab
  // document's are left out.
  if (l != nullptr && l->drawAdjustment && (r.mode == kModeCmyk || r.mode == kModeLab)) {
    l->drawAdjustment = false;
    l->skip |= kSkipAdjustment;
  }
  if (l != nullptr && !n.group && l->drawAdjustment) {
    const std::int32_t status = OpenAdjustment(r, n, l, arena);
    if (status != kOk) return status;
  }
  if (l != nullptr && !n.group && l->drawFill && l->fillGradient && !l->hidden) {
    const std::int32_t status = OpenGradient(r, n, l, arena);
    if (status != kOk) return status;
  }
  if (l != nullptr && !n.group && l->drawFill && l->fillPattern && !l->hidden) {
    const std::int32_t status = OpenPatternFill(r, n, l, arena);
    if (status != kOk) return status;
  }
  if (l != nullptr && (l->skip & kSkipWholeLayer) == 0) {
    const std::int32_t prepared = PrepareStyle(r, n, l, arena);
    if (prepared != kOk) return prepared;
    DecideKnockout(r, n, l);
  }
  if (l != nullptr && FillIntoLayers(r, n, *l)) {
    n.fillIntoLayers = true;
    l->skip &= ~static_cast<std::uint32_t>(kSkipFillMode);
    // Layers of normal take the fill into their coverage level for level;
    // what a lighter-colour layer shows of its own colour is fitted.
    for (std::int32_t c = n.firstChild; c >= 0; c = r.nodes[c].next) {
      const RenderLayer& cl = list->layers[r.nodes[c].record];
      if (!cl.hidden && cl.mode == BlendMode::kLighterColor) l->skip |= kSkipFillApproximate;
    }
  }
  if (l != nullptr && n.group) {
    bool leftOut = false;
    n.artboardBackground = ArtboardColour(*l, r.mode, r.nc, r.bps == 4, n.artboardColour, &leftOut);
    if (leftOut) l->skip |= kSkipArtboard;
  }
  if (l != nullptr && l->skip != 0 && skips != nullptr) {
    skips->skipped(skips->context, static_cast<std::uint32_t>(n.record), l->skip, l->name);
  }
  if (l != nullptr && (l->skip & kSkipWholeLayer) != 0) return kOk;
  n.active = true;
  std::int32_t status = kOk;
  if (n.group) {
    for (std::int32_t c = n.firstChild; status == kOk && c >= 0; c = r.nodes[c].next) {
      KeepLeftOutAtTop(r, n, c, list);
      status = Activate(r, c, list, arena, skips);
    }
    if (status == kOk && l != nullptr) status = OpenMasks(r, n, *l, arena);
    return status;
  }
  if (n.adjustment != nullptr) {
    // Its shape: the user mask, or where there is none the vector mask.
    status = FindChannel(*l, -2) == nullptr ? OpenShape(r, n, *l, arena) : kOk;
    if (status == kOk) status = OpenMasks(r, n, *l, arena);
    return status;
  }
  if (l->drawFill) {
    if (!l->fillGradient && !l->fillPattern && !FillShowsIn(r.mode, l->fillSpace)) {
      // A colour in another mode than the document's is not converted.
      l->skip |= kSkipNoPixels;
      if (skips != nullptr) {
        skips->skipped(skips->context, static_cast<std::uint32_t>(n.record), l->skip, l->name);
      }
      n.active = false;
      return kOk;
    }
    n.fill = true;
    if (r.bps == 4) {
      // Fill colours are given encoded; a float document blends linear light.
      for (float& c : l->fillColour) c = SrgbToLinear(c);
    }
    // A shape drawn from its masks has its vector mask among them.
    if (!l->fillShapeFromMask) status = OpenShape(r, n, *l, arena);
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

// A 32-bit sample: a big-endian float, linear light for colour, clamped to
// 0..1 as the float composite load clamps it (NaN counts as 0).
inline float FloatSample(const std::uint8_t* p) {
  const std::uint32_t bits = LoadBe32NoBoundsCheck(p);
  float v = 0.0f;
  MemCopy(&v, &bits, sizeof v);
  if (!(v > 0.0f)) return 0.0f;
  return v < 1.0f ? v : 1.0f;
}

float SampleAt(const Renderer& r, std::uint32_t slot, std::uint32_t i) {
  const std::uint8_t* in = r.bytes + slot * r.slotBytes;
  if (r.bps == 1) return FromSample8(in[i]);
  if (r.bps == 4) return FloatSample(in + 4 * i);
  return FromSample16(static_cast<std::uint32_t>(in[2 * i] << 8) | in[2 * i + 1]);
}

template <std::uint32_t kBytes>
inline float Sample(const std::uint8_t* p, std::uint32_t i) {
  if constexpr (kBytes == 1) return static_cast<float>(p[i]) * (1.0f / 255.0f);
  if constexpr (kBytes == 4) return FloatSample(p + 4 * i);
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
  std::uint32_t i = 0;
#if defined(__SSE2__)
  if constexpr (kBytes == 1) {
    // Sixteen pixels at a time: each plane's bytes widened to floats and
    // multiplied as below, then four planes turned into four pixels.
    const __m128i zero = _mm_setzero_si128();
    const __m128 vk = _mm_set1_ps(k), vka = _mm_set1_ps(ka);
    for (; i + 16 <= count; i += 16) {
      __m128 v[4][4];  // plane, group of four pixels
      const std::uint8_t* planes[4] = {p0, p1, p2, p3};
      for (int c = 0; c < 4; ++c) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[c] + i));
        const __m128i lo = _mm_unpacklo_epi8(bytes, zero), hi = _mm_unpackhi_epi8(bytes, zero);
        const __m128i words[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero),
                                  _mm_unpacklo_epi16(hi, zero), _mm_unpackhi_epi16(hi, zero)};
        for (int g = 0; g < 4; ++g) v[c][g] = _mm_mul_ps(_mm_cvtepi32_ps(words[g]), c == 3 ? vka : vk);
      }
      for (int g = 0; g < 4; ++g) {
        _MM_TRANSPOSE4_PS(v[0][g], v[1][g], v[2][g], v[3][g]);
        float* at = out + 4 * (i + 4 * static_cast<std::uint32_t>(g));
        _mm_storeu_ps(at, v[0][g]);
        _mm_storeu_ps(at + 4, v[1][g]);
        _mm_storeu_ps(at + 8, v[2][g]);
        _mm_storeu_ps(at + 12, v[3][g]);
      }
    }
  }
#endif
  for (; i < count; ++i) {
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
  if (whole && kNc == 3 && kBytes != 4) {  // the usual layer, in a loop the compiler vectorises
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
  if (mr.shape != nullptr) {
    VectorCoverageRow(*mr.shape, r.y, r.width, r.coverage, r.part, r.crossings);
    const float* cover = r.coverage + x0;
    for (std::uint32_t i = 0; i < count; ++i) out[i] *= 1.0f - density * (1.0f - cover[i]);
    return kOk;
  }
  if (k.channel == kMaskFromPath) return kOk;  // a path it cannot draw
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
  if (r.nc == 4 && r.bps == 1) InterleaveSlots<4, 1>(r, n.hasColour, n.hasAlpha, offset, count, alphaScale);
  else if (r.nc == 4) InterleaveSlots<4, 2>(r, n.hasColour, n.hasAlpha, offset, count, alphaScale);
  else if (r.nc == 3 && r.bps == 4) InterleaveSlots<3, 4>(r, n.hasColour, n.hasAlpha, offset, count, alphaScale);
  else if (r.nc == 1 && r.bps == 4) InterleaveSlots<1, 4>(r, n.hasColour, n.hasAlpha, offset, count, alphaScale);
  else if (r.nc == 3 && r.bps == 1) InterleaveSlots<3, 1>(r, n.hasColour, n.hasAlpha, offset, count, alphaScale);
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

// The box of a shape's outlines, kept as given when the shape covers the
// canvas from outside (inverted or starting filled) or has no outline.
void ShapeBox(const VectorShape& shape, double box[4]) {
  if (shape.inverted || shape.startFilled || shape.subpathCount == 0) return;
  double b[4] = {shape.subpaths[0].left, shape.subpaths[0].top, shape.subpaths[0].right,
                 shape.subpaths[0].bottom};
  for (std::uint32_t i = 1; i < shape.subpathCount; ++i) {
    const VectorSubpath& s = shape.subpaths[i];
    if (s.left < b[0]) b[0] = s.left;
    if (s.top < b[1]) b[1] = s.top;
    if (s.right > b[2]) b[2] = s.right;
    if (s.bottom > b[3]) b[3] = s.bottom;
  }
  if (b[2] > b[0] && b[3] > b[1]) {
    for (int k = 0; k < 4; ++k) box[k] = b[k];
  }
}

// A fill layer's row over the whole width into r.source.
std::int32_t FillRow(Renderer& r, Node& n, const RenderLayer& l, float alphaScale, float* mask) {
  const std::uint32_t stride = r.nc + 1;
  if (n.shape != nullptr && !l.fillShapeFromMask) {
    VectorCoverageRow(*n.shape, r.y, r.width, r.coverage, r.part, r.crossings);
  }
  if (n.maskCount != 0) {
    const std::int32_t status = MaskValues(r, n, 0, static_cast<std::int32_t>(r.width), mask);
    if (status != kOk) return status;
  }
  if (n.gradient != nullptr) {
    // Aligned with the layer, the gradient spans the layer's bounds: a
    // fill drawn from its settings has no pixels, so those of its shape's
    // outlines; otherwise, or without a shape, the canvas.
    double box[4] = {0, 0, static_cast<double>(r.width), static_cast<double>(r.height)};
    if (n.gradient->alignWithLayer && n.shape != nullptr) ShapeBox(*n.shape, box);
    GradientFillRow(*n.gradient, r.y, 0, r.width, box, r.nc, r.source);
  }
  if (n.pattern != nullptr) {
    // Linked with the layer, the tiles start at its reference point.
    const double origin[2] = {n.patternFill->alignWithLayer ? l.effectsOrigin[0] : 0.0,
                              n.patternFill->alignWithLayer ? l.effectsOrigin[1] : 0.0};
    PatternFillRow(*n.patternFill, *n.pattern, origin, r.y, 0, r.width, r.nc, r.source);
  }
  for (std::uint32_t i = 0; i < r.width; ++i) {
    float* out = r.source + i * stride;
    float a = alphaScale;
    if (n.gradient != nullptr || n.pattern != nullptr) {
      a *= out[r.nc];
    } else {
      for (std::uint32_t c = 0; c < r.nc; ++c) out[c] = l.fillColour[c];
    }
    if (n.shape != nullptr && !l.fillShapeFromMask) {
      a *= 1.0f - FromSample8(l.vectorDensity) * (1.0f - r.coverage[i]);
    }
    if (n.maskCount != 0) a *= mask[i];
    out[r.nc] = a;
  }
  return kOk;
}

// An adjustment layer's row: dst adjusted into r.source, its alpha the
// layer's opacity times its masks.
std::int32_t AdjustmentRow(Renderer& r, Node& n, const float* dst, float alphaScale, float* mask) {
  const std::uint32_t stride = r.nc + 1;
  if (n.shape != nullptr) VectorCoverageRow(*n.shape, r.y, r.width, r.coverage, r.part, r.crossings);
  if (n.maskCount != 0) {
    const std::int32_t status = MaskValues(r, n, 0, static_cast<std::int32_t>(r.width), mask);
    if (status != kOk) return status;
  }
  ApplyAdjustment(*n.adjustment, dst, r.source, r.width, r.nc, r.bps);
  for (std::uint32_t i = 0; i < r.width; ++i) {
    float a = alphaScale;
    if (n.shape != nullptr) a *= r.coverage[i];
    if (n.maskCount != 0) a *= mask[i];
    r.source[i * stride + r.nc] = a;
  }
  return kOk;
}

void ClearRow(const Renderer& r, float* row) {
  MemSet(row, 0, static_cast<std::int32_t>(r.width * (r.nc + 1) * sizeof(float)));
}

std::int32_t DrawGroupChildren(Renderer& r, std::int32_t group, float* dst, std::uint32_t level);

// An artboard shows its content within its rectangle only: the group's
// mask values outside it become 0.
void ClipToArtboard(const Renderer& r, const RenderLayer* l, float* mask) {
  if (l == nullptr || !l->artboard) return;
  const auto w = static_cast<std::int32_t>(r.width);
  const bool rowIn = r.y >= l->artTop && r.y < l->artBottom;
  const std::int32_t x0 = rowIn ? (l->artLeft < 0 ? 0 : l->artLeft < w ? l->artLeft : w) : w;
  const std::int32_t x1 = rowIn ? (l->artRight < x0 ? x0 : l->artRight < w ? l->artRight : w) : w;
  for (std::int32_t x = 0; x < x0; ++x) mask[x] = 0.0f;
  for (std::int32_t x = x1; x < w; ++x) mask[x] = 0.0f;
}

struct StyleProducer {
  Renderer* r;
  Node* node;
  const RenderLayer* layer;
};

// A fill layer's row y drawn from its pixels, for effects that follow its
// vector shape: each pixel its colour, its alpha with its masks, and the
// shape (the vector mask's coverage with the masks).  Without `masked`,
// the outline's coverage alone: a masked shape's own stroke follows it.
std::int32_t ProduceShapedRow(Renderer& r, Node& n, const RenderLayer& l, std::int32_t y,
                              float* row, bool masked) {
  const std::uint32_t stride = r.nc + 1, to = r.nc + 2;
  MemSet(row, 0, static_cast<std::int32_t>(r.width * to * sizeof(float)));
  const auto w = static_cast<std::int32_t>(r.width);
  const std::int32_t x0 = l.left > 0 ? (l.left < w ? l.left : w) : 0;
  const std::int32_t x1 = l.right < w ? (l.right > x0 ? l.right : x0) : w;
  const bool inside = y >= l.top && y < l.bottom && x0 < x1;
  if (inside) {
    const std::int32_t saved = r.y;
    r.y = y;
    const std::int32_t status = LayerRow(r, n, l, x0, x1, 1.0f, r.styleMask);
    r.y = saved;
    if (status != kOk) return status;
  }
  VectorCoverageRow(*n.shape, y, r.width, r.coverage, r.part, r.crossings);
  for (std::int32_t x = 0; x < w; ++x) {
    float* out = row + static_cast<std::uint32_t>(x) * to;
    float shape = r.coverage[x];
    if (inside && x >= x0 && x < x1) {
      const auto at = static_cast<std::uint32_t>(x - x0);
      MemCopy(out, r.source + at * stride, stride * sizeof(float));
      if (masked && n.maskCount != 0) shape *= r.styleMask[at];
    } else if (masked && n.maskCount != 0) {
      shape = 0.0f;  // the masks are read over the layer's rectangle
    }
    out[r.nc + 1] = shape;
  }
  return kOk;
}

// A styled layer's row y over the document's width: its colour and its
// alpha with its masks, before opacities.  The channel readers read row
// r.y, which stands at y while the row is made.
std::int32_t ProduceLayerRow(void* context, std::int32_t y, float* row) {
  auto* p = static_cast<StyleProducer*>(context);
  Renderer& r = *p->r;
  Node& n = *p->node;
  const RenderLayer& l = *p->layer;
  if (n.style->stride != r.nc + 1) return ProduceShapedRow(r, n, l, y, row, n.style->shapeAt != r.nc);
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

// What a knockout node of `level` reveals from column x0 on (null:
// transparency).
const float* KnockoutBase(const Renderer& r, const Node& n, std::uint32_t level, std::int32_t x0) {
  const LevelRows& rows = r.levels[level];
  const float* base = n.knockout == kKnockoutDeep ? rows.knockDeepBase : rows.knockBase;
  return base != nullptr ? base + static_cast<std::uint32_t>(x0) * (r.nc + 1) : nullptr;
}

std::int32_t DrawNodeBlended(Renderer& r, std::int32_t index, float* dst, std::uint32_t level,
                             Coverage coverage, bool asBase, const float* clip);

// Draws node `index` into dst.  A clipping base is drawn with kNormal and
// without its opacity (isolated), the rest of its group follows.  With
// `clip`, the node's coverage is multiplied by it per column (a layer
// clipped to a base drawn in sequence).
std::int32_t DrawNode(Renderer& r, std::int32_t index, float* dst, std::uint32_t level,
                      Coverage coverage, bool asBase, const float* clip = nullptr) {
  const RenderLayer* l = LayerOf(r, r.nodes[index]);
  const std::uint32_t leftOut = l != nullptr ? l->leftOut & ((1u << r.nc) - 1u) : 0u;
  if (leftOut == 0 || r.leftOutSaved == nullptr) {
    return DrawNodeBlended(r, index, dst, level, coverage, asBase, clip);
  }
  const std::uint32_t stride = r.nc + 1;
  MemCopy(r.leftOutSaved, dst, r.width * stride * sizeof(float));
  const std::int32_t status = DrawNodeBlended(r, index, dst, level, coverage, asBase, clip);
  if (status != kOk) return status;
  KeepChannels(dst, r.leftOutSaved, r.width, r.nc, leftOut);
  return kOk;
}

std::int32_t DrawNodeBlended(Renderer& r, std::int32_t index, float* dst, std::uint32_t level,
                             Coverage coverage, bool asBase, const float* clip) {
  Node& n = r.nodes[index];
  const RenderLayer* l = LayerOf(r, n);
  const float opacity = l != nullptr ? FromSample8(l->opacity) : 1.0f;
  const float fill = l != nullptr ? FromSample8(l->fill) : 1.0f;
  const BlendMode mode = l != nullptr ? l->mode : BlendMode::kPassThrough;
  LevelRows& rows = r.levels[level];
  const std::uint32_t stride = r.nc + 1;
  if (n.adjustment != nullptr) {
    // What lies beneath, adjusted, is blended back onto it through the
    // layer's opacity, fill, masks and mode; coverage never grows.
    const std::int32_t status = AdjustmentRow(r, n, dst, asBase ? fill : opacity * fill, rows.mask);
    if (status != kOk) return status;
    CompositeSpan(dst, r.source, r.width, r.nc, asBase ? BlendMode::kNormal : mode, Coverage::kAtop,
                  0, r.y);
    return kOk;
  }
  if (n.style != nullptr) {
    if (clip == nullptr && r.trackRow != dst) return DrawStyled(r, n, *l, dst, coverage, asBase);
    // Clipped by a base drawn in sequence, or tracked for a pass-through
    // base: the styled layer is drawn onto dst, then mixed back towards what
    // dst held by the clip, and what it added to dst's coverage tracked.
    MemCopy(rows.saved, dst, r.width * stride * sizeof(float));
    const std::int32_t status = DrawStyled(r, n, *l, dst, coverage, asBase);
    if (status != kOk) return status;
    if (clip != nullptr) MixSpan(dst, rows.saved, clip, r.width, r.nc, r.sampleLevels);
    TrackDrawn(r, dst, rows.saved);
    return kOk;
  }
  if (n.fill && n.knockout != kKnockoutNone) {
    const std::int32_t status = FillRow(r, n, *l, opacity, rows.mask);
    if (status != kOk) return status;
    Track(r, dst, r.source, 0, r.width);
    KnockoutSpan(dst, KnockoutBase(r, n, level, 0), r.source, r.width, r.nc, mode, fill, 0, r.y,
                 r.sampleLevels, r.knockRow, r.knockShape);
    return kOk;
  }
  if (n.fill) {
    const std::int32_t status = FillRow(r, n, *l, asBase ? fill : opacity * fill, rows.mask);
    if (status != kOk) return status;
    if (clip != nullptr) {
      for (std::uint32_t i = 0; i < r.width; ++i) r.source[i * stride + r.nc] *= clip[i];
    }
    if (l->blendIf) ApplyBlendIf(r.source, dst, r.width, r.nc, l->ranges, l->rangeCount);
    Track(r, dst, r.source, 0, r.width);
    CompositeSpan(dst, r.source, r.width, r.nc, asBase ? BlendMode::kNormal : mode, coverage, 0, r.y,
                  r.sampleLevels);
    return kOk;
  }
  if (!n.group) {
    if (r.y < l->top || r.y >= l->bottom) return kOk;
    const std::int32_t x0 = l->left > 0 ? l->left : 0;
    const std::int32_t x1 = l->right < static_cast<std::int32_t>(r.width) ? l->right
                                                                          : static_cast<std::int32_t>(r.width);
    if (x0 >= x1) return kOk;
    const bool knockout = n.knockout != kKnockoutNone;
    const float scale = knockout ? opacity : asBase ? fill : opacity * fill * rows.groupFill;
    const std::int32_t status = LayerRow(r, n, *l, x0, x1, scale, rows.mask);
    if (status != kOk) return status;
    if (knockout) {
      const auto count = static_cast<std::uint32_t>(x1 - x0);
      Track(r, dst, r.source, x0, count);
      KnockoutSpan(dst + static_cast<std::uint32_t>(x0) * stride, KnockoutBase(r, n, level, x0),
                   r.source, count, r.nc, mode, fill, x0, r.y, r.sampleLevels, r.knockRow,
                   r.knockShape);
      return kOk;
    }
    if (clip != nullptr) {
      for (std::int32_t x = x0; x < x1; ++x) {
        r.source[static_cast<std::uint32_t>(x - x0) * stride + r.nc] *= clip[x];
      }
    }
    if (l->blendIf) {
      ApplyBlendIf(r.source, dst + static_cast<std::uint32_t>(x0) * stride,
                   static_cast<std::uint32_t>(x1 - x0), r.nc, l->ranges, l->rangeCount);
    }
    Track(r, dst, r.source, x0, static_cast<std::uint32_t>(x1 - x0));
    const auto count = static_cast<std::uint32_t>(x1 - x0);
    float* at = dst + static_cast<std::uint32_t>(x0) * stride;
    const BlendMode used = asBase ? BlendMode::kNormal : mode;
    const float groupFill = asBase ? 1.0f : rows.groupFill;
    if (r.typeGamma && l->type && used != BlendMode::kDissolve) {
      // Blended at full coverage, then mixed in by the type's coverage.
      MemCopy(r.typeSaved, at, count * stride * sizeof(float));
      for (std::uint32_t i = 0; i < count; ++i) {
        float& a = r.source[i * stride + r.nc];
        r.typeCoverage[i] = a;
        a = a > 0.0f ? 1.0f : 0.0f;
      }
      CompositeSpan(at, r.source, count, r.nc, used, coverage, x0, r.y, r.sampleLevels, groupFill);
      TypeGammaMixSpan(at, r.typeSaved, r.typeCoverage, count, r.nc, r.sampleLevels);
      return kOk;
    }
    CompositeSpan(at, r.source, count, r.nc, used, coverage, x0, r.y, r.sampleLevels, groupFill);
    return kOk;
  }
  if (mode == BlendMode::kPassThrough && coverage == Coverage::kOver && !asBase) {
    MemCopy(rows.saved, dst, r.width * stride * sizeof(float));
    // Its layers knock out to what lay below it, or deep to where its
    // level's deep knockouts reach.
    r.levels[level + 1].knockBase = rows.saved;
    r.levels[level + 1].knockDeepBase = rows.knockDeepBase;
    r.levels[level + 1].groupFill = n.fillIntoLayers ? fill : 1.0f;
    std::int32_t status = DrawGroupChildren(r, index, dst, level + 1);
    r.levels[level + 1].groupFill = 1.0f;
    if (status == kOk) status = MaskValues(r, n, 0, static_cast<std::int32_t>(r.width), rows.mask);
    if (status != kOk) return status;
    ClipToArtboard(r, l, rows.mask);
    const float mixed = n.fillIntoLayers ? opacity : opacity * fill;
    for (std::uint32_t i = 0; i < r.width; ++i) rows.mask[i] *= mixed;
    if (clip != nullptr) {
      for (std::uint32_t i = 0; i < r.width; ++i) rows.mask[i] *= clip[i];
    }
    MixSpan(dst, rows.saved, rows.mask, r.width, r.nc, r.sampleLevels);
    return kOk;
  }
  float* own = r.levels[level + 1].group;
  ClearRow(r, own);
  // An isolated group's layers knock out to its empty bottom, shallow or
  // deep.
  r.levels[level + 1].knockBase = nullptr;
  r.levels[level + 1].knockDeepBase = nullptr;
  std::int32_t status = DrawGroupChildren(r, index, own, level + 1);
  if (status == kOk) status = MaskValues(r, n, 0, static_cast<std::int32_t>(r.width), rows.mask);
  if (status != kOk) return status;
  ClipToArtboard(r, l, rows.mask);
  const bool knockout = n.knockout != kKnockoutNone;
  const float scale = knockout ? opacity : asBase ? 1.0f : opacity * fill;
  for (std::uint32_t i = 0; i < r.width; ++i) own[i * stride + r.nc] *= rows.mask[i] * scale;
  if (clip != nullptr) {
    for (std::uint32_t i = 0; i < r.width; ++i) own[i * stride + r.nc] *= clip[i];
  }
  Track(r, dst, own, 0, r.width);
  const BlendMode used = asBase || mode == BlendMode::kPassThrough ? BlendMode::kNormal : mode;
  if (knockout) {
    // The group's content knocks out as a layer's does, its fill the
    // content's coverage within its shape.
    KnockoutSpan(dst, KnockoutBase(r, n, level, 0), own, r.width, r.nc, used, fill, 0, r.y,
                 r.sampleLevels, r.knockRow, r.knockShape);
    return kOk;
  }
  CompositeSpan(dst, own, r.width, r.nc, used, coverage, 0, r.y, r.sampleLevels);
  return kOk;
}

// A pass-through group as a clipping base: it is drawn onto dst as it is
// (its layers blending with what lies below), and the layers clipped to
// it (up to `end`) follow onto dst within the coverage its layers drew.
// Photoshop draws it so (clipping-mask4.psd: an exclusion layer in a
// pass-through group over white, and a lighter-colour layer clipped to
// the group, which keeps the excluded cyan; drawn apart, the group would
// be the layer's own red).
std::int32_t DrawPassThroughBase(Renderer& r, std::int32_t base, std::int32_t end, float* dst,
                                 std::uint32_t level) {
  LevelRows& rows = r.levels[level];
  const float* outerRow = r.trackRow;
  float* outerTracked = r.tracked;
  for (std::uint32_t i = 0; i < r.width; ++i) rows.clipCoverage[i] = 0.0f;
  r.trackRow = dst;
  r.tracked = rows.clipCoverage;
  std::int32_t status = DrawNode(r, base, dst, level, Coverage::kOver, false);
  r.trackRow = outerRow;
  r.tracked = outerTracked;
  if (status != kOk) return status;
  // The group's mask, opacity and fill, which DrawNode left in rows.mask as
  // it mixed the group in, hold for the clipped layers too.
  for (std::uint32_t i = 0; i < r.width; ++i) rows.clipCoverage[i] *= rows.mask[i];
  // Inside an outer pass-through base on the same row, this base's
  // coverage is the outer one's too.
  if (outerRow == dst) {
    for (std::uint32_t i = 0; i < r.width; ++i) {
      outerTracked[i] += rows.clipCoverage[i] * (1.0f - outerTracked[i]);
    }
  }
  // The clipped layers' coverage lies within the base's; an outer track
  // adds it as they are drawn.
  for (std::int32_t m = r.nodes[base].next; status == kOk && m != end; m = r.nodes[m].next) {
    if (r.nodes[m].active) status = DrawNode(r, m, dst, level, Coverage::kOver, false, rows.clipCoverage);
  }
  return status;
}

// Whether the layers clipped to `base` blend in sequence, each with what
// lies below the base and the base drawn on it, rather than as a group
// drawn apart and blended with the base's mode: "blend clipped layers as
// group" off.
bool DrawsClippedInSequence(const Renderer& r, const Node& base) {
  const RenderLayer* l = LayerOf(r, base);
  return l != nullptr && !l->blendClippedAsGroup;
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
  // Within a pass-through base, what the group adds to dst is tracked.
  const bool tracked = r.trackRow == dst;
  if (tracked) MemCopy(rows.clipSaved, dst, r.width * (r.nc + 1) * sizeof(float));
  const float opacity = FromSample8(l.opacity);
  // Over the backdrop at full coverage, as a styled layer alone; the
  // layer's shape clips the whole when it is mixed in.
  float* styled = rows.clip;
  DrawStyleOutside(&style, r.y, opacity, Coverage::kOver, dst, styled);
  const BlendMode mode = l.mode == BlendMode::kPassThrough ? BlendMode::kNormal : l.mode;
  DrawStyleContent(&style, r.y, mode, FromSample8(l.fill), Coverage::kOver, styled);
  for (std::int32_t m = n.next; m != end; m = r.nodes[m].next) {
    if (r.nodes[m].active) status = DrawNode(r, m, styled, level, Coverage::kOver, false);
    if (status != kOk) return status;
  }
  DrawStyleInterior(&style, r.y, Coverage::kOver, styled);
  MixStyled(&style, opacity, styled, dst);
  if (tracked) TrackDrawn(r, dst, rows.clipSaved);
  return kOk;
}

std::int32_t DrawGroupChildren(Renderer& r, std::int32_t group, float* dst, std::uint32_t level) {
  LevelRows& rows = r.levels[level];
  if (r.nodes[group].artboardBackground) {
    LayArtboardRow(*LayerOf(r, r.nodes[group]), r.y, r.width, r.nc, r.nodes[group].artboardColour, dst);
  }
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
    } else if (base.group && LayerOf(r, base) != nullptr &&
               LayerOf(r, base)->mode == BlendMode::kPassThrough) {
      status = DrawPassThroughBase(r, c, next, dst, level);
    } else if (base.style != nullptr) {
      status = DrawStyledClipping(r, c, next, dst, level);
    } else {
      ClearRow(r, rows.clip);
      status = DrawNode(r, c, rows.clip, level, Coverage::kOver, true);
      const RenderLayer* l = LayerOf(r, base);
      const std::uint32_t stride = r.nc + 1;
      const float opacity = l != nullptr ? FromSample8(l->opacity) : 1.0f;
      BlendMode mode = l != nullptr ? l->mode : BlendMode::kNormal;
      if (mode == BlendMode::kPassThrough) mode = BlendMode::kNormal;
      if (status == kOk && DrawsClippedInSequence(r, base)) {
        // Each layer blends with what lies below the group and the base
        // drawn on it, within the base's coverage; the base's opacity
        // applies to the whole.
        for (std::uint32_t i = 0; i < r.width; ++i) rows.clipCoverage[i] = rows.clip[i * stride + r.nc];
        MemCopy(rows.clipSaved, dst, r.width * stride * sizeof(float));
        Track(r, dst, rows.clip, 0, r.width);
        CompositeSpan(dst, rows.clip, r.width, r.nc, mode, Coverage::kOver, 0, r.y, r.sampleLevels);
        for (std::int32_t m = base.next; status == kOk && m != next; m = r.nodes[m].next) {
          if (r.nodes[m].active) {
            status = DrawNode(r, m, dst, level, Coverage::kOver, false, rows.clipCoverage);
          }
        }
        if (status == kOk) {
          for (std::uint32_t i = 0; i < r.width; ++i) rows.mask[i] = opacity;
          MixSpan(dst, rows.clipSaved, rows.mask, r.width, r.nc, r.sampleLevels);
        }
      } else if (status == kOk) {
        for (std::int32_t m = base.next; status == kOk && m != next; m = r.nodes[m].next) {
          if (r.nodes[m].active) status = DrawNode(r, m, rows.clip, level, Coverage::kAtop, false);
        }
        if (status == kOk) {
          // The base's opacity and mode apply to the whole clipping group.
          for (std::uint32_t i = 0; i < r.width; ++i) rows.clip[i * stride + r.nc] *= opacity;
          Track(r, dst, rows.clip, 0, r.width);
          CompositeSpan(dst, rows.clip, r.width, r.nc, mode, Coverage::kOver, 0, r.y, r.sampleLevels);
        }
      }
    }
    if (status != kOk) return status;
    if (c == r.backgroundNode && group == 0 && r.background != nullptr) {
      MemCopy(r.background, dst, r.width * (r.nc + 1) * sizeof(float));
    }
    c = next;
  }
  return kOk;
}

// A float document's row as the float composite load encodes it: colour
// through the sRGB curve at 16 bits, coverage as it is.
void EncodeFloatRow(const Renderer& r, const float* row, float* out) {
  const std::uint32_t stride = r.nc + 1;
  for (std::uint32_t i = 0; i < r.width; ++i) {
    for (std::uint32_t c = 0; c < r.nc; ++c) {
      out[i * stride + c] = FromSample16(LinearToSrgb16(row[i * stride + c]));
    }
    out[i * stride + r.nc] = row[i * stride + r.nc];
  }
}

// A CMYK or Lab row to RGB as the composite load converts it: 8-bit
// samples through the colour library; the alpha as drawn.
std::int32_t ConvertOutputRow(const Renderer& r, const LoadConverter& converter, const float* row,
                              std::uint8_t* samples, float* out) {
  const std::uint32_t stride = r.nc + 1;
  // 16-bit samples are reduced as the composite load reduces them:
  // v * 255 / 65535, truncated.
  for (std::uint32_t i = 0; i < r.width; ++i) {
    for (std::uint32_t c = 0; c < r.nc; ++c) {
      const float v = row[i * stride + c];
      samples[i * r.nc + c] = r.bps == 1 ? ToSample8(v)
                                         : static_cast<std::uint8_t>(ToSample16(v) * 255u / 65535u);
    }
  }
  const std::uint32_t n = r.width * r.nc;
  const std::int32_t status = r.mode == kModeCmyk
                                  ? InvertAndConvertRow(samples, n, r.width, converter.handle)
                                  : ConvertRow(samples, n, r.width, converter.handle);
  if (status != kOk) return status;
  for (std::uint32_t i = 0; i < r.width; ++i) {
    for (std::uint32_t c = 0; c < 3; ++c) out[4 * i + c] = FromSample8(samples[3 * i + c]);
    out[4 * i + 3] = row[i * stride + r.nc];
  }
  return kOk;
}

// Row y of the document into out.
std::int32_t DrawRow(Renderer& r, std::uint32_t y, float* out) {
  r.y = static_cast<std::int32_t>(y);
  ClearRow(r, out);
  // Outside any group both reach the background.
  r.levels[0].knockBase = r.background;
  r.levels[0].knockDeepBase = r.background;
  if (r.background != nullptr) ClearRow(r, r.background);
  return DrawGroupChildren(r, 0, out, 0);
}

// The rows knockout draws with, where a layer knocks out: one outside any
// group, or a deep one through pass-through groups only, reveals the
// background layer (the document's bottom layer when it has no
// transparency) as drawn.
std::int32_t PrepareKnockout(Renderer& r, Arena* arena, std::uint64_t rowFloats) {
  r.backgroundNode = -1;
  bool any = false;
  for (std::uint32_t i = 0; i < r.nodeCount; ++i) {
    any = any || (r.nodes[i].active && r.nodes[i].knockout != kKnockoutNone);
  }
  if (!any) return kOk;
  r.knockRow = arena->TakeArray<float>(rowFloats);
  r.knockShape = arena->TakeArray<float>(r.width);
  if (r.knockRow == nullptr || r.knockShape == nullptr) return kNoMemory;
  const std::int32_t first = r.nodes[0].firstChild;
  if (first < 0 || r.nodes[first].group || !r.nodes[first].active || r.nodes[first].record != 0) {
    return kOk;
  }
  const RenderLayer& l = r.layers[0];
  for (std::uint32_t c = 0; c < l.channelCount; ++c) {
    if (l.channels[c].id == -1) return kOk;
  }
  r.backgroundNode = first;
  r.background = arena->TakeArray<float>(rowFloats);
  return r.background != nullptr ? kOk : kNoMemory;
}

// One renderer: its tree, open channels and rows, all in its arena, and
// for CMYK and Lab its converter to RGB.  The channels are closed before the
// arena frees them.
struct RenderState {
  Arena arena;
  Renderer r{};
  ChannelCloser closer{r};
  LoadConverter converter;
  float* drawn = nullptr;            // the blended row, where it is not the output
  std::uint8_t* samples = nullptr;   // CMYK and Lab: the row's samples for the converter
};

// Colour values blended per pixel: CMYK blends its four inks.
std::uint32_t BlendedColourCount(const PsdHeader& header) {
  return header.mode == kModeCmyk ? 4 : RenderColourCount(header);
}

// The most a renderer's channel readers take in pieces of a whole kernel
// window: 64 channels, 16 layers of colour and transparency.
constexpr std::uint64_t kWholeWindowsBytes = std::uint64_t{64} * kChannelChunk;

// Builds the tree, opens what shows (telling `skips` what does not) and
// takes the rows the drawing needs.
std::int32_t PrepareRender(std::int32_t fd, const PsdHeader& header, RenderLayerList* layers,
                           const RenderSkipSink* skips, RenderState* state) {
  Renderer& r = state->r;
  Arena* arena = &state->arena;
  const std::uint64_t rowFloats =
      static_cast<std::uint64_t>(header.width) * (BlendedColourCount(header) + 1);
  r.fd = fd;
  r.format = &FormatOf(header);
  r.width = header.width;
  r.height = header.height;
  r.nc = BlendedColourCount(header);
  r.bps = header.depth / 8;
  // Float documents blend in linear light, unrounded.
  r.sampleLevels = r.bps == 1 ? 255u : r.bps == 2 ? 65535u : 0u;
  r.mode = header.mode;
  r.layers = layers->layers;
  // Whole kernel windows for every channel, unless that would take more
  // than a few MiB a renderer (each band worker has one).
  std::uint64_t channels = 0;
  for (std::uint32_t i = 0; i < layers->count; ++i) channels += layers->layers[i].channelCount;
  r.readChunk = channels * kChannelChunk <= kWholeWindowsBytes ? kChannelChunk : kChannelChunkSmall;
  std::int32_t status = BuildTree(*layers, arena, &r.nodes, &r.nodeCount, &r.depth);
  if (status != kOk) return status;
  status = ReadGlobalLight(fd, &r.light);
  if (status != kOk) return status;
  if (r.mode == kModeRgb && r.bps != 4) {
    status = ReadTypeGamma(fd, &r.typeGamma);
    if (status != kOk) return status;
  }
  status = Activate(r, 0, layers, arena, skips);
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
  r.bytes = arena->TakeArray<std::uint8_t>(static_cast<std::uint64_t>(kSlots) * r.slotBytes);
  r.source = arena->TakeArray<float>(rowFloats);
  r.levels = arena->TakeArray<LevelRows>(r.depth + 1);
  r.coverage = arena->TakeArray<float>(r.width);
  r.part = arena->TakeArray<float>(r.width);
  r.crossings = arena->TakeArray<float>(static_cast<std::uint64_t>(r.mostEdges) + 1);
  r.styleMask = arena->TakeArray<float>(r.width);
  if (r.styleMask == nullptr) return kNoMemory;
  status = PrepareKnockout(r, arena, rowFloats);
  if (status != kOk) return status;
  if (r.typeGamma) {
    bool any = false;
    for (std::uint32_t i = 0; i < r.nodeCount; ++i) {
      const RenderLayer* l = LayerOf(r, r.nodes[i]);
      any = any || (r.nodes[i].active && l != nullptr && l->type);
    }
    r.typeGamma = any;
  }
  if (r.typeGamma) {
    r.typeSaved = arena->TakeArray<float>(rowFloats);
    r.typeCoverage = arena->TakeArray<float>(r.width);
    if (r.typeSaved == nullptr || r.typeCoverage == nullptr) return kNoMemory;
  }
  r.leftOutSaved = nullptr;
  for (std::uint32_t i = 0; i < r.nodeCount; ++i) {
    const RenderLayer* l = LayerOf(r, r.nodes[i]);
    if (r.nodes[i].active && l != nullptr && (l->leftOut & ((1u << r.nc) - 1u)) != 0) {
      r.leftOutSaved = arena->TakeArray<float>(rowFloats);
      if (r.leftOutSaved == nullptr) return kNoMemory;
      break;
    }
  }
  if (r.coverage == nullptr || r.part == nullptr || r.crossings == nullptr) return kNoMemory;
  if (r.bytes == nullptr || r.source == nullptr || r.levels == nullptr) return kNoMemory;
  for (std::uint32_t d = 0; d <= r.depth; ++d) {
    LevelRows& lr = r.levels[d];
    lr.group = arena->TakeArray<float>(rowFloats);
    lr.clip = arena->TakeArray<float>(rowFloats);
    lr.saved = arena->TakeArray<float>(rowFloats);
    lr.mask = arena->TakeArray<float>(r.width);
    lr.clipSaved = arena->TakeArray<float>(rowFloats);
    lr.clipCoverage = arena->TakeArray<float>(r.width);
    lr.groupFill = 1.0f;
    if (lr.group == nullptr || lr.clip == nullptr || lr.saved == nullptr || lr.mask == nullptr ||
        lr.clipSaved == nullptr || lr.clipCoverage == nullptr) {
      return kNoMemory;
    }
  }
  // CMYK and Lab rows become RGB as the composite load converts them; float
  // rows are encoded as the float composite load encodes them.
  const bool converts = header.mode == kModeCmyk || header.mode == kModeLab;
  if (r.bps == 4 || converts) {
    state->drawn = arena->TakeArray<float>(rowFloats);
    if (state->drawn == nullptr) return kNoMemory;
  }
  if (converts) {
    status = CreateLoadConverter(header.mode, &state->converter);
    if (status != kOk) return status;
    state->samples = arena->TakeArray<std::uint8_t>(static_cast<std::uint64_t>(r.width) * r.nc);
    if (state->samples == nullptr) return kNoMemory;
  }
  return kOk;
}

// Row y as delivered: width pixels of the output's colour values and alpha.
std::int32_t DrawOutputRow(RenderState& s, std::uint32_t y, float* out) {
  if (s.drawn == nullptr) return DrawRow(s.r, y, out);
  std::int32_t status = DrawRow(s.r, y, s.drawn);
  if (status != kOk) return status;
  if (s.samples != nullptr) return ConvertOutputRow(s.r, s.converter, s.drawn, s.samples, out);
  EncodeFloatRow(s.r, s.drawn, out);
  return kOk;
}

// --- Bands ---------------------------------------------------------------
// Large renders are drawn in bands of rows on the process's worker threads,
// each worker with a renderer of its own (its own file descriptor and
// channel readers, which skip forward to its bands), while the calling
// thread hands the rows to the sink in order.

// Below this many pixels of layers, starting threads costs more than it
// saves.
constexpr std::uint64_t kWorthThreads = std::uint64_t{1} << 22;
constexpr std::uint32_t kMostRenderThreads = 16;
// A band's rows: about this many bytes of float rows, a few bands a worker.
constexpr std::uint64_t kBandBytes = std::uint64_t{1} << 20;
constexpr std::uint32_t kMaxBandRows = 64;
constexpr std::uint32_t kBandsPerWorker = 4;

// Rows above a band that a worker draws (and drops) before the band's
// first, for drawing that reads rows around the one it draws; see render.h.
std::uint32_t LeadInRows(const Renderer&) { return 0; }

struct BandLane {
  ScopedFile file;
  RenderState state;
  float* rows = nullptr;     // bandRows rows, in the state's arena
  std::uint32_t next = 0;    // the first row the renderer has not drawn
};

struct Bands {
  BandLane* lanes;
  std::uint32_t bandRows;
  std::uint32_t height;
  std::uint64_t rowFloats;
  std::uint32_t leadIn;
};

BandResult FillBand(void* context, std::uint32_t worker, std::uint32_t band) {
  const Bands& b = *static_cast<const Bands*>(context);
  BandLane& lane = b.lanes[worker];
  const std::uint32_t first = band * b.bandRows;
  const std::uint32_t end = b.height - first < b.bandRows ? b.height : first + b.bandRows;
  std::uint32_t from = first > b.leadIn ? first - b.leadIn : 0;
  if (from < lane.next) from = lane.next;
  for (std::uint32_t y = from; y < first; ++y) {
    const std::int32_t status = DrawOutputRow(lane.state, y, lane.rows);
    if (status != kOk) return BandResult{0, status};
  }
  for (std::uint32_t y = first; y < end; ++y) {
    const std::int32_t status = DrawOutputRow(lane.state, y, lane.rows + (y - first) * b.rowFloats);
    if (status != kOk) return BandResult{y - first, status};
  }
  lane.next = end;
  return BandResult{end - first, kOk};
}

// Owns the lanes; the crew, declared after it, is stopped first.
class LaneArray {
 public:
  explicit LaneArray(std::uint32_t n) : lanes_(new (std::nothrow) BandLane[n]) {}
  LaneArray(const LaneArray&) = delete;
  LaneArray& operator=(const LaneArray&) = delete;
  ~LaneArray() { delete[] lanes_; }
  BandLane* get() const { return lanes_; }

 private:
  BandLane* lanes_;
};

// Renders in bands when that is worth it and threads, descriptors and
// memory can be had; otherwise returns with *delivered false, having
// called the sink for nothing.
std::int32_t RenderInBands(const char16_t* path, const PsdHeader& header,
                           const RenderLayerList& layers, const Renderer& main,
                           const RenderRowSink& sink, bool* delivered) {
  *delivered = false;
  std::uint64_t shown = 0;
  for (std::uint32_t i = 0; i < main.nodeCount; ++i) {
    if (main.nodes[i].active && !main.nodes[i].group) ++shown;
  }
  const std::uint64_t work = shown * main.width * main.height;
  bool pooled = false;
  std::uint32_t threads = BandThreadCount(work, kWorthThreads, kMostRenderThreads, &pooled);
  if (threads < 2 || main.height < 2) return kOk;
  const std::uint64_t rowFloats =
      static_cast<std::uint64_t>(main.width) * (RenderColourCount(header) + 1);
  std::uint64_t bandRows = kBandBytes / (rowFloats * sizeof(float));
  if (bandRows < 1) bandRows = 1;
  if (bandRows > kMaxBandRows) bandRows = kMaxBandRows;
  while (bandRows > 1 && (main.height + bandRows - 1) / bandRows < kBandsPerWorker * threads) {
    bandRows /= 2;
  }
  const auto bands = static_cast<std::uint32_t>((main.height + bandRows - 1) / bandRows);
  if (threads > bands) threads = bands;
  if (threads < 2) return kOk;

  LaneArray lanes(threads);
  // What the workers read, declared before the crew so that it outlives
  // them: the crew's destructor stops them on every early return.
  Bands shared{};
  BandCrew crew;
  if (lanes.get() == nullptr || !crew.Reserve(threads, pooled)) return kOk;
  threads = crew.workers();
  for (std::uint32_t i = 0; i < threads; ++i) {
    BandLane& lane = lanes.get()[i];
    lane.file.Reset(FileOpen(path, kFileOpenRead, kFilePermRead));
    if (!lane.file.valid()) return kOk;
    // A copy of the records of its own: opening marks them.
    auto* copy = lane.state.arena.TakeArray<RenderLayer>(layers.count);
    if (copy == nullptr) return kOk;
    MemCopy(copy, layers.layers, static_cast<std::uint32_t>(layers.count * sizeof(RenderLayer)));
    RenderLayerList list{copy, layers.count};
    if (PrepareRender(lane.file.get(), header, &list, nullptr, &lane.state) != kOk) return kOk;
    lane.rows = lane.state.arena.TakeArray<float>(bandRows * rowFloats);
    if (lane.rows == nullptr) return kOk;
  }
  shared = Bands{lanes.get(), static_cast<std::uint32_t>(bandRows), main.height, rowFloats,
                 LeadInRows(main)};
  if (!crew.Start(BandWork{&shared, FillBand}, bands)) return kOk;

  *delivered = true;
  for (std::uint32_t band = 0; band < bands; ++band) {
    const BandResult result = crew.Take(band);
    const BandLane& lane = lanes.get()[band % threads];
    const std::uint32_t first = band * shared.bandRows;
    for (std::uint32_t i = 0; i < result.good; ++i) {
      const std::int32_t status = sink.row(sink.context, first + i, lane.rows + i * rowFloats);
      if (status != kOk) return status;
    }
    if (result.status != kOk) return result.status;
    crew.Release(band);
  }
  return kOk;
}

}  // namespace

bool IsRenderable(const PsdHeader& header) {
  const std::uint16_t m = header.mode;
  if (header.depth == 32) return m == kModeGrey || m == kModeRgb;
  return (m == kModeGrey || m == kModeDuotone || m == kModeRgb || m == kModeCmyk || m == kModeLab) &&
         (header.depth == 8 || header.depth == 16);
}

std::uint32_t RenderColourCount(const PsdHeader& header) {
  return header.mode == kModeRgb || header.mode == kModeCmyk || header.mode == kModeLab ? 3 : 1;
}

std::uint32_t RenderSampleBytes(const PsdHeader& header) {
  if (header.mode == kModeCmyk || header.mode == kModeLab) return 1;
  // Float documents arrive at 16 bits, as the float composite load delivers them.
  return header.depth == 32 ? 2 : header.depth / 8;
}

std::int32_t RenderDocument(std::int32_t fd, const PsdHeader& header, const RenderRowSink& sink,
                            const RenderSkipSink* skips, const char16_t* path) {
  if (!IsRenderable(header)) return kUnsupportedMode;
  std::int32_t status = CheckPsdDimensions(header, FormatOf(header));
  if (status != kOk) return status;
  // CMYK blends its four inks (as stored, 0 full ink), Lab its three
  // values; both become RGB at the end of each row.
  const std::uint32_t nc = BlendedColourCount(header);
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

  RenderState state;
  status = PrepareRender(fd, header, layers.get(), skips, &state);
  if (status != kOk) return status;
  float* output = state.arena.TakeArray<float>(
      static_cast<std::uint64_t>(header.width) * (RenderColourCount(header) + 1));
  if (output == nullptr) return kNoMemory;
  if (path != nullptr) {
    bool delivered = false;
    status = RenderInBands(path, header, *layers, state.r, sink, &delivered);
    if (delivered) return status;
  }
  for (std::uint32_t y = 0; y < header.height; ++y) {
    status = DrawOutputRow(state, y, output);
    if (status == kOk) status = sink.row(sink.context, y, output);
    if (status != kOk) return status;
  }
  return kOk;
}

}  // namespace qf

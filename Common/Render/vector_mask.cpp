/*
 * Flattens Bezier path records into straight edges, then turns those edges into per-pixel coverage
 * one row at a time. The caller sizes its arrays with CountVectorShape, puts them in the shape and
 * has BuildVectorShape fill them from the same bytes; the build step does not check capacity, so
 * it relies on those counts. VectorCoverageRow only reads the finished shape, so rows can be asked
 * for in any order. Within a row, subpaths are combined in file order, each acting on the result
 * of those before it.
 */
#include "Render/vector_mask.h"

#include <algorithm>
#include <cmath>

#include "Format/psd_io.h"

namespace qf {
namespace {

constexpr std::uint32_t kHeaderBytes = 8;  // version, flags
// A two-byte selector, then 24 bytes of payload; in a knot these are three 8-byte points, at
// offsets 2, 10 and 18.
constexpr std::uint32_t kRecordBytes = 26;
constexpr std::uint32_t kSegmentsPerCurve = 16;
constexpr int kSubRows = 16;

enum Selector : std::uint16_t {
  kClosedLength = 0, kClosedLinked = 1, kClosedUnlinked = 2,
  kOpenLength = 3, kOpenLinked = 4, kOpenUnlinked = 5,
  kInitialFill = 8,
};

bool IsKnot(std::uint16_t s) {
  return s == kClosedLinked || s == kClosedUnlinked || s == kOpenLinked || s == kOpenUnlinked;
}

struct Point {
  float x, y;
};

// One of a knot's three points: vertical then horizontal, 8.24 fixed
// fractions of the document's height and width.
Point PointAt(const std::uint8_t* p, std::uint32_t width, std::uint32_t height) {
  // Signed, because points may lie above or left of the document. A raw value of 8388608 is 0.5,
  // which is 100 in a document 200 wide.
  const auto v = static_cast<std::int32_t>(LoadBe32NoBoundsCheck(p));
  const auto h = static_cast<std::int32_t>(LoadBe32NoBoundsCheck(p + 4));
  return Point{static_cast<float>(h / 16777216.0 * width),
               static_cast<float>(v / 16777216.0 * height)};
}

Point Bezier(const Point& a, const Point& b, const Point& c, const Point& d, float t) {
  const float u = 1.0f - t;
  const float k0 = u * u * u, k1 = 3 * u * u * t, k2 = 3 * u * t * t, k3 = t * t * t;
  return Point{k0 * a.x + k1 * b.x + k2 * c.x + k3 * d.x, k0 * a.y + k1 * b.y + k2 * c.y + k3 * d.y};
}

// Adds `weight` over [xa, xb) with the ends covered in part.
void AddSpan(float* acc, std::uint32_t width, float xa, float xb, float weight) {
  xa = std::max(0.0f, xa);
  xb = std::min(static_cast<float>(width), xb);
  // A span wholly outside the row comes out of the clamping empty or reversed and ends here.
  if (!(xb > xa)) return;
  const auto ia = static_cast<std::uint32_t>(xa);
  const auto ib = static_cast<std::uint32_t>(xb);
  if (ia == ib) {
    acc[ia] += (xb - xa) * weight;
    return;
  }
  // With width 10, a span from 2.25 to 5.5 gives column 2 0.75 of the weight, columns 3 and 4 all
  // of it, and column 5 half.
  acc[ia] += (static_cast<float>(ia + 1) - xa) * weight;
  for (std::uint32_t i = ia + 1; i < ib; ++i) acc[i] += weight;
  // A span reaching the right edge has ib equal to width, one past the last column.
  if (ib < width) acc[ib] += (xb - static_cast<float>(ib)) * weight;
}

}  // namespace

void CountVectorShape(const std::uint8_t* data, std::uint32_t size, std::uint32_t* subpaths,
                      std::uint32_t* edges) {
  *subpaths = 0;
  *edges = 0;
  // Counts every knot, even one that no length record claims, so the totals are upper bounds for
  // what BuildVectorShape writes.
  for (std::uint32_t p = kHeaderBytes; p + kRecordBytes <= size; p += kRecordBytes) {
    const std::uint16_t s = LoadBe16NoBoundsCheck(data + p);
    if (s == kClosedLength || s == kOpenLength) ++*subpaths;
    else if (IsKnot(s)) *edges += kSegmentsPerCurve;
  }
}

bool BuildVectorShape(const std::uint8_t* data, std::uint32_t size, std::uint32_t width,
                      std::uint32_t height, VectorShape* shape) {
  shape->subpathCount = 0;
  shape->edgeCount = 0;
  shape->startFilled = false;
  if (size < kHeaderBytes || LoadBe32NoBoundsCheck(data) != 3) return false;
  const std::uint32_t flags = LoadBe32NoBoundsCheck(data + 4);
  if ((flags & 4) != 0) return false;  // disabled
  shape->inverted = (flags & 1) != 0;
  std::uint32_t p = kHeaderBytes;
  while (p + kRecordBytes <= size) {
    const std::uint8_t* rec = data + p;
    const std::uint16_t s = LoadBe16NoBoundsCheck(rec);
    p += kRecordBytes;
    if (s == kInitialFill) {
      shape->startFilled = LoadBe16NoBoundsCheck(rec + 2) != 0;
      continue;
    }
    if (s != kClosedLength && s != kOpenLength) continue;
    std::uint32_t knots = LoadBe16NoBoundsCheck(rec + 2);
    VectorSubpath& sub = shape->subpaths[shape->subpathCount++];
    sub.firstEdge = shape->edgeCount;
    sub.edgeCount = 0;
    // Signed, so that a stored 0xFFFF reads as -1.
    sub.operation = static_cast<std::int16_t>(LoadBe16NoBoundsCheck(rec + 4));
    // The knots follow their length record; a count past the records left
    // is cut to them.
    const std::uint32_t first = p;
    std::uint32_t n = 0;
    // Also stops at the first record that is not a knot, leaving it to the outer loop. A count of
    // 5 followed by three knots gives 3.
    while (n < knots && first + (n + 1) * kRecordBytes <= size &&
           IsKnot(LoadBe16NoBoundsCheck(data + first + n * kRecordBytes))) {
      ++n;
    }
    knots = n;
    p = first + n * kRecordBytes;
    // Every subpath is drawn closed: an open one fills like its closed form.
    for (std::uint32_t k = 0; k < knots; ++k) {
      const std::uint8_t* a = data + first + k * kRecordBytes + 2;
      // The modulo joins the last knot to the first: of three knots, k = 2 is followed by knot 0.
      const std::uint8_t* b = data + first + ((k + 1) % knots) * kRecordBytes + 2;
      const Point p0 = PointAt(a + 8, width, height);    // anchor
      const Point p1 = PointAt(a + 16, width, height);   // leaving control
      const Point p2 = PointAt(b, width, height);        // next preceding control
      const Point p3 = PointAt(b + 8, width, height);    // next anchor
      Point last = p0;
      for (std::uint32_t i = 1; i <= kSegmentsPerCurve; ++i) {
        // At i = 16, t is exactly 1 and the point equals the next anchor, so consecutive curves
        // meet without a gap.
        const Point q = Bezier(p0, p1, p2, p3, static_cast<float>(i) / kSegmentsPerCurve);
        shape->edges[shape->edgeCount++] = VectorEdge{last.x, last.y, q.x, q.y};
        last = q;
      }
      sub.edgeCount += kSegmentsPerCurve;
    }
    sub.top = sub.left = 1e30f;
    sub.bottom = sub.right = -1e30f;
    for (std::uint32_t e = 0; e < sub.edgeCount; ++e) {
      const VectorEdge& g = shape->edges[sub.firstEdge + e];
      sub.top = std::min({sub.top, g.y0, g.y1});
      sub.bottom = std::max({sub.bottom, g.y0, g.y1});
      sub.left = std::min({sub.left, g.x0, g.x1});
      sub.right = std::max({sub.right, g.x0, g.x1});
    }
  }
  return true;
}

void VectorCoverageRow(const VectorShape& shape, std::int32_t y, std::uint32_t width, float* out,
                       float* part, float* crossings) {
  const float base = shape.startFilled ? 1.0f : 0.0f;
  for (std::uint32_t x = 0; x < width; ++x) out[x] = base;
  constexpr float kWeight = 1.0f / kSubRows;
  for (std::uint32_t s = 0; s < shape.subpathCount; ++s) {
    const VectorSubpath& sub = shape.subpaths[s];
    // Outside its bounds a subpath covers nothing: only an intersection
    // changes anything there.  Inside, work on its columns alone.
    std::uint32_t x0 = 0, x1 = 0;
    if (sub.edgeCount != 0 && sub.bottom > static_cast<float>(y) &&
        sub.top < static_cast<float>(y + 1) && sub.right > 0.0f &&
        sub.left < static_cast<float>(width)) {
      // Bounds of 2.25 to 5.5 give columns 2 up to but not including 6. Adding 1 before truncating
      // keeps the column holding the right edge, which AddSpan may write to.
      x0 = static_cast<std::uint32_t>(std::max(0.0f, sub.left));
      x1 = static_cast<std::uint32_t>(std::min(static_cast<float>(width), sub.right + 1.0f));
    }
    // When the bounds miss the row, x0 and x1 are both 0 and the whole row is cleared.
    if (sub.operation == 3) {
      for (std::uint32_t x = 0; x < x0; ++x) out[x] = 0.0f;
      for (std::uint32_t x = x1; x < width; ++x) out[x] = 0.0f;
    }
    if (x0 >= x1) continue;
    for (std::uint32_t x = x0; x < x1; ++x) part[x] = 0.0f;
    for (int k = 0; k < kSubRows; ++k) {
      // Samples the middle of each sub-row: for y = 3 the first is at 3.03125.
      const float sy = static_cast<float>(y) + (static_cast<float>(k) + 0.5f) * kWeight;
      std::uint32_t n = 0;
      for (std::uint32_t e = 0; e < sub.edgeCount; ++e) {
        const VectorEdge& g = shape.edges[sub.firstEdge + e];
        // Half-open ends count a vertex shared by two edges running the same way once, and
        // horizontal edges never match, so the division below cannot be by zero.
        if ((g.y0 <= sy && sy < g.y1) || (g.y1 <= sy && sy < g.y0)) {
          crossings[n++] = g.x0 + (sy - g.y0) * (g.x1 - g.x0) / (g.y1 - g.y0);
        }
      }
      std::sort(crossings, crossings + n);
      // Even-odd filling: sorted crossings at 1, 4, 6 and 9 fill 1 to 4 and 6 to 9.
      for (std::uint32_t i = 0; i + 1 < n; i += 2) AddSpan(part, width, crossings[i], crossings[i + 1], kWeight);
    }
    for (std::uint32_t x = x0; x < x1; ++x) {
      const float a = out[x], b = std::min(1.0f, part[x]);
      // With a and b both 0.5, union gives 0.75, subtract and intersect 0.25, and exclude 0. Any
      // unlisted operation excludes.
      switch (sub.operation) {
        case 1: out[x] = a + b - a * b; break;
        case 2: out[x] = a * (1.0f - b); break;
        case 3: out[x] = a * b; break;
        default: out[x] = std::fabs(a - b); break;
      }
    }
  }
  // Inverting comes last, so it also covers columns that no subpath touched.
  if (shape.inverted) {
    for (std::uint32_t x = 0; x < width; ++x) out[x] = 1.0f - out[x];
  }
}

}  // namespace qf

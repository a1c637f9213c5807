#include "Render/patterns.h"

#include "Format/image_data.h"
#include "Format/psd_io.h"
#include "Layer/layer_section.h"
#include "Layer/layer_table.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qf {
namespace {

// A patterns block larger than this is not read.
constexpr std::uint64_t kMaxPatternBlock = 64ull << 20;

struct Bytes {
  const std::uint8_t* p;
  std::uint32_t size;
  std::uint32_t at;
  bool Take(std::uint32_t n, const std::uint8_t** out) {
    if (n > size - at) return false;
    *out = p + at;
    at += n;
    return true;
  }
  bool U32(std::uint32_t* v) {
    const std::uint8_t* q = nullptr;
    if (!Take(4, &q)) return false;
    *v = LoadBe32NoBoundsCheck(q);
    return true;
  }
  bool U16(std::uint16_t* v) {
    const std::uint8_t* q = nullptr;
    if (!Take(2, &q)) return false;
    *v = LoadBe16NoBoundsCheck(q);
    return true;
  }
};

// One channel of the pattern's array: written flag, length, depth,
// rectangle, depth again, compression, then the rows.  Decodes into
// `plane` (width × height) when given.
bool Channel(Bytes* in, std::uint32_t width, std::uint32_t height, std::uint8_t* plane) {
  std::uint32_t written = 0, length = 0;
  if (!in->U32(&written)) return false;
  if (written == 0) return plane == nullptr;
  if (!in->U32(&length)) return false;
  if (length == 0) return plane == nullptr;
  const std::uint8_t* body = nullptr;
  if (!in->Take(length, &body) || plane == nullptr) return plane == nullptr && body != nullptr;
  Bytes c{body, length, 0};
  std::uint32_t depth = 0, rect[4] = {};
  std::uint16_t depth2 = 0;
  const std::uint8_t* compression = nullptr;
  if (!c.U32(&depth)) return false;
  for (std::uint32_t& v : rect) {
    if (!c.U32(&v)) return false;
  }
  if (!c.U16(&depth2) || !c.Take(1, &compression)) return false;
  const auto h = static_cast<std::int64_t>(static_cast<std::int32_t>(rect[2])) - static_cast<std::int32_t>(rect[0]);
  const auto w = static_cast<std::int64_t>(static_cast<std::int32_t>(rect[3])) - static_cast<std::int32_t>(rect[1]);
  if (depth != 8 || h != height || w != width) return false;
  if (*compression == 0) {
    const std::uint8_t* raw = nullptr;
    if (!c.Take(width * height, &raw)) return false;
    MemCopy(plane, raw, width * height);
    return true;
  }
  if (*compression != 1) return false;
  const std::uint8_t* counts = nullptr;
  if (!c.Take(2 * height, &counts)) return false;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint16_t n = LoadBe16NoBoundsCheck(counts + 2 * y);
    const std::uint8_t* row = nullptr;
    if (!c.Take(n, &row)) return false;
    const std::uint32_t made = PackBitsDecodeRow(row, n, plane + static_cast<std::uint64_t>(y) * width, width, 1);
    if (made < width) MemSet(plane + static_cast<std::uint64_t>(y) * width + made, 0,
                             static_cast<std::int32_t>(width - made));
  }
  return true;
}

}  // namespace

std::int32_t DecodePattern(const std::uint8_t* data, std::uint32_t length, const char* id,
                           std::uint32_t idLength, StyleAllocator take, void* context,
                           PatternImage* out, bool* matched, bool* drawable) {
  *matched = false;
  *drawable = false;
  Bytes in{data, length, 0};
  std::uint32_t version = 0, mode = 0, nameUnits = 0;
  std::uint16_t height = 0, width = 0;
  if (!in.U32(&version) || !in.U32(&mode) || !in.U16(&height) || !in.U16(&width) ||
      !in.U32(&nameUnits)) {
    return kOk;
  }
  const std::uint8_t* skip = nullptr;
  if (nameUnits > length / 2 || !in.Take(2 * nameUnits, &skip)) return kOk;
  const std::uint8_t* idSize = nullptr;
  const std::uint8_t* idText = nullptr;
  if (!in.Take(1, &idSize) || !in.Take(*idSize, &idText)) return kOk;
  if (*idSize != idLength || MemCompare(idText, id, idLength) != 0) return kOk;
  *matched = true;
  // Grey and RGB patterns of 8 bits; the array's own rectangle is the
  // pattern's size.
  const std::uint32_t planes = mode == 1 ? 1 : mode == 3 ? 3 : 0;
  if (version != 1 || planes == 0 || width == 0 || height == 0) return kOk;
  if (static_cast<std::uint64_t>(width) * height * planes > kMaxPatternSamples) return kOk;
  std::uint32_t arrayVersion = 0, arrayLength = 0, rect[4] = {}, channels = 0;
  if (!in.U32(&arrayVersion) || !in.U32(&arrayLength)) return kOk;
  for (std::uint32_t& v : rect) {
    if (!in.U32(&v)) return kOk;
  }
  if (arrayVersion != 3 || !in.U32(&channels) || channels < planes) return kOk;
  // The file must hold the planes' bytes before they are allocated: a
  // run-length row takes its count and a packet per 128 samples at least.
  const std::uint64_t leastRow = 2 + 2 * ((static_cast<std::uint64_t>(width) + 127) / 128);
  if (static_cast<std::uint64_t>(height) * leastRow * planes > length - in.at) return kOk;
  auto* samples = static_cast<std::uint8_t*>(
      take(context, static_cast<std::uint64_t>(width) * height * planes));
  if (samples == nullptr) return kNoMemory;
  for (std::uint32_t c = 0; c < planes; ++c) {
    if (!Channel(&in, width, height, samples + static_cast<std::uint64_t>(c) * width * height)) {
      return kOk;
    }
  }
  out->width = width;
  out->height = height;
  out->planes = planes;
  out->samples = samples;
  *drawable = true;
  return kOk;
}

std::int32_t ReadPattern(std::int32_t fd, const FileFormat& format, const char* id,
                         std::uint32_t idLength, StyleAllocator take, void* context,
                         PatternImage* out, bool* found) {
  *found = false;
  ByteSource source;
  std::int32_t status = FileByteSource(fd, &source);
  std::int64_t offset = 0;
  if (status == kOk) status = FindLayerSection(fd, &offset, format);
  LayerSectionHead head;
  if (status == kOk) status = ReadLayerSectionHead(source, format, offset, &head);
  if (status != kOk || head.sectionLength == 0 || !head.hasInfoLength) return status;
  const std::int64_t sectionEnd = head.sectionEnd < source.size ? head.sectionEnd : source.size;
  // Lengths of 8 bytes may pass any offset: compared before they are added.
  if (head.info > sectionEnd || head.infoLength > static_cast<std::uint64_t>(sectionEnd - head.info)) {
    return kOk;
  }
  const std::int64_t infoEnd = head.info + static_cast<std::int64_t>(head.infoLength);
  std::uint64_t globalLength = 0;
  std::uint32_t width = 0;
  if (infoEnd + 4 > sectionEnd) return kOk;
  status = ReadLength(source, format, LengthField::kGlobalMask, infoEnd, &globalLength, &width);
  if (status != kOk) return status;
  if (globalLength > static_cast<std::uint64_t>(sectionEnd - infoEnd - width)) return kOk;
  TaggedBlockCursor blocks{source, format, infoEnd + width + static_cast<std::int64_t>(globalLength),
                           sectionEnd, BlockPadding::kFourOrStated};
  for (;;) {
    TaggedBlock block;
    bool any = false;
    status = PeekTaggedBlock(blocks, &block, &any);
    if (status != kOk || !any || !block.fits) return status;
    const bool patterns = KeyIs(block.key, "Patt") || KeyIs(block.key, "Pat2") || KeyIs(block.key, "Pat3");
    if (patterns && block.length >= 4 && block.length <= kMaxPatternBlock) {
      const auto n = static_cast<std::uint32_t>(block.length);
      auto* bytes = static_cast<std::uint8_t*>(take(context, n));
      if (bytes == nullptr) return kNoMemory;
      status = ReadAt(source, block.data, bytes, n);
      if (status != kOk) return status;
      // Patterns one after another, each a length and its bytes, padded to 4.
      std::uint32_t at = 0;
      while (n - at >= 4) {
        const std::uint32_t size = LoadBe32NoBoundsCheck(bytes + at);
        if (size > n - at - 4) break;
        bool matched = false, drawable = false;
        status = DecodePattern(bytes + at + 4, size, id, idLength, take, context, out, &matched,
                               &drawable);
        if (status != kOk || matched) {
          *found = drawable;
          return status;
        }
        const std::uint64_t next = static_cast<std::uint64_t>(at) + 4 + ((size + 3u) & ~3u);
        if (next > n) break;
        at = static_cast<std::uint32_t>(next);
      }
    }
    status = StepPastBlock(&blocks, block);
    if (status != kOk) return status;
  }
}

}  // namespace qf

#include "document_facts.h"

#include "Format/header.h"
#include "Format/psd_io.h"
#include "Layer/layer_section.h"
#include "Render/render.h"
#include "Render/render_layers.h"
#include "kernel_file.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qfpsd {
namespace {

constexpr std::uint16_t kResourceIccProfile = 1039;
constexpr std::uint16_t kResourceAlphaIdentifiers = 1053;
// Signature, id, the name's length byte and one more byte, the size.
constexpr std::int64_t kSmallestBlock = 12;

struct ResourceWalk {
  std::int32_t fd;
  std::int64_t end;  // the section's end, within the file
  DocumentFacts* facts;
  bool sawAlphaIds = false;
  bool everyIdNamed = true;  // every alpha identifier non-zero
};

// The alpha identifiers are u32 each; identifier 0 is the transparency.
std::int32_t ReadAlphaIdentifiers(ResourceWalk& walk, std::uint32_t size) {
  walk.sawAlphaIds = true;
  for (std::uint32_t i = 0; i + 4 <= size; i += 4) {
    std::uint32_t id = 0;
    const std::int32_t status = qf::ReadBeU32(walk.fd, &id);
    if (status != qf::kOk) return status;
    if (id == 0) walk.everyIdNamed = false;
  }
  return qf::kOk;
}

std::int32_t WalkResources(ResourceWalk& walk, std::int64_t pos) {
  while (pos + kSmallestBlock <= walk.end) {
    std::uint8_t head[7];
    std::int32_t status = qf::SeekTo(walk.fd, pos);
    if (status == qf::kOk) status = qf::ReadExact(walk.fd, head, sizeof head);
    if (status != qf::kOk) return status;
    // The name with its length byte fills an even number of bytes.
    const std::int64_t nameBytes = (1 + std::int64_t{head[6]} + 1) & ~std::int64_t{1};
    const std::int64_t sizeAt = pos + 6 + nameBytes;
    if (sizeAt + 4 > walk.end) return qf::kOk;
    std::uint32_t size = 0;
    status = qf::SeekTo(walk.fd, sizeAt);
    if (status == qf::kOk) status = qf::ReadBeU32(walk.fd, &size);
    if (status != qf::kOk) return status;
    const std::int64_t data = sizeAt + 4;
    // A block that claims more than the section holds ends the walk.
    if (size > walk.end - data) return qf::kOk;
    const bool ours = head[0] == '8' && head[1] == 'B' && head[2] == 'I' && head[3] == 'M';
    const std::uint16_t id = qf::LoadBe16NoBoundsCheck(head + 4);
    if (ours && id == kResourceIccProfile && size > 0 && walk.facts->iccProfile.empty()) {
      // The file holds these bytes: the section lies within it.
      walk.facts->iccProfile.resize(size);
      status = qf::ReadExact(walk.fd, walk.facts->iccProfile.data(), size);
      if (status != qf::kOk) {
        walk.facts->iccProfile.clear();
        return status;
      }
    } else if (ours && id == kResourceAlphaIdentifiers && !walk.sawAlphaIds) {
      status = ReadAlphaIdentifiers(walk, size);
      if (status != qf::kOk) return status;
    }
    pos = data + size + (size & 1u);
  }
  return qf::kOk;
}

// The layer count the layer info stores at `layerSection` (the section's
// length field), read by the module's reader of the layer section; *known
// is false when there is none.  16- and 32-bit documents keep theirs in an
// Lr16 or Lr32 block, whose sign Photoshop does not set for the merged
// transparency: those are left unknown.
std::int32_t ReadLayerCount(std::int32_t fd, std::int64_t layerSection, bool* known,
                            std::int16_t* count) {
  *known = false;
  qf::ByteSource source;
  std::int32_t status = qf::FileByteSource(fd, &source);
  if (status != qf::kOk) return status;
  if (!qf::SourceHolds(source, layerSection, 4)) return qf::kOk;
  qf::LayerSectionHead head;
  status = qf::ReadLayerSectionHead(source, qf::kPsdLayerFormat, layerSection, &head);
  if (status != qf::kOk) return status;
  // A count counts only inside the layer info, and the info inside the section.
  if (!head.hasCount || head.infoLength < 2 || head.infoLength + 4 > head.sectionLength) {
    return qf::kOk;
  }
  *known = true;
  *count = head.storedCount;
  return qf::kOk;
}

// The image resources: from after the colour mode data to its length.
// *layerSection receives where the layer section starts, or -1.
std::int32_t ReadResources(std::int32_t fd, const qf::PsdHeader& header, DocumentFacts* facts,
                           bool* allIdsNamed, std::int64_t* fileBytes,
                           std::int64_t* layerSection) {
  *allIdsNamed = false;
  *layerSection = -1;
  const std::int64_t fileSize = FileSeek(fd, 0, kSeekEnd);
  if (fileSize < 0) return qf::kSeekFailed;
  *fileBytes = fileSize;
  const std::int64_t lengthAt = qf::kColorModeLengthOffset + 4 + std::int64_t{header.colorModeDataLength};
  if (lengthAt + 4 > fileSize) return qf::kOk;
  std::uint32_t length = 0;
  std::int32_t status = qf::SeekTo(fd, lengthAt);
  if (status == qf::kOk) status = qf::ReadBeU32(fd, &length);
  if (status != qf::kOk) return status;
  const std::int64_t start = lengthAt + 4;
  if (length > fileSize - start) return qf::kOk;
  ResourceWalk walk{fd, start + length, facts};
  status = WalkResources(walk, start);
  *layerSection = start + length;
  *allIdsNamed = walk.sawAlphaIds && walk.everyIdNamed;
  return status;
}

}  // namespace

int ColourChannels(std::uint16_t mode) {
  switch (mode) {
    case qf::kModeGrey:
    case qf::kModeDuotone: return 1;
    case qf::kModeRgb:
    case qf::kModeLab: return 3;
    case qf::kModeCmyk: return 4;
    default: return 0;
  }
}

DocumentFacts ReadDocumentFacts(const std::u16string& path) {
  DocumentFacts facts;
  KernelFile file(path.c_str(), kFileOpenRead, kFilePermRead);
  if (!file.IsOpen()) {
    facts.status = qf::kCannotOpen;
    return facts;
  }
  qf::PsdHeader header{};
  facts.status = qf::ReadPsdHeader(file.fd(), &header);
  if (facts.status == qf::kOk) facts.status = qf::CheckPsdHeader(header);
  if (facts.status != qf::kOk) return facts;
  facts.mode = header.mode;
  facts.depth = header.depth;
  facts.channels = header.channels;
  bool allIdsNamed = false;
  std::int64_t fileSize = 0, layerSection = -1;
  facts.status =
      ReadResources(file.fd(), header, &facts, &allIdsNamed, &fileSize, &layerSection);
  bool countKnown = false;
  std::int16_t count = 0;
  if (facts.status == qf::kOk && layerSection >= 0) {
    facts.status = ReadLayerCount(file.fd(), layerSection, &countKnown, &count);
  }
  if (facts.status != qf::kOk) return facts;
  const int colours = ColourChannels(header.mode);
  facts.compositeTransparency = colours > 0 && header.channels > colours && !allIdsNamed &&
                                !(countKnown && count > 0);
  bool known = false, stores = true;
  facts.status = qf::ReadHasRealMergedData(file.fd(), &known, &stores);
  facts.drawnFromLayers = known && !stores && qf::IsRenderable(header);
  return facts;
}

}  // namespace qfpsd

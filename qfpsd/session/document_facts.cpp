#include "document_facts.h"

#include <new>

#include "Format/header.h"
#include "Format/psd_io.h"
#include "Format/resource_walk.h"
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
// What the walk of the image resources collects.
struct ResourceFacts {
  DocumentFacts* facts;
  bool sawAlphaIds = false;
  bool everyIdNamed = true;  // every alpha identifier non-zero
};

// The alpha identifiers are u32 each; identifier 0 is the transparency.
std::int32_t ReadAlphaIdentifiers(std::int32_t fd, std::uint32_t size, ResourceFacts* walk) {
  walk->sawAlphaIds = true;
  for (std::uint32_t i = 0; i + 4 <= size; i += 4) {
    std::uint32_t id = 0;
    const std::int32_t status = qf::ReadBeU32(fd, &id);
    if (status != qf::kOk) return status;
    if (id == 0) walk->everyIdNamed = false;
  }
  return qf::kOk;
}

std::int32_t TakeResource(void* context, std::int32_t fd, const qf::ResourceBlock& block,
                          bool*) {
  auto* walk = static_cast<ResourceFacts*>(context);
  const bool ours = block.signature[0] == '8' && block.signature[1] == 'B' &&
                    block.signature[2] == 'I' && block.signature[3] == 'M';
  if (!ours) return qf::kOk;
  std::vector<std::uint8_t>& profile = walk->facts->iccProfile;
  if (block.id == kResourceIccProfile && block.size > 0 && profile.empty()) {
    // The walk hands out only blocks that lie within the file; nothing may
    // unwind through the module's walk.
    try {
      profile.resize(block.size);
    } catch (const std::bad_alloc&) {
      return qf::kNoMemory;
    }
    const std::int32_t status = qf::ReadExact(fd, profile.data(), block.size);
    if (status != qf::kOk) profile.clear();
    return status;
  }
  if (block.id == kResourceAlphaIdentifiers && !walk->sawAlphaIds) {
    return ReadAlphaIdentifiers(fd, block.size, walk);
  }
  return qf::kOk;
}

// The layer count the layer info stores at `layerSection` (the section's
// length field), read by the module's reader of the layer section; *known
// is false when there is none.  16- and 32-bit documents keep theirs in an
// Lr16 or Lr32 block, whose sign Photoshop does not set for the merged
// transparency: those are left unknown.
std::int32_t ReadLayerCount(std::int32_t fd, const qf::LayerSectionFormat& format,
                            std::int64_t layerSection, bool* known, std::int16_t* count) {
  *known = false;
  qf::ByteSource source;
  std::int32_t status = qf::FileByteSource(fd, &source);
  if (status != qf::kOk) return status;
  if (!qf::SourceHolds(source, layerSection, format.sectionLengthBytes)) return qf::kOk;
  qf::LayerSectionHead head;
  status = qf::ReadLayerSectionHead(source, format, layerSection, &head);
  if (status != qf::kOk) return status;
  // A count counts only inside the layer info, and the info inside the section.
  if (!head.hasCount || head.infoLength < 2 || head.sectionLength < format.sectionLengthBytes ||
      head.infoLength > head.sectionLength - format.sectionLengthBytes) {
    return qf::kOk;
  }
  *known = true;
  *count = head.storedCount;
  return qf::kOk;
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
  if (facts.status == qf::kOk) facts.status = qf::CheckPsdHeader(header, qf::FormatOf(header));
  if (facts.status != qf::kOk) return facts;
  facts.mode = header.mode;
  facts.depth = header.depth;
  facts.channels = header.channels;
  ResourceFacts walk{&facts};
  std::int64_t layerSection = -1;
  facts.status = qf::VisitImageResources(file.fd(), TakeResource, &walk, &layerSection);
  const bool allIdsNamed = walk.sawAlphaIds && walk.everyIdNamed;
  bool countKnown = false;
  std::int16_t count = 0;
  if (facts.status == qf::kOk && layerSection >= 0) {
    facts.status = ReadLayerCount(file.fd(), qf::FormatOf(header), layerSection, &countKnown, &count);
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

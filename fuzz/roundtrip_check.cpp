#include "roundtrip_check.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "qf_kernel.h"
#include "qf_records.h"
#include "qvkrnu_testing.h"
#include "roundtrip_case.h"
#include "roundtrip_document.h"
#include "roundtrip_save.h"

namespace qfrt {
namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kBadDepth = -27;
constexpr std::int32_t kBadLayerRequest = -13;
constexpr std::int32_t kBadDimensions = -16;
constexpr std::int32_t kLongestRow = 32511;
constexpr std::int32_t kLargestSide = 30000;
constexpr std::int32_t kLargestLargeSide = 300000;

std::string Text(std::int32_t v) { return std::to_string(v); }

// --- What fltSave must answer --------------------------------------------------

// The shown rectangle of a layer does not leave the 32-bit coordinates, the
// bitmap fits the document's depth, and a transparency source with pixels
// is 8-bit and of the layer's size.
bool LayerWritable(const LayerCase& l, std::int32_t bits, bool large) {
  if (static_cast<std::int64_t>(l.left) + l.width > INT32_MAX ||
      static_cast<std::int64_t>(l.top) + l.height > INT32_MAX) {
    return false;
  }
  // A large document's 32-bit row counts hold any row.
  if ((bits == 8) != (l.bits == 8) || (!large && l.width > kLongestRow)) return false;
  return l.mask != MaskKind::kWrongSize && l.mask != MaskKind::kWrongDepth;
}

std::int32_t ExpectedStatus(const SaveCase& c) {
  if (c.bits == 32 && c.layerCount <= 0) return kBadDepth;
  const std::int64_t rowLength = c.bits == 1 ? (c.width + 7) / 8 : c.width;
  if (!c.large && rowLength > kLongestRow) return kBadDepth;
  // A side past the format's largest is the large document format's.
  const std::int32_t side = c.large ? kLargestLargeSide : kLargestSide;
  if (c.width > side || c.height > side) return kBadDimensions;
  const std::int32_t count = static_cast<std::int32_t>(c.layers.size());
  const std::int32_t announced = c.defaultAttributes && c.withList ? count : c.layerCount;
  if (!c.withList || announced == 0) return 1;
  if (announced != count || c.bits == 1) return kBadLayerRequest;
  for (const LayerCase& l : LayersAsSaved(c)) {
    if (!LayerWritable(l, c.bits, c.large)) return kBadLayerRequest;
  }
  return 1;
}

// --- Files ---------------------------------------------------------------------

Bytes ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The directory holds the target and nothing else: no temporary file of a
// save stays behind.
std::string OnlyTarget(const fs::path& dir, const fs::path& target) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() != target.filename()) {
      return "left behind: " + entry.path().filename().string();
    }
  }
  return fs::exists(target) ? "" : "the target is gone";
}

std::string LiveChange(const KernelMemoryStats& before, const char* where) {
  KernelMemoryStats after{};
  KernelGetMemoryStats(&after);
  if (after.liveBlocks == before.liveBlocks && after.openFiles == before.openFiles &&
      after.badFrees == before.badFrees) {
    return "";
  }
  char text[2048];
  KernelDescribeLiveBlocks(text, sizeof text);
  return std::string(where) + ": kernel blocks " + std::to_string(before.liveBlocks) + " -> " +
         std::to_string(after.liveBlocks) + ", files " + std::to_string(before.openFiles) +
         " -> " + std::to_string(after.openFiles) + ", bad frees " +
         std::to_string(after.badFrees) + "\n" + text;
}

std::string Describe(const SaveCase& c) {
  std::ostringstream s;
  s << "case: " << c.bits << " bits (source " << c.sourceBits << "), " << c.width << "x"
    << c.height << ", orientation " << c.orientation << ", resolution " << c.xResolution << "/"
    << c.yResolution << ", list " << c.withList << (c.defaultAttributes ? " (default records)" : "")
    << ", layerCount " << c.layerCount << ", " << c.layers.size() << " layers"
    << (c.large ? ", large document" : "");
  for (const LayerCase& l : c.layers) {
    s << "\n  layer " << l.width << "x" << l.height << " at " << l.left << "," << l.top << ", "
      << l.bits << " bits, orientation " << l.orientation << ", mask "
      << static_cast<int>(l.mask) << "/" << l.maskOrientation << ", name " << l.name.size()
      << " units";
  }
  if (c.fault.active) {
    s << "\n  fault " << (c.fault.inCallback ? "fetchRow" : "kernel") << " kind "
      << c.fault.kind << " at " << c.fault.nth;
  }
  return s.str();
}

}  // namespace

std::string CheckRoundTrip(const std::uint8_t* data, std::size_t size, const std::string& dir) {
  const SaveCase c = DecodeSaveCase(data, size);
  const fs::path target = fs::path(dir) / "doc.psd";
  const std::string narrow = target.string();
  const std::u16string path(narrow.begin(), narrow.end());
  const auto fail = [&](const std::string& what) { return what + "\n" + Describe(c); };

  // An earlier document in the target's place, which a failed save must
  // leave as it was.
  const Bytes old = {'o', 'l', 'd', static_cast<std::uint8_t>(size)};
  WriteAll(target, old);

  KernelMemoryStats before{};
  KernelGetMemoryStats(&before);
  const SaveResult saved = SaveCaseThroughModule(c, path, nullptr);
  std::string problem = LiveChange(before, "save");
  if (!problem.empty()) return fail(problem);
  if (!saved.breach.empty()) return fail(saved.breach);
  const std::int32_t expected = ExpectedStatus(c);
  if (saved.status != expected) {
    return fail("fltSave returned " + Text(saved.status) + ", expected " + Text(expected));
  }
  problem = OnlyTarget(dir, target);
  if (!problem.empty()) return fail("after the save: " + problem);
  if (saved.status != 1) {
    return ReadAll(target) == old ? "" : fail("a refused save changed the earlier document");
  }

  problem = CheckSavedRequest(c, saved);
  if (problem.empty()) problem = CheckDocumentBytes(c, ReadAll(target));
  if (problem.empty()) problem = CheckDocumentLoads(c, path);
  if (problem.empty()) problem = LiveChange(before, "loads");
  if (!problem.empty()) return fail(problem);
  if (!c.fault.active) return "";

  // The same save again with something failing on the way: the first
  // document stays whole, or the save succeeds with the same bytes.
  const Bytes first = ReadAll(target);
  const SaveResult faulted = SaveCaseThroughModule(c, path, &c.fault);
  problem = LiveChange(before, "faulted save");
  if (problem.empty()) problem = faulted.breach;
  if (problem.empty()) problem = OnlyTarget(dir, target);
  if (!problem.empty()) return fail(problem);
  if (ReadAll(target) != first) {
    return fail(faulted.status == 1 ? "the same save wrote other bytes"
                                    : "a failed save (" + Text(faulted.status) +
                                          ") changed the earlier document");
  }
  // Each kind of failure has its status; a save reads nothing.
  static constexpr std::int32_t kFaultStatus[kFaultKinds] = {-1, 1, -5, -4};
  const std::int32_t want = c.fault.inCallback ? c.fault.callbackStatus : kFaultStatus[c.fault.kind];
  if (faulted.status != 1 && faulted.status != want) {
    return fail("a failed save returned " + Text(faulted.status) + ", expected " + Text(want));
  }
  return "";
}

}  // namespace qfrt

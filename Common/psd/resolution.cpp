#include "psd/resolution.h"

#include "Format/psd_io.h"
#include "Format/resource_walk.h"
#include "qf_status.h"

namespace qf {
namespace {

constexpr std::uint32_t kResolutionBodySize = 16;
constexpr std::uint16_t kUnitPerInch = 1;
constexpr std::uint16_t kUnitPerCentimetre = 2;
// 2.54 as the nearest single-precision value, widened: files written by
// hosts that convert this way round 50 per centimetre down to 126.
constexpr double kInchPerCentimetre = 2.5399999618530273;

// One axis: the integer part of a 16.16 value and its unit.  Returns false
// when the unit is neither inches nor centimetres.
bool DotsPerInch(const std::uint8_t* field, std::int32_t* dpi) {
  const std::uint16_t whole = LoadBe16NoBoundsCheck(field);
  const std::uint16_t unit = LoadBe16NoBoundsCheck(field + 4);
  if (unit == kUnitPerCentimetre) {
    *dpi = static_cast<std::int32_t>(whole * kInchPerCentimetre);
    return true;
  }
  if (unit == kUnitPerInch) {
    *dpi = whole;
    return true;
  }
  return false;
}

std::int32_t ReadResolutionBlock(void* context, std::int32_t fd,
                                 std::uint32_t paddedSize) {
  return ReadResolutionInfo(paddedSize, fd, static_cast<FileInfoRecord*>(context));
}

}  // namespace

std::int32_t ReadResolutionInfo(std::uint32_t paddedSize, std::int32_t fd,
                                FileInfoRecord* info) {
  std::uint8_t body[kResolutionBodySize];
  std::int32_t status = ReadExact(fd, body, sizeof body);
  if (status != kOk) return status;
  std::int32_t dpi = 0;
  if (DotsPerInch(body, &dpi)) info->xResolution = dpi;
  if (DotsPerInch(body + 8, &dpi)) info->yResolution = dpi;
  if (paddedSize > kResolutionBodySize) {
    return SeekBy(fd, static_cast<std::int64_t>(paddedSize) - kResolutionBodySize);
  }
  return kOk;
}

std::int32_t FindResolutionResource(std::uint32_t sectionLength, std::int32_t fd,
                                    FileInfoRecord* info, const FileFormat& format) {
  if (sectionLength == 0) return kOk;
  bool found = false;
  return WalkImageResources(fd, sectionLength, kResourceResolution, kResolutionBodySize,
                            ReadResolutionBlock, info, &found, format);
}

}  // namespace qf

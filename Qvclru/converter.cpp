// The library's exports: converters are plain heap records (this library
// does not allocate through the kernel), each with its own CMYK transform.
// Converting writes nothing in the converter, so one converter may serve
// several threads at once.
#include <new>

#include "color_internal.h"
#include "qf_status.h"
#include "qvclru_testing.h"

namespace {

bool IsKnownSpace(std::int32_t space) {
  return space == kColorSpaceSourceCmyk || space == kColorSpaceSourceLab;
}

}  // namespace

extern "C" {

QVCLRU_API std::int32_t QF_CALL ColorConverterCreate(ColorConverter** converter,
                                                     std::int32_t sourceSpace,
                                                     std::int32_t /*reserved*/,
                                                     ColorConverterOptions* options) {
  if (converter == nullptr) return qf::kUnsupportedMode;
  *converter = nullptr;
  // The option blocks only restate what sourceSpace says; the record is
  // checked for its size so that a caller with another layout is refused.
  if (options == nullptr || options->structSize != kColorOptionsSize) {
    return qf::kUnsupportedMode;
  }
  if (!IsKnownSpace(sourceSpace)) return qf::kUnsupportedMode;

  auto* made = new (std::nothrow) ColorConverter{};
  if (made == nullptr) return qf::kNoMemory;
  made->sourceSpace = sourceSpace;
  if (sourceSpace == kColorSpaceSourceCmyk) qvc::OpenCmyk(&made->cmyk);
  *converter = made;
  return qf::kOk;
}

QVCLRU_API std::int32_t QF_CALL ColorConvertRow(ColorConverter* converter,
                                                const std::uint8_t* source,
                                                std::uint8_t* destination,
                                                std::int32_t pixels,
                                                std::int32_t /*one*/,
                                                std::int32_t /*reserved1*/,
                                                std::int32_t /*reserved2*/) {
  if (converter == nullptr || pixels < 0) return qf::kUnsupportedMode;
  if (pixels == 0) return qf::kOk;
  if (source == nullptr || destination == nullptr) return qf::kUnsupportedMode;
  const auto count = static_cast<std::size_t>(pixels);
  if (converter->sourceSpace == kColorSpaceSourceCmyk) {
    qvc::ConvertCmykRow(converter->cmyk, source, destination, count);
  } else {
    qvc::ConvertLabRow(source, destination, count);
  }
  return qf::kOk;
}

QVCLRU_API std::int32_t QF_CALL ColorConverterFree(ColorConverter* converter) {
  if (converter == nullptr) return qf::kOk;
  qvc::CloseCmyk(&converter->cmyk);
  delete converter;
  return qf::kOk;
}

QVCLRU_API std::int32_t ColorLibraryCmykMethod(void) {
  qvc::CmykState probe;
  qvc::OpenCmyk(&probe);
  const std::int32_t method = probe.method;
  qvc::CloseCmyk(&probe);
  return method;
}

QVCLRU_API std::int32_t ColorConverterCmykMethod(const ColorConverter* converter) {
  return converter != nullptr ? converter->cmyk.method : qvc::kCmykNone;
}

QVCLRU_API std::int32_t ColorLibrarySetCmykProfilePath(const char* path) {
  return qvc::SetCmykProfilePath(path) ? qf::kOk : qf::kUnsupportedMode;
}

}  // extern "C"

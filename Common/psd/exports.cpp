// The module's three exports.  Each runs one request to its end and returns
// its status; nothing survives the call.  The same file makes both modules:
// built with QF_MODULE_LARGE_DOCUMENTS it is Qfpsbu's (large documents),
// otherwise Qfpsdu's (PSD); the format description is all that differs.
#include "Format/file_format.h"
#include "psd/info.h"
#include "psd/load.h"
#include "psd/save.h"
#include "qf_records.h"
#include "qf_status.h"

namespace {

#if defined(QF_MODULE_LARGE_DOCUMENTS) && QF_MODULE_LARGE_DOCUMENTS
constexpr const qf::FileFormat& kModuleFormat = qf::kPsbFormat;
#else
constexpr const qf::FileFormat& kModuleFormat = qf::kPsdFormat;
#endif

}  // namespace

extern "C" {

QF_API_EXPORT std::int32_t QF_CALL fltInfo(InfoRequest* request) {
  if (request == nullptr || request->fileInfo == nullptr) return qf::kNoFileName;
  return qf::QueryFileInfo(request, kModuleFormat);
}

QF_API_EXPORT std::int32_t QF_CALL fltLoad(LoadRequest* request) {
  if (request == nullptr) return qf::kNoFileName;
  return qf::LoadFile(request, kModuleFormat);
}

QF_API_EXPORT std::int32_t QF_CALL fltSave(SaveRequest* request) {
  return qf::SaveFile(request, kModuleFormat);
}

}  // extern "C"

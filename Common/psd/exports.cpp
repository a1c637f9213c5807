// The module's three exports.  Each runs one request to its end and returns
// its status; nothing survives the call.
#include "psd/info.h"
#include "psd/load.h"
#include "psd/save.h"
#include "qf_records.h"
#include "qf_status.h"

extern "C" {

QF_API_EXPORT std::int32_t QF_CALL fltInfo(InfoRequest* request) {
  if (request == nullptr || request->fileInfo == nullptr) return qf::kNoFileName;
  return qf::QueryFileInfo(request);
}

QF_API_EXPORT std::int32_t QF_CALL fltLoad(LoadRequest* request) {
  if (request == nullptr) return qf::kNoFileName;
  return qf::LoadFile(request);
}

QF_API_EXPORT std::int32_t QF_CALL fltSave(SaveRequest* request) {
  return qf::SaveFile(request);
}

}  // extern "C"

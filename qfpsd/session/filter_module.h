// Which filter module a host call goes to: Qfpsdu for PSD documents
// (version 1), Qfpsbu for large documents (PSB, version 2).  Qfpsdu is
// linked; Qfpsbu is loaded at the first large document from the folder
// Qfpsdu was loaded from, as an imaging host finds its filters, and stays
// loaded for the process.
#pragma once

#include <cstdint>
#include <string>

#include "qf_records.h"

namespace qfpsd {

enum class FilterChoice : std::uint8_t {
  kByHeader,  // the file's header version; for saves, the output name
  kPsd,       // Qfpsdu whatever the file
  kPsb,       // Qfpsbu whatever the file
};

// The tool's --format: set once, before any work, for the whole process.
void SetFilterChoice(FilterChoice choice);
FilterChoice CurrentFilterChoice();

// "psd" or "psb" into *choice; false for anything else.
bool ParseFilterChoice(const std::string& text, FilterChoice* choice);

struct FilterModule {
  const char* name;  // "Qfpsdu" or "Qfpsbu"
  std::int32_t(QF_CALL* info)(InfoRequest*);
  std::int32_t(QF_CALL* load)(LoadRequest*);
  std::int32_t(QF_CALL* save)(SaveRequest*);
};

// The filter for reading `path` (its header's version, or the choice).  Null
// only when Qfpsbu is wanted and cannot be loaded.
const FilterModule* FilterForReading(const std::u16string& path);
// The filter for writing `path`: Qfpsbu for a name ending in ".psb" (any
// case), or as the choice says.
const FilterModule* FilterForWriting(const std::u16string& path);

// The calls through the filter of `path`; kCannotOpen when Qfpsbu is
// wanted and missing.
std::int32_t FilterInfo(const std::u16string& path, InfoRequest* request);
std::int32_t FilterLoad(const std::u16string& path, LoadRequest* request);
std::int32_t FilterSave(const std::u16string& path, SaveRequest* request);

}  // namespace qfpsd

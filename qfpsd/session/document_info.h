// What fltInfo tells about a document, asked as an imaging host asks and
// collected as named fields: what `qfpsd info` prints and what the Python
// package returns from qfpsd.info.  The tool and the package share it, so
// that both show the same fields under the same names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qf_records.h"

namespace qfpsd {

struct InfoQuery {
  std::optional<std::int32_t> layer;    // also describe this layer (the host's index)
  std::optional<std::int32_t> channel;  // also describe this channel
  // The FileInfoRecord size the host claims: below 2176 the module leaves
  // the extension (channelCount, channel requests) alone.
  std::uint32_t structSize = kFileInfoExtendedSize;
};

struct InfoField {
  const char* name;  // the record field's name, e.g. "bitsPerPixel"
  bool isText;
  std::int64_t number;
  std::string text;  // UTF-8
};

struct DocumentInfo {
  // fltInfo's status, or the kernel's -10 when the file cannot be opened.
  std::int32_t status = 1;
  // On success, in the order the tool prints them: the fields fltInfo
  // writes on every success, then those it wrote this time (the
  // resolution only with a resolution resource, and the like).
  std::vector<InfoField> fields;
};

// Opens the file named by the NUL-terminated UTF-16 `path` through the
// kernel, runs fltInfo with the records a host would pass and closes the
// file again.
DocumentInfo DescribeDocument(const std::u16string& path, const InfoQuery& query);

}  // namespace qfpsd

// A failure the extension raises: the module's (or the kernel's) status and
// the words the tool prints for it.  The module translates it into a
// qfpsd.Error of the kind the status calls for (qfpsd/_errors.py).
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace qfpsd_python {

struct StatusFailure : std::exception {
  StatusFailure(std::int32_t status_, std::string file_, std::string words_)
      : status(status_), file(std::move(file_)), words(std::move(words_)) {}
  const char* what() const noexcept override { return words.c_str(); }

  std::int32_t status;
  std::string file;   // the document (or output) the failure concerns, UTF-8
  std::string words;  // StatusText, or what the host found wrong
};

// Throws StatusFailure(status, file, StatusText(status)).
[[noreturn]] void FailWithStatus(std::int32_t status, const std::string& file);

}  // namespace qfpsd_python

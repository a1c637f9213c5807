// The round-trip property shared by fuzz_roundtrip and its ctest program:
// one input becomes a save request (roundtrip_case.h), is saved through
// fltSave, and is read back through fltInfo and fltLoad (the composite,
// every channel and every layer) and through the file's own bytes; a
// second save of the same request with a fault injected must leave the
// first document whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qfrt {

// Runs the property for one input, with the documents in `dir` (a
// directory of the caller's, empty or holding only what the last run left).
// Returns an empty string, or what differed first.
std::string CheckRoundTrip(const std::uint8_t* data, std::size_t size, const std::string& dir);

}  // namespace qfrt

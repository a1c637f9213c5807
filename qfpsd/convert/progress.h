// The progress line of `qfpsd convert` and the figures in its summary.
#pragma once

#include <cstdint>
#include <string>

namespace qfpsd {

struct ProgressCounts {
  std::size_t done = 0;  // files finished, failed ones included
  std::size_t total = 0;
  std::uint64_t bytesDone = 0;  // of the input files finished
  std::uint64_t bytesTotal = 0;
  double seconds = 0;  // since the run started
};

// "1.5 MB", "830 kB", "12 B" (powers of 1000, as rates are quoted).
std::string FormatBytes(std::uint64_t bytes);
// "0:07", "12:03", "1:02:03".
std::string FormatDuration(double seconds);

// "12/100 files, 34.5 MB of 280 MB, 12.3 MB/s, 0:03, 0:20 left": short
// enough for an 80-column terminal, so that redrawing with a carriage
// return stays on one line.  The time left comes from the byte rate and is
// "?" until a file has finished.
std::string FormatProgress(const ProgressCounts& counts);

}  // namespace qfpsd

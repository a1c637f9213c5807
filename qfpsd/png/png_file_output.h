// A PNG file written as its rows come and put in place only once complete:
// what the tool's commands and the Python package both write, so that the
// same picture gives the same file byte for byte, and a write that fails
// partway leaves no file under the real name.
#pragma once

#include <string>

#include "output_file.h"
#include "png_deflate.h"
#include "png_layout.h"
#include "png_writer.h"

namespace qfpsd {

// The share of the processors a drawing written to PNG leaves its writer
// (PngFileOutput::ReserveHelpers).
inline constexpr int kRenderPngShare = 3;

// Written under a temporary name in the folder of `target` (output_file.h)
// and renamed over it once complete: what was there before stays until
// then.  Messages name `target`.
class PngFileOutput final : public PngRowSink {
 public:
  PngFileOutput(const std::string& target, const PngWriteOptions& options);

  // Before the rows are made: takes the writer's helpers from the pool
  // now (PngHelperReservation), one in `share` of the processors, so that
  // what makes the rows cannot take them all first.
  void ReserveHelpers(int share) { reservation_.Reserve(share, &options_); }

  std::string Begin(const PngImage& layout) override;
  std::string Row(const std::uint8_t* row) override;
  // After the last row: completes the file and puts it in place.
  PngWriteResult Commit();

  // The write's own failure (creating, writing), empty while none.
  const std::string& error() const { return error_; }
  const PngImage& layout() const { return writer_.layout(); }

 private:
  std::string target_;
  PngWriteOptions options_;
  // Given back after the writer's helpers have stopped.
  PngHelperReservation reservation_;
  TempOutput temp_;
  PngStreamWriter writer_;
  std::string error_;
};

}  // namespace qfpsd

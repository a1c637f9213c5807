// Outputs that appear whole or not at all: each is written under a
// temporary name in its final folder and renamed over the final name, so
// that an interrupted run leaves no half-written file under a real name.
#pragma once

#include <string>

namespace qfpsd {

// Removes the temporary file or folder it names on destruction unless it
// was committed.  Move-only.
class TempOutput {
 public:
  // `dir/.qfpsd-TAG.tmp`: a name no document's output takes (those end in
  // ".png", or are folders named after documents without a dot prefix
  // and ".tmp" suffix at once).
  TempOutput(const std::string& dir, const std::string& tag);
  TempOutput(TempOutput&& other) noexcept;
  TempOutput& operator=(TempOutput&&) = delete;
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;
  ~TempOutput();

  const std::string& path() const { return path_; }

  // Renames the temporary file over `target`.  Returns an error message,
  // or an empty string once it is committed.
  std::string CommitFile(const std::string& target);
  // Puts the temporary folder in place of the folder `target`: an older
  // folder there is moved aside first and removed after.  Returns an
  // error message, or an empty string once it is committed.
  std::string CommitFolder(const std::string& target);

 private:
  std::string path_;
  bool committed_ = false;
};

// Whether a name in OUTDIR is one of TempOutput's.
bool IsTempOutputName(const std::string& name);

}  // namespace qfpsd

// The documents of a `qfpsd convert` run: the files given, the *.psd files
// of the folders given, and the name each one's output takes in OUTDIR.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qfpsd {

struct ConvertInput {
  std::string path;         // as given, or found under a folder given
  std::uint64_t bytes = 0;  // its size, for the progress line (0 if unknown)
  // Why this input cannot be converted (a folder that cannot be read);
  // empty for a document to load.
  std::string error;
  // The output's name in OUTDIR without ".png": the document's own name
  // made safe, with "-2", "-3"... when an earlier input took it.
  std::string name;
  bool renamed = false;  // `name` is not the document's own
};

// Files are taken as given, whatever their names; folders are walked
// (recursively, not into symbolic links to folders) for names ending in
// ".psd" in any case, in name order.  The same file reached twice is kept
// once.
std::vector<ConvertInput> CollectInputs(const std::vector<std::string>& operands);

// Gives every input a name no other input has, comparing without regard to
// ASCII case (a folder on a case-insensitive disk would merge X and x).
// With `withFolders` a name also reserves NAME.png's folder twin, so that
// NAME/ of one input and NAME.png of another cannot meet.
void AssignOutputNames(std::vector<ConvertInput>* inputs, bool withFolders);

}  // namespace qfpsd

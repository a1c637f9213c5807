// Names of output files made from the names of input files.  An input's
// name is outside input: whatever it holds, what comes out here is one
// plain file name that stays inside the folder it is joined to.
#pragma once

#include <string>
#include <string_view>

namespace qfpsd {

// Whether `name` ends in ".psd" or ".psb" (a large document), in any case.
bool HasPsdExtension(std::string_view name);

// The last component of `path` without a final ".psd" (any case): the
// document's name.  "a/b/Photo.PSD" gives "Photo"; "notes.txt" gives
// "notes.txt".
std::string DocumentStem(std::string_view path);

// `stem` made safe as one file name: control characters and the path
// separators '/' and '\\' become '_', and a name that is empty, "." or ".."
// (which would name the folder itself or its parent) gets a leading '_'.
std::string SafeFileName(std::string_view stem);

// Where `qfpsd load FILE.psd` writes without OUT.png: beside the input,
// the ".psd" replaced by ".png" (or ".png" appended to another name).
std::string PngBesideInput(std::string_view path);

// `dir` + "/" + `name` ("name" alone for an empty dir).
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace qfpsd

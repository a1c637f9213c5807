/*
 * Stages an output under a dot-prefixed temporary path, which the caller fills through path() and
 * then commits with a rename. The committed flag decides what the destructor does: until a commit
 * succeeds, it deletes whatever stands at the temporary path. Folder commits use a second
 * TempOutput to hold the folder being replaced.
 */
#include "output_file.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "paths.h"

namespace qfpsd {
namespace {

namespace fs = std::filesystem;

constexpr char kPrefix[] = ".qfpsd-";
constexpr char kSuffix[] = ".tmp";

}  // namespace

TempOutput::TempOutput(const std::string& dir, const std::string& tag)
    : path_(JoinPath(dir, std::string(kPrefix) + tag + kSuffix)) {}

// The source is marked committed, so its destructor leaves the file to the new owner.
TempOutput::TempOutput(TempOutput&& other) noexcept
    : path_(std::move(other.path_)), committed_(std::exchange(other.committed_, true)) {}

TempOutput::~TempOutput() {
  if (committed_ || path_.empty()) return;
  std::error_code ec;
  fs::remove_all(fs::path(path_), ec);
}

std::string TempOutput::CommitFile(const std::string& target) {
  std::error_code ec;
  fs::rename(fs::path(path_), fs::path(target), ec);
  if (ec) return "cannot rename the output to " + target + ": " + ec.message();
  committed_ = true;
  return {};
}

std::string TempOutput::CommitFolder(const std::string& target) {
  std::error_code ec;
  const fs::path to(target);
  // The link itself is examined, not what it points to, so a symbolic link to a folder is refused
  // below.
  const fs::file_status existing = fs::symlink_status(to, ec);
  if (fs::exists(existing)) {
    if (!fs::is_directory(existing)) return target + " exists and is not a folder";
    // The old folder goes aside under a temporary name of its own, so
    // that it is removed with everything else temporary if we stop here.
    TempOutput aside(fs::path(path_).parent_path().string(),
                     fs::path(path_).filename().string() + "-old");
    fs::rename(to, fs::path(aside.path()), ec);
    if (ec) return "cannot move the old " + target + " aside: " + ec.message();
    fs::rename(fs::path(path_), to, ec);
    if (ec) {
      std::error_code back;
      fs::rename(fs::path(aside.path()), to, back);
      // The old folder is back in place, so nothing is left under the aside name to remove.
      if (!back) aside.committed_ = true;
      return "cannot rename the output to " + target + ": " + ec.message();
    }
    committed_ = true;
    return {};  // `aside` removes the old folder
  }
  fs::rename(fs::path(path_), to, ec);
  if (ec) return "cannot rename the output to " + target + ": " + ec.message();
  committed_ = true;
  return {};
}

bool IsTempOutputName(const std::string& name) {
  const std::string prefix = kPrefix;
  const std::string suffix = kSuffix;
  // The size test keeps prefix and suffix from overlapping and the subtraction from wrapping: the
  // shortest match is 7 + 4 = 11 characters.
  return name.size() >= prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace qfpsd

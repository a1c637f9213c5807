#include "inputs.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "paths.h"

namespace qfpsd {
namespace {

namespace fs = std::filesystem;

std::uint64_t SizeOf(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Keeps each file once, by the path it resolves to.
class Collector {
 public:
  void AddFile(const fs::path& path) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(path, ec);
    if (ec) key = path;
    if (!seen_.insert(key.string()).second) return;
    ConvertInput input;
    input.path = path.string();
    input.bytes = SizeOf(path);
    inputs_.push_back(std::move(input));
  }

  void AddError(const fs::path& path, const std::string& error) {
    ConvertInput input;
    input.path = path.string();
    input.error = error;
    inputs_.push_back(std::move(input));
  }

  void Walk(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
      AddError(folder, "cannot read the folder: " + ec.message());
      return;
    }
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(*it);
    }
    if (ec) AddError(folder, "cannot read the whole folder: " + ec.message());
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) {
                return a.path().filename() < b.path().filename();
              });
    for (const fs::directory_entry& entry : entries) {
      std::error_code kind;
      if (entry.is_directory(kind) && !entry.is_symlink(kind)) {
        Walk(entry.path());
      } else if (!entry.is_directory(kind) && HasPsdExtension(entry.path().filename().string())) {
        // A pipe or a device of that name would block or never end; a
        // link to nothing is the load's to report as a file it cannot open.
        const fs::file_status status = entry.status(kind);
        if (fs::exists(status) && !fs::is_regular_file(status)) {
          AddError(entry.path(), "not a regular file");
        } else {
          AddFile(entry.path());
        }
      }
    }
  }

  std::vector<ConvertInput> Take() { return std::move(inputs_); }

 private:
  std::vector<ConvertInput> inputs_;
  std::set<std::string> seen_;
};

std::string FoldCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::vector<ConvertInput> CollectInputs(const std::vector<std::string>& operands) {
  Collector collector;
  for (const std::string& operand : operands) {
    std::error_code ec;
    const fs::path path(operand);
    if (fs::is_directory(path, ec)) {
      collector.Walk(path);
    } else {
      // Missing or unreadable files are the load's to report, with its
      // status, like any other document that cannot be read.
      collector.AddFile(path);
    }
  }
  return collector.Take();
}

void AssignOutputNames(std::vector<ConvertInput>* inputs, bool withFolders) {
  // Every entry an output makes in OUTDIR: NAME.png, and NAME/ with folders.
  std::set<std::string> taken;
  auto isFree = [&](const std::string& name) {
    const std::string key = FoldCase(name);
    return taken.count(key + ".png") == 0 && (!withFolders || taken.count(key) == 0);
  };
  for (ConvertInput& input : *inputs) {
    const std::string own = SafeFileName(DocumentStem(input.path));
    std::string name = own;
    for (int n = 2; !isFree(name); ++n) name = own + "-" + std::to_string(n);
    input.name = name;
    input.renamed = name != own;
    taken.insert(FoldCase(name) + ".png");
    if (withFolders) taken.insert(FoldCase(name));
  }
}

}  // namespace qfpsd

// Files for tests: temporary documents, UTF-16 paths and the shared corpus.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qft {

// UTF-8 to UTF-16 (invalid sequences become U+FFFD).
std::u16string ToU16(const std::string& text);
// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD), for messages.
std::string ToU8(const std::u16string& text);

// A directory for this process's temporary files, created on first use.
std::string TempDir();
// A path under TempDir() that no other call of this process returns;
// nothing is created.  `suffix` is appended (e.g. ".psd").
std::string UniqueTempPath(const std::string& suffix = ".psd");

// Reads a whole file; nullopt when it cannot be opened.
std::optional<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path);
// Writes a whole file; false on failure.
bool WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Writes bytes to a fresh file under TempDir() and removes it on
// destruction.  Move-only.
class TempFile {
 public:
  explicit TempFile(const std::vector<std::uint8_t>& bytes,
                    const std::string& suffix = ".psd");
  // A path for a file the test creates itself (e.g. a save target); it is
  // removed on destruction when it exists.
  static TempFile Reserve(const std::string& suffix = ".psd");
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  const std::u16string& u16path() const { return u16path_; }
  // NUL-terminated UTF-16, valid while the TempFile lives.
  const char16_t* u16() const { return u16path_.c_str(); }
  // The current contents (e.g. after a save).
  std::vector<std::uint8_t> Read() const;

 private:
  TempFile() = default;
  void Remove();

  std::string path_;
  std::u16string u16path_;
};

// The shared corpus directory (QF_SOURCE_ROOT "/../shared/corpus"), or an
// empty string when it is absent.
std::string CorpusDir();
// CorpusDir() + "/" + file, or empty when the corpus is absent.
std::string CorpusPath(const std::string& file);

// One row of MANIFEST.tsv: column name -> value.
using ManifestRow = std::map<std::string, std::string>;
// Every row of `dir`/MANIFEST.tsv (CorpusDir() when `dir` is empty); empty
// when the file cannot be read.
std::vector<ManifestRow> ReadManifest(const std::string& dir = std::string());
// The row whose "file" column is `file`.
std::optional<ManifestRow> FindManifestRow(const std::vector<ManifestRow>& rows,
                                           const std::string& file);

}  // namespace qft

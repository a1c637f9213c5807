/*
 * Gives tests their files: UTF-8 and UTF-16 conversion, temporary paths, whole-file reads and
 * writes, and lookups in a tab-separated manifest. A TempFile takes its path from UniqueTempPath,
 * keeps it in both encodings and deletes the file when it is destroyed; an empty path_ means that
 * it owns nothing. The corpus functions build on CorpusDir and pass its empty result on, so an
 * absent corpus shows up as an empty path or an empty list, not as an exception.
 */
#include "test_files.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace qft {
namespace {

namespace fs = std::filesystem;

// Puts the top bits in the lead byte and six bits in each byte after it: U+00E9 becomes c3 a9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) fields.push_back(field);
  // getline yields nothing after a final tab, so a line of "a" and a tab would otherwise give one
  // field instead of two.
  if (!line.empty() && line.back() == '\t') fields.emplace_back();
  return fields;
}

}  // namespace

std::u16string ToU16(const std::string& text) {
  std::u16string out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < n) {
    const unsigned char b = byte(i);
    // Stays in place when the byte is no valid lead or its sequence is broken.
    char32_t c = 0xfffd;
    std::size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xe0) == 0xc0) {
      len = 2;
    } else if ((b & 0xf0) == 0xe0) {
      len = 3;
    } else if ((b & 0xf8) == 0xf0) {
      len = 4;
    }
    if (len > 1) {
      bool ok = i + len <= n;
      // Keeps the payload bits of the lead byte: for len 3 the mask is 0x7f >> 3 = 0x0f.
      char32_t v = b & (0x7f >> len);
      // ok is tested before the byte is read, so a sequence cut off by the end of the text is not
      // read past it.
      for (std::size_t k = 1; ok && k < len; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) ok = false;
        v = (v << 6) | (byte(i + k) & 0x3f);
      }
      if (ok) {
        c = v;
      } else {
        // Skips the lead byte alone, so a valid character right after it is still decoded.
        len = 1;
      }
    }
    i += len;
    if (c >= 0x10000) {
      // U+1F600 leaves 0xf600 here, which gives the pair d83d de00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (c & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string ToU8(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate takes the next unit with it if that is a low one; the bound is checked
    // before the look ahead.
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < text.size() && text[i + 1] >= 0xdc00 &&
        text[i + 1] < 0xe000) {
      c = 0x10000 + ((c - 0xd800) << 10) + (text[i + 1] - 0xdc00);
      ++i;
    } else if (c >= 0xd800 && c < 0xe000) {
      c = 0xfffd;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::string TempDir() {
  // Runs once, on the first call. The process id keeps test processes running side by side apart,
  // and a failure to create the directory goes unreported until a file is written there.
  static const std::string dir = [] {
    fs::path p = fs::temp_directory_path() /
                 ("qfpsdu-tests-" + std::to_string(static_cast<long>(getpid())));
    std::error_code ec;
    fs::create_directories(p, ec);
    return p.string();
  }();
  return dir;
}

std::string UniqueTempPath(const std::string& suffix) {
  static std::atomic<unsigned> counter{0};
  // The native separator, so that paths the system hands back compare equal.
  return (fs::path(TempDir()) / ("f" + std::to_string(counter.fetch_add(1)) + suffix)).string();
}

std::optional<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An empty file passes this test and gives an empty vector, not nullopt.
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  return bytes;
}

bool WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// path_ is declared before u16path_, so it is already set when ToU16 reads it.
TempFile::TempFile(const std::vector<std::uint8_t>& bytes, const std::string& suffix)
    : path_(UniqueTempPath(suffix)), u16path_(ToU16(path_)) {
  if (!WriteFileBytes(path_, bytes)) {
    throw std::runtime_error("cannot write temporary file " + path_);
  }
}

TempFile TempFile::Reserve(const std::string& suffix) {
  TempFile file;
  file.path_ = UniqueTempPath(suffix);
  file.u16path_ = ToU16(file.path_);
  return file;
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), u16path_(std::move(other.u16path_)) {
  // A moved-from string may keep its text, and the destructor of the source would then delete the
  // file that now belongs here.
  other.path_.clear();
  other.u16path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The file held so far must go before its path is overwritten. Without the self check, this
    // would delete the object's own file.
    Remove();
    path_ = std::move(other.path_);
    u16path_ = std::move(other.u16path_);
    other.path_.clear();
    other.u16path_.clear();
  }
  return *this;
}

TempFile::~TempFile() { Remove(); }

void TempFile::Remove() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload suits a destructor, and a reserved path that was never written is no
  // error.
  fs::remove(path_, ec);
  path_.clear();
  u16path_.clear();
}

std::vector<std::uint8_t> TempFile::Read() const {
  // A file that cannot be opened looks the same as an empty one here.
  return ReadFileBytes(path_).value_or(std::vector<std::uint8_t>());
}

std::string CorpusDir() {
#ifdef QF_SOURCE_ROOT
  const fs::path dir = fs::path(QF_SOURCE_ROOT) / ".." / "shared" / "corpus";
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return fs::weakly_canonical(dir, ec).string();
#endif
  return std::string();
}

std::string CorpusPath(const std::string& file) {
  const std::string dir = CorpusDir();
  return dir.empty() ? dir : dir + "/" + file;
}

std::vector<ManifestRow> ReadManifest(const std::string& dir) {
  const std::string base = dir.empty() ? CorpusDir() : dir;
  std::vector<ManifestRow> rows;
  if (base.empty()) return rows;
  std::ifstream in(base + "/MANIFEST.tsv");
  if (!in) return rows;
  std::string line;
  if (!std::getline(in, line)) return rows;
  // A manifest with CRLF line ends would otherwise carry the carriage return in the name of its
  // last column.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::vector<std::string> columns = SplitTabs(line);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::vector<std::string> fields = SplitTabs(line);
    ManifestRow row;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      // Short lines get empty strings, so every row has all the columns; fields beyond the header
      // are dropped.
      row[columns[i]] = i < fields.size() ? fields[i] : std::string();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<ManifestRow> FindManifestRow(const std::vector<ManifestRow>& rows,
                                           const std::string& file) {
  for (const ManifestRow& row : rows) {
    // A row without a "file" column is passed over, and the first match wins.
    const auto it = row.find("file");
    if (it != row.end() && it->second == file) return row;
  }
  return std::nullopt;
}

}  // namespace qft

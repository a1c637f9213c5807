/*
 * Takes path text apart and builds output names from it, without touching the disk. DocumentStem
 * and PngBesideInput share the same extension test, and SafeFileName turns a stem into a single
 * component that JoinPath can append to a folder.
 */
#include "paths.h"

namespace qfpsd {
namespace {

// Both extensions have the same length: PSD and large documents (PSB).
constexpr std::string_view kPsd = ".psd";
constexpr std::string_view kPsb = ".psb";

bool IsSeparator(char c) {
#if defined(_WIN32)
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A path ending in a separator gives an empty component, which SafeFileName later turns into "_".
std::string_view LastComponent(std::string_view path) {
  std::size_t start = path.size();
  while (start > 0 && !IsSeparator(path[start - 1])) --start;
  return path.substr(start);
}

}  // namespace

bool HasPsdExtension(std::string_view name) {
  // Shorter names would make the subtraction below wrap.
  if (name.size() < kPsd.size()) return false;
  const std::string_view tail = name.substr(name.size() - kPsd.size());
  bool psd = true;
  bool psb = true;
  for (std::size_t i = 0; i < kPsd.size(); ++i) {
    psd = psd && AsciiLower(tail[i]) == kPsd[i];
    psb = psb && AsciiLower(tail[i]) == kPsb[i];
  }
  return psd || psb;
}

std::string DocumentStem(std::string_view path) {
  std::string_view name = LastComponent(path);
  if (HasPsdExtension(name)) name.remove_suffix(kPsd.size());
  return std::string(name);
}

std::string SafeFileName(std::string_view stem) {
  std::string name(stem);
  for (char& c : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and be taken for control
    // characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '/' || c == '\\') c = '_';
  }
  if (name.empty() || name == "." || name == "..") return "_" + name;
  return name;
}

std::string PngBesideInput(std::string_view path) {
  std::string out(path);
  if (HasPsdExtension(LastComponent(path))) out.resize(out.size() - kPsd.size());
  return out + ".png";
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  // A folder such as "/" keeps its one separator and gives "/name".
  if (!IsSeparator(out.back())) out += '/';
  out += name;
  return out;
}

}  // namespace qfpsd

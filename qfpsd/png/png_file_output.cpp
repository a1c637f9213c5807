#include "png_file_output.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>

namespace qfpsd {

namespace {

// The folder `target` goes in, for its temporary name beside it.
std::string FolderOf(const std::string& target) {
  const std::filesystem::path parent = std::filesystem::path(target).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// A part of a temporary name no other writer takes at the same time.
std::string UniqueTag() {
  std::random_device device;
  const std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return std::string("png-") + text;
}

}  // namespace

PngFileOutput::PngFileOutput(const std::string& target, const PngWriteOptions& options)
    : target_(target), options_(options), temp_(FolderOf(target), UniqueTag()) {
  writer_.ShowAs(target);
}

std::string PngFileOutput::Begin(const PngImage& layout) {
  error_ = writer_.Begin(temp_.path(), layout, options_);
  return error_;
}

std::string PngFileOutput::Row(const std::uint8_t* row) {
  error_ = writer_.Row(row);
  return error_;
}

PngWriteResult PngFileOutput::Commit() {
  PngWriteResult result = writer_.Finish();
  if (result.error.empty()) result.error = temp_.CommitFile(target_);
  error_ = result.error;
  return result;
}

}  // namespace qfpsd

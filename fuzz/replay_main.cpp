// Replays fuzz inputs without libFuzzer: every file named on the command
// line (directories are walked) goes through the target once.  Used by ctest
// for the saved crashers and seeds.  `--optional DIR` replays a folder that
// may be missing (one beside the checkout): its absence exits with
// kSkipped, which ctest reports as a skip.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int RunFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 1;
}

}  // namespace

constexpr int kSkipped = 77;

int main(int argc, char** argv) {
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--optional" && i + 1 < argc) {
      if (!std::filesystem::is_directory(argv[i + 1])) {
        std::printf("%s is absent: nothing replayed, skipped\n", argv[i + 1]);
        return kSkipped;
      }
      continue;
    }
    const std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
        if (entry.is_regular_file()) count += RunFile(entry.path());
      }
    } else if (std::filesystem::exists(arg)) {
      count += RunFile(arg);
    }
  }
  std::printf("replayed %d inputs\n", count);
  return 0;
}

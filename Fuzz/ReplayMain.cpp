// Runs a fuzz target over the files of its corpus, as libFuzzer would run
// them one by one, for the builds without libFuzzer: the seeds then replay
// under every configuration of the test suite.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size);

int main(int Count, char **Arguments) {
  std::vector<std::filesystem::path> Files;
  for (int I = 1; I < Count; ++I) {
    const std::filesystem::path Path = Arguments[I];
    if (std::filesystem::is_directory(Path)) {
      for (const auto &Entry : std::filesystem::directory_iterator(Path))
        if (Entry.is_regular_file()) Files.push_back(Entry.path());
    } else {
      Files.push_back(Path);
    }
  }
  std::sort(Files.begin(), Files.end());
  if (Files.empty()) {
    std::fprintf(stderr, "no corpus files\n");
    return 1;
  }
  for (const auto &File : Files) {
    std::ifstream Stream(File, std::ios::binary);
    const std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(Stream)), std::istreambuf_iterator<char>());
    std::printf("%s (%zu bytes)\n", File.filename().c_str(), Bytes.size());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(Bytes.data(), Bytes.size());
  }
  return 0;
}

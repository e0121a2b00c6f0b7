// The harnesses without libFuzzer: each argument (a file, or a folder of files) is one input,
// given to the harness's entry point as libFuzzer would give it. The test command replays the
// seed and regression inputs this way.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

int main(int argc, char **argv) {
  if (LLVMFuzzerInitialize)
    LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path = argv[i];
    if (!std::filesystem::is_directory(path)) {
      inputs.push_back(path);
      continue;
    }
    // A folder that holds nothing would replay nothing and pass: that is a mistake in the tree.
    size_t found = 0;
    for (const auto &entry : std::filesystem::directory_iterator(path))
      if (entry.is_regular_file()) {
        inputs.push_back(entry.path());
        ++found;
      }
    if (found == 0) {
      std::fprintf(stderr, "%s holds no inputs\n", path.c_str());
      return 2;
    }
  }
  for (const auto &input : inputs) {
    std::ifstream file(input, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "cannot read %s\n", input.c_str());
      return 2;
    }
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
    std::fprintf(stderr, "replaying %s\n", input.c_str());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}

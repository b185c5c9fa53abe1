// The entry of a fuzz target in the ordinary test build: in place of libFuzzer, it runs the
// target once on every file of its seed folder, or on a few generated inputs when the folder is
// empty, so that a target that no longer builds or a seed that now fails breaks the test suite.
// A failed property aborts, as it does under libFuzzer. A seed folder that is not there fails
// the run: a renamed or lost corpus must not pass on generated inputs alone.
//
// Usage: fuzz_<target> SEED_FOLDER

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Only some targets have one.
[[gnu::weak]] int LLVMFuzzerInitialize(int* argc, char*** argv);
}

namespace {

namespace fs = std::filesystem;

struct Input {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

std::vector<Input> seeds(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<Input> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    out.push_back({f.string(), {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}});
    if (!in && !in.eof()) throw std::runtime_error("cannot read " + f.string());
  }
  return out;
}

// The empty input and pseudo-random ones of growing sizes, the same on every run.
std::vector<Input> generated() {
  std::vector<Input> out;
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  for (const std::size_t size : {0, 1, 2, 3, 4, 7, 8, 16, 31, 64, 100, 255, 256, 1000, 4096, 65536}) {
    Input input{"generated, " + std::to_string(size) + " bytes", {}};
    for (std::size_t i = 0; i < size; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      input.bytes.push_back(static_cast<std::uint8_t>(state >> 56));
    }
    out.push_back(std::move(input));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEED_FOLDER\n", argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  std::vector<Input> inputs;
  try {
    if (!fs::is_directory(folder)) {
      std::fprintf(stderr, "%s: no seed folder: %s\n", argv[0], argv[1]);
      return 2;
    }
    inputs = seeds(folder);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 2;
  }
  if (inputs.empty()) inputs = generated();

  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  for (const auto& input : inputs) {
    // Named first, so a crash's output says which input it was.
    std::printf("%s\n", input.name.c_str());
    std::fflush(stdout);
    // A buffer of exactly the input's size, as libFuzzer passes it, so a read past the end is
    // one a sanitizer build catches.
    const std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[input.bytes.size()]);
    std::copy(input.bytes.begin(), input.bytes.end(), data.get());
    LLVMFuzzerTestOneInput(data.get(), input.bytes.size());
  }
  std::printf("%zu inputs, no failure\n", inputs.size());
  return 0;
}

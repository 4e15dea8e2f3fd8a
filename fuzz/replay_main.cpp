// Replays fuzz inputs through a target's entry point without libFuzzer, so the normal test run
// (g++, the sanitizer preset too) feeds every seed and every kept crash input to the real
// libraries. Arguments are files or folders of files; an invariant a target breaks aborts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// Inputs above this are not fuzz inputs of ours; refusing them keeps a stray file from eating
// the run.
constexpr std::uintmax_t kMaxInputBytes = 4u << 20;

bool replay(const fs::path& file) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec || size > kMaxInputBytes) {
    std::fprintf(stderr, "replay: %s: not a readable input of at most %ju bytes\n", file.c_str(),
                 kMaxInputBytes);
    return false;
  }
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.eof() && in.fail()) {
    std::fprintf(stderr, "replay: %s: read failed\n", file.c_str());
    return false;
  }
  // Like libFuzzer, hand over a buffer of exactly the input's size (an empty one too).
  std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(exact.data(), exact.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    if (fs::is_directory(arg)) {
      for (const auto& entry : fs::directory_iterator(arg)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else {
      files.push_back(arg);
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 1;
  }
  bool ok = true;
  for (const auto& file : files) ok = replay(file) && ok;
  std::printf("replay: %zu inputs\n", files.size());
  return ok ? 0 : 1;
}

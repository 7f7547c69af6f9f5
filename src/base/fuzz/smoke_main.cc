// Runs a fuzz target once over each seed input, for builds without libFuzzer: the test suite
// makes sure that every target builds and takes its seeds without a crash, while fuzzing
// itself (scripts/fuzz) stays outside it.
//   <target> <folder>:<ending>[,<ending>...] | <file> ...
// Files larger than 256 KiB are left out. No input at all is a failure.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr uintmax_t kMaxSeed = 256 << 10;

std::vector<std::string> seedsOf(const std::string& arg) {
  size_t colon = arg.rfind(':');
  if (colon == std::string::npos) return {arg};
  std::vector<std::string> endings = morlisk::base::Split(arg.substr(colon + 1), ",");
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(arg.substr(0, colon), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (!it->is_regular_file(size_ec) || it->file_size(size_ec) > kMaxSeed) continue;
    std::string path = it->path().string();
    for (const std::string& e : endings) {
      if (path.ends_with(e)) {
        out.push_back(path);
        break;
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  size_t ran = 0;
  for (int i = 1; i < argc; ++i) {
    for (const std::string& path : seedsOf(argv[i])) {
      auto text = morlisk::base::ReadFile(path);
      if (!text.ok()) {
        std::fprintf(stderr, "%s\n", text.error().Text().c_str());
        return 1;
      }
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(text->data()), text->size());
      ++ran;
    }
  }
  if (ran == 0) {
    std::fprintf(stderr, "no seed inputs found\n");
    return 1;
  }
  std::printf("%zu seed input(s) taken\n", ran);
  return 0;
}

// The service folder that the contract fuzz targets load from: an input is split at lines
// "--8<--" into the contract file and the files next to it that it may refer to, each written
// with a modification time of its own, so that the contract cache never hands out an earlier
// input's result.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "contract/source.h"
#include "model/workspace.h"

namespace morlisk::contract::fuzz {

class Service {
 public:
  Service() {
    auto dir = base::MakeTempDir("contract-fuzz");
    if (!dir.ok()) std::abort();
    svc_.Name = "fuzz";
    svc_.Dir = *dir;
  }

  // Writes the parts of `input` as `main` and then other1.<ext>, other2.<ext>, ... (the
  // extension of `main`), and gives the source of `main`.
  Source Write(std::string_view input, const std::string& main) {
    std::string ext = main.substr(main.rfind('.'));
    std::vector<std::string_view> parts;
    constexpr std::string_view kCut = "\n--8<--\n";
    for (size_t at; (at = input.find(kCut)) != std::string_view::npos && parts.size() < 4;) {
      parts.push_back(input.substr(0, at));
      input.remove_prefix(at + kCut.size());
    }
    parts.push_back(input);
    for (size_t i = 0; i < 5; ++i) {
      std::string name = i == 0 ? main : "other" + std::to_string(i) + ext;
      std::string path = svc_.Dir + "/" + name;
      if (i >= parts.size()) {
        ::unlink(path.c_str());
        continue;
      }
      if (!base::WriteFile(path, parts[i]).ok()) std::abort();
      ++tick_;
      struct timespec times[2] = {{static_cast<time_t>(tick_), 0}, {static_cast<time_t>(tick_), 0}};
      if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) std::abort();
    }
    return Of(svc_, main);
  }

 private:
  model::LoadedService svc_;
  int64_t tick_ = 0;
};

// The source of `main` in the one service folder of the target, written from the input.
inline Source Input(const uint8_t* data, size_t size, const std::string& main) {
  static Service* service = new Service();
  return service->Write(std::string_view(reinterpret_cast<const char*>(data), size), main);
}

// Whether a reader's answer holds a value; a failure without a message ends the run.
template <class R>
bool Holds(const R& answer) {
  if (!answer.ok() && answer.error().Text().empty()) std::abort();
  return answer.ok();
}

}  // namespace morlisk::contract::fuzz

// Test helpers of the package: a service folder in a temporary directory, and services whose
// folder is in the shared test corpus.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/files.h"
#include "contract/source.h"
#include "model/workspace.h"

namespace morlisk::contract {

class TempService {
 public:
  explicit TempService(std::string name = "orders") {
    svc_.Name = std::move(name);
    auto dir = base::MakeTempDir("contract-test");
    svc_.Dir = dir.ok() ? *dir : "/nonexistent";
  }
  ~TempService() { (void)base::RemoveAll(svc_.Dir); }
  TempService(const TempService&) = delete;
  TempService& operator=(const TempService&) = delete;

  // Writes a file of the service, making its folders.
  void Write(const std::string& rel, std::string_view text) const {
    std::string path = Path(rel);
    (void)base::MakeDirs(base::DirName(path));
    (void)base::WriteFile(path, text);
  }
  std::string Path(const std::string& rel) const { return svc_.Dir + "/" + rel; }
  const model::LoadedService& svc() const { return svc_; }
  Source Of(const std::string& ref) const { return contract::Of(svc_, ref); }

 private:
  model::LoadedService svc_;
};

// A service named `name` whose folder is `dir` below the shared test corpus.
inline model::LoadedService CorpusService(std::string name, const std::string& dir) {
  model::LoadedService svc;
  svc.Name = std::move(name);
  svc.Dir = std::string(MORLISK_CORPUS) + "/" + dir;
  return svc;
}

// A document of the corpus: its folder (also the name of its service), its path there, and a
// part of the error that loading it gives ("" when it loads).
struct CorpusDoc {
  std::string dir, ref, error;
};

}  // namespace morlisk::contract

// Test helpers of the package: a service folder in a temporary directory.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace morlisk::contract

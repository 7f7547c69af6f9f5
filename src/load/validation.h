// The state of one validation run and the checks of one service manifest, shared by the
// driver (validate.cc) and the manifest checks (service_checks.cc).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "load/validate.h"
#include "model/workspace.h"

namespace morlisk::load {

// The first consumer that gave a Kafka topic's partition count.
struct declared {
  std::string service;
  int64_t partitions = 0;
};

struct validation {
  explicit validation(const model::LoadedWorkspace& lw) : lw(lw) {}

  template <class... A>
  void errf(std::string_view format, const A&... args) {
    result.Errors.push_back(base::Format(format, args...));
  }

  load::Result result;
  const model::LoadedWorkspace& lw;
  // Consul name to the catalog key that claimed it last.
  std::map<std::string, std::string> inConsul;
  std::map<std::string, declared> partitions;

  // The services whose requires.services names `service`, sorted; built on first use.
  const std::vector<std::string>& callers(const std::string& service);

 private:
  std::map<std::string, std::vector<std::string>> callers_;
  bool indexed_ = false;
};

// The path exists and is a regular file (links followed).
bool isFile(const std::string& path);
// The path exists and is a folder (links followed).
bool isDir(const std::string& path);

// The checks of one service, run in the order of their declaration; each appends to the
// validation's lists, prefixed with the service's key.
class serviceCheck {
 public:
  serviceCheck(validation& v, const model::LoadedService& service)
      : v_(v), svc_(service), m_(*service.Manifest) {}

  void basics();
  void consulName();
  void consumes();
  void image();
  void infra();
  void services();
  void contracts();
  void mocks();
  void files();

 private:
  template <class... A>
  void errf(std::string_view format, const A&... args) {
    v_.result.Errors.push_back(svc_.Name + ": " + base::Format(format, args...));
  }
  void agreeOnPartitions(const std::string& topic, int64_t partitions);
  void templates(const std::string& label, const model::StringMap& env,
                 const std::vector<std::string>& available);
  void contract(const std::string& label, const std::string& path);
  void queue(const std::string& label, const std::string& name);

  validation& v_;
  const model::LoadedService& svc_;
  const model::Service& m_;
};

}  // namespace morlisk::load

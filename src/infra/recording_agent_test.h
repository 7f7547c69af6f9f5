// What the kinds' preparation tests share: a stand-in for the in-cluster agent that records every
// call as one line (the operation and the JSON of what it was sent) and fails or warns as
// scripted, a flow that collects its report lines, and loaded services made in memory.
#pragma once

// Records are written with designated initializers; the fields left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agentapi/fields.h"
#include "agentapi/records.h"
#include "infra/capability.h"
#include "model/workspace.h"

namespace morlisk::infra::testing {

class recordingAgent final : public Agent {
 public:
  // Operation name to the error text that its n-th call (counting from 1) fails with; 0 fails
  // every call.
  std::map<std::string, std::map<int, std::string>> failures;
  // What CreateTopics answers.
  Texts topic_warnings;
  // Every call in order, as "Operation <json>".
  Texts calls;

  base::Result<void> CreateBuckets(const Texts& buckets) override {
    return record("CreateBuckets", agentapi::Encode(agentapi::BucketsRequest{buckets}));
  }
  base::Result<void> CreateDefinitions(const agentapi::Definitions& definitions) override {
    return record("CreateDefinitions", agentapi::Encode(definitions));
  }
  base::Result<void> CreateQueues(const Texts& queues) override {
    return record("CreateQueues", agentapi::Encode(agentapi::QueuesRequest{queues}));
  }
  base::Result<Texts> CreateTopics(const std::map<std::string, int64_t>& topics) override {
    TRY(record("CreateTopics", agentapi::Encode(agentapi::TopicsRequest{topics})));
    return topic_warnings;
  }
  base::Result<void> RegisterSchema(const std::string& topic,
                                    const agentapi::Schema& schema) override {
    return record("RegisterSchema", agentapi::Encode(agentapi::SchemaRequest{topic, schema}));
  }
  base::Result<agentapi::SQLResult> SQL(const agentapi::SQLRequest& request) override {
    TRY(record("SQL", agentapi::Encode(request)));
    return agentapi::SQLResult{};
  }
  base::Result<void> SetUpConsul(const agentapi::ConsulRequest& request) override {
    return record("SetUpConsul", agentapi::Encode(request));
  }

 private:
  base::Result<void> record(const std::string& operation, const std::string& json) {
    calls.push_back(operation + " " + json);
    int n = ++counts_[operation];
    auto it = failures.find(operation);
    if (it == failures.end()) return base::Ok();
    for (int which : {n, 0}) {
      auto f = it->second.find(which);
      if (f != it->second.end()) return base::Error(f->second);
    }
    return base::Ok();
  }

  std::map<std::string, int> counts_;
};

// A flow whose report lines are collected.
struct loggedFlow {
  Flow flow;
  Texts lines;

  loggedFlow() {
    flow.Log = [this](const std::string& line) { lines.push_back(line); };
  }
  loggedFlow(const loggedFlow&) = delete;
  loggedFlow& operator=(const loggedFlow&) = delete;
};

// A loaded service of a manifest, in a folder of its own.
inline std::shared_ptr<const model::LoadedService> loadedService(const std::string& name,
                                                                 const std::string& dir,
                                                                 model::Service manifest) {
  auto svc = std::make_shared<model::LoadedService>();
  svc->Name = name;
  svc->Dir = dir;
  svc->Manifest = std::make_shared<const model::Service>(std::move(manifest));
  return svc;
}

}  // namespace morlisk::infra::testing

// The contract of an infrastructure kind: what it deploys, the outputs it offers to services,
// and the optional interfaces through which it is validated, prepared, reset and fronted. Every
// caller asks a kind's optional interface through As, which looks through a workspace override
// to the built-in kind inside it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentapi/records.h"
#include "base/format.h"
#include "base/result.h"
#include "json/value.h"
#include "model/workspace.h"

namespace morlisk::infra {

using StringMap = std::map<std::string, std::string>;
using Texts = std::vector<std::string>;
using ServiceList = std::vector<std::shared_ptr<const model::LoadedService>>;

// The query language of a database kind.
using Language = std::string;
inline constexpr char kSQL[] = "SQL";
inline constexpr char kMongo[] = "MONGO";
inline constexpr char kCrate[] = "CRATE";

// The topics whose schemas are registered, and how to get a topic's schema.
struct Schemas {
  Texts Topics;
  // The topic's schema, nothing when it has none, or why it cannot be built.
  std::function<base::Result<std::optional<agentapi::Schema>>(const std::string& topic)> Of;
};

// What a kind sees of one run. The planner fills Contents, Real, Services and Topics; the engine
// fills everything before Prepare and Reset.
struct Flow {
  // The flow's needs of this kind (databases, queues, buckets).
  Texts Contents;
  // The planned services that run for real.
  ServiceList Real;
  // Every planned service, real and mocked, in plan order.
  ServiceList Services;
  // Kafka topic to its number of partitions.
  std::map<std::string, int64_t> Topics;
  infra::Schemas Schemas;
  // Fills secret placeholders; absent when the flow is built for rendering.
  std::function<std::string(const std::string&)> Secrets;
  // Prints one line; absent when the flow is built for rendering.
  std::function<void(const std::string&)> Log;

  // Formats a line and hands it to Log (when there is one).
  template <class... A>
  void Say(std::string_view format, const A&... args) const {
    if (Log) Log(base::Format(format, args...));
  }
};

// Something that stands in front of a kind's own Service.
struct Front {
  // The Service that callers reach, and its port.
  std::string Host;
  int64_t Port = 0;
  // 0: a recording proxy stands in front and records under Record; otherwise the agent answers
  // on this port and the kind's own Service is renamed with "-real" behind it.
  int64_t AgentPort = 0;
  std::string Record;
};

// What a kind's preparation may ask of the in-cluster agent.
class Agent {
 public:
  virtual ~Agent() = default;
  virtual base::Result<void> CreateBuckets(const Texts& buckets) = 0;
  virtual base::Result<void> CreateDefinitions(const agentapi::Definitions& definitions) = 0;
  virtual base::Result<void> CreateQueues(const Texts& queues) = 0;
  // Topic to partitions; gives warnings to show.
  virtual base::Result<Texts> CreateTopics(const std::map<std::string, int64_t>& topics) = 0;
  virtual base::Result<void> RegisterSchema(const std::string& topic,
                                            const agentapi::Schema& schema) = 0;
  virtual base::Result<agentapi::SQLResult> SQL(const agentapi::SQLRequest& request) = 0;
  virtual base::Result<void> SetUpConsul(const agentapi::ConsulRequest& request) = 0;
};

// One infrastructure kind. Kinds hold no state: any number of callers may use one at once.
class Capability {
 public:
  virtual ~Capability() = default;
  // The registry's name of the kind ("kafka" also for its Apache Kafka variant).
  virtual std::string Name() const = 0;
  // The names of the outputs, sorted.
  virtual Texts OutputNames() const = 0;
  // The outputs offered to a service (and its database, empty when not given).
  virtual StringMap Outputs(const std::string& service, const std::string& database) const = 0;
  // The Kubernetes objects that deploy the kind for its contents.
  virtual std::vector<json::Value> Resources(const Texts& contents) const = 0;
};

// Optional interfaces, each asked with As.

class AgentUser {
 public:
  virtual ~AgentUser() = default;
  // Environment variables that the in-cluster agent needs to reach the kind.
  virtual StringMap AgentEnv(const Flow& flow) const = 0;
};

class AllChecker {
 public:
  virtual ~AllChecker() = default;
  // Checks across the services that require the kind (sorted by name).
  virtual Texts CheckAll(const ServiceList& services) const = 0;
};

class Checker {
 public:
  virtual ~Checker() = default;
  // Checks of one service's requirement of the kind.
  virtual Texts Check(const model::LoadedService& service,
                      const model::InfraRequirement& requirement) const = 0;
};

class Container {
 public:
  virtual ~Container() = default;
  // What the kind must hold for these services; repeats and any order allowed.
  virtual Texts Contents(const ServiceList& services) const = 0;
};

// A database kind; it also answers the four Capability operations.
class Database : public virtual Capability {
 public:
  virtual infra::Language Language() const = 0;
  // The address through which the agent reaches the service's database.
  virtual std::string URL(const std::string& service, const std::string& database) const = 0;
};

class Fronted {
 public:
  virtual ~Fronted() = default;
  virtual infra::Front Front() const = 0;
};

class Preparer {
 public:
  virtual ~Preparer() = default;
  // Seeds the kind through the agent after deployment.
  virtual base::Result<void> Prepare(Agent& agent, const Flow& flow) const = 0;
};

class Resetter {
 public:
  virtual ~Resetter() = default;
  // Fills the kind's part of the agent's reset request.
  virtual base::Result<void> Reset(const Flow& flow, agentapi::ResetRequest& request) const = 0;
};

// The word for a kind's contents ("queues", "buckets").
class ContentNamer {
 public:
  virtual ~ContentNamer() = default;
  virtual std::string ContentName() const = 0;
};

// Implemented by a workspace override: the built-in kind (or variant) that it wraps.
class Wrapper {
 public:
  virtual ~Wrapper() = default;
  virtual std::shared_ptr<const Capability> Inner() const = 0;
};

// The kind as the optional interface T, or nullptr when it does not answer it. A workspace
// override answers for the kind inside it.
template <class T>
std::shared_ptr<const T> As(const std::shared_ptr<const Capability>& kind) {
  if (kind == nullptr) return nullptr;
  if (auto wrapper = std::dynamic_pointer_cast<const Wrapper>(kind)) return As<T>(wrapper->Inner());
  return std::dynamic_pointer_cast<const T>(kind);
}

}  // namespace morlisk::infra

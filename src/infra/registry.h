// The catalogue of infrastructure kinds: the registry of built-in kinds, the one lookup In
// (with workspace overrides and image variants), and the queries over the catalogue.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "infra/capability.h"
#include "json/value.h"
#include "model/workspace.h"

namespace morlisk::infra {

// One built-in kind, with the kind that a workspace override's image selects instead (the
// Apache Kafka broker for kafka, MariaDB for mysql), or nullptr.
struct BuiltIn {
  std::shared_ptr<const Capability> Kind;
  std::shared_ptr<const Capability> Variant;
};
using Kinds = std::map<std::string, BuiltIn>;

// The built-in kinds as the program ships them; each kind lives in a file of its own and has
// one line in this table (kinds.cc).
Kinds BuiltInKinds();

// The registry: the built-in kinds by name, filled once at start and never changed.
const Kinds& Registry();

// Replaces the registry for the lifetime of the value: for tests only, and never while another
// thread reads the catalogue.
class ScopedRegistry {
 public:
  explicit ScopedRegistry(Kinds kinds);
  ~ScopedRegistry();
  ScopedRegistry(const ScopedRegistry&) = delete;
  ScopedRegistry& operator=(const ScopedRegistry&) = delete;

 private:
  Kinds kinds_;
  const Kinds* previous_;
};

// The kind for a name: the built-in kind, an override of it declared in the workspace's
// `infra`, or a kind that only the workspace declares. Fails for any other name.
base::Result<std::shared_ptr<const Capability>> In(const model::LoadedWorkspace& ws,
                                                   const std::string& name);

// The kind that an override's image selects for a built-in kind.
std::shared_ptr<const Capability> variant(const std::string& name, const BuiltIn& builtin,
                                          const std::string& image);

// The registry's kind of a name, or nullptr when the name is not built in.
std::shared_ptr<const Capability> Find(const std::string& name);

// The built-in names, ascending.
Texts Names();

// What the services need of the infrastructure: every kind they require (with an empty list),
// and every built-in kind that holds something for them, with its sorted contents.
std::map<std::string, Texts> Needed(const ServiceList& services);

// The database name, or the service's name with every character but ASCII letters, digits
// and "_" replaced by "_".
std::string DatabaseName(const std::string& service, const std::string& database);

// The database names of the services that require the kind, in their order; repeats remain.
Texts databasesOf(const std::string& kind, const ServiceList& services);

// A service's database kind of a language and its database name.
struct DatabaseUse {
  std::shared_ptr<const Database> Kind;
  std::string Name;
};
// The first kind (by name) that the service requires and whose built-in kind is a database of
// that language.
std::optional<DatabaseUse> DatabaseOf(const model::LoadedService& service,
                                      const infra::Language& language);

// The built-in database kinds of a language, ascending; all of them for an empty language.
Texts Databases(const infra::Language& language);

// The word for a kind's contents: "databases" unless the built-in kind has its own.
std::string ContentName(const std::string& name);

// Hands the flow's contents to the agent with one call of `create` (none when there are no
// contents) and reports each as "<word> <name>".
base::Result<void> createContents(Agent& agent, base::Result<void> (Agent::*create)(const Texts&),
                                  const Flow& flow, const std::string& word);

// The one container of a kind's Deployment: pulled when absent, one port with a TCP readiness
// probe every 3 s, requests and limits for the memory, args and env only when given.
json::Value container(const std::string& name, const std::string& image, int64_t port,
                      const StringMap& env, const Texts& args, const std::string& memory);

}  // namespace morlisk::infra

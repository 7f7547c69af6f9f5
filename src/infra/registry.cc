#include "infra/registry.h"

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "infra/workspace_kinds.h"
#include "k8s/objects.h"
#include "model/errors.h"

namespace morlisk::infra {

namespace {

const Kinds* override_kinds = nullptr;

// The image texts that select a built-in kind's variant.
const std::map<std::string, Texts>& variantMarkers() {
  static const auto* markers = new std::map<std::string, Texts>{
      {"kafka", {"apache/kafka", "cp-kafka"}},
      {"mysql", {"mariadb"}},
  };
  return *markers;
}

const model::InfraRequirement* requirementOf(const model::LoadedService& svc,
                                             const std::string& kind) {
  if (svc.Manifest == nullptr) return nullptr;
  const auto& infra = svc.Manifest->Requires.Infra;
  auto it = infra.find(kind);
  return it == infra.end() ? nullptr : &it->second;
}

}  // namespace

const Kinds& Registry() {
  if (override_kinds != nullptr) return *override_kinds;
  static const Kinds* kinds = new Kinds(BuiltInKinds());
  return *kinds;
}

ScopedRegistry::ScopedRegistry(Kinds kinds) : kinds_(std::move(kinds)), previous_(override_kinds) {
  override_kinds = &kinds_;
}

ScopedRegistry::~ScopedRegistry() { override_kinds = previous_; }

std::shared_ptr<const Capability> variant(const std::string& name, const BuiltIn& builtin,
                                          const std::string& image) {
  if (image.empty() || builtin.Variant == nullptr) return builtin.Kind;
  auto it = variantMarkers().find(name);
  if (it == variantMarkers().end()) return builtin.Kind;
  for (const std::string& marker : it->second) {
    if (image.find(marker) != std::string::npos) return builtin.Variant;
  }
  return builtin.Kind;
}

base::Result<std::shared_ptr<const Capability>> In(const model::LoadedWorkspace& ws,
                                                   const std::string& name) {
  static const std::map<std::string, model::InfraSpec> kNone;
  const auto& declared = ws.Workspace != nullptr ? ws.Workspace->Infra : kNone;
  auto entry = declared.find(name);
  auto builtin = Registry().find(name);
  if (builtin != Registry().end()) {
    if (entry == declared.end()) return builtin->second.Kind;
    return std::shared_ptr<const Capability>(std::make_shared<custom>(
        variant(name, builtin->second, entry->second.Image), entry->second));
  }
  if (entry != declared.end()) {
    return std::shared_ptr<const Capability>(std::make_shared<own>(name, ws.Root(), entry->second));
  }
  Texts supported = Names();
  // An override is already listed under its built-in name.
  for (const std::string& n : base::SortedKeys(declared)) {
    if (Registry().count(n) == 0) supported.push_back(n);
  }
  return model::Errorf(
      "unknown infra capability '%s' (supported: %s; others go in 'infra' of the workspace)", name,
      base::Join(supported, ", "));
}

std::shared_ptr<const Capability> Find(const std::string& name) {
  auto it = Registry().find(name);
  return it == Registry().end() ? nullptr : it->second.Kind;
}

Texts Names() { return base::SortedKeys(Registry()); }

std::map<std::string, Texts> Needed(const ServiceList& services) {
  std::map<std::string, Texts> needed;
  for (const auto& svc : services) {
    if (svc == nullptr || svc->Manifest == nullptr) continue;
    for (const auto& [kind, req] : svc->Manifest->Requires.Infra) needed[kind];
  }
  for (const auto& [name, builtin] : Registry()) {
    auto holder = As<Container>(builtin.Kind);
    if (holder == nullptr) continue;
    Texts contents = holder->Contents(services);
    if (contents.empty()) continue;
    std::sort(contents.begin(), contents.end());
    contents.erase(std::unique(contents.begin(), contents.end()), contents.end());
    needed[name] = std::move(contents);
  }
  return needed;
}

std::string DatabaseName(const std::string& service, const std::string& database) {
  if (!database.empty()) return database;
  std::string name = service;
  for (char& c : name) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!keep) c = '_';
  }
  return name;
}

Texts databasesOf(const std::string& kind, const ServiceList& services) {
  Texts names;
  for (const auto& svc : services) {
    if (svc == nullptr) continue;
    if (const auto* req = requirementOf(*svc, kind)) {
      names.push_back(DatabaseName(svc->Name, req->Database));
    }
  }
  return names;
}

std::optional<DatabaseUse> DatabaseOf(const model::LoadedService& service,
                                      const infra::Language& language) {
  if (service.Manifest == nullptr) return std::nullopt;
  for (const auto& [name, req] : service.Manifest->Requires.Infra) {
    auto db = As<Database>(Find(name));
    if (db == nullptr || db->Language() != language) continue;
    return DatabaseUse{db, DatabaseName(service.Name, req.Database)};
  }
  return std::nullopt;
}

Texts Databases(const infra::Language& language) {
  Texts names;
  for (const auto& [name, builtin] : Registry()) {
    auto db = As<Database>(builtin.Kind);
    if (db == nullptr) continue;
    if (language.empty() || db->Language() == language) names.push_back(name);
  }
  return names;
}

std::string ContentName(const std::string& name) {
  if (auto namer = As<ContentNamer>(Find(name))) return namer->ContentName();
  return "databases";
}

base::Result<void> createContents(Agent& agent, base::Result<void> (Agent::*create)(const Texts&),
                                  const Flow& flow, const std::string& word) {
  if (flow.Contents.empty()) return base::Ok();
  TRY((agent.*create)(flow.Contents));
  for (const std::string& name : flow.Contents) flow.Say("%s %s", word, name);
  return base::Ok();
}

json::Value container(const std::string& name, const std::string& image, int64_t port,
                      const StringMap& env, const Texts& args, const std::string& memory) {
  json::Object c{
      {"name", json::Value(name)},
      {"image", json::Value(image)},
      {"imagePullPolicy", json::Value("IfNotPresent")},
      {"ports",
       json::Value(json::Array{json::Value(json::Object{{"containerPort", json::Value(port)}})})},
      {"readinessProbe", json::Value(json::Object{
                             {"tcpSocket", json::Value(json::Object{{"port", json::Value(port)}})},
                             {"periodSeconds", json::Value(int64_t{3})},
                         })},
      {"resources", k8s::Resources(memory, "")},
  };
  if (!args.empty()) {
    json::Array list;
    for (const std::string& a : args) list.push_back(json::Value(a));
    c.emplace("args", json::Value(std::move(list)));
  }
  if (!env.empty()) c.emplace("env", k8s::EnvList(env));
  return json::Value(std::move(c));
}

}  // namespace morlisk::infra

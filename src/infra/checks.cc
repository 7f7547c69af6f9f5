/*
 * Turns what services require of infrastructure kinds into messages for the user. One function
 * looks at one service and one kind: it first reports fields that belong to another kind, then
 * adds what the kind's own Checker says. The other goes through the registry and gives each kind
 * with an AllChecker the services that require it. Both find the optional interfaces through As.
 */
#include "infra/checks.h"

#include <functional>
#include <vector>

#include "base/format.h"
#include "infra/registry.h"

namespace morlisk::infra {

namespace {

// A requirement field that only one kind reads.
struct fieldRow {
  // The start of the message, with its verb, as in "buckets are" followed by "only for s3".
  const char* phrase;
  const char* kind;
  std::function<bool(const model::InfraRequirement&)> uses;
};

// Built on first use and never freed, so it stays usable while other statics are destroyed at
// exit. The order of the rows is the order of the messages.
const std::vector<fieldRow>& fieldTable() {
  static const auto* rows = new std::vector<fieldRow>{
      {"buckets are", "s3", [](const auto& r) { return !r.Buckets.empty(); }},
      {"definitions are", "rabbitmq", [](const auto& r) { return !r.Definitions.empty(); }},
      {"scripts are", "cratedb", [](const auto& r) { return !r.Scripts.empty(); }},
      {"kv and kvFile are", "consul",
       [](const auto& r) { return !r.KV.empty() || !r.KVFile.empty(); }},
  };
  return *rows;
}

}  // namespace

Texts CheckRequirement(const model::LoadedService& service,
                       const std::shared_ptr<const Capability>& kind) {
  Texts messages;
  if (kind == nullptr) return messages;
  std::string name = kind->Name();
  // Stands in when the service has no manifest or no entry for this kind. It sets no fields, so no
  // row below matches, yet the kind's Checker is still asked.
  model::InfraRequirement none;
  const model::InfraRequirement* req = &none;
  if (service.Manifest != nullptr) {
    auto it = service.Manifest->Requires.Infra.find(name);
    if (it != service.Manifest->Requires.Infra.end()) req = &it->second;
  }
  for (const fieldRow& row : fieldTable()) {
    // With buckets set under postgres, the s3 row gives "requires.infra.postgres: buckets are only
    // for s3"; under s3 the names match and the row is skipped.
    if (name != row.kind && row.uses(*req)) {
      messages.push_back(
          base::Format("requires.infra.%s: %s only for %s", name, row.phrase, row.kind));
    }
  }
  if (auto checker = As<Checker>(kind)) {
    for (std::string& m : checker->Check(service, *req)) messages.push_back(std::move(m));
  }
  return messages;
}

Texts CheckAgreement(const model::LoadedWorkspace& ws) {
  Texts messages;
  // Kinds come from the registry and not from the workspace, so an override there changes nothing
  // here.
  for (const std::string& name : Names()) {
    auto checker = As<AllChecker>(Find(name));
    if (checker == nullptr) continue;
    ServiceList users;
    for (const std::string& svc_name : ws.Names()) {
      const auto& svc = ws.Services.at(svc_name);
      if (svc != nullptr && svc->Manifest != nullptr &&
          svc->Manifest->Requires.Infra.count(name) > 0) {
        users.push_back(svc);
      }
    }
    // Called even when no service requires the kind, so a CheckAll must accept an empty list.
    for (std::string& m : checker->CheckAll(users)) messages.push_back(std::move(m));
  }
  return messages;
}

}  // namespace morlisk::infra

/*
 * Merges the Consul keys that services declare, passes them to the agent and describes the Consul
 * deployment. consulKV builds one service's map, which Check and CheckAll use as written. keysOf
 * joins those maps over flow.Real and fills in secrets; Prepare and Reset both go through it, so
 * for the same flow they send the same keys. A bad key or key file ends keysOf with an error, and
 * Prepare then returns before it calls the agent.
 */
#include "infra/consul.h"

#include <map>

#include "agentapi/fields.h"
#include "agentapi/protocol.h"
#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "infra/registry.h"
#include "k8s/objects.h"
#include "model/errors.h"

namespace morlisk::infra {

namespace {

constexpr char kHost[] = "consul";
constexpr int64_t kPort = 8500;

using KV = std::map<std::string, std::string>;

// A service's keys: its kvFile (a Consul key export) with its inline kv over it.
base::Result<KV> consulKV(const model::LoadedService& service) {
  // Stands in when there is no manifest or no consul requirement, so such a service gets an empty
  // map and not an error.
  static const model::InfraRequirement kNone;
  const model::InfraRequirement* req = &kNone;
  if (service.Manifest != nullptr) {
    auto it = service.Manifest->Requires.Infra.find(kHost);
    if (it != service.Manifest->Requires.Infra.end()) req = &it->second;
  }

  KV keys;
  if (!req->KVFile.empty()) {
    auto text = base::ReadRegularFile(service.Confined(req->KVFile));
    if (!text.ok())
      return model::Errorf("requires.infra.consul.kvFile file not found: %s", req->KVFile);
    // A byte order mark ahead of the JSON is cut off first, so an export saved with one still
    // parses.
    auto parsed = agentapi::ParseKV(base::TrimBOM(*text));
    if (!parsed.ok()) {
      return model::Errorf(
          "requires.infra.consul.kvFile: %s: %v (it is what 'consul kv export' writes)",
          req->KVFile, parsed.error());
    }
    keys = std::move(*parsed);
  }
  // Inline entries go in last and replace file entries: app/shared = "from the file" with an
  // inline app/shared = "inline wins" ends as "inline wins". The loop tests the inline keys only,
  // not those that came from the file.
  for (const auto& [key, value] : req->KV) {
    if (key.empty() || key.starts_with("/")) {
      return model::Errorf(
          "requires.infra.consul.kv: the key '%s' must not be empty or start with '/'", key);
    }
    keys[key] = value;
  }
  return keys;
}

// The keys of the flow's real services, secrets filled in; a later service wins a key.
base::Result<KV> keysOf(const Flow& flow) {
  KV keys;
  for (const auto& service : flow.Real) {
    if (service == nullptr) continue;
    auto kv = consulKV(*service);
    // One bad service fails the whole flow, so callers never get a partial set of keys.
    if (!kv.ok()) return model::Errorf("%s: %v", service->Name, kv.error());
    for (const auto& [key, value] : *kv) {
      // flow.Secrets may be unset; values then pass through with their placeholders as written.
      keys[key] = flow.Secrets ? flow.Secrets(value) : value;
    }
  }
  return keys;
}

}  // namespace

StringMap consul::Outputs(const std::string&, const std::string&) const {
  return {
      {"host", kHost},
      {"port", std::to_string(kPort)},
      {"url", base::Format("http://%s:%d", kHost, kPort)},
  };
}

infra::Front consul::Front() const { return {kHost, kPort, kPort, ""}; }

std::vector<json::Value> consul::Resources(const Texts&) const {
  json::Value c = container(kHost, "hashicorp/consul:2.1.1", kPort, {},
                            {"agent", "-dev", "-client=0.0.0.0"}, "192Mi");
  // The pod counts as ready once Consul's HTTP API answers this path, asked every two seconds.
  c["readinessProbe"] = json::Value(json::Object{
      {"httpGet", json::Value(json::Object{{"path", json::Value("/v1/status/leader")},
                                           {"port", json::Value(kPort)}})},
      {"periodSeconds", json::Value(int64_t{2})},
  });
  return {
      k8s::Deployment(kHost, "infra", kHost, std::move(c), {}, {}),
      k8s::Service(kHost, "infra", kHost, kPort, kPort, 0),
  };
}

StringMap consul::AgentEnv(const Flow& flow) const {
  std::vector<agentapi::ConsulService> services;
  for (const auto& service : flow.Services) {
    // Workers are not registered, and without a manifest there is no port or tag to read. The walk
    // is over flow.Services, so services outside flow.Real are listed too.
    if (service == nullptr || service->Manifest == nullptr || service->Manifest->Worker) continue;
    services.push_back(agentapi::ConsulService{
        .Service = service->Name,
        .Port = static_cast<int>(service->Manifest->Port),
        .Name = service->ConsulName(),
        .Tags = service->Manifest->Provides.Consul.Tags,
    });
  }
  return {
      {"CONSUL", base::Format("http://%s-real:%d", kHost, kPort)},
      {"CONSUL_SERVICES", agentapi::Encode(services)},
  };
}

base::Result<void> consul::Prepare(Agent& agent, const Flow& flow) const {
  ASSIGN_OR_RETURN(KV keys, keysOf(flow));
  // Taken before the map is moved into the request, after which its size no longer tells the
  // number of keys.
  size_t count = keys.size();
  TRY(agent.SetUpConsul(agentapi::ConsulRequest{.KV = std::move(keys)}));
  flow.Say("consul: %d key(s)", count);
  return base::Ok();
}

base::Result<void> consul::Reset(const Flow& flow, agentapi::ResetRequest& request) const {
  auto keys = keysOf(flow);
  if (!keys.ok()) {
    // The request still gets a ConsulRequest on failure, but with KV unset, which is not the same
    // as an empty map of keys.
    request.Consul = agentapi::ConsulRequest{};
    return keys.error();
  }
  request.Consul = agentapi::ConsulRequest{.KV = std::move(*keys)};
  return base::Ok();
}

Texts consul::Check(const model::LoadedService& service, const model::InfraRequirement&) const {
  auto keys = consulKV(service);
  // consulKV stops at the first problem, so a service yields at most one message however many of
  // its keys are bad.
  if (keys.ok()) return {};
  return {keys.error().Text()};
}

Texts consul::CheckAll(const ServiceList& services) const {
  struct first {
    std::string service;
    std::string value;
  };
  std::map<std::string, first> firsts;
  Texts out;
  for (const auto& service : services) {
    if (service == nullptr) continue;
    // Values are compared as written, before secrets are filled in.
    auto keys = consulKV(*service);
    if (!keys.ok()) continue;  // Check reports it
    for (const auto& [key, value] : *keys) {
      // emplace leaves an existing entry alone, so each key stays tied to its first holder. With k
      // = 1 in a, 2 in b and 1 in c, only b is reported, since c is compared with a and not with
      // b.
      auto [it, added] = firsts.emplace(key, first{service->Name, value});
      if (!added && it->second.value != value) {
        out.push_back(
            base::Format("%s: requires.infra.consul: the key '%s' has another value in %s",
                         service->Name, key, it->second.service));
      }
    }
  }
  return out;
}

}  // namespace morlisk::infra

#include "infra/mongodb.h"

#include "infra/registry.h"
#include "infra/urls.h"
#include "k8s/objects.h"

namespace morlisk::infra {

namespace {

constexpr char kHost[] = "mongodb";
constexpr int64_t kPort = 27017;

}  // namespace

StringMap mongodb::Outputs(const std::string& service, const std::string& database) const {
  return {
      {"host", kHost},
      {"port", std::to_string(kPort)},
      {"database", DatabaseName(service, database)},
      {"url", URL(service, database)},
  };
}

std::string mongodb::URL(const std::string& service, const std::string& database) const {
  return DatabaseURL("mongodb", "", "", kHost, kPort, DatabaseName(service, database)) +
         "?replicaSet=rs0";
}

std::vector<json::Value> mongodb::Resources(const Texts&) const {
  json::Value c =
      container(kHost, "mongo:8.0", kPort, {},
                {"--replSet", "rs0", "--bind_ip_all", "--wiredTigerCacheSizeGB", "0.25"}, "768Mi");
  c["startupProbe"] = json::Value(json::Object{
      {"exec", json::Value(json::Object{
                   {"command", json::Value(json::Array{
                                   json::Value("mongosh"), json::Value("--quiet"),
                                   json::Value("--eval"), json::Value(kMongoInitScript)})}})},
      {"periodSeconds", json::Value(int64_t{2})},
      {"timeoutSeconds", json::Value(int64_t{15})},
      {"failureThreshold", json::Value(int64_t{60})},
  });
  json::Value deployment = k8s::Deployment(kHost, "infra", kHost, std::move(c), {}, {});
  // The member's own name resolves inside the pod.
  k8s::Pod(deployment)["hostAliases"] = json::Value(json::Array{json::Value(json::Object{
      {"ip", json::Value("127.0.0.1")},
      {"hostnames", json::Value(json::Array{json::Value(kHost)})},
  })});
  return {std::move(deployment), k8s::Service(kHost, "infra", kHost, kPort, kPort, 0)};
}

Texts mongodb::Contents(const ServiceList& services) const { return databasesOf(kHost, services); }

base::Result<void> mongodb::Reset(const Flow& flow, agentapi::ResetRequest& request) const {
  for (const std::string& db : flow.Contents) request.Databases.push_back(URL("", db));
  return base::Ok();
}

}  // namespace morlisk::infra

/*
 * Describes a single CrateDB node and runs the SQL scripts of real services on it through the
 * agent. A database has two addresses: Outputs gives services one for the PostgreSQL protocol,
 * while URL builds the crate one that Prepare and Reset hand to the agent. Both take the name from
 * DatabaseName, so scripts run in the schema the service is told about. Check only tests that the
 * script files exist; Prepare reads them itself.
 */
#include "infra/cratedb.h"

#include "base/files.h"
#include "base/format.h"
#include "infra/registry.h"
#include "infra/urls.h"
#include "k8s/objects.h"
#include "model/errors.h"

namespace morlisk::infra {

namespace {

constexpr char kHost[] = "cratedb";
constexpr int64_t kPort = 5432;
constexpr int64_t kHTTPPort = 4200;
constexpr char kUser[] = "crate";

}  // namespace

StringMap cratedb::Outputs(const std::string& service, const std::string& database) const {
  // Kept raw in the schema entry but escaped in jdbcUrl, which is put together here from a format
  // string.
  std::string db = DatabaseName(service, database);
  return {
      {"host", kHost},
      {"port", std::to_string(kPort)},
      {"username", kUser},
      {"password", ""},
      {"schema", db},
      {"jdbcUrl", base::Format("jdbc:postgresql://%s:%d/%s", kHost, kPort, EscapeURLPart(db))},
      {"url", DatabaseURL("postgres", kUser, "", kHost, kPort, db)},
      {"httpPort", std::to_string(kHTTPPort)},
      {"httpUrl", base::Format("http://%s:%d", kHost, kHTTPPort)},
  };
}

std::string cratedb::URL(const std::string& service, const std::string& database) const {
  return DatabaseURL("crate", kUser, "", kHost, kPort, DatabaseName(service, database));
}

std::vector<json::Value> cratedb::Resources(const Texts&) const {
  // single-node discovery lets the node start without looking for others, and with the disk
  // threshold off, shards are still allocated on a rather full disk.
  json::Value c = container(kHost, "crate:6.5.2", kPort, {{"CRATE_HEAP_SIZE", "384m"}},
                            {"crate", "-Cdiscovery.type=single-node",
                             "-Ccluster.routing.allocation.disk.threshold_enabled=false"},
                            "1Gi");
  // The probe asks the HTTP port, not the PostgreSQL port that the container is declared with.
  c["readinessProbe"] = json::Value(json::Object{
      {"httpGet",
       json::Value(json::Object{{"path", json::Value("/")}, {"port", json::Value(kHTTPPort)}})},
      {"periodSeconds", json::Value(int64_t{2})},
  });
  json::Value service = k8s::Service(kHost, "infra", kHost, kPort, kPort, 0);
  // k8s::Service was given only the PostgreSQL port. Without this second one, the httpPort and
  // httpUrl of Outputs would not be reachable through the service.
  service["spec"]["ports"].Push(json::Value(json::Object{
      {"name", json::Value("http")},
      {"port", json::Value(kHTTPPort)},
      {"targetPort", json::Value(kHTTPPort)},
  }));
  return {k8s::Deployment(kHost, "infra", kHost, std::move(c), {}, {}), std::move(service)};
}

Texts cratedb::Contents(const ServiceList& services) const { return databasesOf(kHost, services); }

base::Result<void> cratedb::Prepare(Agent& agent, const Flow& flow) const {
  for (const auto& service : flow.Real) {
    if (service == nullptr || service->Manifest == nullptr) continue;
    auto it = service->Manifest->Requires.Infra.find(kHost);
    if (it == service->Manifest->Requires.Infra.end()) continue;
    const model::InfraRequirement& req = it->second;
    for (const std::string& script : req.Scripts) {
      auto text = base::ReadRegularFile(service->Confined(script));
      // Holds either failure, an unreadable file or refused SQL, so that both are reported as
      // service, script and cause.
      base::Result<void> ran = base::Ok();
      if (!text.ok()) {
        ran = text.error();
      } else {
        auto result = agent.SQL(agentapi::SQLRequest{
            .URL = URL(service->Name, req.Database), .SQL = *text, .Query = false, .Script = true});
        if (!result.ok()) ran = result.error();
      }
      // The scripts before a failing one stay applied.
      if (!ran.ok()) return model::Errorf("%s: %s: %v", service->Name, script, ran.error());
      // Said only after a success, so the lines show how far a failed run got.
      flow.Say("cratedb: %s of %s", script, service->Name);
    }
  }
  return base::Ok();
}

base::Result<void> cratedb::Reset(const Flow& flow, agentapi::ResetRequest& request) const {
  // Contents holds database names, so there is no service name to pass. Addresses are appended,
  // and those already in the request stay.
  for (const std::string& db : flow.Contents) request.Databases.push_back(URL("", db));
  return base::Ok();
}

Texts cratedb::Check(const model::LoadedService& service,
                     const model::InfraRequirement& requirement) const {
  Texts out;
  for (const std::string& script : requirement.Scripts) {
    // Goes on after a missing script, unlike Prepare, so one check lists them all.
    if (!base::IsRegularFile(service.Confined(script))) {
      out.push_back(base::Format("requires.infra.cratedb.scripts file not found: %s", script));
    }
  }
  return out;
}

}  // namespace morlisk::infra

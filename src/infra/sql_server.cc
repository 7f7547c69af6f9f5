#include "infra/sql_server.h"

#include "infra/registry.h"
#include "infra/urls.h"
#include "secret/secret.h"

namespace morlisk::infra {

StringMap sqlServer::Outputs(const std::string& service, const std::string& database) const {
  std::string db = DatabaseName(service, database);
  return {
      {"host", host_},
      {"port", std::to_string(port_)},
      {"username", kUser},
      {"password", secret::DatabasePassword()},
      {"database", db},
      {"jdbcUrl", jdbcURL(db)},
      {"url", URL(service, database)},
  };
}

std::string sqlServer::URL(const std::string& service, const std::string& database) const {
  return DatabaseURL(scheme_, kUser, secret::DatabasePassword(), host_, port_,
                     DatabaseName(service, database));
}

Texts sqlServer::Contents(const ServiceList& services) const {
  return databasesOf(host_, services);
}

base::Result<void> sqlServer::Reset(const Flow& flow, agentapi::ResetRequest& request) const {
  for (const std::string& db : flow.Contents) request.Databases.push_back(URL("", db));
  return base::Ok();
}

}  // namespace morlisk::infra

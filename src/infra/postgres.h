// The postgres kind: one PostgreSQL server holding a database per service that requires it,
// made by the image's init script at the first start.
#pragma once

#include <string>
#include <vector>

#include "infra/sql_server.h"

namespace morlisk::infra {

class postgres final : public sqlServer {
 public:
  postgres();
  std::string Name() const override { return "postgres"; }
  // The init script's ConfigMap, the Deployment and the Service.
  std::vector<json::Value> Resources(const Texts& contents) const override;

 protected:
  std::string jdbcURL(const std::string& database) const override;
};

// The init script: each database created unless the server has it already (the image makes
// "postgres" and one named after the user), names quoted whatever they hold.
std::string postgresInitSQL(const Texts& databases);

}  // namespace morlisk::infra

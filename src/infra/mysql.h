// The mysql kind: one MySQL server holding a database per service that requires it, made by the
// image's init script at the first start. A workspace image of MariaDB selects the mariadb
// variant, which differs only in the JDBC address that services get.
#pragma once

#include <string>
#include <vector>

#include "infra/sql_server.h"

namespace morlisk::infra {

class mysql : public sqlServer {
 public:
  mysql();
  std::string Name() const override { return "mysql"; }
  // The init script's ConfigMap, the Deployment and the Service.
  std::vector<json::Value> Resources(const Texts& contents) const override;

 protected:
  std::string jdbcURL(const std::string& database) const override;
};

class mariadb final : public mysql {
 protected:
  std::string jdbcURL(const std::string& database) const override;
};

// The init script: each database created unless the server has it already (it always has
// "mysql", "sys", "information_schema" and "performance_schema"), names quoted whatever they
// hold, then the user's grant.
std::string mysqlInitSQL(const Texts& databases);

}  // namespace morlisk::infra

// The mysql kind: one MySQL server holding a database per service that requires it, made by the
// image's init script at the first start. A workspace image of MariaDB selects the mariadb
// variant, which differs only in the JDBC address that services get.
#pragma once

#include <string>
#include <vector>

#include "infra/capability.h"

namespace morlisk::infra {

class mysql : public Database, public Container, public Resetter {
 public:
  std::string Name() const override { return "mysql"; }
  infra::Language Language() const override { return kSQL; }
  Texts OutputNames() const override {
    return {"database", "host", "jdbcUrl", "password", "port", "url", "username"};
  }
  StringMap Outputs(const std::string& service, const std::string& database) const override;
  // The init script's ConfigMap, the Deployment and the Service.
  std::vector<json::Value> Resources(const Texts& contents) const override;
  std::string URL(const std::string& service, const std::string& database) const override;
  Texts Contents(const ServiceList& services) const override;
  // Adds the address of each of the flow's databases.
  base::Result<void> Reset(const Flow& flow, agentapi::ResetRequest& request) const override;

 protected:
  virtual std::string jdbcURL(const std::string& database) const;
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

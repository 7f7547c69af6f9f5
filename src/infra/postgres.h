// The postgres kind: one PostgreSQL server holding a database per service that requires it,
// made by the image's init script at the first start.
#pragma once

#include <string>
#include <vector>

#include "infra/capability.h"

namespace morlisk::infra {

class postgres final : public Database, public Container, public Resetter {
 public:
  std::string Name() const override { return "postgres"; }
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
};

// The init script: each database created unless the server has it already (the image makes
// "postgres" and one named after the user), names quoted whatever they hold.
std::string postgresInitSQL(const Texts& databases);

}  // namespace morlisk::infra

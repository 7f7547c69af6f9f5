// The cratedb kind: one CrateDB node (its user "crate" has no password). Its databases are
// schemas; after a deploy it runs the SQL scripts that the real services name through the
// agent.
#pragma once

#include <string>
#include <vector>

#include "infra/capability.h"

namespace morlisk::infra {

class cratedb final : public Database,
                      public Container,
                      public Checker,
                      public Preparer,
                      public Resetter {
 public:
  std::string Name() const override { return "cratedb"; }
  infra::Language Language() const override { return kCrate; }
  Texts OutputNames() const override {
    return {"host", "httpPort", "httpUrl", "jdbcUrl", "password",
            "port", "schema",   "url",     "username"};
  }
  StringMap Outputs(const std::string& service, const std::string& database) const override;
  std::vector<json::Value> Resources(const Texts& contents) const override;
  // CrateDB's own scheme for the agent, unlike the PostgreSQL-protocol url that services get.
  std::string URL(const std::string& service, const std::string& database) const override;
  Texts Contents(const ServiceList& services) const override;
  // Runs each real service's scripts in order, stopping at the first failure.
  base::Result<void> Prepare(Agent& agent, const Flow& flow) const override;
  // Adds the address of each of the flow's schemas.
  base::Result<void> Reset(const Flow& flow, agentapi::ResetRequest& request) const override;
  // One message per script that is missing or is a folder.
  Texts Check(const model::LoadedService& service,
              const model::InfraRequirement& requirement) const override;
};

}  // namespace morlisk::infra

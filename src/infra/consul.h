// The consul kind: a Consul agent in development mode with the in-cluster agent standing in
// front of it. Services declare the keys they need (inline and from a key export); the kind
// checks them, writes the real services' keys before the services start and hands the same
// keys to the agent at every reset.
#pragma once

#include <string>
#include <vector>

#include "infra/capability.h"

namespace morlisk::infra {

class consul final : public Capability,
                     public AgentUser,
                     public Checker,
                     public AllChecker,
                     public Fronted,
                     public Preparer,
                     public Resetter {
 public:
  std::string Name() const override { return "consul"; }
  Texts OutputNames() const override { return {"host", "port", "url"}; }
  StringMap Outputs(const std::string& service, const std::string& database) const override;
  std::vector<json::Value> Resources(const Texts& contents) const override;
  infra::Front Front() const override;
  // The real Consul behind the agent, and the flow's services for the agent to register.
  StringMap AgentEnv(const Flow& flow) const override;
  // Writes the real services' keys, also when there are none.
  base::Result<void> Prepare(Agent& agent, const Flow& flow) const override;
  base::Result<void> Reset(const Flow& flow, agentapi::ResetRequest& request) const override;
  // Whether the service's keys can be read (the requirement is the service's own).
  Texts Check(const model::LoadedService& service,
              const model::InfraRequirement& requirement) const override;
  // Keys whose value differs from that of the first service that sets them.
  Texts CheckAll(const ServiceList& services) const override;
};

}  // namespace morlisk::infra

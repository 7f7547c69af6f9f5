// The rabbitmq kind: one RabbitMQ broker reached with a fixed user and the database password
// setting. It loads each real service's definitions file (exchanges, queues, bindings) through
// the agent, and hands the agent the queues that services consume at every reset.
#pragma once

#include <string>
#include <vector>

#include "infra/capability.h"

namespace morlisk::infra {

class rabbitmq final : public Capability,
                       public AgentUser,
                       public Checker,
                       public Container,
                       public Preparer,
                       public Resetter,
                       public ContentNamer {
 public:
  std::string Name() const override { return "rabbitmq"; }
  Texts OutputNames() const override {
    return {"host", "password", "port", "url", "username", "vhost"};
  }
  StringMap Outputs(const std::string& service, const std::string& database) const override;
  std::vector<json::Value> Resources(const Texts& contents) const override;
  StringMap AgentEnv(const Flow& flow) const override;
  std::string ContentName() const override { return "queues"; }
  // The queues that the services consume.
  Texts Contents(const ServiceList& services) const override;
  // Loads the definitions file of each real service that has one, stopping at the first
  // failure.
  base::Result<void> Prepare(Agent& agent, const Flow& flow) const override;
  base::Result<void> Reset(const Flow& flow, agentapi::ResetRequest& request) const override;
  // Whether the definitions file can be read and parsed.
  Texts Check(const model::LoadedService& service,
              const model::InfraRequirement& requirement) const override;
};

}  // namespace morlisk::infra

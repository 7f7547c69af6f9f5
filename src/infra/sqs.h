// The sqs kind: an SQS-compatible queue service (ElasticMQ) with a recording proxy in front of
// it, so that every SQS request of the services and the agent is recorded under "sqs". Its
// contents are the queues that services consume or publish to; the agent creates them.
#pragma once

#include <string>
#include <vector>

#include "infra/capability.h"

namespace morlisk::infra {

// ElasticMQ's configuration: queue URLs start with the address that the proxy answers on.
inline constexpr char kElasticMQConf[] =
    "include classpath(\"application.conf\")\n"
    "node-address { protocol = http, host = \"sqs\", port = 9324, context-path = \"\" }\n"
    "rest-sqs { enabled = true, bind-port = 9324, bind-hostname = \"0.0.0.0\", "
    "sqs-limits = strict }\n"
    "rest-stats { enabled = false }\n";

class sqs final : public Capability,
                  public AgentUser,
                  public Container,
                  public Fronted,
                  public Preparer,
                  public Resetter,
                  public ContentNamer {
 public:
  std::string Name() const override { return "sqs"; }
  Texts OutputNames() const override {
    return {"accessKey", "host", "port", "queuesUrl", "region", "secretKey", "url"};
  }
  StringMap Outputs(const std::string& service, const std::string& database) const override;
  std::vector<json::Value> Resources(const Texts& contents) const override;
  StringMap AgentEnv(const Flow& flow) const override;
  infra::Front Front() const override;
  std::string ContentName() const override { return "queues"; }
  // The queues that the services consume, then those they publish to.
  Texts Contents(const ServiceList& services) const override;
  // Creates the flow's queues with one request.
  base::Result<void> Prepare(Agent& agent, const Flow& flow) const override;
  base::Result<void> Reset(const Flow& flow, agentapi::ResetRequest& request) const override;
};

}  // namespace morlisk::infra

// The kafka kind: a single-node broker that speaks the Kafka protocol, with a schema registry.
// By default one Redpanda container serves both; the Apache Kafka variant runs the Apache
// broker in KRaft mode beside a Redpanda container that serves only the registry.
#pragma once

#include <string>
#include <vector>

#include "infra/capability.h"

namespace morlisk::infra {

inline constexpr char kRedpandaImage[] = "docker.redpanda.com/redpandadata/redpanda:v24.2.7";

class kafka : public Capability, public AgentUser, public Preparer, public Resetter {
 public:
  static constexpr char kHost[] = "kafka";
  static constexpr int64_t kPort = 9092;
  static constexpr int64_t kRegistryPort = 8081;

  std::string Name() const override { return "kafka"; }
  Texts OutputNames() const override {
    return {"bootstrapServers", "host", "port", "schemaRegistryUrl"};
  }
  StringMap Outputs(const std::string& service, const std::string& database) const override;
  std::vector<json::Value> Resources(const Texts& contents) const override;
  StringMap AgentEnv(const Flow& flow) const override;
  // Registers the schemas of the flow's topics (failures are warnings), then creates the
  // topics with one request.
  base::Result<void> Prepare(Agent& agent, const Flow& flow) const override;
  base::Result<void> Reset(const Flow& flow, agentapi::ResetRequest& request) const override;

 protected:
  // Where the schema registry answers.
  virtual std::string registryURL() const;
};

// The Apache Kafka broker, chosen by a workspace image of Apache Kafka or Confluent's cp-kafka.
// Its registry keeps its schemas in a Redpanda container of its own, apart from the broker.
class apacheKafka final : public kafka {
 public:
  std::vector<json::Value> Resources(const Texts& contents) const override;

 protected:
  std::string registryURL() const override;
};

}  // namespace morlisk::infra

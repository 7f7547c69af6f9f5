#include "infra/kafka.h"

#include "base/format.h"
#include "infra/registry.h"
#include "k8s/objects.h"

namespace morlisk::infra {

namespace {

constexpr char kRegistryHost[] = "schema-registry";

std::string bootstrap() { return base::Format("%s:%d", kafka::kHost, kafka::kPort); }

// Redpanda in a one-core development container, its Kafka listener on `listen` as `advertised`,
// its schema registry on every address.
Texts redpandaArgs(const std::string& memory, const std::string& listen,
                   const std::string& advertised) {
  return {"redpanda",
          "start",
          "--mode",
          "dev-container",
          "--smp",
          "1",
          "--memory",
          memory,
          "--kafka-addr",
          listen,
          "--advertise-kafka-addr",
          advertised,
          "--schema-registry-addr",
          base::Format("0.0.0.0:%d", kafka::kRegistryPort)};
}

}  // namespace

std::string kafka::registryURL() const {
  return base::Format("http://%s:%d", kHost, kRegistryPort);
}

std::string apacheKafka::registryURL() const {
  return base::Format("http://%s:%d", kRegistryHost, kRegistryPort);
}

StringMap kafka::Outputs(const std::string&, const std::string&) const {
  return {
      {"bootstrapServers", bootstrap()},
      {"host", kHost},
      {"port", std::to_string(kPort)},
      {"schemaRegistryUrl", registryURL()},
  };
}

StringMap kafka::AgentEnv(const Flow&) const {
  return {{"KAFKA", bootstrap()}, {"SCHEMA_REGISTRY", registryURL()}};
}

std::vector<json::Value> kafka::Resources(const Texts&) const {
  Texts args = redpandaArgs("512M", base::Format("PLAINTEXT://0.0.0.0:%d", kPort),
                            base::Format("PLAINTEXT://%s:%d", kHost, kPort));
  json::Value service = k8s::Service(kHost, "infra", kHost, kPort, kPort, 0);
  service["spec"]["ports"].Push(json::Value(json::Object{
      {"name", json::Value("registry")},
      {"port", json::Value(kRegistryPort)},
      {"targetPort", json::Value(kRegistryPort)},
  }));
  return {
      k8s::Deployment(kHost, "infra", kHost,
                      container(kHost, kRedpandaImage, kPort, {}, args, "768Mi"), {}, {}),
      std::move(service),
  };
}

std::vector<json::Value> apacheKafka::Resources(const Texts&) const {
  StringMap env = {
      {"CLUSTER_ID", "morlisk-morlisk-morlis"},
      {"KAFKA_NODE_ID", "1"},
      {"KAFKA_PROCESS_ROLES", "broker,controller"},
      {"KAFKA_CONTROLLER_LISTENER_NAMES", "CONTROLLER"},
      {"KAFKA_LISTENER_SECURITY_PROTOCOL_MAP", "CONTROLLER:PLAINTEXT,PLAINTEXT:PLAINTEXT"},
      {"KAFKA_CONTROLLER_QUORUM_VOTERS", "1@localhost:9093"},
      {"KAFKA_OFFSETS_TOPIC_REPLICATION_FACTOR", "1"},
      {"KAFKA_OFFSETS_TOPIC_NUM_PARTITIONS", "1"},
      {"KAFKA_TRANSACTION_STATE_LOG_REPLICATION_FACTOR", "1"},
      {"KAFKA_TRANSACTION_STATE_LOG_MIN_ISR", "1"},
      {"KAFKA_TRANSACTION_STATE_LOG_NUM_PARTITIONS", "1"},
      {"KAFKA_GROUP_INITIAL_REBALANCE_DELAY_MS", "0"},
      {"KAFKA_HEAP_OPTS", "-Xms256m -Xmx512m"},
      {"KAFKA_LISTENERS", base::Format("PLAINTEXT://:%d,CONTROLLER://:9093", kPort)},
      {"KAFKA_ADVERTISED_LISTENERS", base::Format("PLAINTEXT://%s:%d", kHost, kPort)},
  };
  // The registry's own Kafka listener stays on the pod's loopback address.
  Texts registry_args =
      redpandaArgs("256M", "PLAINTEXT://127.0.0.1:9092", "PLAINTEXT://127.0.0.1:9092");
  // The broker comes first: a workspace override changes the first Deployment only.
  return {
      k8s::Deployment(kHost, "infra", kHost,
                      container(kHost, "apache/kafka:3.9.1", kPort, env, {}, "1Gi"), {}, {}),
      k8s::Service(kHost, "infra", kHost, kPort, kPort, 0),
      k8s::Deployment(
          kRegistryHost, "infra", kRegistryHost,
          container(kRegistryHost, kRedpandaImage, kRegistryPort, {}, registry_args, "512Mi"), {},
          {}),
      k8s::Service(kRegistryHost, "infra", kRegistryHost, kRegistryPort, kRegistryPort, 0),
  };
}

base::Result<void> kafka::Prepare(Agent& agent, const Flow& flow) const {
  for (const std::string& topic : flow.Schemas.Topics) {
    if (!flow.Schemas.Of) break;
    auto schema = flow.Schemas.Of(topic);
    if (!schema.ok()) {
      flow.Say("warning: the schema of %s was not registered: %v", topic, schema.error());
      continue;
    }
    // A publisher that asks for no registry framing gives a raw schema.
    if (!schema->has_value() || (*schema)->Raw) continue;
    auto registered = agent.RegisterSchema(topic, **schema);
    if (!registered.ok()) {
      flow.Say("warning: the schema of %s was not registered: %v", topic, registered.error());
      continue;
    }
    flow.Say("schema %s-value", topic);
  }

  if (flow.Topics.empty()) return base::Ok();
  ASSIGN_OR_RETURN(Texts warnings, agent.CreateTopics(flow.Topics));
  for (const auto& [topic, partitions] : flow.Topics) {
    flow.Say("topic %s (%d partition(s))", topic, partitions);
  }
  for (const std::string& warning : warnings) flow.Say("warning: %s", warning);
  return base::Ok();
}

base::Result<void> kafka::Reset(const Flow&, agentapi::ResetRequest& request) const {
  request.Kafka = true;
  return base::Ok();
}

}  // namespace morlisk::infra

#include "infra/sqs.h"

#include "base/format.h"
#include "infra/registry.h"
#include "k8s/objects.h"
#include "secret/secret.h"

namespace morlisk::infra {

namespace {

constexpr char kHost[] = "sqs";
constexpr int64_t kPort = 9324;
constexpr char kConfig[] = "sqs-config";

std::string url() { return base::Format("http://%s:%d", kHost, kPort); }

}  // namespace

StringMap sqs::Outputs(const std::string&, const std::string&) const {
  return {
      {"host", kHost},
      {"url", url()},
      {"queuesUrl", url() + "/000000000000"},
      {"accessKey", "morlisk"},
      {"secretKey", secret::S3SecretKey()},
      {"region", "us-east-1"},
      {"port", std::to_string(kPort)},
  };
}

StringMap sqs::AgentEnv(const Flow&) const { return {{"SQS", url()}}; }

infra::Front sqs::Front() const { return {kHost, kPort, 0, "sqs"}; }

std::vector<json::Value> sqs::Resources(const Texts&) const {
  json::Value c = container(kHost, "softwaremill/elasticmq-native:1.7.1", kPort, {}, {}, "128Mi");
  c["volumeMounts"] = json::Value(json::Array{json::Value(json::Object{
      {"name", json::Value("config")},
      {"mountPath", json::Value("/opt/elasticmq.conf")},
      {"subPath", json::Value("elasticmq.conf")},
  })});
  json::Array volumes{json::Value(json::Object{
      {"name", json::Value("config")},
      {"configMap", json::Value(json::Object{{"name", json::Value(kConfig)}})},
  })};
  return {
      k8s::ConfigMap(kConfig, "infra", {{"elasticmq.conf", kElasticMQConf}}),
      k8s::Deployment(kHost, "infra", kHost, std::move(c), {}, volumes),
      k8s::Service(kHost, "infra", kHost, kPort, kPort, 0),
  };
}

Texts sqs::Contents(const ServiceList& services) const {
  Texts queues;
  for (const auto& service : services) {
    if (service == nullptr || service->Manifest == nullptr) continue;
    for (const model::Consumption& c : service->Manifest->Consumes) {
      if (!c.SQS.empty()) queues.push_back(c.SQS);
    }
    for (const model::Event& e : service->Manifest->Provides.Events) {
      if (!e.SQS.empty()) queues.push_back(e.SQS);
    }
  }
  return queues;
}

base::Result<void> sqs::Prepare(Agent& agent, const Flow& flow) const {
  return createContents(agent, &Agent::CreateQueues, flow, "queue");
}

base::Result<void> sqs::Reset(const Flow&, agentapi::ResetRequest& request) const {
  request.SQS = true;
  return base::Ok();
}

}  // namespace morlisk::infra

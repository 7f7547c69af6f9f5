#include "infra/rabbitmq.h"

#include "agentapi/protocol.h"
#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "infra/registry.h"
#include "infra/urls.h"
#include "k8s/objects.h"
#include "model/errors.h"
#include "secret/secret.h"

namespace morlisk::infra {

namespace {

constexpr char kHost[] = "rabbitmq";
constexpr int64_t kPort = 5672;
constexpr char kUser[] = "morlisk";

// The password is escaped so that any setting keeps the address in one piece.
std::string amqpURL() {
  return base::Format("amqp://%s:%s@%s:%d", kUser, EscapeURLPart(secret::DatabasePassword()), kHost,
                      kPort);
}

const model::InfraRequirement* requirementOf(const model::LoadedService& service) {
  if (service.Manifest == nullptr) return nullptr;
  auto it = service.Manifest->Requires.Infra.find(kHost);
  return it == service.Manifest->Requires.Infra.end() ? nullptr : &it->second;
}

base::Result<agentapi::Definitions> readDefinitions(const model::LoadedService& service,
                                                    const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, base::ReadRegularFile(service.Confined(path)));
  return agentapi::ParseDefinitions(base::TrimBOM(text));
}

template <class T>
size_t countOf(const std::optional<std::vector<T>>& list) {
  return list ? list->size() : 0;
}

}  // namespace

StringMap rabbitmq::Outputs(const std::string&, const std::string&) const {
  return {
      {"host", kHost}, {"username", kUser}, {"password", secret::DatabasePassword()},
      {"vhost", "/"},  {"url", amqpURL()},  {"port", std::to_string(kPort)},
  };
}

StringMap rabbitmq::AgentEnv(const Flow&) const { return {{"RABBITMQ", amqpURL()}}; }

std::vector<json::Value> rabbitmq::Resources(const Texts&) const {
  StringMap env = {{"RABBITMQ_DEFAULT_USER", kUser},
                   {"RABBITMQ_DEFAULT_PASS", secret::DatabasePassword()}};
  json::Value c = container(kHost, "rabbitmq:4.1-alpine", kPort, env, {}, "512Mi");
  // The broker counts as started only once message tracing is on.
  c["startupProbe"] = json::Value(json::Object{
      {"exec", json::Value(json::Object{
                   {"command", json::Value(json::Array{
                                   json::Value("sh"), json::Value("-c"),
                                   json::Value("[ -e /var/lib/rabbitmq/.erlang.cookie ] && "
                                               "rabbitmqctl -q trace_on")})}})},
      {"periodSeconds", json::Value(int64_t{2})},
      {"timeoutSeconds", json::Value(int64_t{30})},
      {"failureThreshold", json::Value(int64_t{60})},
  });
  return {
      k8s::Deployment(kHost, "infra", kHost, std::move(c), {}, {}),
      k8s::Service(kHost, "infra", kHost, kPort, kPort, 0),
  };
}

Texts rabbitmq::Contents(const ServiceList& services) const {
  Texts queues;
  for (const auto& service : services) {
    if (service == nullptr || service->Manifest == nullptr) continue;
    for (const model::Consumption& c : service->Manifest->Consumes) {
      if (!c.RabbitMQ.empty()) queues.push_back(c.RabbitMQ);
    }
  }
  return queues;
}

base::Result<void> rabbitmq::Prepare(Agent& agent, const Flow& flow) const {
  for (const auto& service : flow.Real) {
    if (service == nullptr) continue;
    const model::InfraRequirement* req = requirementOf(*service);
    if (req == nullptr || req->Definitions.empty()) continue;
    auto definitions = readDefinitions(*service, req->Definitions);
    base::Result<void> created = definitions.ok() ? agent.CreateDefinitions(*definitions)
                                                  : base::Result<void>(definitions.error());
    if (!created.ok()) {
      return model::Errorf("%s: %s: %v", service->Name, req->Definitions, created.error());
    }
    flow.Say("rabbitmq: %d exchange(s), %d queue(s) and %d binding(s) of %s",
             countOf(definitions->Exchanges), countOf(definitions->Queues),
             countOf(definitions->Bindings), service->Name);
  }
  return base::Ok();
}

base::Result<void> rabbitmq::Reset(const Flow& flow, agentapi::ResetRequest& request) const {
  request.RabbitMQ = flow.Contents;
  return base::Ok();
}

Texts rabbitmq::Check(const model::LoadedService& service,
                      const model::InfraRequirement& requirement) const {
  const std::string& path = requirement.Definitions;
  if (path.empty()) return {};
  auto definitions = readDefinitions(service, path);
  if (definitions.ok()) return {};
  if (!base::Exists(service.Confined(path))) {
    return {"requires.infra.rabbitmq.definitions file not found: " + path};
  }
  return {base::Format("requires.infra.rabbitmq.definitions: %s: %v", path, definitions.error())};
}

}  // namespace morlisk::infra

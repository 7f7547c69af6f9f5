#include "agent/config.h"

#include "agentapi/fields.h"
#include "base/format.h"

extern char** environ;

namespace morlisk::agent {

std::map<std::string, std::string> Environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

base::Result<Config> Config::FromEnv(const std::map<std::string, std::string>& env) {
  auto get = [&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  Config c;
  c.token = get("MORLISK_AGENT_TOKEN");
  if (c.token.empty()) {
    return base::Errorf("MORLISK_AGENT_TOKEN is not set: the agent serves only with its token");
  }
  auto port = [&](const char* name, int& out) -> base::Result<void> {
    std::string v = get(name);
    if (v.empty()) return base::Ok();
    try {
      size_t used = 0;
      int p = std::stoi(v, &used);
      if (used != v.size() || p < 0 || p > 65535) throw std::out_of_range(v);
      out = p;
    } catch (...) {
      return base::Errorf("%s is not a port number: %q", name, v);
    }
    return base::Ok();
  };
  TRY(port("MORLISK_AGENT_PORT", c.listen_port));
  TRY(port("MORLISK_CONSUL_FRONT_PORT", c.consul_front_port));
  if (!get("MORLISK_CONSUL_FRONT_HOST").empty()) c.consul_front_host = get("MORLISK_CONSUL_FRONT_HOST");
  if (!get("MORLISK_PROXY_ADMIN").empty()) c.proxy_admin = get("MORLISK_PROXY_ADMIN");
  if (!get("MORLISK_AGENT_HOST").empty()) c.listen_host = get("MORLISK_AGENT_HOST");
  c.kube_api = get("MORLISK_KUBE_API");
  if (!get("MORLISK_SERVICE_ACCOUNT").empty()) c.service_account = get("MORLISK_SERVICE_ACCOUNT");
  c.pod_ip = get("POD_IP");
  c.kafka = get("KAFKA");
  c.schema_registry = get("SCHEMA_REGISTRY");
  c.rabbitmq = get("RABBITMQ");
  c.sqs = get("SQS");
  c.consul = get("CONSUL");
  if (std::string services = get("CONSUL_SERVICES"); !services.empty()) {
    auto list = agentapi::Decode<std::vector<agentapi::ConsulService>>(services);
    if (!list.ok()) return base::Errorf("CONSUL_SERVICES: %v", list.error());
    c.consul_services = std::move(*list);
  }
  c.s3_endpoint = get("S3_ENDPOINT");
  c.s3_access_key = get("S3_ACCESS_KEY");
  c.s3_secret_key = get("S3_SECRET_KEY");
  if (!get("S3_REGION").empty()) c.s3_region = get("S3_REGION");
  return c;
}

}  // namespace morlisk::agent

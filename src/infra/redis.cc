#include "infra/redis.h"

#include "base/format.h"
#include "infra/registry.h"
#include "k8s/objects.h"

namespace morlisk::infra {

namespace {

constexpr char kHost[] = "redis";
constexpr int64_t kPort = 6379;

}  // namespace

StringMap redis::Outputs(const std::string&, const std::string&) const {
  return {
      {"host", kHost},
      {"port", std::to_string(kPort)},
      {"url", base::Format("redis://%s:%d", kHost, kPort)},
  };
}

std::vector<json::Value> redis::Resources(const Texts&) const {
  return {
      k8s::Deployment(kHost, "infra", kHost,
                      container(kHost, "redis:7-alpine", kPort, {}, {}, "128Mi"), {}, {}),
      k8s::Service(kHost, "infra", kHost, kPort, kPort, 0),
  };
}

base::Result<void> redis::Reset(const Flow&, agentapi::ResetRequest& request) const {
  request.Redis = base::Format("%s:%d", kHost, kPort);
  return base::Ok();
}

}  // namespace morlisk::infra

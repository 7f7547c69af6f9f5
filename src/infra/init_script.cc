#include "infra/init_script.h"

#include "k8s/objects.h"

namespace morlisk::infra {

std::vector<json::Value> withInitScript(const std::string& kind, int64_t port,
                                        json::Value container, const std::string& sql) {
  std::string config = kind + "-init";
  container["volumeMounts"] = json::Value(json::Array{json::Value(json::Object{
      {"name", json::Value("init")},
      {"mountPath", json::Value("/docker-entrypoint-initdb.d")},
  })});
  json::Array volumes{json::Value(json::Object{
      {"name", json::Value("init")},
      {"configMap", json::Value(json::Object{{"name", json::Value(config)}})},
  })};
  return {
      k8s::ConfigMap(config, "infra", {{kInitScriptKey, sql}}),
      k8s::Deployment(kind, "infra", kind, std::move(container), {}, volumes),
      k8s::Service(kind, "infra", kind, port, port, 0),
  };
}

}  // namespace morlisk::infra

#include "infra/workspace_kinds.h"

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "infra/registry.h"
#include "k8s/objects.h"

namespace morlisk::infra {

namespace {

json::Value pullSecrets() {
  return json::Value(
      json::Array{json::Value(json::Object{{"name", json::Value(k8s::kPullSecretName)}})});
}

}  // namespace

std::vector<json::Value> custom::Resources(const Texts& contents) const {
  std::vector<json::Value> objects = kind_->Resources(contents);
  for (json::Value& o : objects) {
    if (k8s::Kind(o) != "Deployment") continue;
    json::Value& pod = k8s::Pod(o);
    json::Value& containers = pod["containers"];
    if (!containers.is_array() || containers.as_array().empty()) break;
    json::Value& first = containers.as_array()[0];
    if (!spec_.Image.empty()) {
      first["image"] = json::Value(spec_.Image);
      pod["imagePullSecrets"] = pullSecrets();
    }
    if (!spec_.Memory.empty()) first["resources"] = k8s::Resources(spec_.Memory, "");
    break;
  }
  return objects;
}

StringMap own::Outputs(const std::string&, const std::string&) const {
  return {
      {"host", name_},
      {"port", std::to_string(spec_.Port)},
      {"url", base::Format("http://%s:%d", name_, spec_.Port)},
  };
}

std::string own::file(const std::string& source) const { return base::JoinPath(dir_, source); }

std::vector<json::Value> own::Resources(const Texts&) const {
  std::string memory = spec_.Memory.empty() ? kOwnDefaultMemory : spec_.Memory;
  json::Value c = container(name_, spec_.Image, spec_.Port, spec_.Env, spec_.Args, memory);
  if (!spec_.Health.empty()) {
    c["readinessProbe"] = json::Value(json::Object{
        {"httpGet", json::Value(json::Object{{"path", json::Value(spec_.Health)},
                                             {"port", json::Value(spec_.Port)}})},
        {"periodSeconds", json::Value(int64_t{3})},
    });
  }

  std::vector<json::Value> objects;
  json::Array volumes;
  if (!spec_.Files.empty()) {
    std::string config_name = name_ + "-files";
    json::Object data;
    json::Object binary;
    json::Array mounts;
    int n = 0;
    for (const auto& [mount, source] : spec_.Files) {
      std::string key = "file-" + std::to_string(n++);
      auto content = base::ReadFile(file(source));
      if (!content.ok()) continue;  // Check names it
      // Bytes that are not text (a keystore) would be mangled as ConfigMap data.
      if (base::ValidUtf8(*content)) {
        data.emplace(key, json::Value(*content));
      } else {
        binary.emplace(key, json::Value(base::Base64Encode(*content)));
      }
      mounts.push_back(json::Value(json::Object{
          {"name", json::Value("files")},
          {"mountPath", json::Value(mount)},
          {"subPath", json::Value(key)},
          {"readOnly", json::Value(true)},
      }));
    }
    json::Value config_map = k8s::ConfigMap(config_name, "infra", {});
    config_map["data"] = json::Value(std::move(data));
    if (!binary.empty()) config_map["binaryData"] = json::Value(std::move(binary));
    objects.push_back(std::move(config_map));
    c["volumeMounts"] = json::Value(std::move(mounts));
    volumes.push_back(json::Value(json::Object{
        {"name", json::Value("files")},
        {"configMap", json::Value(json::Object{{"name", json::Value(config_name)}})},
    }));
  }

  json::Value deployment = k8s::Deployment(name_, "infra", name_, std::move(c), {}, volumes);
  k8s::Pod(deployment)["imagePullSecrets"] = pullSecrets();
  objects.push_back(std::move(deployment));

  json::Value service = k8s::Service(name_, "infra", name_, spec_.Port, spec_.Port, 0);
  k8s::AddPorts(service, spec_.MorePorts);
  objects.push_back(std::move(service));
  return objects;
}

base::Result<void> own::Prepare(Agent&, const Flow&) const { return base::Ok(); }

}  // namespace morlisk::infra

#include "infra/workspace_kinds.h"

#include <re2/re2.h>

#include <functional>
#include <set>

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

bool own::inside(const std::string& source) const { return base::Within(dir_, file(source)); }

base::Result<std::string> own::read(const std::string& source) const {
  if (!inside(source)) return base::Errorf("%s is outside the workspace folder", source);
  return base::ReadRegularFile(file(source));
}

std::vector<json::Value> own::Resources(const Texts&) const {
  std::string memory = spec_.Memory.empty() ? kOwnDefaultMemory : spec_.Memory;
  json::Value c = container(name_, spec_.Image, spec_.Port, spec_.Env.value_or(StringMap{}),
                            spec_.Args.value_or(Texts{}), memory);
  if (!spec_.Health.empty()) {
    c["readinessProbe"] = json::Value(json::Object{
        {"httpGet", json::Value(json::Object{{"path", json::Value(spec_.Health)},
                                             {"port", json::Value(spec_.Port)}})},
        {"periodSeconds", json::Value(int64_t{3})},
    });
  }

  std::vector<json::Value> objects;
  json::Array volumes;
  if (spec_.Files && !spec_.Files->empty()) {
    std::string config_name = name_ + "-files";
    json::Object data;
    json::Object binary;
    json::Array mounts;
    int n = 0;
    for (const auto& [mount, source] : *spec_.Files) {
      std::string key = "file-" + std::to_string(n++);
      auto content = read(source);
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
  k8s::AddPorts(service, spec_.MorePorts.value_or(std::vector<int64_t>{}));
  objects.push_back(std::move(service));
  return objects;
}

base::Result<void> own::Prepare(Agent&, const Flow&) const { return base::Ok(); }

namespace {

const RE2& memoryPattern() {
  static const RE2* pattern = new RE2(R"(^[0-9]+(\.[0-9]+)?(Ki|Mi|Gi|k|M|G)?$)");
  return *pattern;
}

// A port of 0 and empty texts are no change; a list or map that is written, even empty, is.
bool onlyImageAndMemory(const model::InfraSpec& spec) {
  return spec.Port == 0 && !spec.MorePorts && !spec.Args && !spec.Env && spec.Health.empty() &&
         !spec.Files;
}

void checkOwn(const model::LoadedWorkspace& ws, const own& kind,
              const std::function<void(std::string)>& say) {
  const model::InfraSpec& spec = kind.Spec();
  if (ws.Services.count(kind.Name()) > 0) say("there is a service with this name");
  if (spec.Image.empty()) say("image is required");

  std::vector<int64_t> ports{spec.Port};
  if (spec.MorePorts) ports.insert(ports.end(), spec.MorePorts->begin(), spec.MorePorts->end());
  std::set<int64_t> seen;
  for (int64_t port : ports) {
    if (port < 1 || port > 65535) say(base::Format("port must be from 1 to 65535 (got %d)", port));
    if (!seen.insert(port).second) say(base::Format("port %d is there twice", port));
  }

  if (!spec.Health.empty() && !spec.Health.starts_with("/")) {
    say(base::Format("health is an HTTP path, as in /health (got '%s')", spec.Health));
  }

  int64_t total = 0;
  for (const auto& [mount, source] : spec.Files.value_or(StringMap{})) {
    if (!mount.starts_with("/")) {
      say(base::Format("files: '%s' must be an absolute path in the container", mount));
    }
    if (!kind.inside(source)) {
      say(base::Format("files: %s is outside the workspace folder", source));
      continue;
    }
    auto content = kind.read(source);
    if (!content.ok()) {
      say(base::Format("files: file not found: %s", source));
      continue;
    }
    total += static_cast<int64_t>(content->size());
  }
  if (total > kOwnFilesLimit) {
    say(base::Format("files: they have %d KB; the limit is 900 KB", total / 1024));
  }
}

}  // namespace

Texts Check(const model::LoadedWorkspace& ws) {
  Texts out;
  if (ws.Workspace == nullptr) return out;
  for (const auto& entry : ws.Workspace->Infra) {
    const std::string& name = entry.first;
    const model::InfraSpec& spec = entry.second;
    auto say = [&out, &name](std::string text) {
      out.push_back("infra." + name + ": " + std::move(text));
    };
    if (!spec.Memory.empty() && !RE2::FullMatch(spec.Memory, memoryPattern())) {
      say(base::Format("invalid memory '%s' (as in 512Mi or 1Gi)", spec.Memory));
    }
    if (Find(name) != nullptr) {
      if (!onlyImageAndMemory(spec)) {
        say(
            base::Format("Morlisk has '%s': only its image and memory can be changed. For "
                         "anything else, choose another name",
                         name));
      }
      continue;
    }
    checkOwn(ws, own(name, ws.Root(), spec), say);
  }
  return out;
}

}  // namespace morlisk::infra

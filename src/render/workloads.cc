// The workloads of services that run for real: their environment, container, mounted files,
// Deployment and Service.
#include <utility>

#include "base/format.h"
#include "base/hash.h"
#include "base/text.h"
#include "infra/placeholders.h"
#include "infra/registry.h"
#include "render/parts.h"
#include "render/service_files.h"

namespace morlisk::render {
namespace {

using k8s::Value;

// Fills each variable of a requirement's env from the party's outputs into `env`.
base::Result<void> fill(StringMap& env, const StringMap& wanted, const StringMap& outputs,
                        const std::string& service, const std::string& group,
                        const std::string& party) {
  // Values are rendered against this one party's outputs, so they can't use another party's
  // address. A variable already in env is replaced. The context names the manifest entry, for
  // example orders -> requires.infra.cache.env.CACHE_URL.
  for (const auto& [variable, value] : wanted) {
    std::string context =
        base::Format("%s -> requires.%s.%s.env.%s", service, group, party, variable);
    ASSIGN_OR_RETURN(env[variable], infra::Render(value, outputs, context));
  }
  return base::Ok();
}

// The container every real service and worker starts from.
json::Object baseContainer(const model::LoadedWorkspace& ws, const model::LoadedService& service,
                           const plan::Service& planned, const StringMap& env) {
  const model::Service& m = *service.Manifest;
  // For kImage, Always makes the node check the registry at each container start, so a moved tag
  // is picked up; in other modes an image already on the node is used as it is.
  json::Object c{
      {"name", Value(service.Name)},
      {"image", Value(planned.Image)},
      {"imagePullPolicy", Value(planned.Mode == plan::Mode::kImage ? "Always" : "IfNotPresent")},
      {"resources", k8s::Resources(m.Resources.Memory, m.Resources.CPU)},
  };
  if (!env.empty()) c.emplace("env", k8s::EnvList(env));
  return c;
}

}  // namespace

// An empty path falls back to checking that the port accepts a connection: port 8080 and period 2
// give a tcpSocket check on 8080 every 2 seconds. With /health as the path, the key is httpGet and
// the path is added.
Value probe(const std::string& path, int64_t port, int64_t period) {
  Value check = path.empty() ? Value(json::Object{{"port", Value(port)}})
                             : Value(json::Object{{"path", Value(path)}, {"port", Value(port)}});
  return Value(json::Object{{path.empty() ? "tcpSocket" : "httpGet", std::move(check)},
                            {"periodSeconds", Value(period)}});
}

base::Result<StringMap> ResolveEnv(const model::LoadedWorkspace& ws,
                                   const model::LoadedService& service) {
  const model::Service& m = *service.Manifest;
  // Works on a copy of the manifest's own env. Infrastructure is filled in next and services last,
  // so a variable set in more than one place ends up with the value written last.
  StringMap env = m.Env;
  for (const auto& [name, requirement] : m.Requires.Infra) {
    ASSIGN_OR_RETURN(auto kind, infra::In(ws, name));
    TRY(fill(env, requirement.Env, kind->Outputs(service.Name, requirement.Database), service.Name,
             "infra", name));
  }
  for (const auto& [name, requirement] : m.Requires.Services) {
    ASSIGN_OR_RETURN(auto required, ws.Service(name));
    TRY(fill(env, requirement.Env, infra::ServiceOutputs(name, required->Manifest->Port),
             service.Name, "services", name));
  }
  return env;
}

// Returns the ConfigMap first, if the manifest has files, and the Deployment last. The worker
// function changes the last element and relies on this order.
base::Result<Objects> serviceDeployment(const model::LoadedWorkspace& ws,
                                        const model::LoadedService& service, Value container,
                                        const StringMap& image_ids, const plan::Service& planned) {
  StringMap annotations;
  // With an id, a rebuilt image changes the annotations even when its name stays the same; a
  // missing or empty id adds none.
  if (auto it = image_ids.find(service.Name); it != image_ids.end() && !it->second.empty()) {
    annotations[k8s::kLabelPrefix + std::string("/image")] = it->second;
  }
  Objects out;
  json::Array volumes;
  if (!service.Manifest->Files.empty()) {
    ASSIGN_OR_RETURN(auto files, ServiceFiles(ws, service));
    std::string name = service.Name + "-files";
    StringMap data;
    json::Array mounts;
    std::string digest_input;
    // ConfigMap keys can't contain slashes, so mount paths become file-0, file-1 and so on, and
    // subPath ties each key to its path. The files come from a sorted map, so the same set of
    // mounts gets the same numbering.
    int i = 0;
    for (const auto& [mount, text] : files) {
      std::string key = base::Format("file-%d", i++);
      data[key] = text;
      mounts.push_back(Value(json::Object{{"name", Value("files")},
                                          {"mountPath", Value(mount)},
                                          {"subPath", Value(key)},
                                          {"readOnly", Value(true)}}));
      digest_input += mount + " " + text + "\n";
    }
    container["volumeMounts"] = Value(std::move(mounts));
    volumes.push_back(Value(json::Object{
        {"name", Value("files")},
        {"configMap", Value(json::Object{{"name", Value(name)}})},
    }));
    // A subPath mount doesn't follow later ConfigMap updates in a running container, so the digest
    // carries a changed text or mount path into the annotations given to the Deployment. Sixteen
    // hex digits keep 64 bits of the hash.
    annotations[k8s::kLabelPrefix + std::string("/files")] =
        base::Sha256Hex(digest_input).substr(0, 16);
    out.push_back(k8s::ConfigMap(name, "service", data));
  }
  Value deployment = k8s::Deployment(service.Name, "service", service.Name, std::move(container),
                                     annotations, volumes);
  k8s::Recreate(deployment);
  k8s::Pod(deployment)["imagePullSecrets"] =
      Value(json::Array{Value(json::Object{{"name", Value(k8s::kPullSecretName)}})});
  out.push_back(std::move(deployment));
  return out;
}

// Unlike realService, this adds no container port and no readiness probe, and it makes a Service
// only when a metrics port is set.
base::Result<Objects> worker(const model::LoadedWorkspace& ws, const model::LoadedService& service,
                             const StringMap& image_ids, const plan::Service& planned) {
  ASSIGN_OR_RETURN(StringMap env, ResolveEnv(ws, service));
  ASSIGN_OR_RETURN(Objects out,
                   serviceDeployment(ws, service, Value(baseContainer(ws, service, planned, env)),
                                     image_ids, planned));
  // Without a readiness probe a pod is ready as soon as its container runs; this counts it as
  // available only after five seconds without a crash. It must come before the Service is
  // appended, while back() is still the Deployment.
  out.back()["spec"]["minReadySeconds"] = Value(int64_t{5});
  if (int64_t metrics = service.Manifest->Metrics.Port; metrics != 0) {
    out.push_back(k8s::Service(service.Name, "service", service.Name, metrics, metrics, 0));
  }
  return out;
}

base::Result<Objects> realService(const model::LoadedWorkspace& ws,
                                  const model::LoadedService& service, int64_t node_port,
                                  const StringMap& image_ids, const plan::Service& planned) {
  const model::Service& m = *service.Manifest;
  // Workers leave here, so node_port has no effect on them.
  if (m.Worker) return worker(ws, service, image_ids, planned);
  // With a probe every 2 seconds, 30 failures in a row take about a minute before a ready pod is
  // marked as not ready.
  Value ready = probe(m.Health, m.ProbePort(), 2);
  ready["initialDelaySeconds"] = Value(int64_t{1});
  ready["failureThreshold"] = Value(int64_t{30});
  ASSIGN_OR_RETURN(StringMap env, ResolveEnv(ws, service));
  json::Object c = baseContainer(ws, service, planned, env);
  c.emplace("ports", Value(json::Array{Value(json::Object{{"containerPort", Value(m.Port)}})}));
  c.emplace("readinessProbe", std::move(ready));

  Value svc = k8s::Service(service.Name, "service", service.Name, m.Port, m.Port, node_port);
  k8s::AddPorts(svc, m.InnerPorts());

  ASSIGN_OR_RETURN(Objects out,
                   serviceDeployment(ws, service, Value(std::move(c)), image_ids, planned));
  out.push_back(std::move(svc));
  return out;
}

}  // namespace morlisk::render

// The objects that are not a real service's own workload: recording proxies, the agent in front
// of a kind, the agent itself, and the WireMock and Prism mocks.
#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "contract/openapi.h"
#include "contract/source.h"
#include "infra/registry.h"
#include "model/errors.h"
#include "render/parts.h"
#include "wiremock/wiremock.h"

namespace morlisk::render {
namespace {

using k8s::Value;

// Names all of the agent's objects and also labels its pods. inFront selects the pods by this
// name, so the Deployment and those Services must keep using the same one.
constexpr char kAgentName[] = "morlisk-agent";

// The env list with the token entry among the others, by name: the value comes from the flow's
// Secret, so that neither the objects nor their YAML ever hold it.
Value withToken(const StringMap& env) {
  Value list = k8s::EnvList(env);
  list.Push(Value(json::Object{
      {"name", Value(kTokenEnv)},
      {"valueFrom",
       Value(json::Object{{"secretKeyRef", Value(json::Object{{"name", Value(k8s::kFlowSecretName)},
                                                              {"key", Value(kTokenKey)}})}})},
  }));
  // The token entry was pushed last, so the list is sorted again to put it in its place. Every
  // entry must have a text "name", because the comparison reads it without a check.
  json::Array& entries = list.as_array();
  std::stable_sort(entries.begin(), entries.end(), [](const Value& a, const Value& b) {
    return a.Find("name")->as_string() < b.Find("name")->as_string();
  });
  return list;
}

Value containerPorts(std::initializer_list<int64_t> ports) {
  json::Array list;
  for (int64_t p : ports) list.push_back(Value(json::Object{{"containerPort", Value(p)}}));
  return Value(std::move(list));
}

// The container of a mock or of the agent's program: pulled when absent, memory-limited.
json::Object toolContainer(const std::string& name, const std::string& image, json::Array args,
                           std::initializer_list<int64_t> ports, Value ready,
                           const std::string& memory) {
  // Only args are set, never a command, so the image's own entrypoint runs and takes them. The
  // runtime image is told its part this way, by "proxy" or "agent". IfNotPresent lets an image
  // already on the node be used without a registry.
  return json::Object{
      {"name", Value(name)},
      {"image", Value(image)},
      {"imagePullPolicy", Value("IfNotPresent")},
      {"args", Value(std::move(args))},
      {"ports", containerPorts(ports)},
      {"readinessProbe", std::move(ready)},
      {"resources", k8s::Resources(memory, "")},
  };
}

json::Array Texts(std::initializer_list<const char*> texts) {
  json::Array out;
  for (const char* t : texts) out.push_back(Value(t));
  return out;
}

// Changes the metadata name of matching Services alone. Their selectors stay as they are, so they
// still reach the same pods, and a Deployment of the same name is left untouched. Without a match
// nothing happens.
void Rename(Objects& objects, const std::string& from, const std::string& to) {
  for (Value& o : objects) {
    if (k8s::Kind(o) == "Service" && k8s::Name(o) == from) o["metadata"]["name"] = Value(to);
  }
}

}  // namespace

Objects withProxy(Objects objects, const std::string& runtime_image, const Proxy& proxy) {
  std::string real = proxy.Name + "-real";
  // This must come before the new Service is added below, or that one would be renamed too.
  Rename(objects, proxy.Name, real);
  for (Value& o : objects) {
    if (k8s::Kind(o) != "Service" || k8s::Name(o) != real) continue;
    // The real Service is now reached only from inside the cluster. Its node ports have to go as
    // well: Kubernetes does not accept them on a ClusterIP Service, and one port cannot belong to
    // two Services, while the proxy's Service takes proxy.NodePort.
    o["spec"]["type"] = Value("ClusterIP");
    for (Value& port : o["spec"]["ports"].as_array()) {
      if (port.is_object()) port.as_object().erase("nodePort");
    }
  }
  // The ports travel in one variable, separated by spaces: 5432 and 6379 become "5432 6379".
  std::vector<std::string> tcp;
  for (int64_t p : proxy.TCP) tcp.push_back(std::to_string(p));
  StringMap env = {
      {"ADMIN", base::Format(":%d", kAdminPort)},
      {"LISTEN", base::Format(":%d", proxy.Port)},
      {"RECORD", proxy.Record},
      {"TARGET", base::Format("http://%s:%d", real, proxy.Port)},
      {"TCP", base::Join(tcp, " ")},
  };
  // The container lists just the HTTP and admin ports. The TCP ports appear only in the Service,
  // which is enough, since Kubernetes treats a container's port list as information.
  json::Object c = toolContainer("proxy", runtime_image, Texts({"proxy"}), {proxy.Port, kAdminPort},
                                 probe("/health", kAdminPort, 2), "64Mi");
  c["env"] = withToken(env);
  std::string pods = proxy.Name + "-proxy";
  objects.push_back(k8s::Deployment(pods, proxy.Role, pods, Value(std::move(c)), {}, {}));
  Value service =
      k8s::Service(proxy.Name, proxy.Role, pods, proxy.Port, proxy.Port, proxy.NodePort);
  // The admin port is offered under the party's own name, next to its normal port. It carries a
  // name because Kubernetes requires one for each port once a Service has several.
  service["spec"]["ports"].Push(Value(json::Object{
      {"name", Value("admin")}, {"port", Value(kAdminPort)}, {"targetPort", Value(kAdminPort)}}));
  k8s::AddPorts(service, proxy.TCP);
  objects.push_back(std::move(service));
  return objects;
}

Objects inFront(Objects objects, const infra::Front& front, const std::string& runtime_image) {
  // AgentPort decides who stands in front: 0 means a recording proxy of its own, without TCP ports
  // and with 0 as its node port.
  if (front.AgentPort == 0) {
    return withProxy(std::move(objects), runtime_image,
                     Proxy{front.Host, "infra", front.Port, {}, 0, front.Record});
  }
  Rename(objects, front.Host, front.Host + "-real");
  // No new pod is needed: the host's name now leads to the agent's pods, with front.Port mapped to
  // front.AgentPort. With 9000 and 9100, a call to host:9000 arrives at port 9100 of the agent.
  objects.push_back(k8s::Service(front.Host, "infra", kAgentName, front.Port, front.AgentPort, 0));
  return objects;
}

base::Result<Objects> agent(const model::LoadedWorkspace& ws, const plan::Plan& plan,
                            const std::string& runtime_image) {
  // Only the built-in kinds add to this: their connection settings and the throwaway keys of
  // the test stores inside the cluster, never a user's credential.
  StringMap env = {{"NAMESPACE", ws.Workspace->Cluster.Namespace}};
  // Each kind in the plan that implements AgentUser adds its variables; the others are passed
  // over. When two kinds give the same variable, the later one wins, and a kind could replace
  // NAMESPACE in the same way. A name that infra::In cannot resolve ends the whole call with its
  // error.
  for (const auto& [name, contents] : plan.Infra) {
    ASSIGN_OR_RETURN(auto kind, infra::In(ws, name));
    auto user = infra::As<infra::AgentUser>(kind);
    if (user == nullptr) continue;
    for (auto& [variable, value] : user->AgentEnv(plan.ForInfra(ws, name))) {
      env[variable] = std::move(value);
    }
  }
  json::Object c = toolContainer("agent", runtime_image, Texts({"agent"}), {kAgentPort},
                                 probe("/health", kAgentPort, 2), "128Mi");
  c["env"] = withToken(env);

  Value account(json::Object{{"apiVersion", Value("v1")},
                             {"kind", Value("ServiceAccount")},
                             {"metadata", Value(json::Object{{"name", Value(kAgentName)}})}});
  // The agent may only get and list pods. A Role, unlike a ClusterRole, holds for its own
  // namespace alone.
  Value role(json::Object{
      {"apiVersion", Value("rbac.authorization.k8s.io/v1")},
      {"kind", Value("Role")},
      {"metadata", Value(json::Object{{"name", Value(kAgentName)}})},
      {"rules", Value(json::Array{Value(json::Object{{"apiGroups", Value(Texts({""}))},
                                                     {"resources", Value(Texts({"pods"}))},
                                                     {"verbs", Value(Texts({"get", "list"}))}})})},
  });
  Value binding(json::Object{
      {"apiVersion", Value("rbac.authorization.k8s.io/v1")},
      {"kind", Value("RoleBinding")},
      {"metadata", Value(json::Object{{"name", Value(kAgentName)}})},
      {"roleRef", Value(json::Object{{"apiGroup", Value("rbac.authorization.k8s.io")},
                                     {"kind", Value("Role")},
                                     {"name", Value(kAgentName)}})},
      {"subjects", Value(json::Array{Value(json::Object{{"kind", Value("ServiceAccount")},
                                                        {"name", Value(kAgentName)}})})},
  });
  Value deployment = k8s::Deployment(kAgentName, "agent", kAgentName, Value(std::move(c)), {}, {});
  // Without this the pods would run under the namespace's default account, which the binding above
  // does not cover.
  k8s::Pod(deployment)["serviceAccountName"] = Value(kAgentName);
  // The account is listed ahead of the Deployment that names it, as Kubernetes creates no pod for
  // a service account that does not exist.
  return Objects{std::move(account), std::move(role), std::move(binding), std::move(deployment),
                 k8s::Service(kAgentName, "agent", kAgentName, kAgentPort, kAgentPort, 0)};
}

base::Result<Objects> wiremock(const model::LoadedService& service, int64_t node_port) {
  const model::Service& m = *service.Manifest;
  std::string name = service.Name + "-mock";
  // Port 8080 appears in the arguments, the container's ports, the probe and the Service below,
  // and must change in all of them together.
  json::Object c =
      toolContainer("wiremock", "wiremock/wiremock:3.9.1",
                    Texts({"--port", "8080", "--global-response-templating", "--disable-banner"}),
                    {8080}, probe("", 8080, 3), "256Mi");
  Objects out;
  json::Array volumes;
  // Without a folder of mappings the mock still starts, with no ConfigMap, volume or mounts.
  if (!m.Mock.WireMock.empty()) {
    auto files = wiremock::Read(service.Confined(m.Mock.WireMock));
    if (!files.ok()) return model::Errorf("%s: mock.wiremock: %v", service.Name, files.error());
    auto [config_map, volume] = k8s::Files(name, "mock", *files);
    // Each subPath puts one folder of the volume in its own place, leaving the rest of
    // /home/wiremock as the image has it. The mounts call the volume "files", so k8s::Files must
    // give it that name.
    json::Array mounts{Value(json::Object{{"name", Value("files")},
                                          {"mountPath", Value("/home/wiremock/mappings")},
                                          {"subPath", Value("mappings")}})};
    // The second mount is made only when some file lies under "__files/". With "mappings/a.json"
    // alone there is one mount; adding "__files/b.json" makes two.
    bool bodies = std::any_of(files->begin(), files->end(),
                              [](const auto& file) { return file.first.starts_with("__files/"); });
    if (bodies) {
      mounts.push_back(Value(json::Object{{"name", Value("files")},
                                          {"mountPath", Value("/home/wiremock/__files")},
                                          {"subPath", Value("__files")}}));
    }
    c["volumeMounts"] = Value(std::move(mounts));
    out.push_back(std::move(config_map));
    volumes.push_back(std::move(volume));
  }
  out.push_back(k8s::Deployment(name, "mock", name, Value(std::move(c)), {}, volumes));
  // The Service bears the real service's name and port, so callers need not know that a mock
  // answers.
  out.push_back(k8s::Service(service.Name, "mock", name, m.Port, 8080, node_port));
  return out;
}

base::Result<Objects> prism(const model::LoadedService& service, int64_t node_port) {
  const model::Service& m = *service.Manifest;
  std::string name = service.Name + "-mock";
  // The contract is read first, so that a failure returns before any object is built.
  auto text = contract::OpenAPIText(contract::Of(service, m.OpenAPIPath()));
  if (!text.ok()) return model::Error(text.error().Text());
  json::Object c = toolContainer(
      "prism", "stoplight/prism:5",
      Texts({"mock", "-h", "0.0.0.0", "-p", "4010", "--multiprocess=false", "/spec/openapi.yaml"}),
      {4010}, probe("", 4010, 3), "256Mi");
  c["volumeMounts"] = Value(
      json::Array{Value(json::Object{{"name", Value("spec")}, {"mountPath", Value("/spec")}})});
  // The volume refers to the ConfigMap by the name given to it below, which is also that of the
  // Deployment.
  json::Array volumes{Value(json::Object{
      {"name", Value("spec")}, {"configMap", Value(json::Object{{"name", Value(name)}})}})};
  return Objects{k8s::ConfigMap(name, "mock", {{"openapi.yaml", *text}}),
                 k8s::Deployment(name, "mock", name, Value(std::move(c)), {}, volumes),
                 k8s::Service(service.Name, "mock", name, m.Port, 4010, node_port)};
}

}  // namespace morlisk::render

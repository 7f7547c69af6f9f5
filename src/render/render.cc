/*
 * Turns a flow's plan into its ordered list of objects. Render first has a helper build the agent,
 * infrastructure and service objects, then hashes that list into the shape annotation, and only
 * after that writes the namespace into the objects and puts the Namespace object in front. An
 * error from a builder ends the rendering, so callers get either the whole list or the error.
 */
#include "render/render.h"

#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "infra/registry.h"
#include "json/value.h"
#include "render/parts.h"

namespace morlisk::render {
namespace {

base::Result<Objects> objects(const model::LoadedWorkspace& ws, const plan::Plan& plan,
                              const StringMap& image_ids, const std::string& runtime_image,
                              bool shared) {
  Objects out;
  if (!runtime_image.empty()) {
    ASSIGN_OR_RETURN(out, agent(ws, plan, runtime_image));
  }
  for (const auto& [name, contents] : plan.Infra) {
    ASSIGN_OR_RETURN(auto kind, infra::In(ws, name));
    Objects own = kind->Resources(contents);
    // A front is placed before infrastructure only when there is a runtime image, because inFront
    // needs that image.
    if (auto fronted = infra::As<infra::Fronted>(kind); fronted && !runtime_image.empty()) {
      own = inFront(std::move(own), fronted->Front(), runtime_image);
    }
    for (auto& o : own) out.push_back(std::move(o));
  }
  for (const plan::Service& planned : plan.Services) {
    std::shared_ptr<const model::LoadedService> service = ws.MustService(planned.Name);
    const model::Service& m = *service->Manifest;
    // Zero means no node port. The number goes to the service's own objects and to its proxy; once
    // withProxy has run, only the proxy's Service carries it.
    int64_t node_port = planned.Name == plan.Entrypoint && !shared ? kEntrypointNodePort : 0;
    base::Result<Objects> own = Objects{};
    switch (planned.Mode) {
      case plan::Mode::kLocal:
      case plan::Mode::kImage:
        own = realService(ws, *service, node_port, image_ids, planned);
        break;
      case plan::Mode::kWireMock:
        own = wiremock(*service, node_port);
        break;
      case plan::Mode::kPrism:
        own = prism(*service, node_port);
        break;
    }
    if (!own.ok()) return own.error();
    Objects party = std::move(*own);
    if (!runtime_image.empty() && !m.Worker) {
      // Extra ports are passed on for real services only; the proxy of a mock gets an empty list
      // even if the manifest names some.
      std::vector<int64_t> tcp = plan::IsMock(planned.Mode) ? std::vector<int64_t>{} : m.MorePorts;
      party = withProxy(std::move(party), runtime_image,
                        Proxy{planned.Name, "proxy", m.Port, tcp, node_port, ""});
    }
    for (auto& o : party) out.push_back(std::move(o));
  }
  return out;
}

// What is deployed, in short: the workspace folder, each object's kind and name, and the whole
// of every infrastructure object. Services' contents stay out, so new images or settings of a
// service update the namespace in place instead of replacing it.
std::string shape(const model::LoadedWorkspace& ws, const Objects& list) {
  std::string lines = base::DirName(ws.File) + "\n";
  for (const k8s::Value& o : list) {
    lines += k8s::Kind(o) + " " + k8s::Name(o) + "\n";
    // The whole JSON goes in, so changed contents alter the hash even where kinds and names stay
    // the same.
    if (k8s::Role(o) == "infra") lines += json::Write(o) + "\n";
  }
  return base::Sha256Hex(lines).substr(0, 16);
}

}  // namespace

base::Result<Objects> Render(const model::LoadedWorkspace& ws, const plan::Plan& plan,
                             const StringMap& image_ids, const std::string& runtime_image,
                             bool shared) {
  ASSIGN_OR_RETURN(Objects list, objects(ws, plan, image_ids, runtime_image, shared));
  const std::string& ns = ws.Workspace->Cluster.Namespace;
  // The hash is taken before Into runs, so the namespace that Into adds to the objects is not part
  // of it.
  k8s::Value namespace_object = k8s::NamespaceObject(ns, plan.Flow, shape(ws, list));
  if (!plan.Entrypoint.empty()) {
    // This gives "api:8080", for example: the manifest's port, not the node port, and it is
    // written on a shared cluster too.
    namespace_object["metadata"]["annotations"][k8s::kEntrypointAnnotation] =
        base::Format("%s:%d", plan.Entrypoint, ws.MustService(plan.Entrypoint)->Manifest->Port);
  }
  k8s::Into(list, ns);
  Objects out;
  out.reserve(list.size() + 1);
  out.push_back(std::move(namespace_object));
  for (auto& o : list) out.push_back(std::move(o));
  return out;
}

}  // namespace morlisk::render

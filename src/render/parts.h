// The makers of the renderer's objects, one per kind of party: real services and workers, the
// recording proxy, the agent in front of a kind, the agent itself, and the two mocks. Private
// to the renderer; declared here so that each can be tested alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "infra/capability.h"
#include "render/render.h"

namespace morlisk::render {

// A real service (mode 0 or 1): file ConfigMap when it mounts files, Deployment, Service. A
// worker gets no ports, no probe and only a metrics Service.
base::Result<Objects> realService(const model::LoadedWorkspace& ws,
                                  const model::LoadedService& service, int64_t node_port,
                                  const StringMap& image_ids, const plan::Service& planned);
base::Result<Objects> worker(const model::LoadedWorkspace& ws, const model::LoadedService& service,
                             const StringMap& image_ids, const plan::Service& planned);
// The file ConfigMap (when any) and the Deployment of a real service or worker.
base::Result<Objects> serviceDeployment(const model::LoadedWorkspace& ws,
                                        const model::LoadedService& service, k8s::Value container,
                                        const StringMap& image_ids, const plan::Service& planned);

// What a recording proxy stands in front of.
struct Proxy {
  std::string Name;
  // "proxy" for services, "infra" for infrastructure.
  std::string Role;
  int64_t Port = 0;
  std::vector<int64_t> TCP;
  int64_t NodePort = 0;
  std::string Record;
};

// The party's Service renamed "<name>-real" (ClusterIP) behind a proxy that takes its name.
Objects withProxy(Objects objects, const std::string& runtime_image, const Proxy& proxy);
// A kind behind a recording proxy, or behind the agent when the front names an agent port.
Objects inFront(Objects objects, const infra::Front& front, const std::string& runtime_image);
// ServiceAccount, Role, RoleBinding, Deployment and Service "morlisk-agent".
base::Result<Objects> agent(const model::LoadedWorkspace& ws, const plan::Plan& plan,
                            const std::string& runtime_image);
base::Result<Objects> wiremock(const model::LoadedService& service, int64_t node_port);
base::Result<Objects> prism(const model::LoadedService& service, int64_t node_port);

// The readiness probe: an HTTP GET of `path` when there is one, else a TCP connect.
k8s::Value probe(const std::string& path, int64_t port, int64_t period);

}  // namespace morlisk::render

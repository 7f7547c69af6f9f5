// The manifest renderer: one flow's plan as the complete list of Kubernetes objects of its
// namespace (the Namespace first, then the agent, the infrastructure in name order and every
// planned service in plan order with its recording proxy), and the environment of a service.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/result.h"
#include "k8s/objects.h"
#include "model/workspace.h"
#include "plan/plan.h"

namespace morlisk::render {

using Objects = k8s::Objects;
using StringMap = std::map<std::string, std::string>;

// The node port of a flow's entrypoint; kind maps it to the cluster's host port.
inline constexpr int64_t kEntrypointNodePort = 30080;
// The recording proxy's admin port.
inline constexpr int64_t kAdminPort = 9901;
// The agent's port.
inline constexpr int64_t kAgentPort = 8080;
// The per-environment token that the agent and every recording proxy require on their control
// ports: read by reference from the flow's Secret, never written into the objects.
inline constexpr char kTokenEnv[] = "MORLISK_AGENT_TOKEN";
inline constexpr char kTokenKey[] = "agent-token";

// The flow's objects. `image_ids` (service to image identity) marks each real service's pods;
// an empty `runtime_image` renders neither the agent nor recording proxies; with `shared` the
// entrypoint gets no node port. The first problem fails the whole rendering.
base::Result<Objects> Render(const model::LoadedWorkspace& ws, const plan::Plan& plan,
                             const StringMap& image_ids, const std::string& runtime_image,
                             bool shared);

// The environment of a service's container: its manifest's env, then each infrastructure
// requirement's env filled with that kind's outputs, then each service requirement's filled
// with that service's (later ones win). Secret placeholders stay as written.
base::Result<StringMap> ResolveEnv(const model::LoadedWorkspace& ws,
                                   const model::LoadedService& service);

}  // namespace morlisk::render

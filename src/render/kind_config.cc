/*
 * Builds the kind cluster's YAML as text: a fixed part that takes the two ports, then a containerd
 * patch when asked for.
 */
#include "render/kind_config.h"

#include "base/format.h"
#include "render/render.h"

namespace morlisk::render {

std::string KindConfig(int64_t host_port, bool registry_mirrors) {
  std::string text = base::Format(
      "kind: Cluster\n"
      "apiVersion: kind.x-k8s.io/v1alpha4\n"
      "nodes:\n"
      "  - role: control-plane\n"
      "    extraPortMappings:\n"
      "      - containerPort: %d\n"
      "        hostPort: %d\n"
      "        listenAddress: \"127.0.0.1\"\n"
      "        protocol: TCP\n",
      kEntrypointNodePort, host_port);
  if (registry_mirrors) {
    // The patch is a top-level key, so it can simply follow the nodes list.
    text +=
        "containerdConfigPatches:\n"
        "  - |-\n"
        "    [plugins.\"io.containerd.grpc.v1.cri\".registry]\n"
        "      config_path = \"/etc/containerd/certs.d\"\n";
  }
  return text;
}

}  // namespace morlisk::render

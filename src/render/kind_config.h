// The kind cluster's configuration: the entrypoint's node port mapped to a port of this
// machine's loopback, and, with the local registry, containerd reading per-registry mirrors.
#pragma once

#include <cstdint>
#include <string>

namespace morlisk::render {

std::string KindConfig(int64_t host_port, bool registry_mirrors);

}  // namespace morlisk::render

// The local registry beside the cluster and the registry mirrors of the kind nodes, with the
// reading of image references that they rest on.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace morlisk::execx {

inline constexpr char kRegistryName[] = "kind-registry";

struct ImageParts {
  std::string host;
  std::string path;
  std::string tag;
};

// Registry host, repository path and tag of an image reference.
ImageParts SplitImage(const std::string& reference);
// The distinct registry hosts of the references, ascending.
std::vector<std::string> ImageHosts(const std::vector<std::string>& references);
// Whether the host is "localhost" or "127.0.0.1", with any port or none.
bool OnThisMachine(const std::string& host);
// The upstream URL of a registry host in a mirror file.
std::string registryServer(const std::string& host);
// Whether a text is a registry host (name or address, optional port) that may name a folder.
bool registryHostOK(const std::string& host);

// The three forms of a node's mirror file.
std::string ownMirror();
std::string upstreamMirror(const std::string& host);
std::string thisMachineMirror(const std::string& host, const std::string& address);

// The Accept header of a manifest probe.
std::string manifestAccept();

}  // namespace morlisk::execx

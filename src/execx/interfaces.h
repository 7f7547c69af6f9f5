// What the engine asks of the cluster and of the container engine. The engine holds the
// adapters behind these interfaces so that its own tests can put fakes in their place.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "model/workspace.h"

namespace morlisk::execx {

// Whether the cluster exists; a cluster that exists may still come with an error (its
// kubeconfig could not be had).
struct Existence {
  bool exists = false;
  std::optional<base::Error> error;
};

// The flow deployed in the namespace and the fingerprint of what it deploys.
struct FlowShape {
  std::string flow;
  std::string shape;
};

// The entry service of the flow that is up, and its port.
struct Entry {
  std::string service;
  int port = 0;
};

// Gives the cluster lock back; called once.
using Release = std::function<void()>;

// An open port-forward: its local HTTP address and the function that ends it (callable more
// than once; when it returns, kubectl has ended).
struct Forwarding {
  std::string address;
  std::function<void()> stop;
};

class ClusterInterface {
 public:
  virtual ~ClusterInterface() = default;
  virtual FlowShape Active(const base::Context& ctx) const = 0;
  virtual base::Result<void> Apply(const base::Context& ctx, const std::string& path) const = 0;
  virtual base::Result<void> ApplySecret(const base::Context& ctx,
                                         std::string_view manifest) const = 0;
  virtual base::Result<void> Create(const base::Context& ctx,
                                    const std::string& config_path) const = 0;
  virtual base::Result<void> Delete(const base::Context& ctx) const = 0;
  virtual base::Result<void> DeleteNamespace(const base::Context& ctx) const = 0;
  virtual Existence Exists(const base::Context& ctx) const = 0;
  virtual base::Result<Forwarding> Forward(const base::Context& ctx, const std::string& service,
                                           int port) const = 0;
  virtual int HostPort(const base::Context& ctx, int container_port) const = 0;
  virtual base::Result<Release> Lock(const base::Context& ctx, const std::string& holder,
                                     std::function<void(const std::string&)> wait) const = 0;
  virtual base::Result<void> WaitRollouts(const base::Context& ctx,
                                          const std::vector<std::string>& names,
                                          base::Duration timeout) const = 0;
};

class DockerInterface {
 public:
  virtual ~DockerInterface() = default;
  virtual base::Result<void> Build(const base::Context& ctx, std::ostream* out,
                                   const model::LoadedService& service,
                                   const std::string& image) const = 0;
  virtual std::string ImageID(const base::Context& ctx, const std::string& image) const = 0;
};

}  // namespace morlisk::execx

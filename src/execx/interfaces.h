// What the engine asks of the cluster and of the container engine. The engine holds the
// adapters behind these interfaces so that its own tests can put fakes in their place.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "execx/logins.h"
#include "execx/restart.h"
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

// A result that keeps what was done before a failure (files written, Deployments restored).
template <class T>
struct WithError {
  T value{};
  std::optional<base::Error> error;
};

// Whether a registry holds a copy of an image, and its digest.
struct RegistryCopy {
  std::string digest;
  bool present = false;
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
  virtual base::Result<std::map<std::string, std::string>> Digests(
      const base::Context& ctx) const = 0;
  virtual Existence Exists(const base::Context& ctx) const = 0;
  virtual base::Result<Forwarding> Forward(const base::Context& ctx, const std::string& service,
                                           int port) const = 0;
  virtual int HostPort(const base::Context& ctx, int container_port) const = 0;
  virtual base::Result<void> LoadImages(const base::Context& ctx,
                                        const std::vector<std::string>& images) const = 0;
  virtual base::Result<Release> Lock(const base::Context& ctx, const std::string& holder,
                                     std::function<void(const std::string&)> wait) const = 0;
  virtual std::string LogSince(const base::Context& ctx, const std::string& service,
                               const base::Time& since) const = 0;
  virtual base::Result<void> Restart(const base::Context& ctx, const std::string& deployment,
                                     const Overrides& overrides,
                                     const SecretKeys& from_secret = {}) const = 0;
  virtual WithError<std::vector<std::string>> RestoreEnv(const base::Context& ctx) const = 0;
  virtual WithError<int> SaveLogs(
      const base::Context& ctx, const std::vector<std::string>& services, const std::string& folder,
      const std::function<std::string(const std::string&)>& redact) const = 0;
  virtual std::string ServiceLog(const base::Context& ctx, const std::string& service,
                                 int lines) const = 0;
  // One value of a Secret of the namespace, read without showing it.
  virtual base::Result<std::string> SecretValue(const base::Context& ctx,
                                                const std::string& secret,
                                                const std::string& key) const = 0;
  virtual base::Result<void> UseRegistry(const base::Context& ctx,
                                         const std::vector<std::string>& hosts) const = 0;
  virtual base::Result<void> UseThisMachine(const base::Context& ctx,
                                            const std::vector<std::string>& hosts) const = 0;
  virtual base::Result<void> WaitRollouts(const base::Context& ctx,
                                          const std::vector<std::string>& names,
                                          base::Duration timeout) const = 0;
};

class DockerInterface {
 public:
  virtual ~DockerInterface() = default;
  virtual ImageAnswer Ask(const base::Context& ctx, const std::string& image) const = 0;
  virtual base::Result<void> Build(const base::Context& ctx, std::ostream* out,
                                   const model::LoadedService& service,
                                   const std::string& image) const = 0;
  virtual base::Result<std::string> BuildRuntime(const base::Context& ctx,
                                                 const std::string& version) const = 0;
  virtual base::Result<void> EnsureRegistry(const base::Context& ctx, int port) const = 0;
  virtual std::string ImageID(const base::Context& ctx, const std::string& image) const = 0;
  virtual base::Result<std::map<std::string, Login>> Logins(
      const base::Context& ctx, const std::vector<std::string>& hosts) const = 0;
  virtual RegistryCopy RegistryHas(const base::Context& ctx, const std::string& image) const = 0;
};

}  // namespace morlisk::execx

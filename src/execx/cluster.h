// The cluster handle: one kind cluster and one namespace in it, with the writer on which its
// commands are echoed. Every kind and kubectl program that works on the cluster is prepared
// here with the tool's own kubeconfig, so the user's kubeconfig is never read or changed.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "execx/interfaces.h"
#include "execx/pods.h"
#include "execx/restart.h"
#include "execx/rollout.h"
#include "execx/tool.h"
#include "model/records.h"

namespace morlisk::execx {

struct Cluster : ClusterInterface {
  std::string Name;
  std::string Namespace;
  std::ostream* Out = nullptr;  // absent: nothing is shown

  std::string Context() const { return "kind-" + Name; }
  std::string node() const { return Name + "-control-plane"; }
  // <cache>/morlisk/kube/<Name>.yaml; its folder is made (mode 0700) whenever asked.
  base::Result<std::string> Kubeconfig() const;
  // command of the tool runner with KUBECONFIG naming the own kubeconfig.
  Prepared command(const base::Context& ctx, const std::string& program,
                   const std::vector<std::string>& args) const;
  // Echoed on Out, output to Out.
  base::Result<void> run(const base::Context& ctx, const std::string& program,
                         const std::vector<std::string>& args) const;
  // "--context", the context, "-n", the namespace, then the arguments.
  std::vector<std::string> Args(const std::vector<std::string>& args) const;
  // kubectl with Args, prepared and not started (the terminal's streams are the caller's).
  Prepared Kubectl(const base::Context& ctx, const std::vector<std::string>& args) const;
  // The cluster's kubectl query: standard output trimmed and true, or on failure standard
  // error trimmed and false; a program that cannot start gives empty text and false.
  Captured kubectl(const base::Context& ctx, const std::vector<std::string>& args) const;

  Existence Exists(const base::Context& ctx) const override;
  // Makes sure that the own kubeconfig exists, exporting it from kind when missing.
  base::Result<void> reach(const base::Context& ctx) const;
  int HostPort(const base::Context& ctx, int container_port) const override;
  base::Result<void> Create(const base::Context& ctx,
                            const std::string& config_path) const override;
  base::Result<void> Delete(const base::Context& ctx) const override;
  FlowShape Active(const base::Context& ctx) const override;
  base::Result<Entry> Entrypoint(const base::Context& ctx) const;
  base::Result<void> DeleteNamespace(const base::Context& ctx) const override;
  base::Result<void> Apply(const base::Context& ctx, const std::string& path) const override;
  base::Result<void> ApplySecret(const base::Context& ctx,
                                 std::string_view manifest) const override;
  base::Result<std::string> SecretValue(const base::Context& ctx, const std::string& secret,
                                        const std::string& key) const override;
  base::Result<std::vector<std::string>> Limits(const base::Context& ctx) const;
  base::Result<std::string> NodeMemory(const base::Context& ctx) const;
  base::Result<void> Status(const base::Context& ctx) const;

  // The cluster lock (lock.cc).
  base::Result<Release> Lock(const base::Context& ctx, const std::string& holder,
                             std::function<void(const std::string&)> wait) const override;
  // A port-forward to a Service (ports.cc).
  base::Result<Forwarding> Forward(const base::Context& ctx, const std::string& service,
                                   int port) const override;
  // The rollout watch (rollout.cc).
  base::Result<void> WaitRollouts(const base::Context& ctx, const std::vector<std::string>& names,
                                  base::Duration timeout) const override;
  // Image loading (images.cc).
  base::Result<void> LoadImages(const base::Context& ctx,
                                const std::vector<std::string>& images) const override;
  std::vector<std::string> loaded(const base::Context& ctx) const;
  std::map<std::string, std::string> nodeImages(const base::Context& ctx) const;

  // Registry mirrors on the nodes (registry.cc).
  base::Result<void> UseRegistry(const base::Context& ctx,
                                 const std::vector<std::string>& hosts) const override;
  base::Result<void> UseThisMachine(const base::Context& ctx,
                                    const std::vector<std::string>& hosts) const override;
  base::Result<std::vector<std::string>> nodes(const base::Context& ctx) const;

  // Service logs and image digests (logs.cc).
  std::string ServiceLog(const base::Context& ctx, const std::string& service,
                         int lines) const override;
  std::string LogSince(const base::Context& ctx, const std::string& service,
                       const base::Time& since) const override;
  base::Result<std::map<std::string, std::string>> Digests(const base::Context& ctx) const override;
  WithError<int> SaveLogs(
      const base::Context& ctx, const std::vector<std::string>& services, const std::string& folder,
      const std::function<std::string(const std::string&)>& redact) const override;

  // The pod table (pods.cc).
  base::Result<std::vector<Pod>> Pods(const base::Context& ctx) const;
  std::map<std::string, std::vector<std::string>> warnings(const base::Context& ctx) const;

  // Environment restarts (restart.cc).
  base::Result<void> Restart(const base::Context& ctx, const std::string& deployment,
                             const Overrides& overrides,
                             const SecretKeys& from_secret = {}) const override;
  WithError<std::vector<std::string>> RestoreEnv(const base::Context& ctx) const override;
  base::Result<void> replace(const base::Context& ctx, json::Value deployment,
                             const std::string& name) const;

  // One snapshot of the namespace's Deployments and pods.
  base::Result<std::vector<item>> rolloutItems(const base::Context& ctx) const;
  // The diagnosis of a Deployment that is not ready, with its pod's log tail or events.
  base::Error notReady(const base::Context& ctx, const std::string& name, const item& pod,
                       const std::string& problem_text, const std::string& suffix) const;
  // The tail of a pod's log: the previous run of a container that restarted and runs again.
  std::string log(const base::Context& ctx, int lines, const item& pod) const;
  // One kubectl logs run; empty when kubectl fails or has no logs to give.
  std::string logs(const base::Context& ctx, const std::vector<std::string>& args) const;
  // The pod's Warning events, one "reason: message" line each.
  std::string events(const base::Context& ctx, const std::string& pod) const;
};

// The handle of the workspace's cluster record, without a writer.
Cluster ClusterOf(const model::Cluster& record);

// A line of the image load record.
std::string record(const std::string& image, const std::string& local_id,
                   const std::string& node_id);

// The host port in the first line of docker's port answer; 0 when there is none.
int portOf(std::string_view answer);

}  // namespace morlisk::execx

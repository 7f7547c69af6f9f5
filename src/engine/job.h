// One environment operation of the engine: the workspace, the plan being deployed and the
// cluster, with what the deploy learns on the way (a fresh namespace, image identities, the
// agent's token). Private to the engine package.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agentapi/client.h"
#include "agentapi/records.h"
#include "engine/engine.h"
#include "infra/capability.h"
#include "k8s/objects.h"
#include "runner/runner.h"

namespace morlisk::engine {

// The Service and port of the in-cluster agent.
inline constexpr char kAgentService[] = "morlisk-agent";
inline constexpr int kAgentPort = 8080;
// The container port that kind maps to the entrypoint's host port.
inline constexpr int kEntrypointPort = 30080;
// The Secret of the restart values that hold secrets.
inline constexpr char kRestartSecret[] = "morlisk-restarts";
// The file of the seeded tables in the flow work folder.
inline constexpr char kSeededFile[] = "seeded.json";

// A connected agent: the client and the end of its port-forward.
struct connection {
  std::unique_ptr<agentapi::AgentClient> client;
  std::function<void()> stop;
};

// What a flow run gives: the cases finished, and why it stopped early.
struct ran {
  runner::Result result;
  std::optional<base::Error> error;
};

struct job {
  Engine* e = nullptr;
  std::shared_ptr<const model::LoadedWorkspace> lw;
  plan::Plan p;
  std::shared_ptr<const execx::ClusterInterface> cl;
  // The namespace was made anew by this deploy.
  bool fresh = false;
  // Environment variables saved by a restart must be put back before the next scenario.
  bool changed = false;
  // Service to the image identity deployed for it.
  std::map<std::string, std::string> ids;
  // The per-environment agent token: made with a new namespace, otherwise read from the
  // namespace's Secret; kept only there and here.
  std::string token;
  // The restart values that carry secrets, by "<deployment>.<variable>": they reach the
  // deployments only through the Secret "morlisk-restarts".
  std::map<std::string, std::string> restartValues;

  const model::Workspace& workspace() const { return *lw->Workspace; }
  // The flow work folder, made when needed.
  base::Result<std::string> work() const;

  // The deploy (deploy.cc).
  base::Result<std::string> deploy(const base::Context& ctx, const DeployOptions& options);
  base::Result<void> useCluster(const base::Context& ctx);
  base::Result<void> namespaceStage(const base::Context& ctx, const k8s::Value& ns);
  base::Result<std::string> apply(const base::Context& ctx, k8s::Objects objects,
                                  const std::string& stamp, base::Duration timeout);
  base::Result<void> applyTo(const base::Context& ctx, const std::string& path,
                             const k8s::Objects& objects);
  base::Result<void> rollouts(const base::Context& ctx, const k8s::Objects& objects,
                              base::Duration timeout);
  base::Result<void> room(const base::Context& ctx, int64_t bytes);

  // Secrets and logins (secrets.cc).
  base::Result<void> putSecrets(const base::Context& ctx, const k8s::Value& ns,
                                const std::string& folder, const std::map<std::string, std::string>& taken);
  base::Result<void> logins(const base::Context& ctx, const k8s::Value& ns,
                            const std::string& folder);
  // The agent token of a namespace that is kept or deployed elsewhere.
  base::Result<void> readToken(const base::Context& ctx);
  // The overrides of a restart whose values hold secrets, moved into the Secret
  // "morlisk-restarts"; gives where each such variable reads its value.
  base::Result<execx::SecretKeys> restartSecrets(const base::Context& ctx,
                                                 const std::string& deployment,
                                                 const execx::Overrides& overrides);

  // Images (images.cc).
  base::Result<std::string> loadImages(const base::Context& ctx, const DeployOptions& options);
  base::Result<void> checkPublished(const base::Context& ctx);
  base::Result<void> build(const base::Context& ctx);
  base::Result<void> buildAll(const base::Context& ctx, const std::vector<plan::Service>& services);

  // Infrastructure preparation (prepare.cc).
  infra::Flow flowFor(const std::string& name) const;
  std::map<std::string, std::shared_ptr<const infra::Preparer>> preparers() const;
  base::Result<void> prepare(const base::Context& ctx,
                             const std::map<std::string, std::shared_ptr<const infra::Preparer>>& kinds);

  // The flow run (run.cc).
  base::Result<connection> agent(const base::Context& ctx);
  ran run(const base::Context& ctx, const corvinth::FlowPtr& flow, const TestOptions& options);
  base::Result<void> consumers(const base::Context& ctx, agentapi::AgentClient& client);
  base::Result<std::unique_ptr<runner::Runner>> makeRunner(agentapi::AgentClient& client,
                                                           bool reset_all);
  base::Result<void> waitFor(const base::Context& ctx, agentapi::AgentClient& client,
                             const std::vector<std::string>& deployments);
  std::map<std::string, runner::Version> versions(const base::Context& ctx);
  void saveLogs(const base::Context& ctx);

  // Seeded tables and data clean-up (seeded.cc).
  base::Result<agentapi::ResetRequest> resetFor() const;
  base::Result<std::map<std::string, Texts>> seeded(agentapi::AgentClient& client,
                                                    const Texts& databases);
  base::Result<void> forgetSeeded();
  base::Result<void> afterUp(const base::Context& ctx);
  base::Result<void> clean(agentapi::AgentClient& client, runner::Runner& r, bool keep_data);
};

// The addresses that the agent must reach: every non-worker service (its port, its "-real"
// port and the proxy's admin port), then the infrastructure's.
Texts addresses(const model::LoadedWorkspace& ws, const plan::Plan& p);
Texts infraAddresses(const model::LoadedWorkspace& ws, const plan::Plan& p);

// The reason to replace the live namespace; empty when it is kept.
std::string replaces(const std::string& active_flow, const std::string& active_shape,
                     const k8s::Value& ns);

// A new agent token from the system's cryptographic source.
base::Result<std::string> newToken();

// The error of a failed step when the context has ended: ErrCancelled.
base::Error cancelledOr(const base::Context& ctx, const base::Error& err);

}  // namespace morlisk::engine

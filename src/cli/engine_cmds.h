// What the commands that drive the engine share: the deploy flags, the tool check, the engine
// that a command makes and the cluster handle of a workspace.
#pragma once

#include <memory>
#include <ostream>

#include "base/context.h"
#include "base/result.h"
#include "cli/root.h"
#include "engine/engine.h"
#include "execx/cluster.h"
#include "execx/docker.h"
#include "model/workspace.h"

namespace morlisk::cli {

// --timeout, --skip-build and --no-wait.
void deployFlags(Command& cmd, engine::DeployOptions& options);
// Fails with "<problems> (run 'morlisk doctor')" when a required tool is missing.
base::Result<void> requireTools(const base::Context& ctx);
// An engine with the version, standard output, --no-wait and the command line as lock holder.
std::unique_ptr<engine::Engine> newEngine();
// The workspace's cluster, echoing on `out` (none: silent).
execx::Cluster clusterHandle(const model::LoadedWorkspace& ws, std::ostream* out);
// The agent program that this build carries.
execx::AgentProgram agentProgram();

}  // namespace morlisk::cli

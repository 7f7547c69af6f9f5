// The commands that act on the workspace's kind cluster: up brings a flow's environment up,
// status shows what is deployed, down deletes the cluster. The deploy flags are shared with
// test.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "cli/engine_cmds.h"
#include "cli/planning.h"
#include "cli/root.h"
#include "embedded/runtime.h"
#include "engine/engine.h"
#include "execx/cluster.h"
#include "execx/docker.h"
#include "load/loader.h"
#include "model/errors.h"

namespace morlisk::cli {

// Registers up, status and down, and supplies the helpers with which commands drive the engine.
// Registration only fills in the Command; the cmd.run lambdas execute later, so what they need is
// held by shared pointers or read from state() at that point. up checks the tools, makes a plan
// and gives it to an engine, down uses an engine without a plan, and status asks the cluster
// handle directly.
void deployFlags(Command& cmd, engine::DeployOptions& options) {
  CLI::App& app = *cmd.app;
  // CLI11 keeps a reference to this string and writes to it during parsing, after this function
  // has returned. The pointer copied into check_flags keeps it alive.
  auto timeout = std::make_shared<std::string>("5m0s");
  app.add_option("--timeout", *timeout, "rollout timeout per deployment")
      ->capture_default_str()
      ->type_name("duration");
  app.add_flag("--skip-build", options.SkipBuild,
               "do not rebuild --local images (reuse what is in Docker)");
  app.add_flag("--no-wait", state().noWait,
               "fail if another morlisk is using the cluster, instead of waiting for it to finish");
  auto before = cmd.check_flags;
  // Runs the earlier check first, so flags registered before these keep their validation. options
  // is held by reference, here and by --skip-build, so the caller must keep it alive as long as
  // the command; addUp does so by capturing it in cmd.run. Timeout is set here, so even the
  // default 5m0s arrives through this check.
  cmd.check_flags = [before, timeout, &options]() -> base::Result<void> {
    if (before) TRY(before());
    auto d = base::ParseDuration(*timeout);
    if (!d.ok()) return model::Errorf("invalid argument %q for \"--timeout\" flag: %s", *timeout,
                                      d.error().Text());
    options.Timeout = *d;
    return base::Ok();
  };
}

base::Result<void> requireTools(const base::Context& ctx) {
  engine::Texts problems = engine::CheckTools(ctx);
  if (problems.empty()) return base::Ok();
  // With just kind missing this reads "kind not found (run 'morlisk doctor')"; further problems
  // are joined with semicolons ahead of the hint.
  return model::Errorf("%s (run 'morlisk doctor')", base::Join(problems, "; "));
}

// Copies state() at the time of the call, so call it from a command's run, once the flags have
// been parsed.
std::unique_ptr<engine::Engine> newEngine() {
  auto e = std::make_unique<engine::Engine>();
  e->Version = kVersion;
  e->Out = &std::cout;
  e->NoWait = state().noWait;
  // The words up, --flow and checkout become "morlisk up --flow checkout"; with no words, the trim
  // removes the space after the name.
  e->What = std::string(base::TrimSpace("morlisk " + base::Join(state().commandLine, " ")));
  e->agentProgram = agentProgram();
  return e;
}

execx::AgentProgram agentProgram() { return &embedded::Runtime; }

// The handle stores the bare pointer, so the stream must outlive it.
execx::Cluster clusterHandle(const model::LoadedWorkspace& ws, std::ostream* out) {
  execx::Cluster c = execx::ClusterOf(ws.Workspace->Cluster);
  c.Out = out;
  return c;
}

namespace {

base::Result<model::LoadedWorkspace> fileOnly() { return load::File(state().workspace); }

void addUp(Root& root) {
  Command& cmd = root.Add("up", "run",
                          "Create/reuse the kind cluster, build local services, deploy the flow "
                          "and wait",
                          Args::Paths(".corvinth files or directories"));
  cmd.use = "(--flow <name> | --together) [.corvinth files or directories...]";
  cmd.examples = {"  morlisk up --flow checkout --local orders",
                  "  morlisk up --flow checkout --local orders=../orders   # your working copy"};
  auto flags = std::make_shared<planFlags>();
  auto options = std::make_shared<engine::DeployOptions>();
  flags->Register(cmd);
  deployFlags(cmd, *options);
  cmd.run = [flags, options](const base::Context& ctx,
                             const std::vector<std::string>& args) -> base::Result<void> {
    // Comes before planning, so a missing program is reported even when the flow name is wrong
    // too.
    TRY(requireTools(ctx));
    ASSIGN_OR_RETURN(planFlags::Planned planned, flags->makePlan(ctx, args));
    printPlan(planned.ws, planned.plan);
    auto e = newEngine();
    ASSIGN_OR_RETURN(std::string path, e->Up(ctx, planned.ws, planned.plan, *options));
    // The engine writes to std::cout; flushing puts its lines ahead of what Out prints next.
    std::cout.flush();
    Out(base::Format("\nOK flow '%s' is up\n", planned.plan.Flow));
    if (!planned.plan.Entrypoint.empty()) {
      // 30080 is the port on the cluster's node; HostPort looks up its counterpart on this
      // machine, which can differ, such as 30081.
      int port = clusterHandle(planned.ws, nullptr).HostPort(ctx, 30080);
      Out(base::Format("  entrypoint %s -> http://localhost:%d\n", planned.plan.Entrypoint, port));
    }
    Out("  other services: morlisk kubectl port-forward svc/<name> <localPort>:<port>\n");
    Out("  manifests: " + path + "\n");
    return base::Ok();
  };
}

void addStatus(Root& root) {
  Command& cmd = root.Add("status", "run", "Show the deployments, pods and services of the active flow",
                          Args::Unchecked());
  cmd.run = [](const base::Context& ctx, const std::vector<std::string>&) -> base::Result<void> {
    ASSIGN_OR_RETURN(model::LoadedWorkspace ws, fileOnly());
    std::cout.flush();
    execx::Cluster c = clusterHandle(ws, &std::cout);
    execx::Existence there = c.Exists(ctx);
    if (there.error) return *there.error;
    if (!there.exists) {
      Out(base::Format("cluster '%s' does not exist (run 'morlisk up')\n", c.Name));
      return ErrSilent();
    }
    std::string flow = c.Active(ctx).flow;
    // Thirteen columns hold the longest label, the 12 characters of "active flow:", and one space,
    // so the values line up.
    Out(base::Format("%-13s%s\n", "active flow:", flow.empty() ? "(none)" : flow));
    Out(base::Format("%-13shttp://localhost:%d\n", "entrypoint:", c.HostPort(ctx, 30080)));
    if (ws.Workspace->Registry.Local) {
      execx::Docker docker;
      Out(base::Format("%-13s%s\n", "registry:", docker.RegistryHost(ctx)));
    }
    // Out's lines have to be written before Status echoes its kubectl command on std::cout.
    std::fflush(stdout);
    return c.Status(ctx);
  };
}

void addDown(Root& root) {
  Command& cmd =
      root.Add("down", "run", "Delete the kind cluster (and everything in it)", Args::Unchecked());
  cmd.run = [](const base::Context& ctx, const std::vector<std::string>&) -> base::Result<void> {
    ASSIGN_OR_RETURN(model::LoadedWorkspace ws, fileOnly());
    auto e = newEngine();
    // down registers no --no-wait flag, so it waits for another user of the cluster whatever
    // newEngine copied from state().
    e->NoWait = false;
    ASSIGN_OR_RETURN(bool removed, e->Down(ctx, ws));
    std::cout.flush();
    if (removed) {
      Out("OK cluster deleted\n");
    } else {
      // Unlike in status, a missing cluster is a success here: it is the result that down was
      // asked for.
      Out(base::Format("cluster '%s' does not exist; nothing to do\n", ws.Workspace->Cluster.Name));
    }
    return base::Ok();
  };
}

}  // namespace

void addEnvironment(Root& root) {
  addUp(root);
  addStatus(root);
  addDown(root);
}

}  // namespace morlisk::cli

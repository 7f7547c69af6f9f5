// The environment engine: the one object through which the command line, the web interface and
// the team server bring a flow's environment up on the kind cluster, take it down and run a
// test. It reaches the cluster and Docker only through the interfaces of execx, and the
// in-cluster agent only through the agent client; everything it writes itself passes through
// secret hiding.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "corvinth/catalog.h"
#include "execx/docker.h"
#include "execx/interfaces.h"
#include "json/value.h"
#include "model/workspace.h"
#include "plan/entry.h"
#include "plan/plan.h"
#include "runner/records.h"
#include "secret/secret.h"

namespace morlisk::engine {

using Texts = std::vector<std::string>;

// How a deploy waits and builds.
struct DeployOptions {
  // Handed to every rollout wait.
  base::Duration Timeout = std::chrono::seconds(300);
  // Use the local images as they are.
  bool SkipBuild = false;
};

// The cluster shared by the teams of one team server; one value given to every team's engine.
struct Shared {
  // Admits or refuses a flow's memory (bytes); `say` shows a message.
  std::function<base::Result<void>(const base::Context&, const model::LoadedWorkspace&, int64_t,
                                   const std::function<void(const std::string&)>&)>
      Room;
  // Serialises the cluster-wide steps of the team engines.
  std::mutex one;
};

// What OnEvent receives: a deploy stage, a plan or the runner's progress.
struct Event {
  std::string Type;  // "stage", "plan" or "progress"
  std::string Flow;
  std::string Stage;
  std::string Status;
  std::string Msg;
  std::optional<plan::PlanView> Plan;
  std::optional<runner::Progress> Progress;
};

// The event's JSON form: "type" and "flow" always, the others only when set.
json::Value ToJSON(const Event& e);

// The options of one test run, passed by value.
struct TestOptions {
  // Handed to planning; Test sets NoDeploy from SkipDeploy.
  plan::PlanChoices Choices;
  DeployOptions Deploy;
  // Run against what is already deployed.
  bool SkipDeploy = false;
  // Reset before every scenario.
  bool Reset = false;
  // Do not clean what other runs left.
  bool KeepData = false;
  // The scenarios chosen to run; none: all.
  std::optional<corvinth::Selection> Only;
  // All flows in one environment.
  bool Together = false;
};

// Flow name to (service name to mode text).
using Modes = std::map<std::string, std::map<std::string, std::string>>;

// What Test gives: the result and the modes also when it fails.
struct TestOutcome {
  runner::Result Result;
  engine::Modes Modes;
  std::optional<base::Error> Error;
};

// A required tool and how to install it.
struct Tool {
  std::string Name;
  std::string Hint;
};
// docker, kind and kubectl, in this order.
const std::vector<Tool>& Tools();

// The problems with the required tools: "<tool> not found", "docker daemon is not running".
Texts CheckTools(const base::Context& ctx);

// The mark of a failure of the cluster stage, which ends a whole test run; test with Is.
const base::Error& ClusterFailure();
// Whether the error is (or wraps) a failure of the cluster stage.
bool IsClusterFailure(const base::Error& err);

// Makes the cluster handle of a workspace's cluster record.
using ClusterFactory =
    std::function<std::shared_ptr<const execx::ClusterInterface>(const model::Cluster&)>;

struct job;

class Engine {
 public:
  std::string Version;
  // Where all console text goes; none: standard output.
  std::ostream* Out = nullptr;
  std::function<void(const Event&)> OnEvent;
  // Called by Test with each plan before it is deployed.
  std::function<void(const model::LoadedWorkspace&, const plan::Plan&)> OnPlan;
  // Who holds the cluster lock; empty: "morlisk".
  std::string What;
  // Fail at once when another process holds the cluster lock.
  bool NoWait = false;
  engine::Shared* Shared = nullptr;
  // The team's secrets file; read only with Shared.
  std::string Secrets;

  // Test hooks: the cluster of a workspace, the container engine, the time.
  ClusterFactory cluster;
  std::shared_ptr<const execx::DockerInterface> docker;
  std::function<base::Time()> now;
  // The agent program that the agent image is built with (the embedded agent).
  execx::AgentProgram agentProgram;

  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Brings the plan's environment up in five stages; gives the path of the applied
  // "resources.yaml".
  base::Result<std::string> Up(const base::Context& ctx, const model::LoadedWorkspace& ws,
                               const plan::Plan& plan, const DeployOptions& options);
  // Removes the kind cluster (the team's namespace on a shared cluster); whether something
  // was removed.
  base::Result<bool> Down(const base::Context& ctx, const model::LoadedWorkspace& ws);
  // Plans, deploys and runs the flows, in the order given.
  TestOutcome Test(const base::Context& ctx, const model::LoadedWorkspace& ws,
                   const corvinth::Catalog& catalog, const Texts& flows,
                   const TestOptions& options);

  // What the engine's parts share (engine.cc).
  std::ostream& raw();
  // The secret-hiding writer over raw(), made on first use.
  secret::Writer& out();
  void write(std::string_view text);
  template <class... A>
  void say(std::string_view format, const A&... args) {
    write("  " + base::Format(format, args...) + "\n");
  }
  template <class... A>
  void print(std::string_view format, const A&... args) {
    write(base::Format(format, args...));
  }
  void emit(const Event& e);
  void stage(const std::string& flow, const std::string& name, int number);
  void done(const std::string& flow, const std::string& name,
            const std::optional<base::Error>& err);
  base::Error hide(const base::Error& err) const;
  std::string hideText(const std::string& text) const;
  void sayTime();
  base::Result<execx::Release> lock(const base::Context& ctx, const model::LoadedWorkspace& ws);
  std::shared_ptr<const execx::ClusterInterface> clusterOf(const model::LoadedWorkspace& ws);
  const execx::DockerInterface& dockerOf();
  base::Result<void> alone(const std::function<base::Result<void>()>& step);
  base::Result<secret::Values> readSecrets(const Texts& names, secret::Values* found);
  void builtNow(const std::string& image) { built.insert(image); }
  base::Time time() const { return now ? now() : base::Now(); }

  // The phase clock of the current Up or Test.
  struct clock {
    Texts names;
    std::map<std::string, base::Duration> spent;
    std::string now;
    base::Time since;
    std::optional<base::Time> start;
  };
  void phase(const std::string& name);
  std::string summary() const;

  secret::Values secrets;
  std::unique_ptr<secret::Writer> hiding;
  std::string runtime;
  struct clock clock;
  std::set<std::string> built;

 private:
  std::shared_ptr<const execx::DockerInterface> docker_;
};

// The names of the secrets that an environment's real services and infrastructure use.
Texts envSecrets(const model::LoadedWorkspace& ws, const plan::Plan& plan);
// "repository:latest" of every catalog service with a published image, in name order.
Texts CatalogImages(const model::LoadedWorkspace& ws);

}  // namespace morlisk::engine

// The engine record: its console writer with secret hiding, events, the phase clock, the
// cluster lock, the hooks of a shared cluster, the tool check, and Up and Down.
#include "engine/engine.h"

#include <iostream>

#include "agentapi/fields.h"
#include "base/text.h"
#include "engine/job.h"
#include "execx/cluster.h"
#include "execx/docker.h"
#include "execx/tool.h"
#include "model/errors.h"

namespace morlisk::engine {

// Brings a cluster environment up or down and holds the state that both directions use. Up takes
// the cluster lock, loads the secret values that console text is filtered through, resets the
// phase clock and hands the work to a job that points back to this engine. Down uses the same lock
// and the same way of getting a cluster handle. Whether the Shared pointer is set changes several
// steps: with it the lock is a no-op, some steps run under a common mutex, secrets come from a
// file, and removal covers a namespace instead of the whole cluster.
json::Value ToJSON(const Event& e) {
  json::Object o{{"type", json::Value(e.Type)}, {"flow", json::Value(e.Flow)}};
  if (!e.Stage.empty()) o.emplace("stage", json::Value(e.Stage));
  if (!e.Status.empty()) o.emplace("status", json::Value(e.Status));
  if (!e.Msg.empty()) o.emplace("msg", json::Value(e.Msg));
  if (e.Plan) o.emplace("plan", plan::ToJSON(*e.Plan));
  if (e.Progress) o.emplace("progress", agentapi::ToValue(*e.Progress));
  return json::Value(std::move(o));
}

const std::vector<Tool>& Tools() {
  // Allocated once and never freed, so the returned reference stays valid even for code that runs
  // while the program exits.
  static const std::vector<Tool>* tools = new std::vector<Tool>{
      {"docker", "https://docs.docker.com/get-docker/"},
      {"kind", "winget install Kubernetes.kind  |  brew install kind  |  https://kind.sigs.k8s.io/"},
      {"kubectl", "https://kubernetes.io/docs/tasks/tools/"},
  };
  return *tools;
}

Texts CheckTools(const base::Context& ctx) {
  Texts problems;
  bool docker = false;
  for (const Tool& t : Tools()) {
    if (!execx::Which(t.Name)) {
      problems.push_back(t.Name + " not found");
    } else if (t.Name == "docker") {
      docker = true;
    }
  }
  // The daemon is asked for only when the docker program was found, so a missing docker gives one
  // problem and not two.
  if (docker && !execx::FindDaemon(ctx)) problems.push_back("docker daemon is not running");
  return problems;
}

const base::Error& ClusterFailure() {
  // Is compares against this one mark, so it has to be the same object for the life of the
  // program.
  static const base::Error* mark = new base::Error(base::Error::Sentinel("cluster stage failed"));
  return *mark;
}

bool IsClusterFailure(const base::Error& err) { return err.Is(ClusterFailure()); }

// Once the context is done, the error at hand is usually just a killed tool, so it is replaced by
// the cancelled error that done() and callers test for.
base::Error cancelledOr(const base::Context& ctx, const base::Error& err) {
  return ctx.Done() ? base::ErrCancelled() : err;
}

Engine::Engine() = default;
Engine::~Engine() = default;

std::ostream& Engine::raw() { return Out != nullptr ? *Out : std::cout; }

secret::Writer& Engine::out() {
  // The writer gets a function and not the values, because it may be made before Up has filled
  // `secrets`. raw() is evaluated only here, so Out has to be set before the first console text.
  if (!hiding) hiding = std::make_unique<secret::Writer>(raw(), [this] { return secrets; });
  return *hiding;
}

void Engine::write(std::string_view text) {
  (void)out().Write(text);
  raw().flush();
}

void Engine::emit(const Event& e) {
  if (OnEvent) OnEvent(e);
}

void Engine::stage(const std::string& flow, const std::string& name, int number) {
  // Starting a phase also closes the one before it, so stages need no end call for their timing.
  phase(name);
  print("\n==> %d/5 %s\n", number, name);
  emit({"stage", flow, name, runner::StatusRunning, "", std::nullopt, std::nullopt});
}

void Engine::done(const std::string& flow, const std::string& name,
                  const std::optional<base::Error>& err) {
  Event e{"stage", flow, name, runner::StatusPassed, "", std::nullopt, std::nullopt};
  if (err && err->Is(base::ErrCancelled())) {
    e.Status = runner::StatusCancelled;
  } else if (err) {
    e.Status = runner::StatusFailed;
    // Events do not pass through the hiding writer, so the error text is hidden here before it
    // leaves the engine.
    e.Msg = secrets.Hide(err->Text());
  }
  emit(e);
}

base::Error Engine::hide(const base::Error& err) const {
  std::string hidden = secrets.Hide(err.Text());
  // An error without secrets is returned as it is, which keeps its identity for later Is tests;
  // only a changed text makes a new error.
  if (hidden == err.Text()) return err;
  return base::Error(hidden);
}

std::string Engine::hideText(const std::string& text) const { return secrets.Hide(text); }

void Engine::phase(const std::string& name) {
  base::Time t = time();
  if (!clock.start) {
    clock.start = t;
    clock.spent.clear();
  }
  // Charges the time since the last call to the phase that was running. With "build" at 0 s,
  // "test" at 3 s, "build" again at 4 s and "" at 6 s, build gets 3 + 2 = 5 s and test 1 s.
  if (!clock.now.empty()) clock.spent[clock.now] += base::Duration(t.unix_nanos - clock.since.unix_nanos);
  // A name is listed once, at its first use, so a phase entered again adds to its old sum and
  // keeps its place in the summary.
  if (!name.empty() && !clock.spent.count(name)) {
    clock.names.push_back(name);
    clock.spent[name] = base::Duration(0);
  }
  clock.now = name;
  clock.since = t;
}

std::string Engine::summary() const {
  Texts parts;
  for (const auto& name : clock.names) {
    auto it = clock.spent.find(name);
    // Phases under 100 ms are left out of the list, but the total below still contains them, so
    // the parts may add up to less than the total.
    if (it == clock.spent.end() || it->second < std::chrono::milliseconds(100)) continue;
    parts.push_back(base::Format("%s %.1fs", name, std::chrono::duration<double>(it->second).count()));
  }
  if (parts.empty() || !clock.start) return "";
  double total = static_cast<double>(time().unix_nanos - clock.start->unix_nanos) / 1e9;
  return base::Format("time: %.1fs (%s)", total, base::Join(parts, ", "));
}

void Engine::sayTime() {
  // Closes the running phase first; otherwise the summary would lack the time since that phase
  // began.
  phase("");
  std::string s = summary();
  if (!s.empty()) print("\n%s\n", s);
}

base::Result<execx::Release> Engine::lock(const base::Context& ctx,
                                          const model::LoadedWorkspace& ws) {
  // A release that does nothing lets callers release in the same way with or without Shared.
  if (Shared != nullptr) return execx::Release([] {});
  std::function<void(const std::string&)> wait;
  if (!NoWait) wait = [this](const std::string& text) { print("waiting: %s\n", text); };
  std::string holder = What.empty() ? "morlisk" : What;
  auto release = clusterOf(ws)->Lock(ctx, holder, wait);
  if (!release.ok()) return cancelledOr(ctx, release.error());
  return release;
}

std::shared_ptr<const execx::ClusterInterface> Engine::clusterOf(const model::LoadedWorkspace& ws) {
  if (cluster) return cluster(ws.Workspace->Cluster);
  auto c = std::make_shared<execx::Cluster>(execx::ClusterOf(ws.Workspace->Cluster));
  c->Out = &raw();
  return c;
}

const execx::DockerInterface& Engine::dockerOf() {
  if (docker) return *docker;
  // Made once and kept, so Out and agentProgram have to be set before the first call.
  if (!docker_) {
    auto d = std::make_shared<execx::Docker>();
    d->Out = &raw();
    d->Agent = agentProgram;
    docker_ = d;
  }
  return *docker_;
}

base::Result<void> Engine::alone(const std::function<base::Result<void>()>& step) {
  if (Shared == nullptr) return step();
  // The mutex is not recursive, so a step must not call alone() again.
  std::lock_guard<std::mutex> hold(Shared->one);
  return step();
}

base::Result<secret::Values> Engine::readSecrets(const Texts& names, secret::Values* found) {
  if (Shared != nullptr) return secret::ReadFrom(Secrets, names, found);
  return secret::Read(names, found);
}

base::Result<std::string> Engine::Up(const base::Context& ctx, const model::LoadedWorkspace& ws,
                                     const plan::Plan& plan, const DeployOptions& options) {
  // The lock is not freed by scope: every return after this line has to call release() first.
  ASSIGN_OR_RETURN(execx::Release release, lock(ctx, ws));
  secret::Values found;
  auto read = readSecrets(envSecrets(ws, plan), &found);
  // When reading fails, the values found so far are still taken over, so that they are hidden in
  // whatever is written next.
  secrets = read.ok() ? *read : found;
  if (!read.ok()) {
    release();
    return read.error();
  }
  // Reset after the lock is held, so time spent waiting for it is not counted.
  clock = {};
  job j;
  j.e = this;
  j.lw = std::make_shared<const model::LoadedWorkspace>(ws);
  j.p = plan;
  j.cl = clusterOf(ws);
  auto path = j.deploy(ctx, options);
  base::Result<void> after = base::Ok();
  if (path.ok()) after = j.afterUp(ctx);
  std::optional<base::Error> err;
  if (!path.ok()) err = path.error();
  if (!after.ok()) err = after.error();
  sayTime();
  release();
  // Cancellation is decided first, then the text of the error that remains is hidden.
  if (err) return hide(cancelledOr(ctx, *err));
  return *path;
}

base::Result<bool> Engine::Down(const base::Context& ctx, const model::LoadedWorkspace& ws) {
  ASSIGN_OR_RETURN(execx::Release release, lock(ctx, ws));
  auto cl = clusterOf(ws);
  // The removal is passed as an argument, so it has already run, under the lock, when finish
  // releases it.
  auto finish = [&](base::Result<void> r) -> base::Result<bool> {
    release();
    if (!r.ok()) return cancelledOr(ctx, r.error());
    return true;
  };
  execx::Existence there = cl->Exists(ctx);
  if (there.error) {
    release();
    return cancelledOr(ctx, *there.error);
  }
  if (!there.exists) {
    release();
    return false;
  }
  if (Shared == nullptr) return finish(cl->Delete(ctx));
  // On a shared cluster the cluster's existence says nothing about this team; no active flow means
  // there is nothing to remove.
  if (cl->Active(ctx).flow.empty()) {
    release();
    return false;
  }
  return finish(cl->DeleteNamespace(ctx));
}

}  // namespace morlisk::engine

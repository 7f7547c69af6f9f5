// The test road: the cluster lock for the whole run, broken scenarios as failed cases, groups of
// flows planned, given their secrets and deployed, each flow run in its group's environment, and
// whatever did not run accounted for as failed cases.
#include "base/text.h"
#include "engine/job.h"
#include "model/errors.h"

namespace morlisk::engine {
namespace {

constexpr char kNoScenario[] = "(no scenario)";
constexpr char kBrokenText[] =
    "it did not run, because of what is written in it (morlisk check):\n";

std::string modeText(plan::Mode mode) {
  std::string text = plan::String(mode);
  auto at = text.find(" (OpenAPI)");
  if (at != std::string::npos) text.erase(at);
  return text;
}

}  // namespace

struct tester {
  Engine& e;
  const base::Context& ctx;
  const model::LoadedWorkspace& ws;
  std::shared_ptr<const model::LoadedWorkspace> lw;
  const TestOptions& options;
  TestOutcome& total;

  void failed(runner::Result& into, runner::Case c) {
    into.Failed++;
    runner::Progress progress{c.Flow, c.File, c.Name, 0, "scenario", runner::StatusFailed,
                              c.Failures.empty() ? "" : c.Failures.front()};
    into.Cases.push_back(std::move(c));
    e.emit({"progress", progress.Flow, "", "", "", std::nullopt, progress});
  }

  runner::Result broken(const std::string& flow, const std::vector<corvinth::Broken>& entries) {
    runner::Result r;
    for (const auto& b : entries) {
      runner::Case c;
      c.Flow = flow;
      c.File = b.File->Path;
      c.Name = kNoScenario;
      if (b.Scenario) {
        if (options.Only && !(*options.Only)(*b.File, *b.Scenario)) continue;
        c.Name = b.Scenario->Name;
        c.Line = b.Scenario->Line;
      }
      std::string text = kBrokenText + base::Join(b.Errors, "\n");
      c.Failures = {text};
      e.print("\n  FAIL  %s\n        - %s\n", c.Name, base::ReplaceAll(text, "\n", "\n          "));
      failed(r, std::move(c));
    }
    return r;
  }

  runner::Result notRun(const corvinth::Flow& flow, const base::Error& err) {
    runner::Result r;
    std::string text = "the flow did not run: " + e.hideText(err.Text());
    for (const auto& file : flow.Files) {
      for (const auto& s : file->Scenarios) {
        runner::Case c;
        c.Flow = flow.Name;
        c.File = file->Path;
        c.Name = s->Name;
        c.Line = s->Line;
        c.Failures = {text};
        failed(r, std::move(c));
      }
    }
    if (r.Cases.empty()) {
      runner::Case c;
      c.Flow = flow.Name;
      c.Name = kNoScenario;
      c.Failures = {text};
      failed(r, std::move(c));
    }
    return r;
  }

  corvinth::FlowPtr narrowed(const corvinth::FlowPtr& flow) const {
    return options.Only ? flow->Only(*options.Only) : flow;
  }

  void didNotRun(const corvinth::FlowPtr& flow, const base::Error& err) {
    e.print("\nerror: flow '%s' did not run: %v\n", flow->Name, e.hide(err).Text());
    total.Result.Add(notRun(*narrowed(flow), err));
  }

  base::Result<std::unique_ptr<job>> environment(const std::vector<corvinth::FlowPtr>& group) {
    plan::PlanChoices choices = options.Choices;
    choices.NoDeploy = options.SkipDeploy;
    ASSIGN_OR_RETURN(plan::Plan p, plan::PlanTogether(ws, group, choices));
    if (e.OnPlan) e.OnPlan(ws, p);
    e.emit({"plan", p.Flow, "", "", "", plan::ViewOf(p), std::nullopt});
    Texts names;
    for (const auto& flow : group) {
      auto& modes = total.Modes[flow->Name];
      for (const auto& s : p.Services) modes[s.Name] = modeText(s.Mode);
      for (const auto& n : flow->Secrets()) names.push_back(n);
    }
    secret::Values found;
    auto read = e.readSecrets(secret::Names(names), &found);
    e.secrets = read.ok() ? *read : found;
    if (!read.ok()) return read.error();
    secret::Values env_found;
    auto env = e.readSecrets(envSecrets(ws, p), &env_found);
    e.secrets = e.secrets.With(env.ok() ? *env : env_found);
    if (!env.ok() && !options.SkipDeploy) return env.error();
    auto j = std::make_unique<job>();
    j->e = &e;
    j->lw = lw;
    j->p = std::move(p);
    j->cl = e.clusterOf(ws);
    if (!options.SkipDeploy) {
      auto deployed = j->deploy(ctx, options.Deploy);
      if (!deployed.ok()) {
        if (j->cl->Active(ctx).flow == j->p.Flow) j->saveLogs(ctx);
        return deployed.error();
      }
    }
    return j;
  }

  std::optional<base::Error> testIn(const std::vector<corvinth::FlowPtr>& group) {
    auto env = environment(group);
    if (ctx.Done()) return base::ErrCancelled();
    if (!env.ok()) {
      for (const auto& flow : group) didNotRun(flow, env.error());
      if (IsClusterFailure(env.error())) return env.error();
      return std::nullopt;
    }
    job& j = **env;
    for (const auto& flow : group) {
      e.emit({"stage", flow->Name, "run", runner::StatusRunning, "", std::nullopt, std::nullopt});
      ran r = j.run(ctx, narrowed(flow), options);
      j.fresh = false;
      std::optional<base::Error> outcome;
      if (r.error && ctx.Done()) {
        outcome = base::ErrCancelled();
      } else if (r.error) {
        outcome = r.error;
      } else if (r.result.Failed > 0) {
        outcome = model::Errorf("%d scenario(s) failed", r.result.Failed);
      }
      e.done(flow->Name, "run", outcome);
      if (r.error && !ctx.Done()) {
        didNotRun(flow, *r.error);
        continue;
      }
      total.Result.Add(r.result);
      if (ctx.Done()) return base::ErrCancelled();
    }
    return std::nullopt;
  }
};

TestOutcome Engine::Test(const base::Context& ctx, const model::LoadedWorkspace& ws,
                         const corvinth::Catalog& catalog, const Texts& flows,
                         const TestOptions& options) {
  TestOutcome total;
  clock = {};
  auto release = lock(ctx, ws);
  if (!release.ok()) {
    sayTime();
    total.Error = release.error();
    return total;
  }
  tester t{*this, ctx, ws, std::make_shared<const model::LoadedWorkspace>(ws), options, total};
  auto finish = [&] {
    if (hiding) hiding->Flush();
    (*release)();
    sayTime();
    if (hiding) hiding->Flush();
    return total;
  };
  std::vector<std::vector<corvinth::FlowPtr>> groups;
  std::vector<corvinth::FlowPtr> together;
  for (const auto& name : flows) {
    auto flow = catalog.Get(name);
    if (!flow.ok() && !catalog.Flows.count(name)) {
      total.Error = flow.error();
      return finish();
    }
    total.Result.Add(t.broken(name, catalog.Broken(name)));
    if (!flow.ok()) continue;
    if (t.narrowed(*flow)->Scenarios() == 0) continue;
    if (options.Together) {
      together.push_back(*flow);
    } else {
      groups.push_back({*flow});
    }
  }
  if (!together.empty()) groups.push_back(together);
  for (const auto& group : groups) {
    auto err = t.testIn(group);
    if (hiding) hiding->Flush();
    if (err) {
      total.Error = hide(*err);
      break;
    }
  }
  return finish();
}

}  // namespace morlisk::engine

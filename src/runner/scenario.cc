// One scenario into its case: the environment prepared, then each stage set up, marked,
// triggered, watched, judged and traced; the first stage with a failure ends it.
#include "base/format.h"
#include "runner/trial.h"

namespace morlisk::runner {
namespace {

// Appends to `into`, so nested calls chain lists in order. The pointers refer to the caller's
// steps, which must outlive the result and must not be moved.
std::vector<const Step*> pointers(const std::vector<Step>& steps,
                                  std::vector<const Step*> into = {}) {
  for (const Step& s : steps) into.push_back(&s);
  return into;
}

base::Duration between(base::Time a, base::Time b) {
  return base::Duration(b.unix_nanos - a.unix_nanos);
}

// Records every step that did not run as skipped, so that the case holds one result per step.
void fillSkipped(const corvinth::Scenario& s, Case& c) {
  // Relies on results having been added in the order of s.Steps(), so the count of results is the
  // index of the first step that did not run. With 5 steps and 2 results, those at indexes 2, 3
  // and 4 become skipped.
  std::vector<const Step*> steps = s.Steps();
  for (size_t i = c.Steps.size(); i < steps.size(); ++i) {
    c.Steps.push_back(StepResult{.Line = steps[i]->Line,
                                 .Text = steps[i]->Text,
                                 .Role = RoleOf(*steps[i]),
                                 .OK = false,
                                 .Skipped = true});
  }
}

}  // namespace

// Undoes what earlier scenarios left before anything new is installed. An error here ends the
// scenario before its first stage.
base::Result<void> Runner::arrange(const base::Context& ctx, const corvinth::File& file,
                                   const corvinth::Scenario& s, Vars& vars, Case& c) {
  if (Restore) {
    if (auto restored = Restore(ctx); !restored.ok()) {
      return base::Errorf("restoring what another scenario restarted: %w", restored.error());
    }
  }
  if (s.Reset || ResetAll) {
    auto reset = Agent->Reset(ctx, Reset);
    if (!reset.ok()) return base::Errorf("reset: %w", reset.error());
    // A reset that waited over two seconds is noted in the case, not treated as a failure.
    if (reset->WaitedMs > 2000) c.Notes.push_back(waited(*reset));
  }
  // The inner call runs first, which gives the order before-flow, before-scenario, then first
  // stage.
  std::vector<const Step*> stubs = pointers(file.BeforeScenario, pointers(file.BeforeFlow));
  if (!s.Stages.empty()) stubs = pointers(s.Stages[0].Setup, std::move(stubs));
  // Mocks go in before the hooks run, so that requests caused by a hook already meet them.
  TRY(installStubs(ctx, stubs, vars));
  if (auto hooked = hooks(ctx, "Before Scenario", file.BeforeScenario, s.Timeout, vars);
      !hooked.ok()) {
    return base::Errorf("Before Scenario failed: %w", hooked.error());
  }
  return base::Ok();
}

base::Result<void> Runner::setUp(const base::Context& ctx, const corvinth::Stage& stage, size_t k,
                                 const std::vector<const Step*>& stubs, base::Duration timeout,
                                 Vars& vars, Case& c) {
  // The mocks of stage 0 were installed by arrange. Later stages reinstall only when they bring
  // mocks of their own, and they pass the accumulated list because installStubs removes whatever
  // the list no longer holds.
  if (k != 0 && std::any_of(stage.Setup.begin(), stage.Setup.end(),
                            [](const Step& s) { return s.IsMock(); })) {
    TRY(installStubs(ctx, stubs, vars));
  }
  for (const Step& step : stage.Setup) {
    std::string role = RoleOf(step);
    base::Time at = now();
    std::string seen;
    base::Result<void> result = base::Ok();
    // A mock step is not performed here; it gets a passed result with nothing seen.
    if (!step.IsMock()) {
      progress(c, step.Line, role, StatusRunning, "");
      std::tie(seen, result) = perform(ctx, timeout, vars, step);
    }
    StepResult sr{.Line = step.Line,
                  .Text = step.Text,
                  .Role = role,
                  .OK = result.ok(),
                  .Msg = result.ok() ? "" : result.error().Text(),
                  .Seen = seen,
                  .At = at,
                  .Took = between(at, now())};
    progress(c, step.Line, role, result.ok() ? StatusPassed : StatusFailed, sr.Msg);
    // The result is stored before the error return, so a failed step is not also recorded as
    // skipped.
    c.Steps.push_back(std::move(sr));
    if (!result.ok()) return base::Errorf("line %d: %w", step.Line, result.error());
  }
  return base::Ok();
}

// Runs after set-up and before the trigger, so that the stage's checks look at what the trigger
// caused and not at what set-up left. The first failing call ends it.
base::Result<void> Runner::mark(const base::Context& ctx, const Texts& flow_topics,
                                const Texts& other_topics, const Texts& buckets) const {
  TRY(Agent->Clear(ctx, Recorded));
  Texts topics = flow_topics;
  topics.insert(topics.end(), other_topics.begin(), other_topics.end());
  // Empty lists are not sent to the agent.
  if (!topics.empty()) TRY(Agent->Mark(ctx, topics));
  for (const std::string& broker : Brokers) TRY(Agent->MarkBroker(ctx, broker));
  if (!buckets.empty()) TRY(Agent->MarkBuckets(ctx, buckets));
  return base::Ok();
}

void Runner::scenario(const base::Context& ctx, const corvinth::File& file,
                      const corvinth::Scenario& s, const Vars& flow_vars, Case& c,
                      const Texts& flow_topics, const Texts& other_topics, const Texts& buckets) {
  // A copy, so variables captured in this scenario do not reach the next one.
  Vars vars = flow_vars;
  struct Filler {
    const corvinth::Scenario& s;
    Case& c;
    // The destructor runs on every way out of the function, so early returns need no call of their
    // own.
    ~Filler() { fillSkipped(s, c); }
  } filler{s, c};

  if (auto arranged = arrange(ctx, file, s, vars, c); !arranged.ok()) {
    c.Failures = {arranged.error().Text()};
    return;
  }
  std::vector<const Step*> stubs = pointers(file.BeforeScenario, pointers(file.BeforeFlow));
  for (size_t k = 0; k < s.Stages.size(); ++k) {
    const corvinth::Stage& stage = s.Stages[k];
    // The list grows from stage to stage, so mocks of earlier stages stay in force.
    stubs = pointers(stage.Setup, std::move(stubs));
    if (auto set = setUp(ctx, stage, k, stubs, s.Timeout, vars, c); !set.ok()) {
      c.Failures.push_back(set.error().Text());
      return;
    }
    if (auto marked = mark(ctx, flow_topics, other_topics, buckets); !marked.ok()) {
      c.Failures.push_back(marked.error().Text());
      return;
    }
    trial t = newTrial(*this, s, stage, c, vars);
    // Measuring has to come before the trigger, or the effects of the trigger would already be
    // part of the starting values.
    if (auto measured = t.measure(ctx); !measured.ok()) {
      c.Failures.push_back(measured.error().Text());
      return;
    }
    t.trigger(ctx);
    if (auto watched = t.watch(ctx); !watched.ok()) {
      c.Failures.push_back(watched.error().Text());
      return;
    }
    Texts failures = t.results();
    // Traced before the failures are looked at, so a failing stage keeps its timeline too.
    for (Event& e : trace(ctx, stage, vars, flow_topics, other_topics, buckets)) {
      c.Events.push_back(std::move(e));
    }
    // The hint about a longer timeout helps only when the trigger itself went through and a check
    // is still pending. It joins the failures, so it also ends the scenario.
    if (!t.whenErr && t.anyIn(state::pending)) {
      failures.push_back(base::Format("(waited %s; set @timeout('...') to wait longer)",
                                      base::FormatDuration(s.Timeout)));
    }
    c.Failures.insert(c.Failures.end(), failures.begin(), failures.end());
    if (!failures.empty()) return;
  }
}

}  // namespace morlisk::runner

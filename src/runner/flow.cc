// The run of one flow: every scenario of every file in order, with the files' hooks and
// resets, console lines, progress events and the cases that come back.
#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "runner/runner.h"

namespace morlisk::runner {
namespace {

// The result is signed: it is negative when b lies before a.
base::Duration between(base::Time a, base::Time b) {
  return base::Duration(b.unix_nanos - a.unix_nanos);
}

// Keeps the order in which strings first came and drops empty ones, so callers can pass unset
// names without a check.
void addOnce(Texts& list, const std::string& s) {
  if (!s.empty() && std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

// To the nearest 100 ms, for remarks on waits.
base::Duration tenths(base::Duration d) {
  using std::chrono::milliseconds;
  // Adding 50 ms before the integer division rounds to the nearest step, with halves going up:
  // 2460 ms becomes 2510, then 25 * 100 = 2500 ms.
  int64_t ms = std::chrono::duration_cast<milliseconds>(d + milliseconds(50)).count();
  return milliseconds(ms / 100 * 100);
}

}  // namespace

// Without an Out callback the text is dropped and the run goes on.
void Runner::print(const std::string& text) const {
  if (Out) Out(text);
}

// A failure of several lines gets one dash. Its further lines are indented by ten blanks, which
// puts them under the text after the dash.
void Runner::fail(const corvinth::Scenario& s, const Texts& failures) const {
  print(base::Format("  FAIL  %s\n", s.Name));
  for (const std::string& failure : failures) {
    Texts lines = base::Split(failure, "\n");
    for (size_t i = 0; i < lines.size(); ++i) {
      print(base::Format(i == 0 ? "        - %s\n" : "          %s\n", lines[i]));
    }
  }
}

// Calls Restore only when the scenario has a Restart step. A failure is not noted on the case,
// because RunFlow calls Restore again at its end and warns if that call fails.
void Runner::putBack(const base::Context& ctx, const corvinth::Scenario& s, Case& c) const {
  if (!Restore) return;
  std::vector<const Step*> steps = s.Steps();
  if (std::none_of(steps.begin(), steps.end(),
                   [](const Step* st) { return st->Kind == corvinth::KindRestart; })) {
    return;
  }
  base::Time start = now();
  if (!Restore(ctx).ok()) return;
  base::Duration took = between(start, now());
  // The limit is checked on the exact time and the note shows the rounded one: 2040 ms is noted as
  // 2s, 2000 ms is not noted.
  if (took > std::chrono::seconds(2)) {
    c.note("then it took %s to give back what Restart changed", base::FormatDuration(tenths(took)));
  }
}

// Collects the Kafka topics that the manifests of the Recorded and Workers services provide and
// the flow itself does not name. Each topic comes once, in the order of those two lists; names
// without a service or manifest are passed over. Empty when Kafka is off.
Texts Runner::otherTopics(const Texts& flow_topics) const {
  Texts out;
  if (!Kafka) return out;
  for (const Texts* names : {&Recorded, &Workers}) {
    for (const std::string& name : *names) {
      auto it = LW->Services.find(name);
      if (it == LW->Services.end() || !it->second->Manifest) continue;
      for (const model::Event& e : it->second->Manifest->Provides.Events) {
        model::Address a = e.Address();
        if (a.Broker != "kafka") continue;
        if (std::find(flow_topics.begin(), flow_topics.end(), a.Name) != flow_topics.end()) {
          continue;
        }
        addOnce(out, a.Name);
      }
    }
  }
  return out;
}

// Picks the services from the scenario's steps first, then from the events seen, and asks for the
// log of each one once. That order is also the order of the logs in the case. Services outside the
// flow are filtered out by take.
std::vector<Log> Runner::logsOf(const base::Context& ctx, const corvinth::Scenario& s,
                                const Case& c) const {
  std::vector<Log> logs;
  if (!Logs) return logs;
  Texts names;
  auto take = [&](const std::string& name) {
    if (inFlow(name)) addOnce(names, name);
  };
  for (const Step* step : s.Steps()) {
    take(step->Service);
    take(step->Target);
  }
  for (const Event& e : c.Events) {
    take(e.From);
    take(e.To);
    if (e.Topic.empty()) continue;
    // The readers of a topic come from the manifests, not from the event. A service that should
    // have handled the message but did nothing visible thus still has its log fetched.
    for (const std::string& name : LW->Names()) {
      const auto& service = LW->Services.at(name);
      if (!service->Manifest) continue;
      for (const model::Consumption& consumed : service->Manifest->Consumes) {
        model::Address a = consumed.Address();
        if (a.Broker == e.Kind && a.Name == e.Topic) {
          take(name);
          break;
        }
      }
    }
  }
  for (const std::string& name : names) {
    std::string text = Logs(ctx, name, c.Started);
    // A service with nothing to show gets no entry, so a Log in the result has text.
    if (!text.empty()) logs.push_back({.Service = name, .Text = std::move(text)});
  }
  return logs;
}

// Set-up errors do not end the run: they become failures of the scenarios they affect. Only a
// cancelled context returns early, and that return skips the stub call and the Restore at the end.
Result Runner::RunFlow(const base::Context& ctx, const corvinth::Flow& flow) {
  // The default is stored in the runner, so it also holds for later runs.
  if (Poll.count() == 0) Poll = std::chrono::milliseconds(500);
  // Both are members that outlive a run; entries from an earlier flow must not count for this one.
  stubbed.clear();
  faulty.clear();
  Texts flow_topics = flow.Topics("kafka");
  Texts other_topics = otherTopics(flow_topics);
  Texts buckets = flow.Buckets();
  // Kept instead of returned, so that each scenario of each file still gets a failed case that
  // names the cause.
  std::optional<base::Error> flow_error;
  if (!flow_topics.empty()) {
    Texts all = flow_topics;
    all.insert(all.end(), other_topics.begin(), other_topics.end());
    if (auto raw = rawTopics(ctx, all); !raw.ok()) flow_error = raw.error();
  }

  Result result;
  for (const corvinth::FilePtr& file : flow.Files) {
    if (file->Scenarios.empty()) continue;
    print(base::Format("\n%s\n", file->Path));
    Vars flow_vars;
    // Holds the first error of the set-up. Once it is set, the later set-up stages of this file
    // are skipped.
    std::optional<base::Error> setup = flow_error;
    if (!setup && file->ResetFlow) {
      auto reset = Agent->Reset(ctx, ResetFlow);
      if (!reset.ok()) {
        setup = reset.error();
      } else if (reset->WaitedMs > 2000) {
        print(base::Format("  %s\n", waited(*reset)));
      }
    }
    std::vector<const Step*> before;
    // These pointers refer to the steps held by the file, which must stay unchanged while they are
    // in use.
    for (const Step& s : file->BeforeFlow) before.push_back(&s);
    if (!setup) {
      // Stubs come before the hooks, so that requests made by a hook step can already meet them.
      if (auto installed = installStubs(ctx, before, flow_vars); !installed.ok()) {
        setup = installed.error();
      }
    }
    if (!setup) {
      if (auto hooked = hooks(ctx, "Before Flow", file->BeforeFlow, file->Timeout, flow_vars);
          !hooked.ok()) {
        setup = hooked.error();
      }
    }
    // Filled as the scenarios of this file finish. A dependency on a later scenario, or on one in
    // another file, is not found here and counts as not passed.
    std::map<std::string, bool> passed;
    for (const corvinth::ScenarioPtr& s : file->Scenarios) {
      if (ctx.Done()) return result;
      Case c{.Flow = flow.Name,
             .File = file->Path,
             .Name = s->Name,
             .Line = s->Line,
             .Started = now()};
      progress(c, 0, "scenario", StatusRunning, "");
      auto unmet = std::find_if(s->Depends.begin(), s->Depends.end(), [&](const std::string& d) {
        auto it = passed.find(d);
        return it == passed.end() || !it->second;
      });
      if (setup) {
        c.Failures = {"Before Flow failed: " + setup->Text()};
      } else if (unmet != s->Depends.end()) {
        c.Failures = {base::Format("not run: it depends on '%s', which did not pass", *unmet)};
      } else {
        scenario(ctx, *file, *s, flow_vars, c, flow_topics, other_topics, buckets);
      }
      // Checked before anything is recorded: failures caused by the cancellation itself would say
      // nothing about the services, so the case is dropped.
      if (ctx.Done()) {
        progress(c, 0, "scenario", StatusCancelled, "");
        print(base::Format("  CANCELLED  %s\n", s->Name));
        return result;
      }
      // Taken before the logs are fetched and Restore is called, so neither counts as time of the
      // scenario.
      c.Duration = between(c.Started, now());
      // Cases that failed through the set-up or a dependency have no steps, and thus no logs to
      // explain them.
      if (!c.Failures.empty() && !c.Steps.empty()) c.Logs = logsOf(ctx, *s, c);
      // Must come before the case is copied into the result below, or its note would be missing
      // there.
      putBack(ctx, *s, c);
      passed[s->Name] = c.Failures.empty();
      for (const StepResult& sr : c.Steps) {
        const char* status = sr.Skipped ? StatusSkipped : sr.OK ? StatusPassed : StatusFailed;
        progress(c, sr.Line, sr.Role, status, sr.Msg);
      }
      progress(c, 0, "scenario", c.Failures.empty() ? StatusPassed : StatusFailed,
               base::Join(c.Failures, "\n"));
      result.Cases.push_back(c);
      if (!c.Failures.empty()) {
        fail(*s, c.Failures);
        ++result.Failed;
      } else {
        print(base::Format("  PASS  %s\n", s->Name));
        ++result.Passed;
      }
      for (const std::string& note : c.Notes) print(base::Format("        %s\n", note));
    }
  }
  (void)installStubs(ctx, {}, {});
  // Runs whether or not a scenario had a Restart step. A failure here leaves the counts and cases
  // as they are and only prints a warning.
  if (Restore) {
    if (auto restored = Restore(ctx); !restored.ok()) {
      std::string line = base::Format("warning: a service keeps what a Restart line changed: %v\n",
                                      restored.error());
      if (Err) {
        Err(line);
      } else {
        print(line);
      }
    }
  }
  return result;
}

}  // namespace morlisk::runner

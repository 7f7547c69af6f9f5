/*
 * Runs one stage: it sets up the bookkeeping for the Thens, fires the When and polls the Thens
 * until they are decided or time is up. The calls go newTrial, measure, trigger, watch, results;
 * measure comes before trigger because it takes metric baselines, and results appends to the case,
 * so it is called once. Inside watch, look asks the runner for matches and judge turns their count
 * into an event, whose row in kTable gives the next state. The Thens share the scenario's
 * variables, and owner says which Then has to capture a name before others can be checked.
 */
#include "runner/trial.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"

namespace morlisk::runner {
namespace {

// What a look at a Then found, as the transitions of its state machine know it.
enum class event {
  tooMany,          // more matches than the upper bound
  stillGone,        // a Still check with fewer than Min
  stillThere,       // a Still check with at least Min
  notEnough,        // fewer than Min
  notEnoughAnswer,  // fewer than Min on the trigger's answer, which never comes again
  enough,           // at least Min, no upper bound
  enoughBounded,    // at least Min, within the upper bound
};

// Which message judge writes for a transition; none clears what an earlier look left there.
enum class text { none, tooMany, gone, short_ };

struct transition {
  event on;
  runner::state to;
  text message;
  const char* progress;  // reported status, or none
  bool capture;
};

// Each event has exactly one row, and judge uses the row it finds without testing for a miss, so a
// new event needs a row here. The next state depends on the event alone: a Then with both bounds
// goes from holding back to pending if its count drops below Min.
constexpr transition kTable[] = {
    {event::tooMany, state::failed, text::tooMany, StatusFailed, false},
    {event::stillGone, state::failed, text::gone, StatusFailed, false},
    {event::stillThere, state::holding, text::none, nullptr, false},
    {event::notEnough, state::pending, text::short_, nullptr, false},
    {event::notEnoughAnswer, state::failed, text::short_, nullptr, false},
    {event::enough, state::passed, text::none, StatusPassed, true},
    {event::enoughBounded, state::holding, text::none, nullptr, true},
};

// The upper bound is tested first, for Still steps too; a negative Max means there is none. With
// Min 1 and Max 1, a count of 0 is notEnough, 1 is enoughBounded and 2 is tooMany.
event classify(const Step& step, int64_t n) {
  if (step.Max >= 0 && n > step.Max) return event::tooMany;
  if (step.Still) return n < step.Min ? event::stillGone : event::stillThere;
  if (n < step.Min) {
    return step.Kind == corvinth::KindHTTPResponds ? event::notEnoughAnswer : event::notEnough;
  }
  return step.Max < 0 ? event::enough : event::enoughBounded;
}

std::string times(int64_t n) { return n == 1 ? "1 time" : base::Format("%d times", n); }

// These checks need a value from before the trigger, which measure records for them.
bool isChangeMetric(const Step& step) {
  return step.Kind == corvinth::KindMetrics && (step.Change == corvinth::ChangeIncreasesBy ||
                                                step.Change == corvinth::ChangeDoesNotChange);
}

base::Time plus(base::Time t, base::Duration d) {
  t.unix_nanos += d.count();
  return t;
}

// The result is b minus a, so it is negative when b is the earlier time.
base::Duration between(base::Time a, base::Time b) {
  return base::Duration(b.unix_nanos - a.unix_nanos);
}

}  // namespace

// Compares the first word, or the whole text if it has no space, case-sensitively; a text that
// matches none of the words counts as a mock.
std::string RoleOf(std::string_view text) {
  std::string_view first = text.substr(0, text.find(' '));
  for (std::string_view word : {"Then", "Wait", "When", "Fault", "Given", "Restart"}) {
    if (first == word) return base::ToLower(word);
  }
  return "mock";
}

std::string RoleOf(const Step& step) { return RoleOf(step.Text); }

std::string expected(const Step& step) {
  if (step.Max < 0) return base::Format("at least %d", step.Min);
  if (step.Min != 0) return base::Format("exactly %d", step.Min);
  return base::Format("at most %d", step.Max);
}

// Builds a subject from the step's kind, then adds either the must-not ending of a negated step or
// the count and the bounds, as in "3 times, expected at most 1".
std::string tooMany(int64_t n, const std::string& why, const Step& step) {
  std::string subject;
  switch (step.Kind) {
    case corvinth::KindHTTPRequest:
      subject = base::Format("[%s] called [%s] with %s %s", step.Service, step.Target, step.Method,
                             step.Path);
      break;
    case corvinth::KindMessageOut:
      subject =
          step.Broker == "kafka"
              ? base::Format("[%s] published to (%s)", step.Service, step.Topic)
              : base::Format("[%s] published to %s (%s)", step.Service, step.Broker, step.Topic);
      break;
    case corvinth::KindS3Check:
      subject = base::Format("[%s] wrote (%s/%s)", step.Service, step.Bucket, step.Key);
      break;
    case corvinth::KindRedisKey:
      subject = base::Format("the Redis key %q is there", step.RedisKey);
      break;
    case corvinth::KindMetrics:
      // The metric's reason stands alone, without the count or the must-not ending.
      return why;
    default:
      subject = base::Format("[%s] published to (%s)", step.Service, step.Topic);
  }
  if (step.Negated) return subject + ", but the scenario says it must not";
  return base::Format("%s %s, expected %s", subject, times(n), expected(step));
}

// The trial keeps pointers to its arguments, so they must outlive it.
trial newTrial(Runner& r, const corvinth::Scenario& s, const corvinth::Stage& stage, Case& c,
               Vars& vars) {
  trial t;
  t.r = &r;
  t.s = &s;
  t.stage = &stage;
  t.c = &c;
  t.vars = &vars;
  size_t n = stage.Thens.size();
  t.state.assign(n, state::pending);
  t.msg.assign(n, "");
  t.seen.assign(n, "");
  t.ended.assign(n, base::Time{});
  t.from.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const Step& then = stage.Thens[i];
    // With Min 0 no match is needed, and a Still step is taken as there until a look says
    // otherwise, so neither keeps the watch pending.
    if (then.Min == 0 || then.Still) {
      t.state[i] = state::holding;
    } else {
      t.msg[i] = "not checked";
    }
    // A negated step wants no match and a Still step has no capturing row, so as owners they would
    // leave other Thens waiting for a value that does not come.
    if (then.Negated || then.Still) continue;
    for (const std::string& name : then.Vars()) {
      if (!vars.contains(name) && !t.owner.contains(name)) t.owner[name] = i;
    }
  }
  return t;
}

// Taken after the trigger, these sums could already contain its effect. Thens of other kinds keep
// 0.
base::Result<void> trial::measure(const base::Context& ctx) {
  for (size_t i = 0; i < stage->Thens.size(); ++i) {
    const Step& then = stage->Thens[i];
    if (!isChangeMetric(then)) continue;
    auto m = r->metric(ctx, then);
    if (!m.ok()) return base::Errorf("line %d: %w", then.Line, m.error());
    from[i] = m->sum;
  }
  return base::Ok();
}

void trial::trigger(const base::Context& ctx) {
  const Step& when = *stage->When;
  // Taken before the trigger acts, so the trigger's own time counts towards the time-out, the
  // settle time and the reported durations.
  start = r->now();
  r->progress(*c, when.Line, "when", StatusRunning, "");
  auto acted = r->act(ctx, s->Timeout, *vars, when);
  took = between(start, r->now());
  if (!acted.ok()) {
    // The error is kept, not returned: watch still gives the Thens a look, and results reports it.
    whenErr = acted.error();
    r->progress(*c, when.Line, "when", StatusFailed, whenErr->Text());
  } else {
    resp = std::move(*acted);
    r->progress(*c, when.Line, "when", StatusPassed, "");
  }
  for (const Step& then : stage->Thens) r->progress(*c, then.Line, "then", StatusRunning, "");
}

// The parameter type is written runner::state because inside trial the plain name finds the member
// vector.
bool trial::anyIn(runner::state st) const {
  return std::find(state.begin(), state.end(), st) != state.end();
}

base::Result<void> trial::watch(const base::Context& ctx) {
  base::Time deadline = plus(start, s->Timeout);
  while (true) {
    // The pass comes before the exit tests, so the Thens get a look even after a failed or slow
    // trigger.
    for (size_t i = 0; i < stage->Thens.size(); ++i) {
      if (auto looked = look(ctx, i); !looked.ok()) {
        return base::Errorf("line %d: %w", stage->Thens[i].Line, looked.error());
      }
    }
    if (ctx.Done()) return ctx.Err().value_or(base::ErrCancelled());
    if (whenErr || deadline < r->now()) return base::Ok();
    if (!anyIn(state::pending)) {
      // Passed and failed are final, so with nothing holding the stage is over. A holding Then can
      // still fail, so it is watched until settled agrees.
      if (!anyIn(state::holding) || settled(ctx)) return base::Ok();
    }
    r->clock().Sleep(ctx, r->period());
  }
}

// True once the limit, counted from the trigger's start, has passed, or earlier if the agent has
// given the same calm answer for 600 ms.
bool trial::settled(const base::Context& ctx) {
  base::Time now = r->now();
  base::Duration limit = std::min(s->Timeout, s->Settle);
  if (plus(start, limit) < now) {
    // The time actually watched: a time-out shorter than the settle time cuts it short.
    if (!s->Fixed && activity && activity->Busy) {
      c->note("it watched for all of the %s: %s", base::FormatDuration(limit), activity->Why);
    }
    return true;
  }
  if (s->Fixed || !r->Brokers.empty()) return false;
  auto a = r->Agent->Activity(ctx, {.Services = r->Recorded, .Kafka = r->Kafka});
  bool calm = a.ok() && !a->Busy && quiet.unix_nanos != 0 && activity && !activity->Busy &&
              activity->Seen == a->Seen && activity->Why == a->Why;
  // Here quiet still marks the first answer of the calm run. With answers at 0, 500 and 1000 ms,
  // the second gives 500 ms, too short, and the third 1000 ms, enough.
  if (calm) return between(quiet, now) >= std::chrono::milliseconds(600);
  // A first, busy, changed or failed answer restarts the run; a failed one also clears activity,
  // so the next has nothing to match.
  quiet = now;
  activity = a.ok() ? std::optional<agentapi::Activity>(*a) : std::nullopt;
  return false;
}

// A Then with an upper bound is looked at again after its capture, so its own names are taken out:
// with $id bound to 7, a second match with id 8 could go uncounted. Without an upper bound the
// capture comes with passed, and no look follows.
Vars trial::known(size_t i) const {
  if (stage->Thens[i].Max < 0) return *vars;
  Vars copy = *vars;
  for (const auto& [name, who] : owner) {
    if (who == i) copy.erase(name);
  }
  return copy;
}

// Finds the first unknown name that another Then owns; a Then's own names and those without an
// owner are left to the check.
std::optional<std::pair<std::string, size_t>> trial::missingVar(size_t i) const {
  for (const std::string& name : stage->Thens[i].Vars()) {
    if (vars->contains(name)) continue;
    auto it = owner.find(name);
    if (it != owner.end() && it->second != i) return std::make_pair(name, it->second);
  }
  return std::nullopt;
}

base::Result<void> trial::look(const base::Context& ctx, size_t i) {
  if (state[i] == state::passed || state[i] == state::failed) return base::Ok();
  const Step& then = stage->Thens[i];
  if (auto missing = missingVar(i)) {
    if (state[i] == state::pending) {
      msg[i] = base::Format("not checked: it needs $%s, which line %d did not capture",
                            missing->first, stage->Thens[missing->second].Line);
      // A failed owner gets no further look and cannot capture, so the Then waiting for it fails
      // too.
      if (state[missing->second] == state::failed) state[i] = state::failed;
    }
    return base::Ok();
  }
  if (whenErr && then.Kind == corvinth::KindHTTPResponds) {
    msg[i] = base::Format("[%s] did not respond", then.Service);
    return base::Ok();
  }
  auto f = r->check(ctx, resp ? &*resp : nullptr, known(i), from[i], then);
  if (!f.ok()) {
    // After a working trigger a check error ends the stage. After a failed one it becomes the
    // Then's message, and a holding Then passes.
    if (!whenErr) return f.error();
    msg[i] = f.error().Text();
    if (state[i] == state::holding) state[i] = state::passed;
    return base::Ok();
  }
  judge(i, *f);
  seen[i] = f->seen;
  ended[i] = r->now();
  return base::Ok();
}

void trial::judge(size_t i, const found& f) {
  const Step& then = stage->Thens[i];
  event e = classify(then, f.count);
  const transition& t = *std::find_if(std::begin(kTable), std::end(kTable),
                                      [&](const transition& row) { return row.on == e; });
  state[i] = t.to;
  switch (t.message) {
    case text::none:
      msg[i].clear();
      break;
    case text::tooMany:
      msg[i] = tooMany(f.count, f.why, then);
      break;
    case text::gone:
      msg[i] = "it has to be there until the end, and it is not: " + f.why;
      break;
    case text::short_:
      msg[i] = f.count > 0
                   ? base::Format("it happened %s, expected %s", times(f.count), expected(then))
                   : f.why;
      break;
  }
  if (t.capture && f.vars) {
    for (const auto& [name, value] : *f.vars) {
      auto own = owner.find(name);
      // An owner may replace its own value at a later look; a value that came from elsewhere
      // stays.
      if (!vars->contains(name) || (own != owner.end() && own->second == i)) {
        (*vars)[name] = value;
      }
    }
  }
  if (t.progress != nullptr) r->progress(*c, then.Line, "then", t.progress, msg[i]);
}

Texts trial::results() {
  Texts failures;
  const Step& when = *stage->When;
  StepResult w{.Line = when.Line, .Text = when.Text, .Role = "when", .At = start, .Took = took};
  if (whenErr) {
    w.OK = false;
    w.Msg = whenErr->Text();
    failures.push_back(base::Format("When (line %d): %v", when.Line, *whenErr));
  } else {
    w.OK = true;
    if (resp) {
      w.Msg = base::Format("answered %d", resp->Status);
      w.Seen = r->answer(*resp);
    }
  }
  c->Steps.push_back(std::move(w));
  for (size_t i = 0; i < stage->Thens.size(); ++i) {
    const Step& then = stage->Thens[i];
    // Holding at the end is success; pending is failure, because what was needed was not seen.
    bool ok = state[i] == state::holding || state[i] == state::passed;
    StepResult t{.Line = then.Line,
                 .Text = then.Text,
                 .Role = "then",
                 .OK = ok,
                 .Seen = seen[i],
                 .At = start,
                 .Took = ended[i].unix_nanos != 0 ? between(start, ended[i]) : base::Duration(0)};
    if (!ok) {
      t.Msg = msg[i];
      failures.push_back(base::Format("line %d: %s", then.Line, msg[i]));
    }
    c->Steps.push_back(std::move(t));
  }
  return failures;
}

}  // namespace morlisk::runner

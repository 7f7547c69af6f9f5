// The steps between the stage loop and the actions: a set-up or hook step performed, a "Wait
// until" check polled until it holds, a restart through the engine, and the filling of a step
// with the scenario's variables.
#include "base/format.h"
#include "base/text.h"
#include "jsonmatch/vars.h"
#include "runner/runner.h"

namespace morlisk::runner {
namespace {

// Header names and values travel as they are, so a line break or a NUL would split or end the
// request; no step may send one.
base::Result<void> sendable(const Headers& headers) {
  // The length is given because a view built from the bare literal would stop at the NUL and leave
  // it out of the set.
  static constexpr std::string_view kBreaks("\r\n\0", 3);
  for (const auto& [name, value] : headers) {
    if (name.find_first_of(kBreaks) != std::string::npos ||
        value.find_first_of(kBreaks) != std::string::npos) {
      return base::Errorf("header '%s' cannot hold a line break or a NUL character", name);
    }
  }
  return base::Ok();
}

// Picks the metric steps that compare with an earlier value and therefore need a baseline.
bool changeWord(const Step& step) {
  return step.Kind == corvinth::KindMetrics && (step.Change == corvinth::ChangeIncreasesBy ||
                                                step.Change == corvinth::ChangeDoesNotChange);
}

}  // namespace

json::Value clone(const json::Value& v) { return v; }

// Merges in place, with the overlay winning. Objects merge field by field, and other values,
// arrays included, are replaced whole: {"a":{"x":1,"y":2}} with {"a":{"y":3}} gives
// {"a":{"x":1,"y":3}}. A null in the overlay is stored as null and removes nothing.
json::Value& merge(json::Value& base, const json::Object& overlay) {
  if (!base.is_object()) {
    base = json::Value(overlay);
    return base;
  }
  for (const auto& [k, v] : overlay) {
    json::Value& slot = base[k];
    if (v.is_object()) {
      if (!slot.is_object()) slot = json::Value(json::Object{});
      merge(slot, v.as_object());
    } else {
      slot = v;
    }
  }
  return base;
}

// Arrays use up no part of the path, so the path items, id takes id out of each element of items.
// A missing field or an empty path changes nothing.
void remove(json::Value& v, const Texts& path, size_t from) {
  if (from >= path.size()) return;
  if (v.is_object()) {
    json::Object& o = v.as_object();
    if (from + 1 == path.size()) {
      o.erase(path[from]);
      return;
    }
    auto it = o.find(path[from]);
    if (it != o.end()) remove(it->second, path, from + 1);
  } else if (v.is_array()) {
    for (json::Value& e : v.as_array()) remove(e, path, from);
  }
}

base::Result<Step> Runner::ready(const Vars& vars, const Step& step) const {
  ASSIGN_OR_RETURN(corvinth::SqlQuoting quoting, quotingOf(step));
  ASSIGN_OR_RETURN(Step s, step.Fill(vars, quoting));
  if (s.Body) s.Body = jsonmatch::Fill(*s.Body, vars);
  if (!s.From.empty()) {
    std::optional<json::Value> base;
    // Copied because the merge and the removals below write to it, and the variable must keep its
    // value for later steps.
    if (auto it = vars.find(s.From); it != vars.end()) base = clone(it->second);
    if (s.Body && s.Body->is_object()) {
      // With the variable unbound, the step's own body becomes the whole result.
      json::Value merged = base ? std::move(*base) : json::Value();
      base = merge(merged, s.Body->as_object());
    }
    if (base) {
      // Removal follows the merge, so it also takes out fields that the step's body has just set.
      // A dot separates levels.
      for (const std::string& field : s.Without) remove(*base, base::Split(field, "."), 0);
    }
    s.Body = std::move(base);
  }
  if (!s.Headers.empty()) {
    Headers headers;
    for (const auto& [k, v] : s.Headers) {
      auto name = jsonmatch::Var(json::Value(v));
      // A header that names an unbound variable keeps its text as written.
      auto bound = name ? vars.find(*name) : vars.end();
      headers.emplace(k, bound != vars.end() ? jsonmatch::Text(bound->second) : v);
    }
    s.Headers = std::move(headers);
  }
  // Checked after filling, since a variable's value can bring in a line break that the step's text
  // did not have.
  TRY(sendable(s.Headers));
  return s;
}

std::string Runner::answer(const agentapi::HTTPResult& r) const {
  return cut(base::Format("%d %s", r.Status, r.Body), kSeen);
}

std::pair<std::string, base::Result<void>> Runner::perform(const base::Context& ctx,
                                                           base::Duration timeout, Vars& vars,
                                                           const Step& step) {
  // The step is handed on unfilled along with the variables; only a restart is filled here.
  if (step.Role == corvinth::RoleCheck) return waitUntil(ctx, timeout, vars, step);
  if (step.Kind == corvinth::KindRestart) {
    auto filled = ready(vars, step);
    if (!filled.ok()) return {"", filled.error()};
    return {"", restart(ctx, *filled)};
  }
  auto acted = act(ctx, timeout, vars, step);
  if (!acted.ok()) return {"", acted.error()};
  // An action without an HTTP answer has succeeded and has nothing to show.
  if (!acted->has_value()) return {"", base::Ok()};
  const agentapi::HTTPResult& r = **acted;
  std::string seen = answer(r);
  // An answer of 400 or above fails the step, but what was seen is still returned so that it can
  // be shown beside the error. Redirects count as success.
  if (r.Status >= 400) {
    return {seen, base::Errorf("%s %s answered %d: %s", step.Method, step.Path, r.Status,
                               cut(r.Body, kQuoted))};
  }
  return {seen, base::Ok()};
}

// Looks first and tests the deadline afterwards, so even a zero timeout gets one look. A check
// that returns an error ends the wait at once; one that merely does not hold is tried again.
std::pair<std::string, base::Result<void>> Runner::waitUntil(const base::Context& ctx,
                                                             base::Duration timeout, Vars& vars,
                                                             const Step& step) {
  base::Time deadline = now();
  deadline.unix_nanos += timeout.count();
  // A change is measured from the start of the wait, not from nothing.
  double baseline = 0;
  if (changeWord(step)) {
    auto m = metric(ctx, step);
    if (!m.ok()) return {"", m.error()};
    baseline = m->sum;
  }
  while (true) {
    auto f = check(ctx, nullptr, vars, baseline, step);
    if (!f.ok()) return {"", f.error()};
    bool holds = f->count >= step.Min;
    // A metric's change beyond the value is counted above the bound; it does not hold.
    if (changeWord(step) && step.Max >= 0 && f->count > step.Max) holds = false;
    if (holds) {
      if (f->vars) {
        // Captured values go into the caller's variables, where later steps can use them, and
        // replace older ones of the same name.
        for (const auto& [k, v] : *f->vars) vars[k] = v;
      }
      return {f->seen, base::Ok()};
    }
    if (deadline < now()) {
      // The reason given is that of the last look.
      return {"", base::Errorf("after %s, %s", base::FormatDuration(timeout), f->why)};
    }
    if (!clock().Sleep(ctx, period())) {
      // The context's own error is preferred, with a general cancellation error if it has none.
      return {"", ctx.Err().value_or(base::ErrCancelled())};
    }
  }
}

base::Result<void> Runner::restart(const base::Context& ctx, const Step& step) const {
  if (!Restart) return base::Errorf("[%s] cannot be restarted here", step.Service);
  std::map<std::string, std::optional<std::string>> env;
  // The body {"A": 5, "B": null} gives A the text 5 and leaves B without a value. Without an
  // object body the service restarts with no changes.
  if (step.Body && step.Body->is_object()) {
    for (const auto& [k, v] : step.Body->as_object()) {
      env[k] = v.is_null() ? std::nullopt : std::optional<std::string>(jsonmatch::Text(v));
    }
  }
  return Restart(ctx, step.Service, env);
}

base::Result<void> Runner::redisExec(const base::Context& ctx, const Step& step) const {
  ASSIGN_OR_RETURN(std::string addr, redisAddr());
  Texts args = step.Args;
  // The step's body becomes the last argument of the command, written as text.
  if (step.HasBody && step.Body) args.push_back(jsonmatch::Text(*step.Body));
  TRY(Agent->Redis(ctx, {.Addr = addr, .Args = args, .Pattern = ""}));
  return base::Ok();
}

}  // namespace morlisk::runner

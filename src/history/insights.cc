/*
 * Turns run records, given newest first, into a verdict per scenario and a ranked list of failure
 * causes. insights() makes a single pass that groups the first failure of a failed case by
 * signature() and collects a bounded set of outcomes per scenario, leaving out runs that outage()
 * puts down to the environment; judge() then works on what was collected. The collected cases are
 * pointers into the caller's records, which must stay in place until judging is done.
 */
#include "history/insights.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <memory>

#include "base/format.h"
#include "base/text.h"

namespace morlisk::history {

namespace {

struct Builtin {
  Builtin(const char* n, const char* p) : name(n), pattern(p) {}
  const char* name;
  RE2 pattern;
};

// Compiled once, when the program starts.
const std::vector<std::unique_ptr<Builtin>>& builtins() {
  static const auto* list = [] {
    auto* l = new std::vector<std::unique_ptr<Builtin>>;
    l->push_back(std::make_unique<Builtin>(
        "infra",
        "(?i)^the flow did not run|^reset:|^restoring |connection refused|connection "
        "reset|no such host|i/o timeout|deadline exceeded|unexpected EOF|is not ready"));
    l->push_back(std::make_unique<Builtin>(
        "test", "(?i)^not run: it depends on|not checked: it needs|syntax "
                "error|set 'metrics:|^Before (Flow|Scenario) "));
    l->push_back(std::make_unique<Builtin>("assertion", R"(^line \d+: |^When \(line )"));
    return l;
  }();
  return *list;
}

struct Rewrite {
  Rewrite(const char* p, const char* w) : pattern(p), with(w) {}
  RE2 pattern;
  const char* with;
};

const std::vector<std::unique_ptr<Rewrite>>& rewrites() {
  static const auto* list = [] {
    auto* l = new std::vector<std::unique_ptr<Rewrite>>;
    auto add = [&](const char* p, const char* w) {
      l->push_back(std::make_unique<Rewrite>(p, w));
    };
    add("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F-]{22,}", "<id>");
    add(R"(\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d\S*)", "<time>");
    add(R"(\d+\.\d+\.\d+\.\d+(:\d+)?)", "<address>");
    add(R"("[^"]*")", "<text>");
    add(R"(\b[0-9a-f]{8,}\b)", "<id>");
    add(R"(\d+(\.\d+)?)", "<n>");
    return l;
  }();
  return *list;
}

const RE2& leading() {
  static const RE2 re(R"(^(line \d+: |When \(line \d+\): ))");
  return re;
}

// The dot does not match a newline and $ means the end of the whole text, so this works only on
// text already cut to its first line.
const RE2& trailing() {
  static const RE2 re(R"( \(got .*$|; closest:.*$|; it received: .*$)");
  return re;
}

// A workspace's rules, compiled for one gathering; a pattern that does not compile is left out.
struct Rules {
  std::vector<std::pair<std::unique_ptr<RE2>, std::string>> list;

  explicit Rules(const std::vector<model::FailureRule>& rules) {
    RE2::Options quiet;
    quiet.set_log_errors(false);
    for (const model::FailureRule& r : rules) {
      auto re = std::make_unique<RE2>(r.Match, quiet);
      if (re->ok()) list.emplace_back(std::move(re), r.Cause);
    }
  }

  // Workspace rules are tried first, in their given order, so they can overrule a built-in
  // category. That reaches outage() too, which counts only what ends up as "infra".
  std::string category(const std::string& failure) const {
    for (const auto& [re, cause] : list) {
      if (RE2::PartialMatch(failure, *re)) return cause;
    }
    for (const auto& b : builtins()) {
      if (RE2::PartialMatch(failure, b->pattern)) return b->name;
    }
    return "unknown";
  }
};

bool failedWithText(const Case& c) { return !c.OK && !c.Failures.empty(); }

bool outage(const Record& run, const Rules& rules) {
  int infra = 0;
  for (const Case& c : run.Cases) {
    if (failedWithText(c) && rules.category(c.Failures[0]) == "infra") ++infra;
  }
  // Needs three such cases and at least half of the run, passing cases included: 3 of 6 gives 6 >=
  // 6, but 3 of 7 gives 6 >= 7 and is no outage.
  return infra >= 3 && infra * 2 >= static_cast<int>(run.Cases.size());
}

struct Past {
  Scenario s;
  std::vector<const Case*> cases;
};

}  // namespace

std::string Scenario::Letters() const {
  std::string out = Results;
  for (char& c : out) c = c == 'p' ? '.' : c == 'f' ? 'x' : c;
  return out;
}

std::string Scenario::String() const {
  if (Flaky) {
    return base::Format("%s  %s  (flaky, %s: it changed in %.0f%% of its runs)", Letters(), Key,
                        Band, 100 * Rate);
  }
  if (Slower) {
    return base::Format("%s  (%.1fs; it usually takes %.1fs)", Key,
                        static_cast<double>(LastMS) / 1000, static_cast<double>(MedianMS) / 1000);
  }
  return Letters() + "  " + Key;
}

std::string category(const std::string& failure, const std::vector<model::FailureRule>& rules) {
  return Rules(rules).category(failure);
}

bool outage(const Record& run, const std::vector<model::FailureRule>& rules) {
  return outage(run, Rules(rules));
}

std::string signature(const std::string& failure) {
  std::string s = failure;
  RE2::Replace(&s, leading(), "");
  s = s.substr(0, s.find('\n'));
  RE2::Replace(&s, trailing(), "");
  for (const auto& r : rewrites()) RE2::GlobalReplace(&s, r->pattern, r->with);
  // Counts characters, not bytes, and walks rune by rune so that the cut does not split a
  // multi-byte character.
  if (base::Utf8Length(s) > 200) {
    size_t at = 0;
    for (int i = 0; i < 200; ++i) {
      size_t len = 0;
      base::DecodeRune(std::string_view(s).substr(at), &len);
      at += len;
    }
    s = s.substr(0, at) + "\xE2\x80\xA6";
  }
  return std::string(base::TrimSpace(s));
}

// Sets Flaky, Rate and Band only when they apply and does not reset them, so the scenario must
// come in with its defaults.
void judge(Scenario& s, const std::vector<const Case*>& newest_first) {
  std::string results;
  std::vector<int64_t> passing;  // newest first
  int changes = 0;
  for (size_t i = 0; i < newest_first.size(); ++i) {
    const Case& c = *newest_first[i];
    results.insert(results.begin(), c.OK ? 'p' : 'f');
    if (c.OK) passing.push_back(c.MS);
    if (i > 0 && c.OK != newest_first[i - 1]->OK) ++changes;
  }
  s.Results = results;
  // A single change is a break or a repair, not flakiness. Two changes need at least three cases,
  // so the divisor below cannot be zero; "pfp" gives 2 / 2 = 1.0, "high".
  if (changes > 1) {
    s.Flaky = true;
    s.Rate = static_cast<double>(changes) / static_cast<double>(newest_first.size() - 1);
    s.Band = s.Rate >= 0.5 ? "high" : s.Rate >= 0.2 ? "medium" : "low";
  }
  if (passing.empty()) return;
  s.LastMS = passing[0];
  std::vector<int64_t> older(passing.begin() + 1, passing.end());
  if (older.size() < 3) return;
  std::sort(older.begin(), older.end());
  s.MedianMS = older[older.size() / 2];
  // Both the ratio and the gap must be exceeded: from a median of 200 ms, 650 is past 300 but only
  // 450 slower. LastMS may belong to an earlier run, hence the check that the newest case passed.
  s.Slower = newest_first[0]->OK && s.LastMS > s.MedianMS * 3 / 2 && s.LastMS - s.MedianMS > 500;
}

Insights insights(const std::vector<Record>& newest_first,
                  const std::vector<model::FailureRule>& workspace_rules) {
  Rules rules(workspace_rules);
  Insights out;
  std::map<std::string, Past> pasts;
  std::map<std::string, Cause> causes;
  for (const Record& run : newest_first) {
    if (run.Status == StatusCancelled || run.Status == StatusRunning || run.Cases.empty()) {
      continue;
    }
    if (out.Runs == kInsightRuns) break;
    ++out.Runs;
    bool down = outage(run, rules);
    for (const Case& c : run.Cases) {
      if (failedWithText(c)) {
        std::string sig = signature(c.Failures[0]);
        // Runs come newest first, so the first sighting of a signature supplies its latest run,
        // example and category.
        auto [it, fresh] = causes.try_emplace(sig);
        Cause& cause = it->second;
        if (fresh) {
          cause.Signature = sig;
          cause.Category = rules.category(c.Failures[0]);
          cause.Last = run.Started;
          cause.LastRun = run.ID;
          cause.Example = c.Failures[0];
        }
        ++cause.Times;
        if (std::find(cause.Scenarios.begin(), cause.Scenarios.end(), c.Key) ==
            cause.Scenarios.end()) {
          cause.Scenarios.push_back(c.Key);
        }
      }
      // Causes above still count during an outage; only the scenario's outcome is left out.
      if (down) continue;
      auto [it, fresh] = pasts.try_emplace(c.Key);
      Past& p = it->second;
      if (fresh) {
        p.s.Key = c.Key;
        p.s.Flow = c.Flow;
        p.s.LastRun = run.ID;
      }
      if (p.cases.size() < static_cast<size_t>(kOutcomes)) p.cases.push_back(&c);
    }
  }
  for (auto& [key, p] : pasts) {
    judge(p.s, p.cases);
    out.Scenarios.push_back(std::move(p.s));
  }
  // The map yields signatures in sorted order, and the stable sort keeps that order among equal
  // counts.
  for (auto& [sig, cause] : causes) out.Causes.push_back(std::move(cause));
  std::stable_sort(out.Causes.begin(), out.Causes.end(),
                   [](const Cause& a, const Cause& b) { return a.Times > b.Times; });
  return out;
}

}  // namespace morlisk::history

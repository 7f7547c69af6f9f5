// Redis key checks: keys that match a pattern, with their time to live and value. Redis keeps
// texts only, so a value is loosened into JSON where the expectation asks for structure.
#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/text.h"
#include "infra/registry.h"
#include "jsonmatch/vars.h"
#include "runner/runner.h"

namespace morlisk::runner {
namespace {

// How many comparisons matching set members may take before it gives up; sets in checks are
// small, and a wildcard-free expectation never gets here.
constexpr int kMemberBudget = 20000;

// The block must be the object's sole key; with another key beside it, "$exactly" is treated as an
// ordinary field.
bool isExactBlock(const json::Value& v) {
  return v.is_object() && v.as_object().size() == 1 && v.Find("$exactly") != nullptr;
}

// Whether the value holds a wildcard or a variable anywhere, so that sorting it by text says
// nothing about which member it stands for.
bool hasPlaceholders(const json::Value& v) {
  // Only a whole text counts as the wildcard: "*" does, "a*" does not.
  if (v.is_string()) return v.as_string() == "*" || jsonmatch::Var(v).has_value();
  if (v.is_array()) {
    for (const json::Value& e : v.as_array()) {
      if (hasPlaceholders(e)) return true;
    }
  }
  if (v.is_object()) {
    for (const auto& [k, e] : v.as_object()) {
      if (hasPlaceholders(e)) return true;
    }
  }
  return false;
}

// Pairs every expected element with its own member, whatever their order, binding variables as
// it goes; false when no pairing fits (or the budget ran out).
bool pairMembers(const json::Array& expected, size_t i, const json::Array& members,
                 std::vector<bool>& used, bool exact, jsonmatch::Vars& known,
                 jsonmatch::Vars& bound, int& budget) {
  // Every expected element has a member. Members left over are not looked for, so the caller must
  // compare the sizes first.
  if (i == expected.size()) return true;
  for (size_t j = 0; j < members.size(); ++j) {
    // Members already taken cost nothing. The budget is shared by all levels of the recursion, so
    // once it is spent every open level runs out of candidates and the search ends with false.
    if (used[j] || --budget < 0) continue;
    json::Value want = expected[i];
    // The exact wrapper goes around each element, since the elements are matched one by one
    // instead of as a whole list.
    if (exact) want = json::Value(json::Object{{"$exactly", want}});
    jsonmatch::MatchResult m = jsonmatch::MatchVars(want, members[j], &known);
    if (!m.ok()) continue;
    used[j] = true;
    // Bindings go into copies and reach the caller only when the rest fits too, so a failed branch
    // leaves no variable bound.
    jsonmatch::Vars known_next = known, bound_next = bound;
    for (const auto& [k, v] : m.bound) {
      known_next[k] = v;
      bound_next[k] = v;
    }
    if (pairMembers(expected, i + 1, members, used, exact, known_next, bound_next, budget)) {
      known = std::move(known_next);
      bound = std::move(bound_next);
      return true;
    }
    // Frees the member for another try. With expected "*", "a" and members "a", "b", the wildcard
    // first takes "a", nothing is left for the text "a", and on return the wildcard moves on to
    // "b".
    used[j] = false;
  }
  return false;
}

}  // namespace

std::string span(base::Duration d) { return base::FormatDuration(d); }

// Passes the value through the decoder that loosen uses for texts, so that both kinds of value
// have the same form when matched. A value that does not survive the trip is kept as it is.
json::Value plain(const json::Value& v) {
  auto back = jsonmatch::Decode(json::Write(v));
  return back.ok() ? std::move(*back) : v;
}

// Follows the shape of the expectation: a text is parsed only where something other than a text is
// expected. The text "7" becomes the number 7 against an expected 8, but stays a text against "8"
// or where nothing is expected.
json::Value loosen(const json::Value* expected, const json::Value& v) {
  if (expected != nullptr && isExactBlock(*expected)) expected = expected->Find("$exactly");
  if (v.is_array()) {
    if (expected == nullptr || !expected->is_array() || expected->as_array().empty()) return v;
    const json::Array& want = expected->as_array();
    json::Array out;
    out.reserve(v.as_array().size());
    for (size_t i = 0; i < v.as_array().size(); ++i) {
      // Elements beyond the expected ones follow the last expected element: against [1], the texts
      // "1" and "2" both become numbers. The list keeps its length, so a difference in size still
      // shows in the match.
      out.push_back(loosen(&want[std::min(i, want.size() - 1)], v.as_array()[i]));
    }
    return json::Value(std::move(out));
  }
  if (v.is_string()) {
    if (expected == nullptr || expected->is_string()) return v;
    auto parsed = jsonmatch::Decode(v.as_string());
    return parsed.ok() ? std::move(*parsed) : v;
  }
  if (v.is_object() && expected != nullptr && expected->is_object()) {
    json::Object out;
    // A field the expectation does not name gets a null pointer here and keeps its texts.
    for (const auto& [k, e] : v.as_object()) out.emplace(k, loosen(expected->Find(k), e));
    return json::Value(std::move(out));
  }
  return v;
}

// Orders a list by the text of its elements and keeps equal ones in their given order; other
// values pass through.
json::Value sorted(const json::Value& v) {
  if (!v.is_array()) return v;
  json::Array copy = v.as_array();
  std::stable_sort(copy.begin(), copy.end(), [](const json::Value& a, const json::Value& b) {
    return jsonmatch::Text(a) < jsonmatch::Text(b);
  });
  return json::Value(std::move(copy));
}

// Returns the complaint about a key's time to live, or an empty text when it is as expected. A
// negative ttl_ms means that the key never expires.
std::string expiry(const corvinth::Expiry& e, int64_t ttl_ms) {
  // Rounds to the nearest second, halves up for positive times, before comparing. With 30s
  // expected within 2s, 27500 ms counts as 28s and passes, while 27400 ms counts as 27s, is 3s off
  // and fails.
  int64_t secs = static_cast<int64_t>(std::llround(static_cast<double>(ttl_ms) / 1000.0));
  base::Duration actual = std::chrono::seconds(secs);
  if (!e.Checked) return "";
  if (e.Never) {
    if (ttl_ms < 0) return "";
    return base::Format("expires in %s, expected never", span(actual));
  }
  if (ttl_ms < 0) return base::Format("never expires, expected in %s", span(e.In));
  base::Duration off = actual > e.In ? actual - e.In : e.In - actual;
  if (off > e.Within) {
    return base::Format("expires in %s, expected in %s (within %s)", span(actual), span(e.In),
                        span(e.Within));
  }
  return "";
}

// A failed lookup of the redis kind goes back to the caller, so checkRedis then ends before it
// asks the agent.
base::Result<std::string> Runner::redisAddr() const {
  ASSIGN_OR_RETURN(auto kind, infra::In(*LW, "redis"));
  auto outputs = kind->Outputs("", "");
  return outputs["host"] + ":" + outputs["port"];
}

// Collects the keys that pass the expiry and value checks into the result, and the reasons for
// those that do not into why. An error is returned only when the address or the agent's answer
// cannot be had; a key that does not fit is no error.
base::Result<found> Runner::checkRedis(const base::Context& ctx, const Vars& known,
                                       const Step& step) const {
  ASSIGN_OR_RETURN(std::string addr, redisAddr());
  ASSIGN_OR_RETURN(agentapi::RedisResult result,
                   Agent->Redis(ctx, {.Addr = addr, .Args = {}, .Pattern = step.RedisKey}));
  found f;
  // Absence turns the check round: no matching key counts as one hit, and any key at all leaves
  // the count alone and is named in the reason.
  if (step.Absent) {
    if (result.Keys.empty()) {
      f.count = 1;
    } else {
      f.why = base::Format("the Redis key %q is still there", result.Keys[0].Name);
    }
    return f;
  }
  Texts problems;
  for (const agentapi::RedisKey& key : result.Keys) {
    bool exact = step.Body && isExactBlock(*step.Body);
    const json::Value* expected = nullptr;
    // The wrapper is taken off here, so that loosening and sorting see the inner value, and is put
    // back just before the match.
    if (step.HasBody && step.Body) expected = exact ? step.Body->Find("$exactly") : &*step.Body;
    json::Value value = loosen(expected, plain(key.Value ? *key.Value : json::Value()));
    // Expiry comes first: a key that fails it is reported for that alone and its value is not
    // compared.
    if (std::string p = expiry(step.Expiry, key.TtlMs); !p.empty()) {
      problems.push_back(key.Name + " " + p);
      continue;
    }
    // Without an expected body any value will do; a text that holds JSON is still parsed before it
    // is added.
    if (!step.HasBody) {
      if (value.is_string()) {
        if (auto parsed = jsonmatch::Decode(value.as_string()); parsed.ok()) value = *parsed;
      }
      f.add({}, value, step, Mask);
      continue;
    }
    json::Value want = expected ? *expected : json::Value();
    bool set = key.Type == "set";
    // Only the expectation is sorted here; the members stay in the order they arrived in.
    if (set) want = sorted(want);
    json::Value wrapped = exact ? json::Value(json::Object{{"$exactly", want}}) : want;
    jsonmatch::MatchResult m = jsonmatch::MatchVars(wrapped, value, &known);
    // Members of a set have no order: a wildcard or a variable stands for any one member, which
    // sorting the expectation by its text cannot tell.
    if (!m.ok() && set && want.is_array() && value.is_array() &&
        want.as_array().size() == value.as_array().size() && hasPlaceholders(want)) {
      std::vector<bool> used(value.as_array().size(), false);
      // The search writes its bindings into this copy, because the known variables must stay the
      // same for the keys that follow.
      jsonmatch::Vars scratch = known, bound;
      int budget = kMemberBudget;
      if (pairMembers(want.as_array(), 0, value.as_array(), used, exact, scratch, bound, budget)) {
        // Replaces the failed match, so that the key is added with the variables the pairing
        // bound.
        m = jsonmatch::MatchResult{.problems = {}, .bound = std::move(bound)};
      }
    }
    if (!m.ok()) {
      problems.push_back(base::Format("%s differs: %s (got %s)", key.Name,
                                      base::Join(m.problems, "; "),
                                      cut(jsonmatch::Text(value), kQuoted)));
      continue;
    }
    f.add(m.bound, value, step, Mask);
  }
  // Built even when keys were added. The most telling detail wins: keys that nearly fit, at most
  // five, then the names of other keys, then the remark that there are none.
  f.why = base::Format("no Redis key matches %q", step.RedisKey);
  if (!problems.empty()) {
    if (problems.size() > 5) problems.resize(5);
    f.why += "; closest:\n" + base::Join(problems, "\n");
  } else if (!result.Others.empty()) {
    f.why += "; there are: " + base::Join(result.Others, ", ");
  } else {
    f.why += "; Redis is empty";
  }
  return f;
}

}  // namespace morlisk::runner

/*
 * Compares an expected JSON value, or a message of headers and body, with an actual one. A matcher
 * walks both trees together, carrying the path for its problem texts, and adds up a weight for
 * what differs. Expected values may hold patterns: "*" accepts anything, a variable takes the
 * first value it meets and must agree afterwards, and an object whose sole member is "$exactly"
 * forbids extra members inside it. MatchVars and MatchMessage return the problems or, when there
 * are none, the new bindings; Distance does the same walk and returns only the weight.
 */
#include "jsonmatch/jsonmatch.h"

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "base/text.h"
#include "jsonmatch/vars.h"

namespace morlisk::jsonmatch {

namespace {

using json::Number;
using json::Value;

// A value as problem texts show it. A number JSON cannot carry (NaN) is written as its text.
std::string show(const Value& v) { return json::Write(v); }

// Numbers are equal by exact decimal value (a computed double by its shortest text), so two
// different large integers never match; a number JSON cannot carry equals only its own text.
bool sameNumber(const Number& a, const Number& b) { return a == b; }

// Called from match, this sees an expected value that is neither object nor array, so an actual
// container fails on the type check and the default branch is not reached.
bool sameScalar(const Value& a, const Value& b) {
  if (a.is_number() || b.is_number()) {
    return a.is_number() && b.is_number() && sameNumber(a.as_number(), b.as_number());
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::Type::kNull:
      return true;
    case Value::Type::kBool:
      return a.as_bool() == b.as_bool();
    case Value::Type::kString:
      return a.as_string() == b.as_string();
    default:
      return a == b;
  }
}

// The weight of an expected value: the number of its scalars, with an empty object or array
// counting as one so that its loss still costs something. {"a":1,"b":[2,3],"c":{}} weighs 1 + 2 +
// 1 = 4.
int leaves(const Value& v) {
  int n = 0;
  if (v.is_object() && !v.as_object().empty()) {
    for (const auto& [k, m] : v.as_object()) n += leaves(m);
    return n;
  }
  if (v.is_array() && !v.as_array().empty()) {
    for (const Value& e : v.as_array()) n += leaves(e);
    return n;
  }
  return 1;
}

// Holds the state of one comparison. Use a new one for each, because bindings, problems and weight
// build up and result() moves them out. It keeps only a pointer to the known variables, which must
// outlive it.
class matcher {
 public:
  explicit matcher(const Vars* known) : known_(known != nullptr ? known : &kNoVars) {}

  // The order of the checks matters: the wildcard, the wrapper and the variables are themselves
  // strings or objects, so they must be recognised before the plain comparison takes them
  // literally.
  void match(const Value& expected, const Value& actual, const std::string& path) {
    if (expected.is_string() && expected.as_string() == "*") return;

    if (auto [content, is_block] = Inside(expected); is_block) {
      bool was = exact_;
      // Stays on for everything below the wrapper. The old value is put back instead of false, so
      // a nested "$exactly" does not end the outer one, and siblings after the wrapper are loose
      // again.
      exact_ = true;
      match(*content, actual, path);
      exact_ = was;
      return;
    }

    if (auto name = Var(expected)) {
      if (auto msg = checkVar(*name, actual)) {
        problems_.push_back(path + ": " + *msg);
        weight_ += 1;
      }
      return;
    }

    if (expected.is_object()) {
      if (!actual.is_object()) {
        // The whole expected object counts as lost: {"a":1,"b":2} against 5 adds 2 to the weight.
        record(path, base::Format("expected an object, got %s", show(actual)), expected);
        return;
      }
      for (const auto& [name, member] : expected.as_object()) {
        if (const Value* got = actual.Find(name)) {
          match(member, *got, path + "." + name);
        } else {
          // A member must be present even when "*" or null is expected for it; the wildcard
          // accepts any value but not absence.
          record(path, base::Format("missing field '%s'", name), member);
        }
      }
      if (exact_) extraMembers(expected, actual, path);
      return;
    }

    if (expected.is_array()) {
      if (!actual.is_array()) {
        record(path, base::Format("expected an array, got %s", show(actual)), expected);
        return;
      }
      const auto& want = expected.as_array();
      const auto& got = actual.as_array();
      // Arrays must have equal length even outside "$exactly". On a difference no elements are
      // compared, so [1,2,3] against [1,2] weighs 3 and variables inside stay unbound.
      if (want.size() != got.size()) {
        record(path, base::Format("expected %d element(s), got %d", want.size(), got.size()),
               expected);
        return;
      }
      for (size_t i = 0; i < want.size(); ++i) {
        match(want[i], got[i], path + "[" + std::to_string(i) + "]");
      }
      return;
    }

    if (!sameScalar(expected, actual)) {
      record(path, base::Format("expected %s, got %s", show(expected), show(actual)), expected);
    }
  }

  // Both sides become JSON texts, so "*" and variables work in headers as they do in bodies.
  void header(const std::string& name, const std::string& expected, const std::string& actual) {
    match(Value(expected), Value(actual), "header '" + name + "'");
  }

  // A problem that adds nothing to the weight.
  void note(std::string problem) { problems_.push_back(std::move(problem)); }

  int weight() const { return weight_; }

  MatchResult result() && {
    MatchResult r;
    if (!problems_.empty()) {
      // With any problem the bindings are left out, so callers do not pick up variables from a
      // failed match.
      r.problems = std::move(problems_);
    } else {
      r.bound = std::move(bound_);
    }
    return r;
  }

 private:
  void record(const std::string& path, const std::string& msg, const Value& expected) {
    problems_.push_back(path + ": " + msg);
    weight_ += leaves(expected);
  }

  // Known variables come first, then those bound earlier in this walk. A new name takes the actual
  // value, null included, and matches; so the order of the walk decides which place sets a
  // variable.
  std::optional<std::string> checkVar(const std::string& name, const Value& actual) {
    const Value* stored = nullptr;
    if (auto it = known_->find(name); it != known_->end()) {
      stored = &it->second;
    } else if (auto jt = bound_.find(name); jt != bound_.end()) {
      stored = &jt->second;
    } else {
      bound_.emplace(name, actual);
      return std::nullopt;
    }
    if (stored->is_number() && actual.is_number() &&
        sameNumber(stored->as_number(), actual.as_number())) {
      return std::nullopt;
    }
    // Comparing as text lets a number meet a string, as when a header "42" is to equal a body's
    // 42. The exact check above is still needed: 1 and 1.0 are equal numbers with different texts,
    // though the string "1.0" does not match the number 1.
    if (Text(*stored) == Text(actual)) return std::nullopt;
    return base::Format("expected $%s (%s), got %s", name, show(*stored), show(actual));
  }

  void extraMembers(const Value& expected, const Value& actual, const std::string& path) {
    std::vector<std::string> extra;
    for (const auto& [name, member] : actual.as_object()) {
      if (expected.Find(name) == nullptr) extra.push_back("'" + name + "'");
    }
    if (extra.empty()) return;
    std::sort(extra.begin(), extra.end());
    // An extra member costs one whatever it contains, unlike a missing one, which costs its
    // leaves.
    weight_ += static_cast<int>(extra.size());
    // At most ten names are listed: with 12 extras the text gives the count 12, ten names and "
    // and 2 more".
    std::vector<std::string> shown(extra.begin(),
                                   extra.begin() + std::min<size_t>(10, extra.size()));
    std::string list = base::Join(shown, ", ");
    if (extra.size() > 10) list += base::Format(" and %d more", extra.size() - 10);
    problems_.push_back(
        base::Format("%s: %d field(s) that should not be there: %s", path, extra.size(), list));
  }

  static const Vars kNoVars;
  const Vars* known_;
  Vars bound_;
  std::vector<std::string> problems_;
  int weight_ = 0;
  bool exact_ = false;
};

const Vars matcher::kNoVars;

// The actual header of that name: exact first, then, when folding, the first in byte order
// that equals it ignoring letter case.
const std::string* findHeader(const Headers& headers, const std::string& name, bool fold) {
  // The result points into `headers` and is valid only while that entry exists.
  if (auto it = headers.find(name); it != headers.end()) return &it->second;
  if (!fold) return nullptr;
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return &v;
  }
  return nullptr;
}

}  // namespace

// Only white space may follow the value: a body such as {"a":1}<html> is not JSON, and two
// values one after the other are not one.
base::Result<json::Value> Decode(std::string_view text) { return json::Parse(text); }

std::pair<const json::Value*, bool> Inside(const json::Value& v) {
  if (v.is_object() && v.as_object().size() == 1) {
    // Must bind by reference: the address of `content` is returned and has to point into `v`, not
    // into a local copy.
    const auto& [name, content] = *v.as_object().begin();
    if (name == "$exactly") return {&content, true};
  }
  return {&v, false};
}

// Strings come without quotes or escapes, so the string "1" and the number 1 give the same text;
// checkVar relies on this.
std::string Text(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  return show(v);
}

MatchResult MatchVars(const json::Value& expected, const json::Value& actual, const Vars* known) {
  matcher m(known);
  m.match(expected, actual, "$");
  return std::move(m).result();
}

// Zero exactly when MatchVars would report no problem, since each problem that match records adds
// at least one.
int Distance(const json::Value& expected, const json::Value& actual, const Vars* known) {
  matcher m(known);
  m.match(expected, actual, "$");
  return m.weight();
}

MatchResult MatchMessage(const Headers& expected_headers, bool check_body,
                         const json::Value& expected_body, const Headers& actual_headers,
                         std::string_view actual_body, std::string_view label, bool fold,
                         const Vars* known) {
  // One matcher serves headers and body, and headers go first, so a variable bound in a header is
  // checked against the body.
  matcher m(known);
  // Only expected headers are looked up; additional actual ones are ignored.
  for (const auto& [name, want] : expected_headers) {
    if (const std::string* got = findHeader(actual_headers, name, fold)) {
      m.header(name, want, *got);
    } else {
      m.note(base::Format("header '%s' is missing", name));
    }
  }
  if (check_body) {
    auto body = Decode(actual_body);
    if (!body.ok()) {
      m.note(std::string(label) + " is not JSON");
    } else {
      m.match(expected_body, *body, "$");
    }
  }
  return std::move(m).result();
}

}  // namespace morlisk::jsonmatch

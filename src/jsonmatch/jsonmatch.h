// The JSON expectation matcher: checks an observed JSON value against what a scenario step
// expects, with one problem text per difference at its JSON path, binds the scenario variables
// that the expectation introduces and measures how far a candidate is from it.
//
// In an expectation the text "*" matches any value that is present, {"$exactly": x} matches x
// with extra object members forbidden at every depth, and a text "$name" is a variable. Objects
// match partially, arrays element by element, numbers by exact decimal value.
// Stateless; callable from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace morlisk::jsonmatch {

// Scenario variables: name (without "$") to value.
using Vars = std::map<std::string, json::Value>;
// Message headers: name to its one value.
using Headers = std::map<std::string, std::string>;

// The outcome of a match: the problems when there is at least one, otherwise the variables
// that the match bound (possibly none).
struct MatchResult {
  std::vector<std::string> problems;
  Vars bound;
  bool ok() const { return problems.empty(); }
};

// Reads a JSON value, numbers kept as their decimal text. Only white space may follow it, so
// a body such as {"a":1}<html> is not JSON. Errors are the JSON reader's own.
base::Result<json::Value> Decode(std::string_view text);

// The content of an exact block ({"$exactly": x} gives x and true); otherwise the value itself
// and false.
std::pair<const json::Value*, bool> Inside(const json::Value& v);

// A text as it is; any other value as compact JSON in the system's form.
std::string Text(const json::Value& v);

// Matches `expected` against `actual` at the path "$". `known` is only read; the variables the
// match binds come back in the result.
MatchResult MatchVars(const json::Value& expected, const json::Value& actual,
                      const Vars* known = nullptr);

// The number of mismatched leaves of the same match: 0 when it matches.
int Distance(const json::Value& expected, const json::Value& actual, const Vars* known = nullptr);

// Matches a message or an HTTP exchange: every expected header (by exact name, or ignoring
// letter case when `fold` is set), then, when `check_body` is set, the body decoded from
// `actual_body`; `label` names the body in "%s is not JSON".
MatchResult MatchMessage(const Headers& expected_headers, bool check_body,
                         const json::Value& expected_body, const Headers& actual_headers,
                         std::string_view actual_body, std::string_view label, bool fold,
                         const Vars* known = nullptr);

}  // namespace morlisk::jsonmatch

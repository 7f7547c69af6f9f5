// The outcome of one check of a step at one moment, and the small routines that compare a
// candidate (a request, an answer, a message, an object) with a step and explain the candidates
// that came nearest when nothing matched.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentapi/records.h"
#include "corvinth/step.h"
#include "json/value.h"
#include "jsonmatch/jsonmatch.h"

namespace morlisk::runner {

// Hides secret values in a text; none hides nothing.
using Mask = std::function<std::string(const std::string&)>;

// The most of a body quoted in a message, and of a value recorded as seen.
inline constexpr size_t kQuoted = 300;
inline constexpr size_t kSeen = 4000;
// The distance of a candidate whose body cannot be compared, so that it comes after every other.
inline constexpr int64_t kFar = 1 << 20;

// The text trimmed and, when longer than `limit` bytes, cut to limit - 3 bytes and "...";
// always valid UTF-8.
std::string clip(std::string_view text, size_t limit);

struct found {
  int64_t count = 0;
  // What the first match bound, with the step's capture under its As name; none without a match.
  std::optional<jsonmatch::Vars> vars;
  std::string seen;
  std::string why;

  // Records one match: the first one gives seen, vars and the capture; later ones only count.
  void add(const jsonmatch::Vars& bound, const json::Value& value, const corvinth::Step& step,
           const Mask& mask = {});
};

struct miss {
  std::string why;
  int64_t off = 0;
};

// A candidate's headers and body against the step: the problem text (empty when it matches)
// and, on a match, the variables it bound. `noun` names the candidate ("request", ...).
std::pair<std::string, jsonmatch::Vars> diff(const agentapi::Headers& headers,
                                             std::string_view body, std::string_view noun,
                                             const jsonmatch::Vars& known,
                                             const corvinth::Step& step, const Mask& mask = {});
// The same for an object: a text expectation is compared with the whole content as one text;
// the problem text begins with "differs: ".
std::pair<std::string, jsonmatch::Vars> objectDiff(const agentapi::Headers& headers,
                                                   std::string_view body,
                                                   const jsonmatch::Vars& known,
                                                   const corvinth::Step& step,
                                                   const Mask& mask = {});
// How far a candidate is from the step: 0 for a perfect match.
int64_t distance(const agentapi::Headers& headers, std::string_view body,
                 const jsonmatch::Vars& known, const corvinth::Step& step);
// "closest:" and the k nearest misses, one a line, nearest first, ties in arrival order.
std::string closest(std::vector<miss> misses, size_t k);
// What a service received, for a request check that found nothing near.
std::string seen(const std::vector<agentapi::Record>& records);

// The body decoded as JSON, or the text itself when it is not JSON.
json::Value decoded(std::string_view body);
// The caller of a recorded request as messages name it.
std::string callerOf(const agentapi::Record& r);

}  // namespace morlisk::runner

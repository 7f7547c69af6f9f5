/*
 * Compares one candidate with a step and words the outcome. The diff functions give either a
 * problem text or the variables bound by the match, and a match is then recorded through add. For
 * candidates that do not match, distance gives a number to rank them by and closest prints the
 * nearest ones. Texts quoted from bodies are masked first and then clipped.
 */
#include "runner/outcome.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"

namespace morlisk::runner {
namespace {

// The text without the bytes that are no part of a valid UTF-8 character.
std::string validPart(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t len = 0;
    uint32_t rune = base::DecodeRune(s, &len);
    if (rune != base::kInvalidRune) out.append(s.substr(0, len));
    // The loop moves on by len whether or not the bytes were kept, so DecodeRune has to set len
    // above 0 for a broken byte as well, or the loop would not end.
    s.remove_prefix(len);
  }
  return out;
}

// An empty std::function tests false, and calling it would throw, so the text is then copied
// unchanged.
std::string hidden(const Mask& mask, std::string_view text) {
  return mask ? mask(std::string(text)) : std::string(text);
}

// Header names of messages must match exactly; those of requests and answers may differ in
// letter case.
bool foldsHeaders(const corvinth::Step& step) { return step.Kind != corvinth::KindMessageOut; }

// Returns a reference, so a step without a body needs a value that outlives the call; the static
// null serves for that.
const json::Value& expectedBody(const corvinth::Step& step) {
  static const json::Value kNone;
  return step.Body ? *step.Body : kNone;
}

}  // namespace

std::string clip(std::string_view text, size_t limit) {
  std::string_view trimmed = base::TrimSpace(text);
  // A short text is kept whole, but never with broken characters: cases are written as JSON.
  if (trimmed.size() <= limit) return validPart(trimmed);
  // size_t is unsigned, so limit - 3 would wrap to a huge number for limits 0 to 2.
  size_t keep = limit >= 3 ? limit - 3 : 0;
  // The cut may fall inside a character, whose leftover bytes are then dropped, so the result can
  // be shorter than the limit.
  return validPart(trimmed.substr(0, keep)) + "...";
}

void found::add(const jsonmatch::Vars& bound, const json::Value& value, const corvinth::Step& step,
                const Mask& mask) {
  ++count;
  if (count != 1) return;
  // Masking comes before clipping: a secret cut in half would no longer be recognised by the mask.
  seen = clip(hidden(mask, jsonmatch::Text(value)), kSeen);
  vars = bound;
  // Set after the bound variables, so the capture wins if both use the same name. It holds the
  // whole value, neither masked nor clipped.
  if (!step.As.empty()) (*vars)[step.As] = value;
}

std::pair<std::string, jsonmatch::Vars> diff(const agentapi::Headers& headers,
                                             std::string_view body, std::string_view noun,
                                             const jsonmatch::Vars& known,
                                             const corvinth::Step& step, const Mask& mask) {
  jsonmatch::MatchResult m =
      jsonmatch::MatchMessage(step.Headers, step.HasBody, expectedBody(step), headers, body,
                              "the body", foldsHeaders(step), &known);
  if (!m.ok()) {
    return {base::Format("%s differs: %s (got %s)", noun, base::Join(m.problems, "; "),
                         clip(hidden(mask, body), kQuoted)),
            {}};
  }
  return {"", std::move(m.bound)};
}

std::pair<std::string, jsonmatch::Vars> objectDiff(const agentapi::Headers& headers,
                                                   std::string_view body,
                                                   const jsonmatch::Vars& known,
                                                   const corvinth::Step& step, const Mask& mask) {
  // A text expectation stands for the whole content, whatever it looks like.
  std::string content =
      step.Body && step.Body->is_string() ? json::QuoteString(body) : std::string(body);
  // With a string expectation the content has been quoted into a JSON string, so the bytes 7
  // compare as the text "7" and not as a number. Header names ignore letter case here whatever the
  // kind of step.
  jsonmatch::MatchResult m = jsonmatch::MatchMessage(step.Headers, step.HasBody, expectedBody(step),
                                                     headers, content, "the content", true, &known);
  if (!m.ok()) {
    return {base::Format("differs: %s (got %s)", base::Join(m.problems, "; "),
                         clip(hidden(mask, body), kQuoted)),
            {}};
  }
  return {"", std::move(m.bound)};
}

int64_t distance(const agentapi::Headers& headers, std::string_view body,
                 const jsonmatch::Vars& known, const corvinth::Step& step) {
  // Passing false for the body leaves only header problems in this count; the body is measured
  // separately below, so nothing is counted twice.
  jsonmatch::MatchResult m = jsonmatch::MatchMessage(step.Headers, false, json::Value(), headers,
                                                     "", "the body", foldsHeaders(step), &known);
  int64_t d = static_cast<int64_t>(m.problems.size());
  // A body that is not JSON is measured as a string value, so it still gets a distance instead of
  // an error.
  if (step.HasBody) d += jsonmatch::Distance(expectedBody(step), decoded(body), &known);
  return d;
}

// Takes the list by value because sorting reorders it. A k beyond the list's size prints every
// miss.
std::string closest(std::vector<miss> misses, size_t k) {
  std::stable_sort(misses.begin(), misses.end(),
                   [](const miss& a, const miss& b) { return a.off < b.off; });
  std::string out = "closest:";
  for (size_t i = 0; i < misses.size() && i < k; ++i) out += "\n" + misses[i].why;
  return out;
}

std::string callerOf(const agentapi::Record& r) {
  return r.Caller.empty() ? "unknown " + r.RemoteIP : r.Caller;
}

std::string seen(const std::vector<agentapi::Record>& records) {
  if (records.empty()) return "it received no requests after the trigger";
  std::vector<std::string> parts;
  parts.reserve(records.size());
  for (const agentapi::Record& r : records) {
    parts.push_back(base::Format("%s %s from [%s]", r.Method, r.Path, callerOf(r)));
  }
  return "it received: " + base::Join(parts, ", ");
}

json::Value decoded(std::string_view body) {
  auto v = jsonmatch::Decode(body);
  if (v.ok()) return std::move(*v);
  return json::Value(std::string(body));
}

}  // namespace morlisk::runner

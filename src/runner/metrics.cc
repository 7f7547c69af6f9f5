// Checks that ask a service directly: a polled endpoint and a metric of its metrics page. Both
// go through the agent straight to the service's own workload, so that the polls never show
// among the requests its recording proxy saw.
#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/format.h"
#include "base/text.h"
#include "runner/runner.h"

namespace morlisk::runner {
namespace {

// The tolerance grows with the larger value but is at least 1e-9: near 1000000 a difference of
// 0.001 still passes. It absorbs rounding, such as 0.1 + 0.2 against 0.3.
bool closeTo(double a, double b) {
  return std::fabs(a - b) <= 1e-9 * std::max({1.0, std::fabs(a), std::fabs(b)});
}

// The first blank-separated word of the text as a float.
std::optional<double> firstNumber(std::string_view rest) {
  // What follows the first word, such as a timestamp after the value, is ignored.
  rest = base::TrimSpace(rest);
  size_t end = rest.find_first_of(" \t");
  // strtod needs text that ends in a null character, which a string_view does not promise.
  std::string word(rest.substr(0, end));
  if (word.empty()) return std::nullopt;
  char* stop = nullptr;
  double d = std::strtod(word.c_str(), &stop);
  // The whole word has to be a number: "12abc" gives nothing, not 12.
  if (stop != word.c_str() + word.size()) return std::nullopt;
  return d;
}

}  // namespace

// Writes the shortest digits that read back as the same double, without an exponent: 3.0 gives
// "3", 2.5 gives "2.5". The buffer has room for the longest such text, which is a few hundred
// characters.
std::string number(double d) {
  char buf[1200];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return base::FormatFloat(d);
  return std::string(buf, end);
}

// Splits a line of the metrics page into name, labels and the rest with the value: x{code="200"} 5
// gives x, code = 200 and " 5". Malformed labels are not reported. The function returns with an
// empty rest, in which firstNumber then finds no value.
Series series(std::string_view line) {
  Series s;
  size_t i = line.find_first_of("{ \t");
  if (i == std::string_view::npos) {
    s.name = std::string(line);
    return s;
  }
  s.name = std::string(line.substr(0, i));
  if (line[i] != '{') {
    s.rest = std::string(line.substr(i));
    return s;
  }
  // From here on labels is set, even for an empty pair of braces; a line without braces leaves it
  // unset.
  s.labels.emplace();
  ++i;
  while (true) {
    while (i < line.size() && (line[i] == ',' || line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) return s;  // no closing brace: the value never parses
    if (line[i] == '}') {
      s.rest = std::string(line.substr(i + 1));
      return s;
    }
    size_t eq = line.find('=', i);
    if (eq == std::string_view::npos) return s;
    std::string name(base::TrimSpace(line.substr(i, eq - i)));
    i = eq + 1;
    if (i >= line.size() || line[i] != '"') return s;
    std::string value;
    bool closed = false;
    // Reads up to the closing quote, so commas, braces and equals signs inside a value do not end
    // it.
    for (++i; i < line.size(); ++i) {
      char c = line[i];
      if (c == '"') {
        closed = true;
        // Steps past the quote, so that the outer loop goes on with the comma or the brace.
        ++i;
        break;
      }
      if (c == '\\' && i + 1 < line.size()) {
        char n = line[++i];
        // An escaped n becomes a line break. Other escaped characters stand for themselves, which
        // covers the quote and the backslash.
        value += n == 'n' ? '\n' : n;
        continue;
      }
      value += c;
    }
    if (!closed) return s;
    (*s.labels)[name] = std::move(value);
  }
}

// Adds up every series that has the name and the wanted labels; further labels do not matter. With
// code = 200 wanted, x{code="200",m="a"} 2 and x{code="200",m="b"} 3 give two series and the sum
// 5.
Runner::MetricValue readMetric(std::string_view text, const corvinth::Metric& metric) {
  Runner::MetricValue v;
  Texts others, similar;
  for (const std::string& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    Series s = series(line);
    if (s.name == metric.MetricName) {
      bool agree = true;
      for (const auto& [name, want] : metric.Labels) {
        // Stays empty when the series lacks the label, so an empty wanted value also matches a
        // series without it.
        std::string got;
        if (s.labels) {
          if (auto it = s.labels->find(name); it != s.labels->end()) got = it->second;
        }
        if (got != want) {
          agree = false;
          break;
        }
      }
      if (!agree) {
        others.emplace_back(line);
        continue;
      }
      // A matching line whose value is not a number adds neither to the count nor to the sum.
      if (auto d = firstNumber(s.rest)) {
        ++v.series;
        v.sum += *d;
      }
    } else if (s.name.find(metric.MetricName) != std::string::npos &&
               std::find(similar.begin(), similar.end(), s.name) == similar.end()) {
      // Names that contain the wanted one, so that a check for orders can point to orders_total.
      // Each is kept once, however many series it has.
      similar.push_back(s.name);
    }
  }
  // Without a matching series the sum is 0 and no error is raised, so a counter that has not
  // appeared yet can serve as a baseline of zero. The suffix tells the reader why it is 0.
  if (v.series > 0) return v;
  v.sum = 0;
  if (!others.empty()) {
    // Five examples are enough for a message; a page can hold a great many series.
    if (others.size() > 5) others.resize(5);
    v.suffix = "; there is no series with these labels, only:\n" + base::Join(others, "\n");
  } else if (similar.empty()) {
    v.suffix = "; there is no metric with this name";
  } else {
    if (similar.size() > 5) similar.resize(5);
    v.suffix = "; there is no metric with this name, but there is " + base::Join(similar, ", ");
  }
  return v;
}

base::Result<Runner::Answer> Runner::poll(const base::Context& ctx, const std::string& service,
                                          int port, const std::string& accept,
                                          const Step& step) const {
  Headers headers = {{"Accept", accept}};
  // Set after the default, so an Accept header of the step replaces the one passed in.
  for (const auto& [k, v] : step.Headers) headers[k] = v;
  // The service's own workload behind its recording proxy, unless it has none in front.
  std::string target = service;
  // For web the target is web-real. A worker, or a name that LW does not know, is addressed as it
  // stands.
  if (auto s = LW->Service(service); s.ok() && !(*s)->Manifest->Worker) target += "-real";
  ASSIGN_OR_RETURN(agentapi::HTTPResult result, Agent->HTTP(ctx, {.Service = target,
                                                                  .Port = port,
                                                                  .Method = step.Method,
                                                                  .Path = step.Path,
                                                                  .Headers = headers,
                                                                  .Body = std::nullopt,
                                                                  .Raw = std::nullopt,
                                                                  .TimeoutMs = 10000}));
  readResponse(service, step.Method, step.Path, result);
  return Answer{.status = result.Status, .headers = result.Headers, .body = result.Body};
}

// A mismatch is returned as a found with its reason in why, not as an error. The checks run from
// status to pattern to headers and body, and the first that fails gives the reason.
base::Result<found> Runner::checkEndpoint(const base::Context& ctx, const Vars& known,
                                          const Step& step) const {
  ASSIGN_OR_RETURN(auto service, LW->Service(step.Service));
  // The step's headers are expectations on the answer, never sent.
  Step request = step;
  request.Headers.clear();
  found f;
  auto answer = poll(ctx, step.Service, static_cast<int>(service->Manifest->Port),
                     "application/json, */*", request);
  if (!answer.ok()) {
    // A failed request is normally just the reason why the check does not hold yet. After a
    // cancellation it is passed on as an error, since trying again would be pointless.
    if (ctx.Done()) return answer.error();
    f.why = answer.error().Text();
    return f;
  }
  if (answer->status != step.Status) {
    f.why = base::Format("%s %s of [%s] responded %d, expected %d: %s", step.Method, step.Path,
                         step.Service, answer->status, step.Status, cut(answer->body, kQuoted));
    return f;
  }
  if (step.Pattern && !RE2::PartialMatch(answer->body, *step.Pattern)) {
    f.why = base::Format("the response of %s %s does not match %q (got %s)", step.Method, step.Path,
                         step.Pattern->pattern(), cut(answer->body, kQuoted));
    return f;
  }
  return response(answer->headers, answer->body, known, step);
}

// Returns the current sum. Unlike checkEndpoint, it turns a failed request or a status other than
// 200 into an error, because there is no value to judge without the page.
base::Result<Runner::MetricValue> Runner::metric(const base::Context& ctx, const Step& step) const {
  ASSIGN_OR_RETURN(auto service, LW->Service(step.Service));
  auto [path, port] = service->Manifest->MetricsAt();
  // Starts from an empty step, so that nothing of the checked step goes into the request.
  Step request;
  request.Method = "GET";
  request.Path = path;
  auto answer = poll(ctx, step.Service, static_cast<int>(port), "text/plain", request);
  if (!answer.ok()) return base::Errorf("the metrics of [%s]: %w", step.Service, answer.error());
  if (answer->status != 200) {
    return base::Errorf(
        "the metrics of [%s]: GET %s on the port %d answered %d; set 'metrics: {path, port}' in "
        "its morlisk.yaml",
        step.Service, path, port, answer->status);
  }
  return readMetric(answer->body, step);
}

// Compares the current sum either with the baseline, for the changes by an amount, or directly
// with the step's value. The baseline is not used in the second case.
base::Result<found> Runner::checkMetric(const base::Context& ctx, double baseline,
                                        const Step& step) const {
  ASSIGN_OR_RETURN(MetricValue m, metric(ctx, step));
  double now = m.sum;
  found f;
  bool pass = false;
  if (step.Change == corvinth::ChangeIncreasesBy || step.Change == corvinth::ChangeDoesNotChange) {
    double change = now - baseline;
    // Written before the outcome is known; it carries the suffix of readMetric, which explains a
    // sum of 0 without any series.
    f.why =
        base::Format("%s changed by %s (%s -> %s), expected %s%s", step.MetricName, number(change),
                     number(baseline), number(now), number(step.Value), m.suffix);
    // Both kinds of change compare with step.Value, so for ChangeDoesNotChange it has to hold 0.
    pass = closeTo(change, step.Value);
    // More than allowed: a count above the bound fails the step at once.
    if (!pass && change > step.Value) {
      // With a baseline of 3 and an expected change of 2, a value of 6 has gone too far and gets a
      // count above Max. A value of 4 is only short by 1 and may still get there, so it returns
      // with just the reason.
      f.count = step.Max + 1;
      return f;
    }
  } else {
    std::string word;
    switch (step.Change) {
      case corvinth::ChangeIs:
        pass = closeTo(now, step.Value);
        break;
      case corvinth::ChangeIsAtLeast:
        word = "at least ";
        // The two bounds are compared exactly, without the tolerance of closeTo.
        pass = now >= step.Value;
        break;
      case corvinth::ChangeIsAtMost:
        word = "at most ";
        pass = now <= step.Value;
        break;
      default:
        break;
    }
    f.why = base::Format("%s is %s, expected %s%s%s", step.MetricName, number(now), word,
                         number(step.Value), m.suffix);
  }
  if (pass) {
    // JSON has no number for infinity or NaN, so such a value is kept as a string.
    json::Value value =
        std::isfinite(now) ? json::Value::NumberText(number(now)) : json::Value(number(now));
    f.add({}, value, step, Mask);
  }
  return f;
}

}  // namespace morlisk::runner

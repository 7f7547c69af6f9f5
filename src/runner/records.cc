#include "runner/records.h"

#include "base/text.h"

namespace morlisk::runner {

void Case::Hide(const std::function<std::string(const std::string&)>& f) {
  for (std::string& failure : Failures) failure = f(failure);
  for (StepResult& step : Steps) {
    step.Msg = f(step.Msg);
    step.Seen = f(step.Seen);
  }
  for (runner::Log& log : Logs) log.Text = f(log.Text);
  // Notes quote the agent's own words and consumer names, so they are hidden like the rest.
  for (std::string& note : Notes) note = f(note);
  for (runner::Event& e : Events) {
    e.Path = f(e.Path);
    e.Request = f(e.Request);
    e.Response = f(e.Response);
    e.Topic = f(e.Topic);
    e.Key = f(e.Key);
    e.Error = f(e.Error);
    for (auto& [name, value] : e.Headers) value = f(value);
  }
}

void Result::Add(const Result& other) {
  Passed += other.Passed;
  Failed += other.Failed;
  Cases.insert(Cases.end(), other.Cases.begin(), other.Cases.end());
  for (const auto& [flow, services] : other.Versions) Versions[flow] = services;
}

std::string waited(const agentapi::ResetResult& reset) {
  // To the nearest 100 ms, halves up: the agent's milliseconds are never negative.
  int64_t ms = (reset.WaitedMs + 50) / 100 * 100;
  base::Duration d = std::chrono::milliseconds(ms);
  std::string text =
      "the reset waited " + base::FormatDuration(d) + " until every message was read";
  // A wait with nobody behind names no one, without a dangling separator.
  if (!reset.Behind.empty()) text += ": " + base::Join(reset.Behind, ", ");
  if (d > std::chrono::seconds(10)) {
    text += ". If it uses Kafka Streams, a shorter commit.interval.ms makes it faster";
  }
  return text;
}

}  // namespace morlisk::runner

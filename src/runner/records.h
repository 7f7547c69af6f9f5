// The records of a scenario run that the rest of the system stores and shows: the result of a
// flow, one case per scenario with its step results, timeline events, logs and notes, progress
// events and image versions. Their JSON keys are their field names; times travel as RFC 3339
// texts and durations as whole nanoseconds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agentapi/fields.h"
#include "agentapi/records.h"
#include "base/format.h"
#include "base/timefmt.h"

namespace morlisk::runner {

using Texts = std::vector<std::string>;

// The state of a scenario or a step in progress events.
using Status = std::string;
inline constexpr char StatusRunning[] = "running";
inline constexpr char StatusPassed[] = "passed";
inline constexpr char StatusFailed[] = "failed";
inline constexpr char StatusSkipped[] = "skipped";
inline constexpr char StatusCancelled[] = "cancelled";

// How a stage's checks relate to one observed interaction.
using Verdict = std::string;
inline constexpr char VerdictTrigger[] = "trigger";
inline constexpr char VerdictVerified[] = "verified";
inline constexpr char VerdictForbidden[] = "forbidden";
inline constexpr char VerdictUnverified[] = "unverified";

// One interaction observed after a stage's mark: an HTTP request, a message or an object.
struct Event {
  base::Time Time;
  std::string Kind;  // "http", "kafka", "rabbitmq", "sqs" or "s3"
  std::string From;
  std::string To;
  std::string Method;
  std::string Path;
  int Status = 0;
  std::map<std::string, std::string> Headers;
  std::string Request;
  std::string Response;
  std::string Topic;
  int32_t Partition = 0;
  int64_t Offset = 0;
  std::string Key;
  bool Stubbed = false;
  std::string Error;
  runner::Verdict Verdict;
  std::vector<int> Lines;

  bool operator==(const Event&) const = default;
};

struct StepResult {
  int Line = 0;
  std::string Text;
  std::string Role;
  bool OK = false;
  std::string Msg;
  bool Skipped = false;
  std::string Seen;
  base::Time At;
  base::Duration Took{0};

  bool operator==(const StepResult&) const = default;
};

struct Log {
  std::string Service;
  std::string Text;

  bool operator==(const Log&) const = default;
};

// One scenario's outcome.
struct Case {
  std::string Flow;
  std::string File;
  std::string Name;
  int Line = 0;
  base::Time Started;
  base::Duration Duration{0};
  Texts Failures;
  std::vector<StepResult> Steps;
  std::vector<runner::Event> Events;
  std::vector<runner::Log> Logs;
  Texts Notes;

  bool operator==(const Case&) const = default;

  // Rewrites every free text that may carry a secret value through `f`: failures, step
  // messages and seen texts, log texts, notes, and each event's path, request, response, topic,
  // key, error and header values. Names, lines and step texts stay.
  void Hide(const std::function<std::string(const std::string&)>& f);

  // Appends one formatted remark to Notes.
  template <class... A>
  void note(std::string_view format, const A&... args) {
    Notes.push_back(base::Format(format, args...));
  }
};

// The image a planned real service ran with.
struct Version {
  std::string Image;
  std::string Digest;
  std::string Source;

  bool operator==(const Version&) const = default;
};

struct Result {
  int Passed = 0;
  int Failed = 0;
  std::vector<Case> Cases;
  // Flow name to service name to its version; filled by the engine after a flow ran.
  std::map<std::string, std::map<std::string, Version>> Versions;

  bool operator==(const Result&) const = default;

  // Merges another flow's result into this one; its version map of a flow replaces ours.
  void Add(const Result& other);
};

// One progress event; Line 0 and Role "scenario" stand for the scenario as a whole.
struct Progress {
  std::string Flow;
  std::string File;
  std::string Scenario;
  int Line = 0;
  std::string Role;
  runner::Status Status;
  std::string Msg;

  bool operator==(const Progress&) const = default;
};

// The remark on how long a reset waited for the consumers to catch up.
std::string waited(const agentapi::ResetResult& reset);

}  // namespace morlisk::runner

namespace morlisk::agentapi {

// A span of time as its whole number of nanoseconds.
template <class M>
struct AsNanos;

template <>
struct AsNanos<base::Duration> {
  static json::Value Encode(const base::Duration& v) {
    return json::Value(static_cast<int64_t>(v.count()));
  }
  static bool Empty(const base::Duration& v) { return v.count() == 0; }
  static base::Result<void> Decode(const json::Value& j, base::Duration& out,
                                   const std::string& path) {
    int64_t n = 0;
    TRY(Codec<int64_t>::Decode(j, n, path));
    out = base::Duration(n);
    return base::Ok();
  }
};

template <>
struct Fields<runner::Event> {
  using E = runner::Event;
  static constexpr auto kList = std::make_tuple(
      F("Time", &E::Time), F("Kind", &E::Kind), F("From", &E::From), F("To", &E::To),
      F("Method", &E::Method), F("Path", &E::Path), F("Status", &E::Status),
      F("Headers", &E::Headers), F("Request", &E::Request), F("Response", &E::Response),
      F("Topic", &E::Topic), F("Partition", &E::Partition), F("Offset", &E::Offset),
      F("Key", &E::Key), F("Stubbed", &E::Stubbed), F("Error", &E::Error),
      F("Verdict", &E::Verdict), F("Lines", &E::Lines));
};
template <>
struct Fields<runner::StepResult> {
  using S = runner::StepResult;
  static constexpr auto kList =
      std::make_tuple(F("Line", &S::Line), F("Text", &S::Text), F("Role", &S::Role),
                      F("OK", &S::OK), F("Msg", &S::Msg), F("Skipped", &S::Skipped),
                      F("Seen", &S::Seen), F("At", &S::At), F<AsNanos>("Took", &S::Took));
};
template <>
struct Fields<runner::Log> {
  static constexpr auto kList =
      std::make_tuple(F("Service", &runner::Log::Service), F("Text", &runner::Log::Text));
};
template <>
struct Fields<runner::Case> {
  using C = runner::Case;
  static constexpr auto kList = std::make_tuple(
      F("Flow", &C::Flow), F("File", &C::File), F("Name", &C::Name), F("Line", &C::Line),
      F("Started", &C::Started), F<AsNanos>("Duration", &C::Duration), F("Failures", &C::Failures),
      F("Steps", &C::Steps), F("Events", &C::Events), F("Logs", &C::Logs), F("Notes", &C::Notes));
};
template <>
struct Fields<runner::Version> {
  using V = runner::Version;
  static constexpr auto kList =
      std::make_tuple(F("Image", &V::Image), F("Digest", &V::Digest), F("Source", &V::Source));
};
template <>
struct Fields<runner::Result> {
  using R = runner::Result;
  static constexpr auto kList = std::make_tuple(F("Passed", &R::Passed), F("Failed", &R::Failed),
                                                F("Cases", &R::Cases), F("Versions", &R::Versions));
};
template <>
struct Fields<runner::Progress> {
  using P = runner::Progress;
  static constexpr auto kList = std::make_tuple(
      F("Flow", &P::Flow), F("File", &P::File), F("Scenario", &P::Scenario), F("Line", &P::Line),
      F("Role", &P::Role), F("Status", &P::Status), F("Msg", &P::Msg));
};

}  // namespace morlisk::agentapi

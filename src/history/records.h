// The records of the run history: what a user asked to run (Request), how it went (Summary),
// one scenario's outcome (Case) and the summary with the cases and the contract points that the
// run observed (Record), with their JSON keys as the run files and the web API write them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agentapi/fields.h"
#include "base/timefmt.h"
#include "coverage/coverage.h"

namespace morlisk::history {

using Texts = std::vector<std::string>;

struct Request {
  // "up", "down" or "test".
  std::string Kind;
  std::string Flow;
  Texts Scenarios;
  bool Failed = false;
  Texts Local;
  Texts With;
  Texts Mock;
  // Service to image tag; the empty name holds a tag given without a service.
  std::map<std::string, std::string> Tags;
  std::map<std::string, std::string> Refs;
  bool Reset = false;
  bool SkipBuild = false;
  bool SkipDeploy = false;
  bool Together = false;

  // The `test` command line that runs one scenario again with this request's choices, every
  // word that is not plainly safe in POSIX single quotes.
  std::string Command(const std::string& flow, const std::string& scenario) const;
};

inline constexpr char StatusQueued[] = "queued";
inline constexpr char StatusRunning[] = "running";
inline constexpr char StatusPassed[] = "passed";
inline constexpr char StatusFailed[] = "failed";
inline constexpr char StatusCancelled[] = "cancelled";

struct Summary {
  std::string ID;
  // "cli" or "ui".
  std::string Source;
  std::string By;
  history::Request Request;
  base::Time Started;
  base::Time Ended;
  std::string Status;
  std::string Error;
  int Passed = 0;
  int Failed = 0;
};

// One scenario's outcome in a run, known by its key "file::name".
struct Case {
  std::string Key;
  std::string Flow;
  int Line = 0;
  bool OK = false;
  int64_t MS = 0;
  Texts Failures;
};

struct Record : Summary {
  std::vector<Case> Cases;
  std::vector<coverage::Point> Observed;
};

// A word as one POSIX shell word: kept bare when it holds only letters, digits and -_./=:@,
// else in single quotes, where nothing expands.
std::string quote(const std::string& word);

}  // namespace morlisk::history

namespace morlisk::agentapi {

// A list or map that is written as null when nothing is in it.
template <class M>
struct NullWhenEmpty {
  static json::Value Encode(const M& v) { return v.empty() ? json::Value() : Codec<M>::Encode(v); }
  static bool Empty(const M& v) { return v.empty(); }
  static base::Result<void> Decode(const json::Value& j, M& out, const std::string& path) {
    return Codec<M>::Decode(j, out, path);
  }
};

template <>
struct Fields<history::Request> {
  using R = history::Request;
  static constexpr auto kList = std::make_tuple(
      F("kind", &R::Kind), F("flow", &R::Flow), F("scenarios", &R::Scenarios, Omit::kEmpty),
      F("failed", &R::Failed, Omit::kEmpty), F<NullWhenEmpty>("local", &R::Local),
      F<NullWhenEmpty>("with", &R::With), F<NullWhenEmpty>("mock", &R::Mock),
      F<NullWhenEmpty>("tags", &R::Tags), F<NullWhenEmpty>("refs", &R::Refs),
      F("reset", &R::Reset), F("skipBuild", &R::SkipBuild), F("skipDeploy", &R::SkipDeploy),
      F("together", &R::Together));
};

template <>
struct Fields<history::Summary> {
  using S = history::Summary;
  static constexpr auto kList = std::make_tuple(
      F("id", &S::ID), F("source", &S::Source, Omit::kEmpty), F("by", &S::By, Omit::kEmpty),
      F("request", &S::Request), F("started", &S::Started), F("ended", &S::Ended, Omit::kEmpty),
      F("status", &S::Status), F("error", &S::Error, Omit::kEmpty), F("passed", &S::Passed),
      F("failed", &S::Failed));
};

template <>
struct Fields<history::Case> {
  using C = history::Case;
  static constexpr auto kList =
      std::make_tuple(F("key", &C::Key), F("flow", &C::Flow), F("line", &C::Line),
                      F("ok", &C::OK), F("ms", &C::MS), F("failures", &C::Failures, Omit::kEmpty));
};

template <>
struct Fields<history::Record> {
  using R = history::Record;
  static constexpr auto kList = std::tuple_cat(
      Fields<history::Summary>::kList,
      std::make_tuple(F("cases", &R::Cases, Omit::kEmpty),
                      F("observed", &R::Observed, Omit::kEmpty)));
};

}  // namespace morlisk::agentapi

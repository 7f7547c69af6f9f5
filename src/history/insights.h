// Insights over the recent runs of the history: scenarios whose outcome keeps changing (flaky),
// scenarios that became slower than usual, and failures grouped by a normalised signature and
// sorted into a category. Runs that look like an outage of the environment do not count against
// the scenarios.
#pragma once

#include <string>
#include <vector>

#include "agentapi/fields.h"
#include "history/records.h"
#include "model/records.h"

namespace morlisk::history {

// At most this many finished runs are considered, and this many outcomes per scenario.
inline constexpr int kInsightRuns = 120;
inline constexpr int kOutcomes = 30;

struct Scenario {
  std::string Key;
  std::string Flow;
  // One letter per considered case, oldest first: "p" passed, "f" failed.
  std::string Results;
  std::string LastRun;
  bool Flaky = false;
  double Rate = 0;
  // "low", "medium" or "high" when flaky.
  std::string Band;
  bool Slower = false;
  int64_t LastMS = 0;
  int64_t MedianMS = 0;

  // Results with "." for passed and "x" for failed.
  std::string Letters() const;
  // The line that the history command prints.
  std::string String() const;
};

struct Cause {
  std::string Signature;
  // "infra", "test", "assertion", a category of the workspace, or "unknown".
  std::string Category;
  int Times = 0;
  Texts Scenarios;
  base::Time Last;
  std::string LastRun;
  std::string Example;
};

struct Insights {
  int Runs = 0;
  std::vector<Scenario> Scenarios;
  std::vector<Cause> Causes;
};

// The insights over run records given newest first.
Insights insights(const std::vector<Record>& newest_first,
                  const std::vector<model::FailureRule>& rules);

// The considered cases of a scenario, newest first, judged into its Scenario.
void judge(Scenario& s, const std::vector<const Case*>& newest_first);
bool outage(const Record& run, const std::vector<model::FailureRule>& rules);
std::string category(const std::string& failure, const std::vector<model::FailureRule>& rules);
std::string signature(const std::string& failure);

}  // namespace morlisk::history

namespace morlisk::agentapi {

template <>
struct Fields<history::Scenario> {
  using S = history::Scenario;
  static constexpr auto kList = std::make_tuple(
      F("key", &S::Key), F("flow", &S::Flow), F("results", &S::Results),
      F("lastRun", &S::LastRun), F("flaky", &S::Flaky), F("rate", &S::Rate),
      F("band", &S::Band, Omit::kEmpty), F("slower", &S::Slower), F("lastMs", &S::LastMS),
      F("medianMs", &S::MedianMS));
};

template <>
struct Fields<history::Cause> {
  using C = history::Cause;
  static constexpr auto kList = std::make_tuple(
      F("signature", &C::Signature), F("category", &C::Category), F("times", &C::Times),
      F("scenarios", &C::Scenarios), F("last", &C::Last), F("lastRun", &C::LastRun),
      F("example", &C::Example));
};

template <>
struct Fields<history::Insights> {
  using I = history::Insights;
  static constexpr auto kList = std::make_tuple(F("runs", &I::Runs), F("scenarios", &I::Scenarios),
                                                F("causes", &I::Causes));
};

}  // namespace morlisk::agentapi

/*
 * Checks the judging of outcomes, the normalising and sorting of failures, the gathering over
 * whole runs and the printed lines. Judging tests write outcomes as letters, oldest first;
 * Outcomes() turns them into cases and Judged() reverses them into the newest-first pointers that
 * judge() takes. Gathering tests build records with Finished() and Outcome() and put them in
 * newest-first order themselves.
 */
#include "history/insights.h"

#include <gtest/gtest.h>

namespace morlisk::history {
namespace {

// A scenario's cases from outcome letters written oldest first, with durations in ms.
std::vector<Case> Outcomes(const std::string& oldest_first, std::vector<int64_t> ms = {}) {
  std::vector<Case> cases;
  for (size_t i = 0; i < oldest_first.size(); ++i) {
    Case c;
    c.Key = "a.corvinth::s";
    c.OK = oldest_first[i] == 'p';
    c.MS = i < ms.size() ? ms[i] : 100;
    if (!c.OK) c.Failures = {"line 3: expected 200 (got 500)"};
    cases.push_back(c);
  }
  return cases;
}

// The pointers refer to the argument's cases, which need only live for this call, since the
// returned scenario keeps none of them.
Scenario Judged(const std::vector<Case>& oldest_first) {
  std::vector<const Case*> newest;
  for (auto it = oldest_first.rbegin(); it != oldest_first.rend(); ++it) newest.push_back(&*it);
  Scenario s;
  s.Key = "a.corvinth::s";
  judge(s, newest);
  return s;
}

TEST(JudgeTest, FlakinessFromChangesBetweenNeighbours) {
  struct Case {
    std::string outcomes;
    bool flaky;
    double rate;
    std::string band;
  };
  std::string thirty6 = "ppppfpppfpppfppppppppppppppppp";  // 6 changes in 30
  std::string thirty5 = "ppppfpppfppp" + std::string(18, 'f');  // 5 changes in 30
  // Flaky takes two changes, so "ppf" with one stays at rate 0. The long rows sit on both sides of
  // the medium limit of 0.2: 6 / 29 is about 0.207 and 5 / 29 about 0.172.
  const Case cases[] = {
      {"pfp", true, 1.0, "high"},
      {"ppf", false, 0, ""},
      {thirty6, true, 6.0 / 29, "medium"},
      {thirty5, true, 5.0 / 29, "low"},
      {"p", false, 0, ""},
  };
  for (const Case& c : cases) {
    Scenario s = Judged(Outcomes(c.outcomes));
    EXPECT_EQ(s.Results, c.outcomes);
    EXPECT_EQ(s.Flaky, c.flaky) << c.outcomes;
    EXPECT_DOUBLE_EQ(s.Rate, c.rate) << c.outcomes;
    EXPECT_EQ(s.Band, c.band) << c.outcomes;
  }
}

TEST(JudgeTest, SlowerThanTheMedianOfOlderPassingRuns) {
  struct Case {
    std::string outcomes;
    std::vector<int64_t> ms;
    bool slower;
    int64_t last, median;
  };
  // The first row passes both limits: the median is 1700, and 2600 is above 2550 and 900 slower.
  // In the second the ratio limit is 2700, and in the third the gap is only 450. The next two have
  // just two older passes, so the median stays 0. In the sixth the newest case failed, which rules
  // out slower although 5000 is far above 100. The last sorts four older times and takes the upper
  // middle one, 300.
  const Case cases[] = {
      {"pppp", {1600, 1700, 1800, 2600}, true, 2600, 1700},
      {"pppp", {1800, 1800, 1900, 2600}, false, 2600, 1800},
      {"pppp", {200, 200, 200, 650}, false, 650, 200},
      {"ppp", {100, 100, 5000}, false, 5000, 0},
      {"pppf", {100, 100, 5000, 9000}, false, 5000, 0},
      {"pppppf", {100, 100, 100, 100, 5000, 9000}, false, 5000, 100},
      {"ppppp", {100, 300, 200, 400, 2000}, true, 2000, 300},
  };
  for (const Case& c : cases) {
    Scenario s = Judged(Outcomes(c.outcomes, c.ms));
    EXPECT_EQ(s.Slower, c.slower) << c.outcomes << " " << c.ms.back();
    EXPECT_EQ(s.LastMS, c.last) << c.outcomes;
    EXPECT_EQ(s.MedianMS, c.median) << c.outcomes;
  }
}

TEST(InsightsTest, SignaturesNormaliseWhatChangesBetweenRuns) {
  struct Case {
    std::string in, want;
  };
  // The first two rows differ in line number and received status yet give one signature. No
  // rewrite touches the letter z, so the last row shows the cut at 200 characters alone.
  const Case cases[] = {
      {"line 12: expected 200 (got 500)", "expected <n>"},
      {"line 40: expected 200 (got 404)", "expected <n>"},
      {"When (line 7): answered 503\nand more", "answered <n>"},
      {"order 3f2a1b4c-1d2e-4f5a-8b9c-0d1e2f3a4b5c was \"paid\"", "order <id> was <text>"},
      {"at 2027-03-03T09:05:07.004Z from 10.0.0.12:8080", "at <time> from <address>"},
      {"commit deadbeef42 missing; closest: x", "commit <id> missing"},
      {"no message; it received: {\"a\": 1}", "no message"},
      {"   padded   ", "padded"},
      {std::string(250, 'z'), std::string(200, 'z') + "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) EXPECT_EQ(signature(c.in), c.want) << c.in;
}

TEST(InsightsTest, CategoriesFromTheWorkspaceRulesThenTheBuiltIns) {
  std::vector<model::FailureRule> rules = {{"([bad", "never"}, {"payment", "payments team"}};
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"line 3: payment refused", "payments team"},
      {"line 3: expected 200 (got 500)", "assertion"},
      {"dial tcp: Connection Refused", "infra"},
      {"the flow did not run: deploy failed", "infra"},
      {"not run: it depends on x", "test"},
      {"Before Scenario line 2 failed", "test"},
      {"something else", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(category(c.in, rules), c.want) << c.in;
}

// Started depends only on the length of the id, so it gives no usable order; insights() goes by
// the position in the vector.
Record Finished(const std::string& id, std::string status, std::vector<Case> cases) {
  Record r;
  r.ID = id;
  r.Status = std::move(status);
  r.Started = base::Time{1800000000000000000 + static_cast<int64_t>(id.size()), 0};
  r.Cases = std::move(cases);
  return r;
}

Case Outcome(const std::string& key, bool ok, const std::string& failure = "") {
  Case c;
  c.Key = key;
  c.Flow = "shop";
  c.OK = ok;
  if (!failure.empty()) c.Failures = {failure};
  return c;
}

TEST(InsightsTest, OutagesCountInCausesButNotAgainstScenarios) {
  auto infra = [](const std::string& key) {
    return Outcome(key, false, "connection refused by " + key);
  };
  Record six = Finished("r2", "failed",
                   {infra("a::1"), infra("a::2"), infra("a::3"), Outcome("a::4", true),
                    Outcome("a::5", true), Outcome("a::6", true)});
  EXPECT_TRUE(outage(six, {}));
  // With a seventh case the three infra failures fall below half: 3 * 2 < 7.
  Record seven = six;
  seven.Cases.push_back(Outcome("a::7", true));
  EXPECT_FALSE(outage(seven, {}));

  Insights got = insights({six, Finished("r1", "passed", {Outcome("a::1", true)})}, {});
  EXPECT_EQ(got.Runs, 2);
  // Only the older run is left: the cases of the outage, passing ones included, are not collected.
  ASSERT_EQ(got.Scenarios.size(), 1u);
  EXPECT_EQ(got.Scenarios[0].Results, "p");
  EXPECT_EQ(got.Scenarios[0].LastRun, "r1");
  ASSERT_EQ(got.Causes.size(), 1u);
  // The digit at the end of each key becomes a number placeholder, which joins the three failures
  // into one cause.
  EXPECT_EQ(got.Causes[0].Signature, "connection refused by a::<n>");
  EXPECT_EQ(got.Causes[0].Category, "infra");
  EXPECT_EQ(got.Causes[0].Times, 3);
  EXPECT_EQ(got.Causes[0].Scenarios, (Texts{"a::1", "a::2", "a::3"}));
}

TEST(InsightsTest, GathersTheNewestFinishedRunsAndSortsCauses) {
  std::vector<Record> runs;
  // Newest first: a running and a cancelled run and one without cases are not considered.
  runs.push_back(Finished("r9", "running", {Outcome("a::x", false, "line 1: never")}));
  runs.push_back(Finished("r8", "cancelled", {Outcome("a::x", false, "line 1: never")}));
  runs.push_back(Finished("r7", "passed", {}));
  // Run r200 is the newest. Ten of the 130 fall past the limit of 120, and a::ship passes on even
  // i, so it fails in 60 of the runs that count.
  for (int i = 0; i < 130; ++i) {
    std::string id = base::Format("r%03d", 200 - i);
    runs.push_back(Finished(id, "failed",
                       {Outcome("b::pay", false, base::Format("line %d: expected 200 (got 500)", i)),
                        Outcome("a::ship", i % 2 == 0, i % 2 == 0 ? "" : "timeout")}));
  }
  Insights got = insights(runs, {});
  EXPECT_EQ(got.Runs, 120);
  ASSERT_EQ(got.Scenarios.size(), 2u);
  EXPECT_EQ(got.Scenarios[0].Key, "a::ship");
  EXPECT_EQ(got.Scenarios[0].Results.size(), 30u);
  EXPECT_EQ(got.Scenarios[0].LastRun, "r200");
  EXPECT_TRUE(got.Scenarios[0].Flaky);
  ASSERT_EQ(got.Causes.size(), 2u);
  EXPECT_EQ(got.Causes[0].Signature, "expected <n>");
  EXPECT_EQ(got.Causes[0].Times, 120);
  EXPECT_EQ(got.Causes[0].Category, "assertion");
  EXPECT_EQ(got.Causes[0].LastRun, "r200");
  EXPECT_EQ(got.Causes[0].Example, "line 0: expected 200 (got 500)");
  EXPECT_EQ(got.Causes[1].Signature, "timeout");
  EXPECT_EQ(got.Causes[1].Times, 60);

  // Equal counts keep the order of their signatures.
  Insights tie = insights({Finished("r1", "failed", {Outcome("a::1", false, "zeta"),
                                                Outcome("a::2", false, "alpha")})},
                          {});
  ASSERT_EQ(tie.Causes.size(), 2u);
  EXPECT_EQ(tie.Causes[0].Signature, "alpha");
  // Keys come out sorted rather than in the order of kList, and empty lists as [] rather than
  // null.
  EXPECT_EQ(agentapi::Encode(Insights{}), "{\"causes\":[],\"runs\":0,\"scenarios\":[]}");
}

TEST(ScenarioTest, TheLinesOfTheHistoryCommand) {
  Scenario flaky{.Key = "a.corvinth::pay", .Results = "pfpf", .Flaky = true, .Rate = 1.0,
                 .Band = "high"};
  EXPECT_EQ(flaky.String(), ".x.x  a.corvinth::pay  (flaky, high: it changed in 100% of its runs)");
  Scenario slower{.Key = "a.corvinth::ship", .Results = "ppp", .Slower = true, .LastMS = 2600,
                  .MedianMS = 1700};
  EXPECT_EQ(slower.String(), "a.corvinth::ship  (2.6s; it usually takes 1.7s)");
  Scenario plain{.Key = "k", .Results = "ppf"};
  EXPECT_EQ(plain.String(), "..x  k");
}

}  // namespace
}  // namespace morlisk::history

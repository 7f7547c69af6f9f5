/*
 * Runs small scenarios through a whole trial against a fake agent and a fake clock, so elapsed
 * time and the number of sleeps can be checked exactly or within a poll. Most tests build a Stage
 * from scenario text, set what the agent answers, call run and then look at the states, failure
 * lines, progress and agent calls. The clock's on_sleep hook changes the agent's answers between
 * two looks, which is how a check is made to turn from holding to failed. The last tests call the
 * text helpers directly, without a stage.
 */
#include "runner/trial.h"

#include <gtest/gtest.h>

#include "runner/fake_agent_test.h"

namespace morlisk::runner {
namespace {

using testing::Fixture;
using testing::parseFile;

// One stage of a scenario run through its trial against the fixture's agent and clock.
struct Stage : Fixture {
  // Keeps the parsed scenario alive, since the trial holds plain pointers into it, as it does to c
  // and vars below.
  std::shared_ptr<const corvinth::File> file;
  Case c;
  Vars vars;
  // Empty until run builds the trial, so start() may be called only after run.
  std::optional<trial> t;
  // Kept in a field because run has to return void for the ASSERT macro in it.
  base::Result<void> watched = base::Ok();
  Texts failures;

  // `text` is the scenario with its tags; the trigger is POST /orders on web unless it has a When.
  explicit Stage(const std::string& text) {
    file = parseFile(text);
    // The time limits in the tests below follow from this poll: a watch can overshoot its limit by
    // about one period of 500 ms.
    r.Poll = std::chrono::milliseconds(500);
  }
  const corvinth::Scenario& s() const { return *file->Scenarios.at(0); }
  base::Time start() const { return t->start; }

  // Makes the calls in the order a trial needs. The agent's answers must be set before this, as
  // the whole watch happens inside.
  void run(const base::Context& ctx = base::Context::Background()) {
    t.emplace(newTrial(r, s(), s().Stages.at(0), c, vars));
    ASSERT_TRUE(t->measure(ctx).ok());
    t->trigger(ctx);
    watched = t->watch(ctx);
    // If the watch ended with an error, failures and c.Steps stay empty.
    if (watched.ok()) failures = t->results();
  }
};

// Makes n recorded calls whose bodies carry the ids 7, 8 and so on, so two records differ in the
// value that $id would capture.
std::vector<agentapi::Record> charges(int n, const std::string& caller = "web") {
  std::vector<agentapi::Record> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({.Seq = i + 1,
                   .Method = "POST",
                   .Path = "/charges",
                   .Caller = caller,
                   .Status = 200,
                   .RequestBody = "{\"id\": " + std::to_string(i + 7) + "}"});
  }
  return out;
}

// The expected messages place this line at 4 and the first Then at 5; a tag line ahead of the
// scenario moves both down by one.
constexpr char kWhen[] = "  When [HTTP] POST /orders inputs [web]\n";

// Looks at the trial as newTrial leaves it, before a trigger or a look. Both last Thens name $id,
// yet just the one at index 2 owns it.
TEST(TrialTest, StartsHoldingForMinZeroAndStillElsePending) {
  Stage st("Scenario: s\n" + std::string(kWhen) +
           "  Then not [web] [HTTP] POST /charges inputs [billing]\n"
           "  Then still [billing] [REDIS] key \"k\"\n"
           "  Then [web] [HTTP] POST /charges inputs [billing] with {\"id\": \"$id\"}\n"
           "  Then [ledger] [HTTP] POST /x inputs [billing] with {\"id\": \"$id\"}\n");
  trial t = newTrial(st.r, st.s(), st.s().Stages[0], st.c, st.vars);
  EXPECT_EQ(t.state,
            (std::vector<state>{state::holding, state::holding, state::pending, state::pending}));
  EXPECT_EQ(t.msg, (Texts{"", "", "not checked", "not checked"}));
  // The first Then in stage order that is neither negated nor Still owns the variable.
  EXPECT_EQ(t.owner, (std::map<std::string, size_t>{{"id", 2}}));
}

// A Then without an upper bound goes straight to passed, and with nothing holding there is no
// settle time either, so the clock does not sleep.
TEST(TrialTest, EnoughWithoutUpperBoundPassesAtTheFirstLookWithoutWaiting) {
  Stage st("Scenario: s\n" + std::string(kWhen) +
           "  Then [web] [HTTP] POST /charges inputs [billing]\n");
  st.agent.records["billing"] = charges(1);
  st.run();
  ASSERT_TRUE(st.watched.ok());
  EXPECT_EQ(st.t->state[0], state::passed);
  EXPECT_TRUE(st.clock.sleeps.empty());
  EXPECT_TRUE(st.failures.empty());
  // Steps[0] is the When, so the first Then is at index 1.
  EXPECT_EQ(st.c.Steps[1].Seen, R"({"id":7})");
}

// Covers both wordings for too few matches: with 1 of 2 the message gives the count, and with none
// it gives the runner's reason.
TEST(TrialTest, FewerThanMinStaysPendingUntilTheTimeOut) {
  Stage st("@timeout('2s')\nScenario: s\n" + std::string(kWhen) +
           "  Then [web] [HTTP] POST /charges inputs [billing] at least 2 times\n");
  st.agent.records["billing"] = charges(1);
  st.run();
  ASSERT_TRUE(st.watched.ok());
  EXPECT_EQ(st.t->state[0], state::pending);
  EXPECT_EQ(st.failures, (Texts{"line 6: it happened 1 time, expected at least 2"}));
  // The deadline has to lie before now, so the watch ends at the first look past 2 s; one 500 ms
  // poll and some slack give the upper limit of 2600 ms.
  EXPECT_GT(st.clock.since(st.start()), std::chrono::seconds(2));
  EXPECT_LT(st.clock.since(st.start()), std::chrono::milliseconds(2600));

  Stage none("@timeout('1s')\nScenario: s\n" + std::string(kWhen) +
             "  Then [web] [HTTP] POST /charges inputs [billing]\n");
  none.run();
  EXPECT_EQ(none.failures,
            (Texts{"line 6: [web] did not call [billing] with POST /charges; it received no "
                   "requests after the trigger"}));
}

// The trigger's answer cannot change any more, so a mismatch becomes failed at the first look
// instead of pending until the time-out.
TEST(TrialTest, AnAnswerCheckWithTheWrongStatusFailsAtOnce) {
  Stage st("Scenario: s\n" + std::string(kWhen) + "  Then [web] [HTTP] responds 201\n");
  st.agent.http = [](const agentapi::HTTPAction&) {
    return agentapi::HTTPResult{.Status = 500, .Body = "boom"};
  };
  st.run();
  EXPECT_EQ(st.t->state[0], state::failed);
  EXPECT_TRUE(st.clock.sleeps.empty());
  EXPECT_EQ(st.failures, (Texts{"line 5: [web] responded 500, expected 201: boom"}));
  // A 500 is still an answer, so the When itself succeeds and just the Then fails.
  EXPECT_EQ(st.c.Steps[0].Msg, "answered 500");
  EXPECT_EQ(st.c.Steps[0].Seen, "500 boom");
}

TEST(TrialTest, WithinTheBoundHoldsThroughTheSettleAndAThirdMatchFails) {
  Stage st("Scenario: s\n" + std::string(kWhen) +
           "  Then [web] [HTTP] POST /charges inputs [billing] at most 2 times\n");
  st.r.Brokers = {"rabbitmq"};  // no early end: the whole settle time is watched
  st.agent.records["billing"] = charges(2);
  st.run();
  ASSERT_TRUE(st.watched.ok());
  EXPECT_EQ(st.t->state[0], state::holding);
  EXPECT_TRUE(st.failures.empty());
  EXPECT_GT(st.clock.since(st.start()), std::chrono::seconds(2));

  Stage third("Scenario: s\n" + std::string(kWhen) +
              "  Then [web] [HTTP] POST /charges inputs [billing] at most 2 times\n");
  third.r.Brokers = {"rabbitmq"};
  third.agent.records["billing"] = charges(2);
  // The first two looks see 2 calls and hold. During the second sleep a third call appears, so the
  // third look fails and the watch ends with exactly 2 sleeps.
  third.clock.on_sleep = [&] {
    if (third.clock.sleeps.size() == 2) third.agent.records["billing"] = charges(3);
  };
  third.run();
  EXPECT_EQ(third.t->state[0], state::failed);
  EXPECT_EQ(
      third.failures,
      (Texts{"line 5: [web] called [billing] with POST /charges 3 times, expected at most 2"}));
  EXPECT_EQ(third.clock.sleeps.size(), 2u);
}

// One match is already above the bound of a negated check, so it fails at the first look, and the
// message has the must-not ending instead of a count.
TEST(TrialTest, ANegatedCheckThatSeesItFails) {
  Stage st("Scenario: s\n" + std::string(kWhen) +
           "  Then not [web] [KAFKA_MESSAGE] outputs to (orders.created) with {\"id\": 7}\n");
  st.agent.messages["orders.created"] = {{.Value = R"({"id": 7})", .From = "web"}};
  st.run();
  EXPECT_EQ(st.t->state[0], state::failed);
  EXPECT_EQ(
      st.failures,
      (Texts{"line 5: [web] published to (orders.created), but the scenario says it must not"}));
}

TEST(TrialTest, StillChecksHoldWhileThereAndFailWhenGone) {
  // Gives an agent handler that reports the key or an empty Redis.
  auto keys = [](bool there) {
    return [there](const agentapi::RedisRequest&) {
      agentapi::RedisResult r;
      if (there) r.Keys = {{.Name = "k", .Type = "string", .TtlMs = -1, .Value = json::Value("v")}};
      return r;
    };
  };
  Stage there("Scenario: s\n" + std::string(kWhen) + "  Then still [billing] [REDIS] key \"k\"\n");
  there.agent.redis = keys(true);
  there.run();
  EXPECT_EQ(there.t->state[0], state::holding);
  EXPECT_TRUE(there.failures.empty());

  Stage gone("Scenario: s\n" + std::string(kWhen) + "  Then still [billing] [REDIS] key \"k\"\n");
  gone.agent.redis = keys(true);
  // The first look still finds the key; it vanishes during the first sleep, so the second look
  // takes the check from holding to failed.
  gone.clock.on_sleep = [&] { gone.agent.redis = keys(false); };
  gone.run();
  EXPECT_EQ(gone.t->state[0], state::failed);
  EXPECT_EQ(gone.failures,
            (Texts{"line 5: it has to be there until the end, and it is not: no Redis key "
                   "matches \"k\"; Redis is empty"}));
  // The failure has to be reported as progress during the watch too, not just in the results.
  auto failed = std::find_if(gone.progress.begin(), gone.progress.end(),
                             [](const Progress& p) { return p.Status == StatusFailed; });
  ASSERT_NE(failed, gone.progress.end());
  EXPECT_EQ(failed->Line, 5);
}

// The second check needs $id, which the first one captures. In the first case that one stays
// pending, in the second it fails.
TEST(TrialTest, AThenWaitsForTheVariableOfAnotherAndFailsWithIt) {
  const std::string checks =
      "  Then [web] [HTTP] POST /charges inputs [billing] exactly 1 time with {\"id\": \"$id\"}\n"
      "  Then [billing] [REDIS] key \"order:${id}\"\n";
  Stage waiting("@timeout('1s')\nScenario: s\n" + std::string(kWhen) + checks);
  waiting.run();
  EXPECT_EQ(waiting.t->state[1], state::pending);
  EXPECT_EQ(waiting.t->msg[1], "not checked: it needs $id, which line 6 did not capture");
  // A Then that waits for a variable does not reach the agent at all.
  EXPECT_EQ(waiting.agent.callsOf("Redis").size(), 0u);

  Stage failing("Scenario: s\n" + std::string(kWhen) + checks);
  // Two calls against exactly 1 make the first Then fail without a capture. The second Then comes
  // later in the same pass, finds its owner failed and fails with it.
  failing.agent.records["billing"] = charges(2);
  failing.run();
  EXPECT_EQ(failing.t->state[0], state::failed);
  EXPECT_EQ(failing.t->state[1], state::failed);
  EXPECT_EQ(failing.failures,
            (Texts{"line 5: [web] called [billing] with POST /charges 2 times, expected exactly 1",
                   "line 6: not checked: it needs $id, which line 5 did not capture"}));
}

TEST(TrialTest, ACaptureReachesTheThenThatNeedsIt) {
  Stage st("Scenario: s\n" + std::string(kWhen) +
           "  Then [web] [HTTP] POST /charges inputs [billing] with {\"id\": \"$id\"}\n"
           "  Then [billing] [REDIS] key \"order:${id}\"\n");
  st.agent.records["billing"] = charges(1);
  // Answers for the pattern "order:7" alone, so the second Then can pass only if the captured 7
  // was put into its key.
  st.agent.redis = [](const agentapi::RedisRequest& r) {
    agentapi::RedisResult out;
    if (r.Pattern == "order:7") out.Keys = {{.Name = "order:7", .Type = "string", .TtlMs = -1}};
    return out;
  };
  st.run();
  EXPECT_TRUE(st.failures.empty()) << base::Join(st.failures, "\n");
  // The capture keeps the JSON number as a number, not as a string.
  EXPECT_EQ(st.vars.at("id"), json::Value::NumberText("7"));
}

// The trigger fails and so does reading messages, which covers the three outcomes of a look after
// a failed trigger.
TEST(TrialTest, AfterAFailedTriggerEveryThenGetsOneLook) {
  Stage st("Scenario: s\n" + std::string(kWhen) +
           "  Then [web] [HTTP] responds 201\n"
           "  Then not [web] [KAFKA_MESSAGE] outputs to (orders.created)\n"
           "  Then [web] [KAFKA_MESSAGE] outputs to (web.audit)\n");
  st.agent.failing["HTTP"] = "agent: connection refused";
  st.agent.failing["Messages"] = "agent: no Kafka";
  st.run();
  ASSERT_TRUE(st.watched.ok());
  EXPECT_TRUE(st.clock.sleeps.empty());
  // The answer check is left as it was, a holding check whose look fails passes, a pending one
  // keeps the error.
  EXPECT_EQ(st.t->state, (std::vector<state>{state::pending, state::passed, state::pending}));
  EXPECT_EQ(st.t->msg, (Texts{"[web] did not respond", "agent: no Kafka", "agent: no Kafka"}));
  EXPECT_EQ(st.failures, (Texts{"When (line 4): agent: connection refused",
                                "line 5: [web] did not respond", "line 7: agent: no Kafka"}));
  EXPECT_EQ(st.c.Steps[0].Msg, "agent: connection refused");
  EXPECT_FALSE(st.c.Steps[0].OK);
  // One question for each of the two Kafka checks; the answer check asks nothing, and there is no
  // second pass.
  EXPECT_EQ(st.agent.callsOf("Messages").size(), 2u);
}

// The same failing agent call as in the test above, but after a trigger that worked: now the error
// ends the watch, with the Then's line put in front.
TEST(TrialTest, ACheckThatCannotBeDoneEndsTheStage) {
  Stage st("Scenario: s\n" + std::string(kWhen) +
           "  Then [web] [KAFKA_MESSAGE] outputs to (web.audit)\n");
  st.agent.failing["Messages"] = "agent: no Kafka";
  st.run();
  ASSERT_FALSE(st.watched.ok());
  EXPECT_EQ(st.watched.error().Text(), "line 5: agent: no Kafka");
}

TEST(TrialTest, SettleEndsEarlyOnceTheAgentIsQuietFor600ms) {
  Stage st("Scenario: s\n" + std::string(kWhen) +
           "  Then not [web] [HTTP] POST /charges inputs [billing]\n");
  // The answers stay equal: the one after 500 ms is too early for the 600 ms rule and the one
  // after 1000 ms ends the watch, hence the limits of 600 and 1500 ms.
  st.agent.activities = {{.Busy = false, .Seen = 5, .Why = ""}};
  st.run();
  EXPECT_TRUE(st.failures.empty());
  base::Duration took = st.clock.since(st.start());
  EXPECT_GE(took, std::chrono::milliseconds(600));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(st.agent.callsOf("Activity")[0],
            R"(Activity {"kafka":false,"services":["billing","ledger","web"]})");

  // Any change of seen or why starts the quiet time again.
  Stage busy("Scenario: s\n" + std::string(kWhen) +
             "  Then not [web] [HTTP] POST /charges inputs [billing]\n");
  // Seen settles at 3 with the third answer, about 1000 ms in. The fourth comes 500 ms later, too
  // soon, so the watch lasts until about 2000 ms.
  busy.agent.activities = {{.Seen = 1}, {.Seen = 2}, {.Seen = 3}, {.Seen = 3}, {.Seen = 3}};
  busy.run();
  EXPECT_GE(busy.clock.since(busy.start()), std::chrono::milliseconds(2000 - 1));
}

// The tag gives a fixed settle time of 1 s; without it, the broker keeps the default of 2 s from
// ending early.
TEST(TrialTest, FixedSettleAndBrokersWatchTheWholeSettleTime) {
  for (std::string tags : {"@settle('1s')\n", ""}) {
    SCOPED_TRACE(tags);
    Stage st(tags + "Scenario: s\n" + kWhen +
             "  Then not [web] [HTTP] POST /charges inputs [billing]\n");
    if (tags.empty()) st.r.Brokers = {"sqs"};
    st.agent.activities = {{.Busy = false}};
    st.run();
    base::Duration want = tags.empty() ? std::chrono::seconds(2) : std::chrono::seconds(1);
    EXPECT_GT(st.clock.since(st.start()), want);
    EXPECT_LT(st.clock.since(st.start()), want + std::chrono::milliseconds(600));
    // Neither case may ask the agent for its activity, since the answer could not shorten the
    // watch.
    EXPECT_TRUE(st.agent.callsOf("Activity").empty());
  }
}

// With a limit of 0 the settle time is over as soon as the clock has moved past the trigger's
// start, so the first pass is the last.
TEST(TrialTest, ZeroSettleEndsAtTheFirstPassWithNothingPending) {
  Stage st("@settle('0s')\nScenario: s\n" + std::string(kWhen) +
           "  Then not [web] [HTTP] POST /charges inputs [billing]\n");
  st.run();
  EXPECT_TRUE(st.clock.sleeps.empty());
  EXPECT_TRUE(st.failures.empty());
}

// The note needs a settle time that is not fixed, a busy last answer and the limit reached. The
// second row fails the first condition.
TEST(TrialTest, ABusyAgentAtTheEndOfTheSettleTimeLeavesANote) {
  // A time-out shorter than the settle time ends the watch first, without the note.
  struct Row {
    std::string tags;
    Texts notes;
  } rows[] = {{"", {"it watched for all of the 2s: 1 message in flight"}},
              {"@timeout('5s')\n@settle('1s')\n", {}},
              {"@timeout('1s')\n", {}}};
  for (const Row& row : rows) {
    Stage st(row.tags + "Scenario: s\n" + kWhen +
             "  Then not [web] [HTTP] POST /charges inputs [billing]\n");
    st.agent.activities = {{.Busy = true, .Seen = 1, .Why = "1 message in flight"}};
    st.run();
    EXPECT_EQ(st.c.Notes, row.notes);
  }
}

TEST(TrialTest, ProgressOfAStage) {
  Stage st("Scenario: s\n" + std::string(kWhen) +
           "  Then [web] [HTTP] POST /charges inputs [billing]\n"
           "  Then not [web] [HTTP] POST /refunds inputs [billing]\n");
  st.c.Flow = "f";
  st.agent.records["billing"] = charges(1);
  st.agent.activities = {{.Busy = false}};
  st.run();
  std::vector<std::string> got;
  for (const Progress& p : st.progress) {
    // An empty message leaves a space at the end, which the expected lines have too.
    got.push_back(base::Format("%d %s %s %s", p.Line, p.Role, p.Status, p.Msg));
  }
  EXPECT_EQ(got, (Texts{"4 when running ", "4 when passed ", "5 then running ", "6 then running ",
                        "5 then passed "}));
}

TEST(TrialTest, MetricBaselinesAreTakenBeforeTheTrigger) {
  Stage st("Scenario: s\n" + std::string(kWhen) +
           "  Then [billing] [METRICS] orders_total increases by 1\n");
  // The first read of the metric gives 4 and later ones 5. If the baseline were read after the
  // trigger's check had begun, the increase by 1 would not show.
  int page = 0;
  st.agent.http = [&](const agentapi::HTTPAction& a) {
    if (a.Path != "/stats") return agentapi::HTTPResult{.Status = 200};
    return agentapi::HTTPResult{.Status = 200,
                                .Body = "orders_total " + std::to_string(page++ == 0 ? 4 : 5)};
  };
  st.run();
  EXPECT_TRUE(st.failures.empty()) << base::Join(st.failures, "\n");
  EXPECT_EQ(st.t->from[0], 4);
  // The baseline came before the trigger.
  EXPECT_TRUE(st.agent.calls[0].find("/stats") != std::string::npos);
}

// The three rows reach the three branches: no upper bound, a nonzero Min, and Min 0 with an upper
// bound.
TEST(TrialTest, Expected) {
  corvinth::Step s;
  struct Row {
    int64_t min, max;
    std::string want;
  } rows[] = {{1, 1, "exactly 1"}, {0, 2, "at most 2"}, {2, -1, "at least 2"}};
  for (const Row& row : rows) {
    s.Min = row.min;
    s.Max = row.max;
    EXPECT_EQ(expected(s), row.want);
  }
}

// Every row is given 3 matches. The wording differs by kind: Kafka goes without a broker name,
// RabbitMQ has one, and the metric row returns the reason unchanged.
TEST(TrialTest, TooManySubjects) {
  struct Row {
    std::string step, want;
  } rows[] = {
      {"[web] [KAFKA_MESSAGE] outputs to (orders.created) at most 1 time",
       "[web] published to (orders.created) 3 times, expected at most 1"},
      {"[web] [RABBITMQ] outputs to (shop/paid) exactly 1 time",
       "[web] published to rabbitmq (shop/paid) 3 times, expected exactly 1"},
      {"[billing] [S3] outputs to (invoices/a.pdf) at most 2 times",
       "[billing] wrote (invoices/a.pdf) 3 times, expected at most 2"},
      {"not [billing] [REDIS] key \"cart:1\"",
       "the Redis key \"cart:1\" is there, but the scenario says it must not"},
      {"[billing] [METRICS] orders_total increases by 1", "the why text"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(tooMany(3, "the why text", testing::thenStep(row.step)), row.want);
  }
}

// The lower-case "then" shows that case matters: it matches none of the words and falls back to
// mock.
TEST(TrialTest, RoleOf) {
  struct Row {
    std::string text, want;
  } rows[] = {{"Wait until [web] [HTTP] GET /h responds 200", "wait"},
              {"Mock [web] [HTTP] GET /x responds 200", "mock"},
              {"Mock on (a) outputs to (b) with {}", "mock"},
              {"then [web] [HTTP] responds 200", "mock"},
              {"Given [REDIS] executes \"SET k v\"", "given"},
              {"Fault [web] ends", "fault"},
              {"Restart [web]", "restart"},
              {"When [HTTP] GET / inputs [web]", "when"},
              {"Then [web] [HTTP] responds 200", "then"}};
  for (const Row& row : rows) EXPECT_EQ(RoleOf(row.text), row.want) << row.text;
}

}  // namespace
}  // namespace morlisk::runner

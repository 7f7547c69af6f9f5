/*
 * Runs whole flows, parsed from scenario texts in the tests, against a fake agent and checks what
 * comes back. FlowFixture gives the runner and the agent canned answers and collects the progress
 * events as lines. A test adds texts as files of its flow, changes an answer, a callback or the
 * context where it needs to, and then calls RunFlow. The checks read the returned cases, the
 * console text, the progress lines and the agent's calls, whose order matters in several tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "runner/fake_agent_test.h"

namespace morlisk::runner {
namespace {

using testing::Fixture;
using testing::parseFile;

// With the environment variable set, the golden file is first overwritten with the text, so the
// comparison then passes. A failed ASSERT leaves only this helper; the calling test goes on.
void expectGolden(const std::string& text, const std::string& name) {
  std::string file = std::string(MORLISK_TESTDATA) + "/flow/" + name;
  if (std::getenv("MORLISK_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(base::WriteFile(file, text).ok());
  }
  auto want = base::ReadFile(file);
  ASSERT_TRUE(want.ok()) << want.error().Text();
  EXPECT_EQ(text, *want);
}

// Together with the fixture's answers this gives one scenario of each kind. The first passes. The
// second fails, as the recorded request to /pay has n = 2 where 1 is expected. The third is not
// run, because it depends on the second.
const char kShop[] = R"(Before Flow:
  Mock [ledger] [HTTP] GET /rates responds 200 with {"eur": 1}

Scenario: an order is placed
  When [HTTP] POST /orders inputs [web] with {"sku": "a", "count": 1}
  Then [web] [HTTP] responds 201
  Then [web] [KAFKA_MESSAGE] outputs to (orders.created) with {"id": "$id"}

@reset @timeout('1s')
Scenario: it is charged
  Given [REDIS] executes "SET k v"
  When [HTTP] POST /charges inputs [billing]
  Then [billing] [HTTP] responds 200
  Then [web] [HTTP] POST /pay inputs [billing] with {"n": 1}

@depends('it is charged')
Scenario: a refund follows
  When [HTTP] POST /refunds inputs [billing]
  Then [billing] [HTTP] responds 200
)";

// The fixture answers /warmup with 503, so the Before Flow hook fails and the scenario fails
// without running a step.
const char kBroken[] = R"(Before Flow:
  [HTTP] GET /warmup inputs [web]

Scenario: never runs
  When [HTTP] GET /x inputs [web]
  Then [web] [HTTP] responds 200
)";

// Each test makes its own fixture, so changes to the agent, the runner or the flow do not reach
// other tests.
struct FlowFixture : Fixture {
  corvinth::Flow flow;
  Texts events;  // progress, one line each

  FlowFixture() {
    // Turns on the search for other topics; without it the Mark calls checked below would not list
    // web.audit.
    r.Kafka = true;
    r.Progress = [this](const Progress& p) {
      events.push_back(
          base::Format("%s %s:%d %s %s %s", p.Scenario, p.File, p.Line, p.Role, p.Status, p.Msg));
    };
    flow.Name = "shop";
    agent.http = [](const agentapi::HTTPAction& a) {
      if (a.Path == "/warmup") return agentapi::HTTPResult{.Status = 503, .Body = "warming up"};
      // The id must equal the one in the orders.created message below: kShop refers to it as $id,
      // and the first scenario is meant to pass.
      if (a.Path == "/orders") return agentapi::HTTPResult{.Status = 201, .Body = R"({"id": 7})"};
      return agentapi::HTTPResult{.Status = 200};
    };
    agent.messages["orders.created"] = {{.Value = R"({"id": 7})", .From = "web"}};
    // The body differs on purpose from the {"n": 1} that kShop expects, which makes the second
    // scenario fail.
    agent.records["billing"] = {
        {.Method = "POST", .Path = "/pay", .Caller = "web", .RequestBody = R"({"n": 2})"}};
    // Three seconds is long enough for the reset's wait to be remarked on; the note names the
    // service listed here.
    agent.reset = {.WaitedMs = 3000, .Behind = {"mailer"}};
    // Only billing has log text. The empty answer for other services checks that they get no entry
    // in a case.
    r.Logs = [](const base::Context&, const std::string& service, base::Time) {
      return service == "billing" ? std::string("charge failed\n") : std::string();
    };
  }
  // Files run in the order they are added.
  void add(const char* text, const std::string& path) {
    flow.Files.push_back(parseFile(text, path));
  }
};

// Three files in one flow: kShop with one pass and two failures, one without scenarios, and
// kBroken with one failure. That makes the four cases counted below.
TEST(RunFlowTest, ConsoleProgressAndAgentCalls) {
  FlowFixture f;
  f.add(kShop, "shop.corvinth");
  // A file without scenarios (all of them left out) gets no output and no Before Flow.
  auto empty = std::make_shared<corvinth::File>(*parseFile(kBroken, "empty.corvinth"));
  empty->Scenarios.clear();
  f.flow.Files.push_back(empty);
  f.add(kBroken, "broken.corvinth");
  Result result = f.r.RunFlow(base::Context::Background(), f.flow);

  // The fixture leaves Poll unset, so RunFlow must have filled in its default.
  EXPECT_EQ(f.r.Poll, std::chrono::milliseconds(500));
  EXPECT_EQ(result.Passed, 1);
  EXPECT_EQ(result.Failed, 3);
  ASSERT_EQ(result.Cases.size(), 4u);
  expectGolden(f.out, "console.txt");
  expectGolden(base::Join(f.events, "\n") + "\n", "progress.txt");
  expectGolden(base::Join(f.agent.calls, "\n") + "\n", "calls.txt");

  const Case& charged = result.Cases[1];
  // The scenario also involves web, whose log is empty and therefore left out.
  EXPECT_EQ(charged.Logs, (std::vector<Log>{{.Service = "billing", .Text = "charge failed\n"}}));
  EXPECT_EQ(charged.Notes, (Texts{"the reset waited 3s until every message was read: mailer"}));
  // The expectation that cannot be met is tried until the timeout of 1s that kShop sets for this
  // scenario.
  EXPECT_GT(charged.Duration, std::chrono::seconds(1));
  // A scenario held back by its dependency has a failure but no steps, and logs are fetched only
  // for cases with steps.
  const Case& refund = result.Cases[2];
  EXPECT_TRUE(refund.Steps.empty());
  EXPECT_TRUE(refund.Logs.empty());
  EXPECT_EQ(result.Cases[0].Events.size(), 2u);
  EXPECT_TRUE(result.Cases[0].Failures.empty());
  // The cases read back from their JSON as they were.
  for (const Case& c : result.Cases) {
    auto back = agentapi::Decode<Case>(agentapi::Encode(c));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c);
  }
}

// With no topic named in the flow, RunFlow skips the raw topics call. A Poll set beforehand is
// kept.
TEST(RunFlowTest, NoKafkaTopicsNoRawTopicsAndPollStays) {
  FlowFixture f;
  f.r.Poll = std::chrono::milliseconds(200);
  f.add(
      "Scenario: s\n  When [HTTP] POST /refunds inputs [billing]\n  Then [billing] [HTTP] responds "
      "200\n",
      "a.corvinth");
  Result result = f.r.RunFlow(base::Context::Background(), f.flow);
  EXPECT_EQ(result.Passed, 1);
  EXPECT_EQ(f.r.Poll, std::chrono::milliseconds(200));
  EXPECT_TRUE(f.agent.callsOf("RawTopics").empty());
  // The other topics are still marked in every stage.
  EXPECT_EQ(f.agent.callsOf("Mark "), (Texts{"Mark orders.created,web.audit"}));
}

// The error comes up before the first file, yet all three scenarios get a case. The third reports
// it too, and not its unmet dependency, because the set-up error is looked at first.
TEST(RunFlowTest, ARawTopicsFailureFailsEveryScenario) {
  FlowFixture f;
  f.agent.failing["RawTopics"] = "agent: down";
  f.add(kShop, "shop.corvinth");
  Result result = f.r.RunFlow(base::Context::Background(), f.flow);
  ASSERT_EQ(result.Cases.size(), 3u);
  for (const Case& c : result.Cases) {
    EXPECT_EQ(c.Failures, (Texts{"Before Flow failed: agent: down"}));
    EXPECT_TRUE(c.Steps.empty());
  }
  // Neither hooks nor triggers ran, so no request was sent.
  EXPECT_TRUE(f.agent.callsOf("HTTP").empty());
}

// The first scenario is already recorded when the context is cancelled and stays in the result.
// The second is announced as cancelled but gets no case.
TEST(RunFlowTest, ACancellationDuringAScenarioDropsItsCase) {
  FlowFixture f;
  f.add(kShop, "shop.corvinth");
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // Cancelled during the second scenario's trigger.
  f.agent.on_call = [&](const std::string& call) {
    if (call.find("/charges") != std::string::npos) cancel();
  };
  Result result = f.r.RunFlow(ctx, f.flow);
  ASSERT_EQ(result.Cases.size(), 1u);
  EXPECT_EQ(result.Cases[0].Name, "an order is placed");
  EXPECT_TRUE(f.out.ends_with("  CANCELLED  it is charged\n")) << f.out;
  EXPECT_EQ(f.events.back(), "it is charged shop.corvinth:0 scenario cancelled ");
  // Nothing is cleaned up: the engine does that on a fresh context.
  auto trigger = std::find_if(f.agent.calls.begin(), f.agent.calls.end(), [](const std::string& c) {
    return c.find("/charges") != std::string::npos;
  });
  // Stops here if the trigger was not called, since the loop below would otherwise start past the
  // end.
  ASSERT_NE(trigger, f.agent.calls.end());
  for (auto it = trigger + 1; it != f.agent.calls.end(); ++it) {
    EXPECT_FALSE(it->starts_with("Stubs") || it->starts_with("KafkaMocks")) << *it;
  }
}

// RunFlow sends the final progress event before it stores the case and prints PASS. A cancellation
// from within that event therefore still leaves the first case complete, and the check at the
// start of the next scenario then returns without a word.
TEST(RunFlowTest, ACancellationBetweenScenariosReportsNothingMore) {
  FlowFixture f;
  f.add(kShop, "shop.corvinth");
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  f.r.Progress = [&](const Progress& p) {
    // Steps send events as well, and a scenario sends one when it starts; only the event that ends
    // a scenario may cancel.
    if (p.Role == "scenario" && p.Status != StatusRunning) cancel();
    f.events.push_back(p.Scenario + " " + p.Status);
  };
  Result result = f.r.RunFlow(ctx, f.flow);
  ASSERT_EQ(result.Cases.size(), 1u);
  EXPECT_EQ(f.events.back(), "an order is placed passed");
  EXPECT_EQ(f.out, "\nshop.corvinth\n  PASS  an order is placed\n");
}

// Counts the calls of Restore and makes two of them special: the second is slow, which must give a
// note, and the fourth fails, which must give a warning.
TEST(RunFlowTest, RestoreAfterRestartsAndAtTheEnd) {
  FlowFixture f;
  f.add(
      "Scenario: restarts\n  Restart [billing] with env {\"A\": \"1\"}\n"
      "  When [HTTP] POST /refunds inputs [billing]\n  Then [billing] [HTTP] responds 200\n"
      "Scenario: plain\n  When [HTTP] POST /refunds inputs [billing]\n  Then [billing] [HTTP] "
      "responds 200\n",
      "a.corvinth");
  Texts restores;
  f.r.Restart = [](const base::Context&, const std::string&,
                   const std::map<std::string, std::optional<std::string>>&) {
    return base::Result<void>(base::Ok());
  };
  int calls = 0;
  f.r.Restore = [&](const base::Context&) -> base::Result<void> {
    ++calls;
    // Above the limit of 2 s for a note. 2460 ms is rounded to 2.5s in its text.
    if (calls == 2) f.clock.advance(std::chrono::milliseconds(2460));  // the put-back is slow
    if (calls == 4) return base::Error("rollout of billing timed out");
    return base::Ok();
  };
  std::string err;
  // With Err set the warning goes there and must not show up in the console text, as the last
  // check confirms.
  f.r.Err = [&](std::string_view s) { err += s; };
  Result result = f.r.RunFlow(base::Context::Background(), f.flow);
  ASSERT_EQ(result.Cases.size(), 2u);
  // Restore before each scenario (1, 3), after the one that restarted (2), at the end (4).
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(result.Cases[0].Notes, (Texts{"then it took 2.5s to give back what Restart changed"}));
  EXPECT_TRUE(result.Cases[1].Notes.empty());
  EXPECT_EQ(err,
            "warning: a service keeps what a Restart line changed: rollout of billing timed out\n");
  EXPECT_EQ(f.out.find("warning"), std::string::npos);
}

// The first stage takes id = 7 from the response to POST /orders. The second uses it in its SQL
// text and in its request path.
TEST(ScenarioTest, ASecondStageWithoutMocksKeepsTheStubsAndGetsTheVariable) {
  FlowFixture f;
  f.add(
      "Scenario: two stages\n"
      "  Mock [ledger] [HTTP] GET /rates responds 200\n"
      "  When [HTTP] POST /orders inputs [web]\n"
      "  Then [web] [HTTP] responds 201 with {\"id\": \"$id\"}\n"
      "  Given [SQL] executes \"DELETE FROM t WHERE id = '${id}'\" on [billing]\n"
      "  When [HTTP] GET /orders/${id} inputs [web]\n"
      "  Then [web] [HTTP] responds 200\n",
      "a.corvinth");
  Result result = f.r.RunFlow(base::Context::Background(), f.flow);
  ASSERT_EQ(result.Passed, 1) << base::Join(result.Cases[0].Failures, "\n");
  // A third call would mean that the second stage had installed the stubs anew, although it has no
  // Mock line.
  EXPECT_EQ(f.agent.callsOf("Stubs ledger").size(), 2u);  // the first stage, then the end
  EXPECT_NE(base::Join(f.agent.calls, "\n").find("DELETE FROM t WHERE id = '7'"),
            std::string::npos);
  EXPECT_NE(base::Join(f.agent.calls, "\n").find(R"("path":"/orders/7")"), std::string::npos);
  const Case& c = result.Cases[0];
  // Joins each role with its outcome, so that one comparison covers the order of the steps over
  // both stages and that each one passed.
  Texts roles;
  for (const StepResult& s : c.Steps) roles.push_back(s.Role + (s.OK ? "+" : "-"));
  EXPECT_EQ(roles, (Texts{"mock+", "when+", "then+", "given+", "when+", "then+"}));
}

// One failing Given ends the whole scenario, the second stage included. Only that step counts as
// failed; the five after it are reported as skipped and add no failures of their own.
TEST(ScenarioTest, AFailedSetUpStepSkipsTheRest) {
  FlowFixture f;
  f.agent.failing["SQL"] = "agent: relation t does not exist";
  f.add(
      "Scenario: s\n"
      "  Given [SQL] executes \"DELETE FROM t\" on [billing]\n"
      "  Given [REDIS] executes \"SET k v\"\n"
      "  When [HTTP] POST /orders inputs [web]\n"
      "  Then [web] [HTTP] responds 201\n"
      "  When [HTTP] POST /orders inputs [web]\n"
      "  Then [web] [HTTP] responds 201\n",
      "a.corvinth");
  Result result = f.r.RunFlow(base::Context::Background(), f.flow);
  const Case& c = result.Cases.at(0);
  EXPECT_EQ(c.Failures, (Texts{"line 4: agent: relation t does not exist"}));
  ASSERT_EQ(c.Steps.size(), 6u);
  EXPECT_FALSE(c.Steps[0].OK);
  EXPECT_FALSE(c.Steps[0].Skipped);
  for (size_t i = 1; i < 6; ++i) EXPECT_TRUE(c.Steps[i].Skipped) << i;
  EXPECT_EQ(c.Steps[2].Role, "when");
  // The second Given comes right after the failed one and must not reach the agent.
  EXPECT_TRUE(f.agent.callsOf("Redis").empty());
}

// Marks belong between the set-up and the trigger: set earlier, they would let effects of the
// set-up count as output, and set later, they could miss output of the trigger.
TEST(ScenarioTest, MarksComeAfterTheSetUpInOrder) {
  FlowFixture f;
  // The two brokers are expected to be marked in this order, one call each.
  f.r.Brokers = {"rabbitmq", "sqs"};
  f.add(
      "Scenario: s\n"
      "  Given [REDIS] executes \"SET k v\"\n"
      "  When [S3] inputs to (invoices/a.json) with {\"a\": 1}\n"
      "  Then not [billing] [S3] outputs to (invoices/b.json)\n",
      "a.corvinth");
  f.agent.activities = {{.Busy = false}};
  f.r.RunFlow(base::Context::Background(), f.flow);
  Texts order;
  for (const std::string& c : f.agent.calls) {
    // The first word of a recorded call is its operation. Without a blank, find gives npos and
    // substr keeps the whole call.
    std::string op = c.substr(0, c.find(' '));
    if (op == "Redis" || op == "Clear" || op == "Mark" || op == "MarkBroker" ||
        op == "MarkBuckets" || op == "PutObject") {
      // Only the place of Redis and PutObject matters here, so their arguments are cut off. The
      // other calls are compared in full.
      order.push_back(op == "Redis" || op == "PutObject" ? op : c);
    }
  }
  EXPECT_EQ(order,
            (Texts{"Redis", "Clear billing,ledger,web", "Mark orders.created,web.audit",
                   "MarkBroker rabbitmq", "MarkBroker sqs", "MarkBuckets invoices", "PutObject"}));
}

}  // namespace
}  // namespace morlisk::runner

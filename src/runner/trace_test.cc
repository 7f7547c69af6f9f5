/*
 * Checks the timeline that Runner::trace builds for one stage. Each test parses a scenario, fills
 * the fake agent with records, messages or objects, and calls trace with the topics and buckets to
 * read. The resulting events are compared with a golden file, field by field, or both. Senders and
 * verdicts depend on the stage's Thens as well as on the agent's data, so the scenario text and
 * the data have to be changed together.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "runner/fake_agent_test.h"

namespace morlisk::runner {
namespace {

using testing::at;
using testing::Fixture;
using testing::scenarioOf;

// Three moments one second apart. Several events share a moment on purpose, so the tests also
// depend on equal times keeping their order.
const base::Time T1 = at("2026-01-01T10:00:01Z");
const base::Time T2 = at("2026-01-01T10:00:02Z");
const base::Time T3 = at("2026-01-01T10:00:03Z");

// The timeline compared with its golden file (rewritten with MORLISK_UPDATE_GOLDEN=1).
void expectGolden(const std::vector<Event>& events, const std::string& name) {
  std::string text = json::WriteIndented(agentapi::ToValue(events)) + "\n";
  std::string file = std::string(MORLISK_TESTDATA) + "/trace/" + name + ".json";
  // In update mode the file is written first and then read back below, so the comparison runs
  // against the new content. The ASSERT macros leave only this helper; the calling test goes on.
  if (std::getenv("MORLISK_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(base::WriteFile(file, text).ok());
  }
  auto want = base::ReadFile(file);
  ASSERT_TRUE(want.ok()) << want.error().Text();
  EXPECT_EQ(text, *want);
}

// An empty from stands for an agent that names no sender, which is what makes trace fall back to
// the first message on the topic. The broker tests set the topic inside the message; the Kafka
// ones file messages under the topic.
agentapi::Message msg(base::Time t, std::string value, std::string from = "", bool mocked = false,
                      std::string topic = "") {
  return {.Topic = std::move(topic),
          .Partition = 0,
          .Offset = 0,
          .Key = "",
          .Value = std::move(value),
          .Error = "",
          .Headers = {},
          .Mocked = mocked,
          .From = std::move(from),
          .Time = t};
}

TEST(TraceTest, HTTPTriggerWithEveryKindOfEvent) {
  Fixture f;
  f.r.Brokers = {"rabbitmq"};
  corvinth::Scenario s = scenarioOf(
      "  When [HTTP] POST /orders inputs [web] with {\"sku\": \"a\"}\n"
      "  Then [morlisk] [HTTP] POST /orders inputs [web]\n"
      "  Then [web] [HTTP] POST /charges inputs [billing] with {\"id\": \"$id\"}\n"
      "  Then not [billing] [KAFKA_MESSAGE] outputs to (orders.created) with {\"id\": 7}\n"
      "  Then [web] [KAFKA_MESSAGE] outputs to (orders.created) with {\"id\": 7}\n"
      "  Then [billing] [S3] outputs to (invoices/inv-*.pdf)\n");
  // The caller is the agent, so this becomes the trigger. The first Then, with morlisk as its
  // service, names the same call, but judge stops at the trigger and lists only the line of the
  // When.
  f.agent.records["web"] = {{.Seq = 1,
                             .Time = T1,
                             .Method = "POST",
                             .Path = "/orders",
                             .RemoteIP = "10.0.0.2",
                             .Caller = "morlisk-agent",
                             .Status = 201,
                             .RequestBody = R"({"sku":"a"})",
                             .ResponseBody = R"({"id":7})"}};
  // One call from a named service and one stubbed call with an error and no caller. The first path
  // has a query, /charges?try=1, while the Then says /charges.
  f.agent.records["billing"] = {
      {.Seq = 1,
       .Time = T2,
       .Method = "POST",
       .Path = "/charges?try=1",
       .RemoteIP = "10.0.0.3",
       .Caller = "web",
       .Status = 200,
       .RequestBody = R"({"id":7})",
       .RequestHeaders = {{"X-Trace", "t1"}}},
      {.Seq = 2,
       .Time = T2,
       .Method = "GET",
       .Path = "/x",
       .RemoteIP = "10.1.1.1",
       .Status = 404,
       .Error = "no route",
       .Stubbed = true},
  };
  // The message with id 7 is described by both the "Then not" for billing and the Then for web, so
  // it is forbidden although one Then asks for it. The one with id 8 is mocked: its sender is the
  // tool, and no Then describes it.
  f.agent.messages["orders.created"] = {msg(T1, R"({"id":7})"), msg(T3, R"({"id":8})", "", true)};
  f.agent.messages["web.audit"] = {msg(T2, R"({"who":"ann"})", "web")};
  f.agent.messages["stray"] = {msg(T3, "plain text")};
  // The empty sender is shown as "?", and the agent's own name as morlisk.
  f.agent.sent["rabbitmq"] = {msg(T2, R"({"paid":true})", "", false, "shop/paid"),
                              msg(T2, R"({"paid":false})", "morlisk-agent", false, "shop/paid")};
  // The first key fits inv-*.pdf, so the Then names billing as its writer. No Then fits other.txt,
  // so the owners of the bucket decide.
  f.agent.objects["invoices"] = {{.Key = "inv-1.pdf",
                                  .Body = "base64:JVBERg==",
                                  .Headers = agentapi::Headers{{"owner", "b"}},
                                  .Time = T3},
                                 {.Key = "other.txt", .Body = "hello", .Time = T3}};
  f.agent.objects["reports"] = {{.Key = "r.csv", .Body = "a,b", .Time = T1}};
  // The failure is keyed by the text of the call, as it appears in the call list below. The object
  // stored for this bucket must therefore be absent from the timeline, while reports, listed after
  // it, is still read.
  f.agent.failing["Objects broken *"] = "agent: no such bucket";
  f.agent.objects["broken"] = {{.Key = "never", .Time = T1}};

  std::vector<Event> events =
      f.r.trace(base::Context::Background(), s.Stages[0], {}, {"orders.created", "stray"},
                {"web.audit"}, {"invoices", "broken", "reports"});
  expectGolden(events, "http-trigger");
  // The order follows trace: records for each service, flow topics, other topics, brokers,
  // buckets. Records ledger is there although no data was set for it.
  EXPECT_EQ(f.agent.calls,
            (Texts{"Records billing", "Records ledger", "Records web", "Messages orders.created",
                   "Messages stray", "Messages web.audit", "Sent rabbitmq", "Objects invoices *",
                   "Objects broken *", "Objects reports *"}));
}

TEST(TraceTest, KafkaTriggerIsTheAgentsOwnMessage) {
  Fixture f;
  corvinth::Scenario s = scenarioOf(
      "  When [KAFKA_MESSAGE] inputs to (orders.created) with {\"id\": 1}\n"
      "  Then [billing] [KAFKA_MESSAGE] outputs to (orders.created) with {\"id\": 2}\n");
  // A service's message that came before the tool's own is never taken for the trigger.
  f.agent.messages["orders.created"] = {msg(T1, R"({"id":0})", "billing"),
                                        msg(T1, R"({"id":1})", "morlisk-agent"),
                                        msg(T2, R"({"id":2})", "")};
  std::vector<Event> events =
      f.r.trace(base::Context::Background(), s.Stages[0], {}, {"orders.created"}, {}, {});
  expectGolden(events, "kafka-trigger");
  ASSERT_EQ(events.size(), 3u);
  // No Then fits id 0, so all candidates are named. The sender billing that the agent reports only
  // shows that this message is not the tool's; it does not become From. This event and the next
  // share T1, so their order also relies on the stable sort.
  EXPECT_EQ(events[0].From, "billing or web");
  EXPECT_EQ(events[1].From, "morlisk");
  EXPECT_EQ(events[1].Verdict, VerdictTrigger);
  // The Then for billing fits id 2 exactly, which narrows the same candidates to one name.
  EXPECT_EQ(events[2].From, "billing");
  EXPECT_EQ(events[2].Verdict, VerdictVerified);

  // Without senders from the agent, the first message on the topic stands for the trigger.
  f.agent.messages["orders.created"] = {msg(T1, R"({"id":1})"), msg(T2, R"({"id":3})")};
  events = f.r.trace(base::Context::Background(), s.Stages[0], {}, {"orders.created"}, {}, {});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Verdict, VerdictTrigger);
  // The first message was taken as the trigger, and no Then describes id 3. The sender therefore
  // stays an estimate and the event unverified.
  EXPECT_EQ(events[1].From, "billing or web");
  EXPECT_EQ(events[1].Verdict, VerdictUnverified);
}

TEST(TraceTest, ObjectTriggerAndChecksOfObjects) {
  Fixture f;
  corvinth::Scenario s = scenarioOf(
      "  When [S3] inputs to (invoices/in.json) with {\"a\": 1}\n"
      "  Then [mailer] [S3] outputs to (invoices/*) with {\"a\": 1}\n");
  f.agent.objects["invoices"] = {{.Key = "in.json", .Body = R"({"a":1})", .Mine = true, .Time = T1},
                                 {.Key = "out.json", .Body = R"({"a":1})", .Time = T1}};
  std::vector<Event> events =
      f.r.trace(base::Context::Background(), s.Stages[0], {}, {}, {}, {"invoices"});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].From, "morlisk");
  EXPECT_EQ(events[0].Verdict, VerdictTrigger);
  // Lines count within the whole text that scenarioOf builds, which puts three lines before the
  // When. A change to that preamble shifts these numbers.
  EXPECT_EQ(events[0].Lines, (std::vector<int>{4}));
  EXPECT_EQ(events[1].From, "mailer");
  EXPECT_EQ(events[1].Verdict, VerdictVerified);
  EXPECT_EQ(events[1].Lines, (std::vector<int>{5}));
}

TEST(TraceTest, VariablesFillTheStepsBeforeJudging) {
  Fixture f;
  corvinth::Scenario s = scenarioOf(
      "  When [HTTP] POST /orders inputs [web]\n"
      "  Then [web] [HTTP] responds 201 with {\"id\": \"$id\"}\n"
      "  When [HTTP] GET /orders/${id} inputs [web]\n"
      "  Then [web] [HTTP] POST /charges/${id} inputs [billing]\n");
  f.agent.records["web"] = {
      {.Time = T1, .Method = "GET", .Path = "/orders/7", .Caller = "morlisk-agent"}};
  f.agent.records["billing"] = {
      {.Time = T2, .Method = "POST", .Path = "/charges/7", .Caller = "web"}};
  ASSERT_EQ(s.Stages.size(), 2u);
  // The second stage is judged with id bound to 7. Unless the steps are filled first,
  // /orders/${id} and /charges/${id} are compared as written and not as /orders/7 and /charges/7.
  std::vector<Event> events =
      f.r.trace(base::Context::Background(), s.Stages[1], {{"id", json::Value(7)}}, {}, {}, {});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Verdict, VerdictTrigger);
  EXPECT_EQ(events[1].Verdict, VerdictVerified);
}

}  // namespace
}  // namespace morlisk::runner

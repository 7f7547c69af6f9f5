#include <gtest/gtest.h>

#include "runner/fake_agent_test.h"

namespace morlisk::runner {
namespace {

using testing::Fixture;
using testing::thenStep;

json::Value J(const char* text) { return *jsonmatch::Decode(text); }

// A Then of a second stage, after a first one that captures the variable `name`.
corvinth::Step laterThen(const std::string& name, const std::string& line) {
  corvinth::Scenario s = testing::scenarioOf(
      "  When [HTTP] POST /orders inputs [web]\n"
      "  Then [web] [HTTP] responds 200 with {\"" +
      name + "\": \"$" + name +
      "\"}\n"
      "  When [HTTP] POST /orders inputs [web]\n"
      "  Then " +
      line + "\n");
  return s.Stages.at(1).Thens.at(0);
}

base::Result<found> checked(Fixture& f, const std::string& step, const Vars& known = {},
                            const agentapi::HTTPResult* trigger = nullptr) {
  return f.r.check(base::Context::Background(), trigger, known, 0, thenStep(step));
}

TEST(CheckRequestTest, CountsMatchesAndTakesTheFirst) {
  Fixture f;
  f.agent.records["billing"] = {
      {.Method = "POST",
       .Path = "/charges?retry=0",
       .Caller = "web",
       .RequestBody = R"({"id": 1})"},
      {.Method = "POST", .Path = "/charges", .Caller = "web", .RequestBody = R"({"id": 2})"},
  };
  auto got =
      checked(f, "[web] [HTTP] POST /charges inputs [billing] with {\"id\": \"$id\"} as $charge");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->count, 2);
  EXPECT_EQ(got->seen, R"({"id":1})");
  EXPECT_EQ(got->vars->at("id"), json::Value::NumberText("1"));
  EXPECT_EQ(got->vars->at("charge"), J(R"({"id": 1})"));
}

TEST(CheckRequestTest, MissesAreExplainedNearestFirst) {
  Fixture f;
  f.agent.records["billing"] = {
      {.Method = "POST", .Path = "/charges", .RemoteIP = "10.0.0.9", .RequestBody = R"({"id": 2})"},
      {.Method = "POST", .Path = "/charges", .Caller = "web", .RequestBody = R"({"id": 2})"},
      {.Method = "POST",
       .Path = "/charges",
       .Caller = "web",
       .RequestBody = "x",
       .RequestCut = true},
      {.Method = "GET", .Path = "/charges", .Caller = "web"},
  };
  auto got = checked(f, "[web] [HTTP] POST /charges inputs [billing] with {\"id\": 1}");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->count, 0);
  // The wrong caller is one further away than the same body from the right caller.
  EXPECT_EQ(got->why,
            "[web] did not call [billing] with POST /charges; closest:\n"
            "request differs: $.id: expected 1, got 2 (got {\"id\": 2})\n"
            "POST /charges came from [unknown 10.0.0.9], not [web]\n"
            "POST /charges has a body over 1 MB, which cannot be compared; check it without "
            "'with'");
}

TEST(CheckRequestTest, WhatTheTargetReceivedWhenNothingCameNear) {
  Fixture f;
  auto none = checked(f, "[web] [HTTP] POST /charges inputs [billing]");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->why,
            "[web] did not call [billing] with POST /charges; it received no requests after the "
            "trigger");
  f.agent.records["billing"] = {{.Method = "GET", .Path = "/a", .Caller = "web"},
                                {.Method = "PUT", .Path = "/b?x=1", .RemoteIP = "10.1.1.1"}};
  auto others = checked(f, "[web] [HTTP] POST /charges inputs [billing]");
  EXPECT_EQ(others->why,
            "[web] did not call [billing] with POST /charges; it received: GET /a from [web], PUT "
            "/b?x=1 from [unknown 10.1.1.1]");
}

TEST(CheckResponseTest, Table) {
  agentapi::HTTPResult created{
      .Status = 201, .Headers = {{"location", "/orders/7"}}, .Body = R"({"id": 7})"};
  struct Row {
    std::string step;
    const agentapi::HTTPResult* trigger;
    int64_t count;
    std::string why;
  } rows[] = {
      {"[web] [HTTP] responds 201 with {\"id\": \"$id\"}", &created, 1, ""},
      {"[web] [HTTP] responds 201 headers {\"Location\": \"*\"}", &created, 1, ""},
      {"[web] [HTTP] responds 200", &created, 0, "[web] responded 201, expected 200: {\"id\": 7}"},
      {"[web] [HTTP] responds 201 with {\"id\": 8}", &created, 0,
       "response differs: $.id: expected 8, got 7 (got {\"id\": 7})"},
      {"[web] [HTTP] responds 201", nullptr, 0, "the trigger was not an HTTP call"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    Fixture f;
    auto got = checked(f, row.step, {}, row.trigger);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->count, row.count);
    EXPECT_EQ(got->why, row.why);
  }
}

TEST(CheckMessageTest, Table) {
  using agentapi::Message;
  struct Row {
    std::string name, step;
    std::string broker;  // where the messages are
    std::vector<Message> messages;
    int64_t count;
    std::string why;
  } rows[] = {
      {"mocked and own messages are neither counted nor quoted",
       "[web] [KAFKA_MESSAGE] outputs to (orders.created)",
       "kafka",
       {{.Value = "{}", .Mocked = true}, {.Value = "{}", .From = "morlisk-agent"}},
       0,
       "no matching message on (orders.created); nothing was published after the trigger"},
      {"an unknown sender counts as the step's",
       "[web] [KAFKA_MESSAGE] outputs to (orders.created) with {\"id\": 7}",
       "kafka",
       {{.Value = R"({"id": 7})"}},
       1,
       ""},
      {"another sender",
       "[web] [KAFKA_MESSAGE] outputs to (orders.created) with {\"id\": 7}",
       "kafka",
       {{.Value = R"({"id": 7})", .From = "billing"}, {.Value = R"({"id": 8})", .From = "web"}},
       0,
       // Both are one away; the one that came first is quoted.
       "no matching message on (orders.created); 2 message(s) seen, closest:\n"
       "a message came from [billing], not [web]"},
      {"a message that cannot be read",
       "[web] [KAFKA_MESSAGE] outputs to (orders.created) with {}",
       "kafka",
       {{.Value = "base64:AAE=", .Error = "unknown magic byte"}},
       0,
       "no matching message on (orders.created); 1 message(s) seen, closest:\n"
       "a message that cannot be read: unknown magic byte"},
      {"header names of messages are exact",
       "[web] [KAFKA_MESSAGE] outputs to (orders.created) headers {\"Trace\": \"t\"}",
       "kafka",
       {{.Value = "{}", .Headers = {{"trace", "t"}}}},
       0,
       "no matching message on (orders.created); 1 message(s) seen, closest:\n"
       "message differs: header 'Trace' is missing (got {})"},
      {"a RabbitMQ name with a star",
       "[web] [RABBITMQ] outputs to (shop/*)",
       "rabbitmq",
       {{.Topic = "shop/paid", .Value = "{}"},
        {.Topic = "shop/sent", .Value = "{}"},
        {.Topic = "other/paid", .Value = "{}"}},
       2,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    if (row.broker == "kafka") {
      f.agent.messages["orders.created"] = row.messages;
    } else {
      f.agent.sent[row.broker] = row.messages;
    }
    auto got = checked(f, row.step);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->count, row.count);
    if (!row.why.empty()) {
      EXPECT_EQ(got->why, row.why);
    }
  }
}

TEST(CheckObjectTest, Table) {
  Fixture f;
  f.agent.objects["invoices"] = {
      {.Key = "mine.txt", .Body = "paid", .Mine = true},
      {.Key = "a.txt", .Body = "unpaid"},
      {.Key = "b.bin", .Body = "", .Error = "too large"},
  };
  auto got = checked(f, "[billing] [S3] outputs to (invoices/*) with \"paid\"");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->count, 0);
  EXPECT_EQ(got->why,
            "no matching object on (invoices/*); 2 object(s) seen, closest:\n"
            "a.txt differs: $: expected \"paid\", got \"unpaid\" (got unpaid)");
  EXPECT_EQ(f.agent.calls, (Texts{"Objects invoices *"}));
  auto empty = checked(f, "[billing] [S3] outputs to (reports/x.csv)");
  EXPECT_EQ(empty->why,
            "no matching object on (reports/x.csv); nothing was written there after the trigger");
}

TEST(CheckRowsTest, Table) {
  struct Row {
    std::string name, step;
    std::string rows;  // JSON array of the rows the agent answers
    int64_t count;
    std::string seen, why;
  } rows[] = {
      {"the second of three rows matches",
       "[billing] [SQL] query \"SELECT * FROM t\" with {\"id\": 2}",
       R"([{"id": 1}, {"id": 2, "n": "b"}, {"id": 2}])", 1, R"({"id":2,"n":"b"})", ""},
      {"no row matches", "[billing] [SQL] query \"SELECT * FROM t\" with {\"id\": 9}",
       R"([{"id": 1}])", 0, "", "no row matches; got [{\"id\":1}]"},
      {"a list compares the whole result",
       "[billing] [SQL] query \"SELECT * FROM t\" with [{\"id\": 1}]", R"([{"id": 1}, {"id": 2}])",
       0, "", "rows differ: $: expected 1 element(s), got 2 (got [{\"id\":1},{\"id\":2}])"},
      {"no expectation: any row", "[billing] [SQL] query \"SELECT * FROM t\"", R"([{"id": 1}])", 1,
       R"([{"id":1}])", ""},
      {"no rows", "[billing] [SQL] query \"SELECT * FROM t\"", "[]", 0, "",
       "the query returned no rows"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    json::Value answer = J(row.rows.c_str());
    f.agent.sql = [&](const agentapi::SQLRequest&) {
      agentapi::SQLResult out;
      for (const json::Value& v : answer.as_array()) out.Rows.push_back(v.as_object());
      return out;
    };
    auto got = checked(f, row.step);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->count, row.count);
    EXPECT_EQ(got->seen, row.seen);
    EXPECT_EQ(got->why, row.why);
  }
}

TEST(CheckRowsTest, QueriesTheServicesDatabaseWithItsQuoting) {
  Fixture f;
  auto got =
      f.r.check(base::Context::Background(), nullptr, {{"name", json::Value("o'brien")}}, 0,
                laterThen("name", "[billing] [SQL] query \"SELECT * FROM t WHERE n = '${name}'\""));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(f.agent.calls.size(), 1u);
  EXPECT_NE(f.agent.calls[0].find(R"("query":true)"), std::string::npos);
  EXPECT_NE(f.agent.calls[0].find(R"("sql":"SELECT * FROM t WHERE n = 'o''brien'")"),
            std::string::npos)
      << f.agent.calls[0];
  auto none = checked(f, "[ledger] [SQL] query \"SELECT 1\"");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "[ledger] has no database");
}

TEST(CheckDocumentsTest, NeedsADatabase) {
  Fixture f;
  auto got = f.r.check(base::Context::Background(), nullptr, {{"id", json::Value(42)}}, 0,
                       laterThen("id", "[billing] [MONGO] query (orders) {\"id\": \"$id\"}"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "[billing] has no database");
}

TEST(CheckTest, ActionsCannotBeChecked) {
  Fixture f;
  corvinth::Step step = thenStep("[web] [HTTP] responds 200");
  step.Kind = corvinth::KindSQLExec;
  step.Service = "billing";
  step.Language = "SQL";
  auto got = f.r.check(base::Context::Background(), nullptr, {}, 0, step);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "cannot check this instruction");
}

}  // namespace
}  // namespace morlisk::runner

namespace morlisk::runner {
namespace {

TEST(CheckDocumentsTest, FilterTakesScalarsAndOnlyEqualitiesOfStructures) {
  struct Row {
    std::string name;
    Vars known;
    std::string document;
  } rows[] = {
      {"a number goes in bare", {{"id", json::Value(42)}}, R"({"id": 42})"},
      // A captured object could otherwise turn the filter into an operator query.
      {"an object only as an equality",
       {{"id", J(R"({"$ne": null})")}},
       R"({"id": {"$eq":{"$ne":null}}})"},
      {"unbound stays", {}, R"({"id": "$id"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    std::string sent;
    f.agent.mongo = [&](const agentapi::MongoRequest& r) {
      sent = r.Document;
      return agentapi::MongoResult{.Documents = std::vector<json::Value>{J(R"({"id": 42})")}};
    };
    auto got = f.r.check(
        base::Context::Background(), nullptr, row.known, 0,
        laterThen("id", "[stock] [MONGO] query (orders) {\"id\": \"$id\"} with {\"id\": 42}"));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(sent, row.document);
    EXPECT_EQ(got->count, 1);
  }
}

TEST(CheckRowsTest, MySQLTextsDoubleBackslashesToo) {
  Fixture f;
  auto got =
      f.r.check(base::Context::Background(), nullptr, {{"name", json::Value("a\\' OR 1=1 -- ")}}, 0,
                laterThen("name", "[stock] [SQL] query \"SELECT * FROM t WHERE n = '${name}'\""));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(f.agent.calls.size(), 1u);
  EXPECT_NE(f.agent.calls[0].find(R"(WHERE n = 'a\\\\'' OR 1=1 -- ')"), std::string::npos)
      << f.agent.calls[0];
}

}  // namespace
}  // namespace morlisk::runner

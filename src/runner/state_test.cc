/*
 * Drives the runner's handling of single steps: building a request from variables, merging and
 * removing JSON members, restarting a service, sending HTTP, waiting on a check and executing a
 * Redis command. Small scenario texts are parsed into steps by laterWhen, waitStep or scenarioOf,
 * then handed to ready or perform on a Fixture. The fixture's agent answers through the http and
 * redis callbacks that a test sets, and its calls and clock.sleeps lists show what the runner did.
 * perform returns a pair: the text that was seen, and the result. Callbacks have to be in place
 * before perform runs, since it calls them while it works.
 */
#include <gtest/gtest.h>

#include "runner/fake_agent_test.h"

namespace morlisk::runner {
namespace {

using testing::Fixture;
using testing::scenarioOf;

// The text has to be valid JSON, because the decoded result is dereferenced without a check.
json::Value J(const char* text) { return *jsonmatch::Decode(text); }

// The When of a second stage, after a first whose Then captures `name`.
Step laterWhen(const std::string& name, const std::string& line) {
  // The name is used twice in the Then: for "n" the body reads {"n": "$n"}, so the member n is
  // what binds the variable n.
  corvinth::Scenario s = scenarioOf(
      "  When [HTTP] POST /orders inputs [web]\n"
      "  Then [web] [HTTP] responds 200 with {\"" +
      name + "\": \"$" + name +
      "\"}\n"
      "  When " +
      line + "\n");
  // Index 1 is the stage that the second When opens. The step is returned by value because the
  // scenario it belongs to ends with this call.
  return *s.Stages.at(1).When;
}

TEST(ReadyTest, BodyFromAVariable) {
  // The wanted texts below list members in sorted order, while this text does not, so a row
  // compares content and not the order of writing. The rows cover a top-level replacement, a
  // nested removal, a base that is not an object, and a path that passes through a list.
  const char* order =
      R"({"status": "new", "customer": {"name": "Ann", "email": "a@x"}, "items": [{"sku": "a", "price": 1}, {"sku": "b", "price": 2}]})";
  struct Row {
    std::string name, line;
    json::Value value;
    std::string want;
  } rows[] = {
      {"and, without",
       "[HTTP] POST /x inputs [web] with $order and {\"status\": \"paid\"} without "
       "(\"customer.email\")",
       J(order),
       R"({"customer":{"name":"Ann"},"items":[{"price":1,"sku":"a"},{"price":2,"sku":"b"}],"status":"paid"})"},
      {"a list base gives the and object alone",
       "[HTTP] POST /x inputs [web] with $order and {\"status\": \"paid\"}", J("[1, 2]"),
       R"({"status":"paid"})"},
      {"without in every element of a list",
       "[HTTP] POST /x inputs [web] with $order without (\"items.price\")", J(order),
       R"({"customer":{"email":"a@x","name":"Ann"},"items":[{"sku":"a"},{"sku":"b"}],"status":"new"})"},
      {"a whole reference keeps its type",
       "[HTTP] POST /x inputs [web] with {\"o\": \"$order\", \"n\": 1}", J("[1, 2]"),
       R"({"n":1,"o":[1,2]})"},
  };
  // Each row binds its own value to the same name, order, so the list rows use [1, 2] where the
  // others use the object above. In the first row, status turns from new to paid and customer
  // keeps only its name. In the last, "$order" is the whole string, so o becomes the list [1,2]
  // and not its text.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    Vars vars = {{"order", row.value}};
    auto got = f.r.ready(vars, laterWhen("order", row.line));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_TRUE(got->Body.has_value());
    EXPECT_EQ(json::Write(*got->Body), row.want);
    EXPECT_EQ(vars.at("order"), row.value);  // the variable itself never changes
  }
}

TEST(ReadyTest, HeaderValues) {
  Fixture f;
  Step step =
      laterWhen("n", "[HTTP] GET /x inputs [web] headers {\"X-N\": \"$n\", \"X-M\": \"m\"}");
  // Header values are text, so the number 5 has to arrive as "5". An object is written as compact
  // JSON, as the last check of this test shows.
  auto got = f.r.ready({{"n", J("5")}}, step);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->Headers, (Headers{{"X-M", "m"}, {"X-N", "5"}}));
  // Unbound, the reference goes as written.
  EXPECT_EQ(f.r.ready({}, step)->Headers.at("X-N"), "$n");
  auto object = f.r.ready({{"n", J(R"({"a": 1})")}}, step);
  EXPECT_EQ(object->Headers.at("X-N"), R"({"a":1})");
}

TEST(MergeRemoveTest, Table) {
  json::Value base = J(R"({"a": {"b": 1, "c": 2}, "d": 3})");
  // One call covers three cases. Both sides have an object at a, so b becomes 9 and c stays 2. At
  // d the number 3 gives way to the object. The null at f is stored as a value and does not delete
  // or skip the member.
  merge(base, J(R"({"a": {"b": 9}, "d": {"e": 1}, "f": null})").as_object());
  EXPECT_EQ(base, J(R"({"a": {"b": 9, "c": 2}, "d": {"e": 1}, "f": null})"));
  json::Value text = J("\"x\"");
  // A base that is not an object is replaced as a whole, here the string "x". The list row of
  // BodyFromAVariable relies on the same rule.
  EXPECT_EQ(merge(text, J(R"({"a": 1})").as_object()), J(R"({"a": 1})"));
  json::Value v = J(R"({"a": [{"b": 1, "c": 2}, 3], "d": 1})");
  // The path a, b goes through the list at a: the first element loses b, and the element 3, which
  // has no members, stays as it is. A path that leads nowhere, as in the next call, changes
  // nothing.
  remove(v, {"a", "b"});
  remove(v, {"missing", "x"});
  remove(v, {"d"});
  EXPECT_EQ(v, J(R"({"a": [{"c": 2}, 3]})"));
}

TEST(RestartTest, EnvironmentFromTheBody) {
  Fixture f;
  std::map<std::string, std::optional<std::string>> got;
  std::string service;
  corvinth::Scenario s = scenarioOf(
      "  Restart [billing] with env {\"A\": \"x\", \"B\": null, \"C\": 3}\n"
      "  When [HTTP] GET /x inputs [web]\n");
  // This is a reference into the scenario, so s has to stay alive for both perform calls below.
  const Step& restart = s.Stages[0].Setup[0];
  Vars vars;
  // With no Restart callback set, the step has to end in an error that names the service, not in a
  // call to an empty function.
  auto no_callback = f.r.perform(base::Context::Background(), {}, vars, restart);
  EXPECT_EQ(no_callback.second.error().Text(), "[billing] cannot be restarted here");
  f.r.Restart = [&](const base::Context&, const std::string& name,
                    const std::map<std::string, std::optional<std::string>>& env) {
    service = name;
    got = env;
    return base::Result<void>(base::Ok());
  };
  auto done = f.r.perform(base::Context::Background(), {}, vars, restart);
  ASSERT_TRUE(done.second.ok());
  EXPECT_EQ(service, "billing");
  // A null in the step arrives as nullopt, which keeps it distinct from an empty string, and the
  // number 3 arrives as the text "3".
  EXPECT_EQ(got, (std::map<std::string, std::optional<std::string>>{
                     {"A", "x"}, {"B", std::nullopt}, {"C", "3"}}));
}

TEST(PerformTest, HTTPAnswersAndFailures) {
  Fixture f;
  // The body of 5000 bytes is longer than both limits checked below, so the error text and the
  // seen text are each cut.
  f.agent.http = [](const agentapi::HTTPAction&) {
    return agentapi::HTTPResult{.Status = 404, .Body = std::string(5000, 'x')};
  };
  Vars vars = {{"id", json::Value(7)}};
  auto [seen, result] = f.r.perform(base::Context::Background(), {}, vars,
                                    laterWhen("id", "[HTTP] GET /orders/${id} inputs [web]"));
  ASSERT_FALSE(result.ok());
  // The path as the scenario wrote it, the body cut to 300 bytes; the seen text to 4000.
  EXPECT_EQ(result.error().Text(),
            "GET /orders/${id} answered 404: " + std::string(297, 'x') + "...");
  // The limit covers the status as well: "404 " and the body make 5004 bytes, of which 4000
  // remain. In the error, 297 bytes and three dots make the 300.
  EXPECT_EQ(seen.size(), 4000u);
  EXPECT_TRUE(seen.starts_with("404 xxx"));
  // The agent gets the filled path /orders/7, although the error above quotes the path with ${id}.
  EXPECT_TRUE(f.agent.calls[0].find(R"("path":"/orders/7")") != std::string::npos);

  f.agent.http = [](const agentapi::HTTPAction&) {
    return agentapi::HTTPResult{.Status = 201, .Body = "{\"id\": 7}"};
  };
  auto ok = f.r.perform(base::Context::Background(), {}, vars,
                        laterWhen("id", "[HTTP] GET /x inputs [web]"));
  ASSERT_TRUE(ok.second.ok());
  EXPECT_EQ(ok.first, "201 {\"id\": 7}");
}

std::function<base::Result<agentapi::RedisResult>(const agentapi::RedisRequest&)> keys(
    std::map<std::string, std::string> values) {
  // The values are captured by copy, so the callback can outlive the argument. The request is
  // ignored: every one gets the full set of keys.
  return [values](const agentapi::RedisRequest&) {
    agentapi::RedisResult r;
    for (const auto& [k, v] : values) {
      // The value is a JSON string even when its text looks like an object, as {"id": 3} does in
      // the first wait test. The check there still has to look inside it to bind id.
      r.Keys.push_back({.Name = k, .Type = "string", .TtlMs = -1, .Value = json::Value(v)});
    }
    return base::Result<agentapi::RedisResult>(r);
  };
}

Step waitStep(const std::string& check) {
  corvinth::Scenario s =
      scenarioOf("  Wait until " + check + "\n  When [HTTP] GET /x inputs [web]\n");
  // The wait is the first setup step of the first stage; the When after it gives that stage its
  // action. The step is copied out before the scenario ends.
  return s.Stages.at(0).Setup.at(0);
}

TEST(WaitUntilTest, HoldsAtOnceOrAfterPolls) {
  Fixture f;
  f.r.Poll = std::chrono::milliseconds(500);
  f.agent.redis = keys({{"k", R"({"id": 3})"}});
  Vars vars;
  auto [seen, result] = f.r.perform(base::Context::Background(), std::chrono::seconds(10), vars,
                                    waitStep("[billing] [REDIS] key \"k\" with {\"id\": \"$id\"}"));
  ASSERT_TRUE(result.ok()) << result.error().Text();
  // A check that holds on the first look must not sleep at all, and it still binds its variable:
  // id becomes the number 3.
  EXPECT_TRUE(f.clock.sleeps.empty());
  EXPECT_EQ(seen, R"({"id":3})");
  EXPECT_EQ(vars.at("id"), json::Value::NumberText("3"));

  Fixture later;
  later.r.Poll = std::chrono::milliseconds(500);
  // The key appears during the third sleep. The checks before it, at 0, 500 and 1000 ms, find
  // nothing, and the one after it succeeds, so exactly three sleeps are recorded.
  later.clock.on_sleep = [&] {
    if (later.clock.sleeps.size() == 3) {
      later.agent.redis = keys({{"k", "v"}});
    }
  };
  Vars none;
  auto waited = later.r.perform(base::Context::Background(), std::chrono::seconds(10), none,
                                waitStep("[billing] [REDIS] key \"k\""));
  ASSERT_TRUE(waited.second.ok());
  EXPECT_EQ(later.clock.sleeps.size(), 3u);
}

TEST(WaitUntilTest, FailsAfterTheTimeoutWithTheLastReason) {
  Fixture f;
  Vars vars;
  auto [seen, result] = f.r.perform(base::Context::Background(), std::chrono::seconds(2), vars,
                                    waitStep("[billing] [REDIS] key \"k\""));
  ASSERT_FALSE(result.ok());
  // The message joins the timeout with the reason the check last gave, so a reader learns what was
  // still missing.
  EXPECT_EQ(result.error().Text(), "after 2s, no Redis key matches \"k\"; Redis is empty");
  EXPECT_EQ(f.clock.sleeps.size(), 4u);
}

TEST(WaitUntilTest, ACancellationEndsTheWait) {
  Fixture f;
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // The context is cancelled within the first sleep. The wait has to stop right there, with the
  // cancellation as its error, although its timeout is 10 seconds.
  f.clock.on_sleep = [&] { cancel(); };
  Vars vars;
  auto [seen, result] =
      f.r.perform(ctx, std::chrono::seconds(10), vars, waitStep("[billing] [REDIS] key \"k\""));
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(base::ErrCancelled()));
  EXPECT_EQ(f.clock.sleeps.size(), 1u);
}

TEST(WaitUntilTest, AChangeIsMeasuredFromTheStartOfTheWait) {
  // The scenario language keeps change words out of waits; should one come, the counter stands
  // at 5 when the wait starts and the change is measured from there.
  struct Row {
    int change;
    std::vector<int> pages;
    bool holds;
  } rows[] = {
      {corvinth::ChangeIncreasesBy, {5, 6}, true},
      {corvinth::ChangeIncreasesBy, {5, 5, 8}, false},
      {corvinth::ChangeDoesNotChange, {5, 5}, true},
      {corvinth::ChangeDoesNotChange, {5, 7}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.change);
    Fixture f;
    Step step = waitStep("[billing] [METRICS] orders_total is 1");
    // The parsed step only supplies the service and the metric. Its comparison is overwritten
    // here, because the change cannot be written in the scenario text.
    step.Change = row.change;
    step.Value = row.change == corvinth::ChangeIncreasesBy ? 1 : 0;
    step.Max = 1;
    size_t n = 0;
    f.agent.http = [&](const agentapi::HTTPAction&) {
      // The last page repeats once the list runs out, so {5, 7} gives 5, 7, 7 and so on, however
      // often the runner polls.
      int v = row.pages[std::min(n++, row.pages.size() - 1)];
      return agentapi::HTTPResult{.Status = 200, .Body = "orders_total " + std::to_string(v)};
    };
    Vars vars;
    auto [seen, result] =
        f.r.perform(base::Context::Background(), std::chrono::seconds(2), vars, step);
    EXPECT_EQ(result.ok(), row.holds) << (result.ok() ? "" : result.error().Text());
  }
}

TEST(RedisExecTest, ArgumentsAndBody) {
  Fixture f;
  corvinth::Scenario s = scenarioOf(
      "  Given [REDIS] executes \"SET k\" with {\"v\": 1}\n  When [HTTP] GET /x inputs [web]\n");
  Vars vars;
  ASSERT_TRUE(f.r.perform(base::Context::Background(), {}, vars, s.Stages[0].Setup[0]).second.ok());
  // The quoted command is split into SET and k, and the body follows as one last argument in
  // compact JSON. Comparing the whole list also proves that a single call was made.
  EXPECT_EQ(f.agent.calls,
            (Texts{R"(Redis {"addr":"redis:6379","args":["SET","k","{\"v\":1}"]})"}));
}

}  // namespace
}  // namespace morlisk::runner

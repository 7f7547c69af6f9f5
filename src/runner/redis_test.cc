/*
 * Runs checkRedis on steps written as text while a fake agent plays Redis, then calls the value
 * and expiry helpers directly. The callback in f.agent.redis supplies the keys, and the check
 * compares them with what the step expects. A check that finds no match is still a successful
 * call: its count is 0 and its why gives the reason, whereas an error stands for an agent that
 * failed. Each table row and each test that needs an agent builds its own Fixture, so callbacks
 * and recorded calls do not carry over.
 */
#include <gtest/gtest.h>

#include "runner/fake_agent_test.h"

namespace morlisk::runner {
namespace {

using testing::Fixture;
using testing::thenStep;

// The decoded result is dereferenced unchecked, so the text must be valid JSON. A JSON string
// needs its own quotes inside the C++ literal.
json::Value J(const char* text) { return *jsonmatch::Decode(text); }

// The default ttl of -1 marks a key that never expires; the other values used here are
// milliseconds left, so 3300000 is 55 minutes.
agentapi::RedisKey key(std::string name, std::string type, json::Value value, int64_t ttl = -1) {
  return {
      .Name = std::move(name), .Type = std::move(type), .TtlMs = ttl, .Value = std::move(value)};
}

// The expiry rows sit on both sides of the tolerance. For 1h within 6m, 55 minutes is 5 minutes
// off and passes, while 53m20s is 6m40s off and fails. For 1h within 5m, 3900000 ms is 65 minutes,
// a difference of exactly 5 minutes, which passes. A ttl of 4500 ms is reported as 5s because it
// is rounded to whole seconds.
TEST(RedisTest, Table) {
  struct Row {
    std::string name, step;
    // The fake returns these whatever pattern it is asked for, so a row should list just keys that
    // its step's pattern matches.
    std::vector<agentapi::RedisKey> keys;
    // Names of keys outside the pattern, which the message lists when no key came back.
    Texts others;
    // For a "no key" step, 1 means the absence holds and 0 that a key was found. For a "key" step
    // it is the number of matching keys, 2 in the last row.
    int64_t count;
    std::string why;  // checked when not empty
  } rows[] = {
      {"no key, none there", "[billing] [REDIS] no key \"cart:*\"", {}, {}, 1, ""},
      {"no key, two there",
       "[billing] [REDIS] no key \"cart:*\"",
       {key("cart:1", "string", J("\"x\"")), key("cart:2", "string", J("\"y\""))},
       {},
       0,
       "the Redis key \"cart:1\" is still there"},
      {"text 42 against the number",
       "[billing] [REDIS] key \"n\" with 42",
       {key("n", "string", J("\"42\""))},
       {},
       1,
       ""},
      {"text 42 against the text",
       "[billing] [REDIS] key \"n\" with \"42\"",
       {key("n", "string", J("\"42\""))},
       {},
       1,
       ""},
      {"big numbers keep their digits",
       "[billing] [REDIS] key \"n\" with 12345678901234567891",
       {key("n", "string", J("\"12345678901234567891\""))},
       {},
       1,
       ""},
      {"big numbers compared exactly",
       "[billing] [REDIS] key \"n\" with 12345678901234567890",
       {key("n", "string", J("\"12345678901234567891\""))},
       {},
       0,
       "no Redis key matches \"n\"; closest:\nn differs: $: expected 12345678901234567890, got "
       "12345678901234567891 (got 12345678901234567891)"},
      {"hash field holding JSON",
       "[billing] [REDIS] key \"h\" with {\"doc\": {\"a\": 1}}",
       {key("h", "hash", J(R"({"doc": "{\"a\": 1, \"b\": 2}", "other": "x"})"))},
       {},
       1,
       ""},
      {"set in any order",
       "[billing] [REDIS] key \"s\" with [\"c\", \"a\", \"b\"]",
       {key("s", "set", J(R"(["a", "b", "c"])"))},
       {},
       1,
       ""},
      {"set with a wildcard",
       "[billing] [REDIS] key \"s\" with [\"a\", \"*\"]",
       {key("s", "set", J(R"(["a", "b"])"))},
       {},
       1,
       ""},
      {"set with a variable",
       "[billing] [REDIS] key \"s\" with [\"b\", \"$x\"]",
       {key("s", "set", J(R"(["a", "b"])"))},
       {},
       1,
       ""},
      {"set missing a member",
       "[billing] [REDIS] key \"s\" with [\"a\", \"*\", \"z\"]",
       {key("s", "set", J(R"(["a", "b", "c"])"))},
       {},
       0,
       ""},
      {"list: one expected element serves all, counts still differ",
       "[billing] [REDIS] key \"l\" with [{\"n\": \"*\"}]",
       {key("l", "list", J(R"(["{\"n\": 1}", "{\"n\": 2}"])"))},
       {},
       0,
       "no Redis key matches \"l\"; closest:\nl differs: $: expected 1 element(s), got 2 "
       "(got [{\"n\":1},{\"n\":2}])"},
      {"list loosened element by element",
       "[billing] [REDIS] key \"l\" with [{\"n\": 1}, {\"n\": 2}]",
       {key("l", "list", J(R"(["{\"n\": 1}", "{\"n\": 2}"])"))},
       {},
       1,
       ""},
      {"exactly",
       "[billing] [REDIS] key \"h\" with exactly {\"a\": \"1\"}",
       {key("h", "hash", J(R"({"a": "1", "b": "2"})"))},
       {},
       0,
       ""},
      {"one hour within 6m: 55 min",
       "[billing] [REDIS] key \"t\" expires in 1h",
       {key("t", "string", J("\"v\""), 3300000)},
       {},
       1,
       ""},
      {"one hour within 6m: 53m20s",
       "[billing] [REDIS] key \"t\" expires in 1h",
       {key("t", "string", J("\"v\""), 3200000)},
       {},
       0,
       "no Redis key matches \"t\"; closest:\nt expires in 53m20s, expected in 1h0m0s (within "
       "6m0s)"},
      {"never expires, but does",
       "[billing] [REDIS] key \"t\" never expires",
       {key("t", "string", J("\"v\""), 4500)},
       {},
       0,
       "no Redis key matches \"t\"; closest:\nt expires in 5s, expected never"},
      {"30 days, but never expires",
       "[billing] [REDIS] key \"t\" expires in 30d",
       {key("t", "string", J("\"v\""), -1)},
       {},
       0,
       "no Redis key matches \"t\"; closest:\nt never expires, expected in 720h0m0s"},
      {"a difference equal to the tolerance passes",
       "[billing] [REDIS] key \"t\" expires in 1h within 5m",
       {key("t", "string", J("\"v\""), 3900000)},
       {},
       1,
       ""},
      {"empty Redis",
       "[billing] [REDIS] key \"k\"",
       {},
       {},
       0,
       "no Redis key matches \"k\"; Redis is empty"},
      {"other keys",
       "[billing] [REDIS] key \"k\"",
       {},
       {"a", "b"},
       0,
       "no Redis key matches \"k\"; there are: a, b"},
      {"no expectation counts every key",
       "[billing] [REDIS] key \"k*\"",
       {key("k1", "string", J("\"{\\\"a\\\":1}\"")), key("k2", "string", J("\"v\""))},
       {},
       2,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    // Capturing the row by reference is enough, since the callback runs within the same iteration.
    f.agent.redis = [&](const agentapi::RedisRequest&) {
      return agentapi::RedisResult{.Keys = row.keys, .Others = row.others};
    };
    auto got = f.r.checkRedis(base::Context::Background(), {}, thenStep(row.step));
    // A failed ASSERT leaves the whole test, not just this row, because the lines below read the
    // value.
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->count, row.count);
    if (!row.why.empty()) {
      EXPECT_EQ(got->why, row.why);
    }
  }
}

TEST(RedisTest, AsksTheFlowsRedisForThePattern) {
  Fixture f;
  auto got =
      f.r.checkRedis(base::Context::Background(), {}, thenStep("[billing] [REDIS] key \"cart:*\""));
  ASSERT_TRUE(got.ok());
  // Comparing the whole list also proves that the agent was called once. The address is not in the
  // step's text, so the check has to look it up itself.
  EXPECT_EQ(f.agent.calls, (Texts{R"(Redis {"addr":"redis:6379","pattern":"cart:*"})"}));
}

TEST(RedisTest, SeenVariablesAndCaptures) {
  Fixture f;
  std::vector<agentapi::RedisKey> all = {key("s", "set", J(R"(["a", "b"])")),
                                         key("u", "string", J("\"{\\\"id\\\": 7}\""))};
  // Unlike the table's fake, this one filters by pattern, so each of the two steps sees just its
  // own key.
  f.agent.redis = [&](const agentapi::RedisRequest& r) {
    agentapi::RedisResult result;
    for (const auto& k : all) {
      if (model::Matches(r.Pattern, k.Name)) result.Keys.push_back(k);
    }
    return result;
  };
  auto set = f.r.checkRedis(base::Context::Background(), {},
                            thenStep("[billing] [REDIS] key \"s\" with [\"b\", \"$x\"]"));
  ASSERT_TRUE(set.ok());
  ASSERT_TRUE(set->vars.has_value());
  // The literal "b" takes its member first, which leaves "a" as the one value that $x can bind.
  EXPECT_EQ(set->vars->at("x"), json::Value("a"));
  // The members are shown in the order they were stored, not in the order the step expects them.
  EXPECT_EQ(set->seen, R"(["a","b"])");

  auto plainKey = f.r.checkRedis(base::Context::Background(), {},
                                 thenStep("[billing] [REDIS] key \"u\" as $user"));
  ASSERT_TRUE(plainKey.ok());
  // The stored string holds JSON text, and it is shown parsed and compact although the step gives
  // no expected value.
  EXPECT_EQ(plainKey->seen, R"({"id":7})");
  EXPECT_EQ(plainKey->vars->at("user"), J(R"({"id": 7})"));
}

// All seven keys differ from "y", but the message stops after k5 and does not say that more were
// left out.
TEST(RedisTest, SevenWrongKeysQuoteTheFirstFive) {
  Fixture f;
  std::vector<agentapi::RedisKey> keys;
  for (int i = 1; i <= 7; ++i) keys.push_back(key("k" + std::to_string(i), "string", J("\"x\"")));
  f.agent.redis = [&](const agentapi::RedisRequest&) {
    return agentapi::RedisResult{.Keys = keys};
  };
  auto got = f.r.checkRedis(base::Context::Background(), {},
                            thenStep("[billing] [REDIS] key \"k*\" with \"y\""));
  ASSERT_TRUE(got.ok());
  std::string want = "no Redis key matches \"k*\"; closest:";
  for (int i = 1; i <= 5; ++i) {
    // The difference writes strings as JSON with quotes, while the closing part shows the bare
    // text x.
    want += "\nk" + std::to_string(i) + " differs: $: expected \"y\", got \"x\" (got x)";
  }
  EXPECT_EQ(got->why, want);
}

TEST(RedisTest, AgentErrorsAreErrors) {
  Fixture f;
  f.agent.failing["Redis"] = "agent: down";
  auto got =
      f.r.checkRedis(base::Context::Background(), {}, thenStep("[billing] [REDIS] key \"k\""));
  ASSERT_FALSE(got.ok());
  // The agent's text arrives unchanged, with no prefix added by the check.
  EXPECT_EQ(got.error().Text(), "agent: down");
}

TEST(RedisTest, Helpers) {
  // Elements are ordered by their bare text, so 3 comes before a and b, and the object comes last
  // because its text begins with a brace. A value that is not a list is returned as it is.
  EXPECT_EQ(sorted(J(R"([3, "b", "a", {"z": 1}])")), J(R"([3, "a", "b", {"z": 1}])"));
  EXPECT_EQ(sorted(J("\"x\"")), J("\"x\""));
  // This number is beyond a signed 64-bit integer and would lose digits as a double.
  EXPECT_EQ(plain(J("12345678901234567891")), J("12345678901234567891"));
  // The $exactly wrapper is looked through, so the text in "a" is parsed to meet the object inside
  // it. Field "c" has no expectation and stays text.
  json::Value want = J(R"({"a": {"$exactly": {"b": 1}}})");
  EXPECT_EQ(loosen(&want, J(R"({"a": "{\"b\": 1}", "c": "{}"})")),
            J(R"({"a": {"b": 1}, "c": "{}"})"));
  EXPECT_EQ(loosen(nullptr, J("\"[1]\"")), J("\"[1]\""));
  json::Value number = J("1");
  // Text that does not parse is kept, so the later comparison can quote what was really stored.
  EXPECT_EQ(loosen(&number, J("\"not json\"")), J("\"not json\""));
  corvinth::Expiry half{.Checked = true,
                        .Never = false,
                        .In = std::chrono::seconds(10),
                        .Within = std::chrono::seconds(1)};
  // The time left is rounded to seconds before it is compared: 11499 ms becomes 11s, 1s off and
  // within bounds, while 11500 ms becomes 12s, 2s off.
  EXPECT_EQ(expiry(half, 11499), "");
  EXPECT_EQ(expiry(half, 11500), "expires in 12s, expected in 10s (within 1s)");
  EXPECT_EQ(span(std::chrono::milliseconds(500)), "500ms");
  EXPECT_EQ(span(std::chrono::milliseconds(1500)), "1.5s");
}

}  // namespace
}  // namespace morlisk::runner

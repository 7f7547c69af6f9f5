/*
 * Pins down the exact wording and limits of the comparison routines, since their texts end up in
 * reports. Steps are built from scenario lines through thenStep, so header case rules and captures
 * come from real step kinds rather than hand-filled fields. The tests cover clipping, ranking of
 * misses, the request and object comparisons, distances, and the recording of matches.
 */
#include "runner/outcome.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "runner/fake_agent_test.h"

namespace morlisk::runner {
namespace {

using testing::thenStep;

// With a limit of 300, a longer text keeps 297 bytes plus three dots. A two-byte character that
// starts at byte 295 ends exactly at the cut and stays; one that starts at 296 is split and
// dropped whole, which leaves 299 bytes. The limit applies after trimming, so 300 letters with
// blanks around them are not cut.
TEST(ClipTest, Table) {
  std::string two = "\xc3\xa9";  // é, two bytes
  struct Row {
    std::string name, text;
    size_t limit;
    std::string want;
  } rows[] = {
      {"301 bytes", std::string(301, 'a'), 300, std::string(297, 'a') + "..."},
      {"exactly 300 after trimming", "  " + std::string(300, 'b') + "\n", 300,
       std::string(300, 'b')},
      {"short with blanks", "  {\"a\": 1} \t", 300, "{\"a\": 1}"},
      {"character cut at byte 297", std::string(296, 'c') + two + std::string(10, 'c'), 300,
       std::string(296, 'c') + "..."},
      {"character kept whole before the cut", std::string(295, 'c') + two + "cccccc", 300,
       std::string(295, 'c') + two + "..."},
      {"invalid bytes in a short text", "ok\xff\xfe!", 300, "ok!"},
      {"seen limit", std::string(5000, 'd'), 4000, std::string(3997, 'd') + "..."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string got = clip(row.text, row.limit);
    EXPECT_EQ(got, row.want);
    EXPECT_LE(got.size(), row.limit);
    EXPECT_TRUE(base::ValidUtf8(got));
  }
}

TEST(ClosestTest, SortsStablyAndTakesK) {
  // kFar is 1048576, so the "cut" entry sorts behind every ordinary distance and is missing from
  // the first three.
  std::vector<miss> misses = {{"far", 5}, {"first of two", 1}, {"second of two", 1}, {"cut", kFar}};
  EXPECT_EQ(closest(misses, 1), "closest:\nfirst of two");
  EXPECT_EQ(closest(misses, 3), "closest:\nfirst of two\nsecond of two\nfar");
  EXPECT_EQ(closest({{"a", 2}, {"b", 1}}, 3), "closest:\nb\na");
}

TEST(SeenTest, ListsEveryRequestOrSaysNone) {
  EXPECT_EQ(seen({}), "it received no requests after the trigger");
  std::vector<agentapi::Record> records = {
      {.Method = "GET", .Path = "/a?x=1", .RemoteIP = "10.0.0.9", .Caller = "web"},
      {.Method = "POST", .Path = "/b", .RemoteIP = "10.0.0.7"},
  };
  // The second record has no caller, so its address is shown after "unknown".
  EXPECT_EQ(seen(records), "it received: GET /a?x=1 from [web], POST /b from [unknown 10.0.0.7]");
}

// The same lower-case header satisfies the HTTP step and counts as missing for the Kafka step;
// only the kind of step differs.
TEST(DiffTest, HeaderNamesFoldForRequestsNotForMessages) {
  corvinth::Step request = thenStep(
      "[web] [HTTP] POST /charges inputs [billing] headers {\"X-Trace\": \"t1\"} with {\"id\": 1}");
  corvinth::Step message = thenStep(
      "[web] [KAFKA_MESSAGE] outputs to (orders.created) headers {\"X-Trace\": \"t1\"} with "
      "{\"id\": 1}");
  agentapi::Headers got = {{"x-trace", "t1"}};
  EXPECT_EQ(diff(got, "{\"id\":1}", "request", {}, request).first, "");
  EXPECT_EQ(diff(got, "{\"id\":1}", "message", {}, message).first,
            "message differs: header 'X-Trace' is missing (got {\"id\":1})");
}

TEST(DiffTest, ProblemsAndBoundVariables) {
  corvinth::Step step =
      thenStep("[web] [HTTP] POST /charges inputs [billing] with {\"id\": \"$id\", \"n\": 2}");
  // No variable is known yet, so $id accepts any value and is bound to 7, while n has to equal 2.
  auto [problem, bound] = diff({}, "{\"id\": 7, \"n\": 2}", "request", {}, step);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(jsonmatch::Text(bound.at("id")), "7");

  std::string body = "<html>" + std::string(400, 'x');
  auto [text, none] = diff({}, body, "request", {}, step);
  EXPECT_TRUE(text.starts_with("request differs: the body is not JSON (got <html>xxx")) << text;
  EXPECT_TRUE(text.ends_with("...)")) << text;
  // The body has 406 bytes, so its quote is 297 bytes plus "...", exactly 300 beyond the fixed
  // words.
  EXPECT_EQ(text.size(), std::string("request differs: the body is not JSON (got )").size() + 300);
  EXPECT_TRUE(none.empty());

  // The known variables are compared, and hidden values never show whole in the quote.
  auto [known_problem, b2] =
      diff({}, "{\"id\": 8, \"n\": 2}", "request", {{"id", json::Value(7)}}, step,
           [](const std::string& s) { return base::ReplaceAll(s, "8", "(hidden)"); });
  // Because $id is already known as 7, it is compared instead of bound, and the message shows both
  // the name and the known value.
  EXPECT_EQ(known_problem,
            "request differs: $.id: expected $id (7), got 8 (got {\"id\": (hidden), \"n\": 2})");
}

TEST(ObjectDiffTest, TextExpectationIsTheWholeContent) {
  corvinth::Step word = thenStep("[billing] [S3] outputs to (invoices/a.txt) with \"paid\"");
  EXPECT_EQ(objectDiff({}, "paid", {}, word).first, "");
  // "unpaid" contains "paid" but differs, because a text expectation has to equal the content from
  // end to end.
  EXPECT_EQ(objectDiff({}, "unpaid", {}, word).first,
            "differs: $: expected \"paid\", got \"unpaid\" (got unpaid)");
  corvinth::Step object = thenStep("[billing] [S3] outputs to (invoices/a.txt) with {\"a\": 1}");
  // An object expectation needs JSON content, so plain text fails before any field is compared.
  EXPECT_EQ(objectDiff({}, "paid", {}, object).first,
            "differs: the content is not JSON (got paid)");
  // Metadata names may differ in letter case.
  corvinth::Step meta = thenStep(
      "[billing] [S3] outputs to (invoices/a.txt) headers {\"Owner\": \"ann\"} with \"paid\"");
  EXPECT_EQ(objectDiff({{"owner", "ann"}}, "paid", {}, meta).first, "");
}

TEST(DistanceTest, CountsHeaderProblemsAndBodyLeaves) {
  corvinth::Step step = thenStep(
      "[web] [HTTP] POST /charges inputs [billing] headers {\"X-Trace\": \"t1\"} with "
      "{\"a\": 1, \"b\": {\"c\": 2, \"d\": 3}}");
  agentapi::Headers trace = {{"X-Trace", "t1"}};
  EXPECT_EQ(distance(trace, R"({"a":1,"b":{"c":2,"d":3}})", {}, step), 0);
  EXPECT_EQ(distance({}, R"({"a":1,"b":{"c":2,"d":3}})", {}, step), 1);
  // Both leaves under b are wrong and count one each, not one for the object that holds them.
  EXPECT_EQ(distance(trace, R"({"a":1,"b":{"c":9,"d":9}})", {}, step), 2);
  // The missing header gives 1, the wrong a gives 1, and the absent b gives 2 for its leaves c and
  // d, 4 in all.
  EXPECT_EQ(distance({}, R"({"a":2})", {}, step), 4);
}

TEST(FoundTest, FirstMatchGivesSeenVarsAndCapture) {
  corvinth::Step step =
      thenStep("[web] [HTTP] POST /charges inputs [billing] with {\"id\": \"$id\"} as $charge");
  found f;
  json::Value first = *jsonmatch::Decode(R"({"id": 1, "extra": "x"})");
  f.add({{"id", json::Value(1)}}, first, step);
  f.add({{"id", json::Value(2)}}, *jsonmatch::Decode(R"({"id": 2})"), step);
  EXPECT_EQ(f.count, 2);
  // The value is written again from its parsed form with its keys in sorted order, so "extra"
  // comes before "id" although the input had them the other way round.
  EXPECT_EQ(f.seen, R"({"extra":"x","id":1})");
  ASSERT_TRUE(f.vars.has_value());
  EXPECT_EQ(f.vars->at("id"), json::Value(1));
  // The capture holds the whole first body, including the field that the step does not mention.
  EXPECT_EQ(f.vars->at("charge"), first);

  found text;
  text.add({}, json::Value(std::string(5000, 'z')), step);
  // The text is longer than the limit and loses no partial character, so the result fills kSeen
  // exactly.
  EXPECT_EQ(text.seen.size(), kSeen);
}

}  // namespace
}  // namespace morlisk::runner

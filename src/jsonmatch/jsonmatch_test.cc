/*
 * Pins the matcher's visible results: the exact problem texts and their order, the variables given
 * back and the distance. Most rules sit in one table of JSON texts, and a single parameterized
 * test sends each row through both MatchVars and Distance, so the two cannot drift apart
 * unnoticed. The plain tests after it cover what a row cannot express, such as header lookup,
 * decoding errors and numbers built from C++ values. No test leaves state behind for another, so
 * they can run in any order.
 */
#include "jsonmatch/jsonmatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

#include "json/testing.h"

namespace morlisk::jsonmatch {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A short name for the many values that the cases write as JSON text.
constexpr auto J = json::MustParse;

// The text has to be a JSON object, since its members become the variables; "{}" gives an empty
// map. The parsed object is held in a local because both iterators must come from the same live
// container.
Vars V(std::string_view object_text) {
  json::Value object = J(object_text);
  return Vars(object.as_object().begin(), object.as_object().end());
}

// One row of the table. `problems` is compared as a whole list, so wording, number and order all
// count.
struct MatchCase {
  const char* expected;
  const char* actual;
  const char* known;  // a JSON object of known variables
  std::vector<std::string> problems;
  const char* bound;  // a JSON object of the variables bound
  // The expected Distance, which counts mismatched leaves and not problem texts: [1,2] against
  // [1,2,3] gives one problem but weighs 2. A missing member weighs as much as the expectation
  // under it, so {"a":1,"b":{"c":1,"d":1}} against {} is 1 + 2 = 3, while a missing {} still
  // weighs 1.
  int weight;
};

// Names the case in test listings by its two values.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.expected << " vs " << c.actual; }

// Holds no state; it exists because TEST_P needs a fixture class that hands out the row through
// GetParam.
class Match : public ::testing::TestWithParam<MatchCase> {};

// A variable changes the outcome with what is known: "$id" against 7 binds and weighs 0 when
// `known` is "{}", but is a mismatch of weight 1 when `known` holds 8. A known text "7" accepts
// the number 7, although a literal "10" in the expectation rejects the number 10.
TEST_P(Match, GivesProblemsBindingsAndDistance) {
  const MatchCase& c = GetParam();
  Vars known = V(c.known);
  // Kept for the last check, which shows that neither call wrote its bindings into the caller's
  // map.
  Vars before = known;
  MatchResult r = MatchVars(J(c.expected), J(c.actual), &known);
  EXPECT_EQ(r.problems, c.problems);
  EXPECT_EQ(r.bound, V(c.bound));
  EXPECT_EQ(r.ok(), c.problems.empty());
  // Gets the same known variables as the match; without them a row such as $id (8) against 7 would
  // bind and give 0 instead of 1.
  EXPECT_EQ(Distance(J(c.expected), J(c.actual), &known), c.weight);
  EXPECT_EQ(known, before);
}

// Two members more than the ten names that a problem text spells out, so the row reaches the "and
// 2 more" ending. The weight still counts all 12.
const char kTwelve[] =
    R"({"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1,"j":1,"k":1,"l":1})";

// Some rows hold only under one way of comparing. 9007199254740993 is 2^53 + 1, which a double
// rounds to 9007199254740992, so that row fails if numbers pass through double; 1e400 and 1e401
// would both overflow to infinity and look equal. Extra names are sorted with their quotes on: 'a
// b' comes before 'a' because at the third character a space (0x20) is less than a quote (0x27).
// Sorting the bare names would turn the two round.
INSTANTIATE_TEST_SUITE_P(
    Matcher, Match,
    ::testing::Values(
        // Objects match partially unless inside an exact block.
        MatchCase{R"({"a":1})", R"({"a":1,"b":2})", "{}", {}, "{}", 0},
        MatchCase{R"({"$exactly":{"a":1}})",
                  R"({"a":1,"b":2})",
                  "{}",
                  {"$: 1 field(s) that should not be there: 'b'"},
                  "{}",
                  1},
        MatchCase{R"({"$exactly":{}})",
                  kTwelve,
                  "{}",
                  {"$: 12 field(s) that should not be there: 'a', 'b', 'c', 'd', 'e', 'f', 'g', "
                   "'h', 'i', 'j' and 2 more"},
                  "{}",
                  12},
        // The quotes take part in the order.
        MatchCase{R"({"$exactly":{}})",
                  R"({"a":1,"a b":2})",
                  "{}",
                  {"$: 2 field(s) that should not be there: 'a b', 'a'"},
                  "{}",
                  2},
        // Exact holds at every depth inside the block, inner problems first, and ends with it.
        MatchCase{R"({"$exactly":{"a":{"b":1}}})",
                  R"({"a":{"b":1,"c":2},"d":3})",
                  "{}",
                  {"$.a: 1 field(s) that should not be there: 'c'",
                   "$: 1 field(s) that should not be there: 'd'"},
                  "{}",
                  2},
        MatchCase{R"({"a":{"$exactly":{"b":1}},"c":1})",
                  R"({"a":{"b":1,"x":1},"c":1,"z":1})",
                  "{}",
                  {"$.a: 1 field(s) that should not be there: 'x'"},
                  "{}",
                  1},
        MatchCase{R"({"$exactly":[{"a":1}]})",
                  R"([{"a":1,"b":2}])",
                  "{}",
                  {"$[0]: 1 field(s) that should not be there: 'b'"},
                  "{}",
                  1},
        // The wildcard needs a member that is there.
        MatchCase{R"({"a":"*"})", "{}", "{}", {"$: missing field 'a'"}, "{}", 1},
        MatchCase{R"({"a":"*"})", R"({"a":null})", "{}", {}, "{}", 0},
        MatchCase{R"("*")", R"([1,{"x":2}])", "{}", {}, "{}", 0},
        // Arrays.
        MatchCase{"[1,2]", "[1,2,3]", "{}", {"$: expected 2 element(s), got 3"}, "{}", 2},
        MatchCase{"[]", "[]", "{}", {}, "{}", 0},
        MatchCase{"[1]", R"({"a":1})", "{}", {R"($: expected an array, got {"a":1})"}, "{}", 1},
        MatchCase{R"([1,{"a":2},3])",
                  R"([1,{"a":3},4])",
                  "{}",
                  {"$[1].a: expected 2, got 3", "$[2]: expected 3, got 4"},
                  "{}",
                  2},
        // Numbers by exact decimal value.
        MatchCase{"10", "10.0", "{}", {}, "{}", 0}, MatchCase{"1", "1e0", "{}", {}, "{}", 0},
        MatchCase{"-0.5", "-5e-1", "{}", {}, "{}", 0},
        MatchCase{"9007199254740993",
                  "9007199254740992",
                  "{}",
                  {"$: expected 9007199254740993, got 9007199254740992"},
                  "{}",
                  1},
        MatchCase{"1e400", "1e400", "{}", {}, "{}", 0},
        MatchCase{"1e400", "10e399", "{}", {}, "{}", 0},
        MatchCase{"1e400", "1e401", "{}", {"$: expected 1e400, got 1e401"}, "{}", 1},
        MatchCase{R"("10")", "10", "{}", {R"($: expected "10", got 10)"}, "{}", 1},
        MatchCase{"1", R"("1")", "{}", {R"($: expected 1, got "1")"}, "{}", 1},
        // Other scalars.
        MatchCase{"null", "false", "{}", {"$: expected null, got false"}, "{}", 1},
        MatchCase{"true", "true", "{}", {}, "{}", 0},
        MatchCase{R"("<a&b>")",
                  R"("x")",
                  "{}",
                  {R"($: expected "\u003ca\u0026b\u003e", got "x")"},
                  "{}",
                  1},
        // Variables bind at their first place and are checked afterwards.
        MatchCase{R"({"x":{"y":"$id"}})", R"({"x":{"y":7}})", "{}", {}, R"({"id":7})", 0},
        MatchCase{R"({"x":{"y":"$id"}})", R"({"x":{"y":7}})", R"({"id":"7"})", {}, "{}", 0},
        MatchCase{R"({"x":{"y":"$id"}})",
                  R"({"x":{"y":7}})",
                  R"({"id":8})",
                  {"$.x.y: expected $id (8), got 7"},
                  "{}",
                  1},
        MatchCase{R"({"a":"$v","b":"$v"})",
                  R"({"a":1,"b":2})",
                  "{}",
                  {"$.b: expected $v (1), got 2"},
                  "{}",
                  1},
        MatchCase{R"({"a":"$v","b":"$v"})", R"({"a":1,"b":1.0})", "{}", {}, R"({"v":1})", 0},
        MatchCase{R"("$id")",
                  "9007199254740992",
                  R"({"id":9007199254740993})",
                  {"$: expected $id (9007199254740993), got 9007199254740992"},
                  "{}",
                  1},
        MatchCase{R"("$o")", R"({"a":2,"b":[1]})", R"({"o":{"b":[1],"a":2}})", {}, "{}", 0},
        MatchCase{
            R"("$s")", "true", R"({"s":"abc"})", {R"($: expected $s ("abc"), got true)"}, "{}", 1},
        // Bindings are given back only when nothing failed.
        MatchCase{
            R"({"a":"$v","b":1})", R"({"a":1,"b":2})", "{}", {"$.b: expected 1, got 2"}, "{}", 1},
        MatchCase{
            R"({"a":"$_x1","b":"$1x"})", R"({"a":[],"b":"$1x"})", "{}", {}, R"({"_x1":[]})", 0},
        // Objects.
        MatchCase{
            R"({"a":{"b":1}})", R"({"a":5})", "{}", {"$.a: expected an object, got 5"}, "{}", 1},
        MatchCase{R"({"a":{"b":1}})",
                  R"({"a":"x"})",
                  "{}",
                  {R"($.a: expected an object, got "x")"},
                  "{}",
                  1},
        MatchCase{R"({"a":1,"b":{"c":1,"d":1}})",
                  "{}",
                  "{}",
                  {"$: missing field 'a'", "$: missing field 'b'"},
                  "{}",
                  3},
        MatchCase{R"({"a":{}})", "{}", "{}", {"$: missing field 'a'"}, "{}", 1},
        MatchCase{R"({"a b":{"c.d":1}})",
                  R"({"a b":{"c.d":2}})",
                  "{}",
                  {"$.a b.c.d: expected 1, got 2"},
                  "{}",
                  1}));

// Leaves out the last argument, so the matcher gets a null `known`; a variable must then bind just
// as it does with an empty map.
TEST(Matcher, WithoutKnownVariables) {
  MatchResult r = MatchVars(J(R"({"id":"$id"})"), J(R"({"id":"x"})"));
  EXPECT_THAT(r.problems, IsEmpty());
  EXPECT_EQ(r.bound, V(R"({"id":"x"})"));
  // The lengths differ by one, yet the distance is 2, the number of expected elements. The table
  // has the same result for an actual array that is too long.
  EXPECT_EQ(Distance(J("[1,2]"), J("[1]")), 2);
}

// With `fold` set, a header under the exact name wins over one that differs only in case:
// "Content-Type" finds its own "b" although "CONTENT-TYPE" sorts first. Only when no exact name
// exists does the first folded match in byte order count, and its value alone is compared, so a
// later "content-type" with the right value does not help.
TEST(Matcher, MatchMessageChecksHeadersThenBody) {
  struct Case {
    Headers expected;
    bool check_body;
    // Parsed even when `check_body` is false, so rows without a body check carry "null" and not an
    // empty text.
    const char* body;
    Headers actual;
    const char* actual_body;
    const char* label;
    bool fold;
    // Header problems follow the order of the map, not of the row: "B" is written before "A", but
    // the problem for 'A' comes first. Body problems come after them, and a body that cannot be
    // decoded adds a single text built from `label`.
    std::vector<std::string> problems;
    // Header values are texts, so "$id" against the header 42 binds "42" with quotes. The number
    // 42 in the body is accepted against it and does not replace it.
    const char* bound;
  };
  for (const Case& c : std::vector<Case>{
           {{{"X-Id", "*"}},
            false,
            "null",
            {},
            "",
            "the body",
            true,
            {"header 'X-Id' is missing"},
            "{}"},
           {{{"X-Id", "*"}}, false, "null", {{"X-Id", ""}}, "", "the body", false, {}, "{}"},
           {{{"Content-Type", "application/json"}},
            false,
            "null",
            {{"content-type", "application/json"}},
            "",
            "the body",
            true,
            {},
            "{}"},
           {{{"Content-Type", "application/json"}},
            false,
            "null",
            {{"content-type", "application/json"}},
            "",
            "the body",
            false,
            {"header 'Content-Type' is missing"},
            "{}"},
           // Several that fold alike: the first in byte order.
           {{{"Content-Type", "b"}},
            false,
            "null",
            {{"CONTENT-TYPE", "a"}, {"content-type", "b"}},
            "",
            "the body",
            true,
            {R"(header 'Content-Type': expected "b", got "a")"},
            "{}"},
           {{{"Content-Type", "b"}},
            false,
            "null",
            {{"CONTENT-TYPE", "a"}, {"Content-Type", "b"}},
            "",
            "the body",
            true,
            {},
            "{}"},
           // A header binds a text, which the body then accepts as a number.
           {{{"X-Id", "$id"}},
            true,
            R"({"id":"$id"})",
            {{"X-Id", "42"}},
            R"({"id":42})",
            "the body",
            true,
            {},
            R"({"id":"42"})"},
           {{{"B", "1"}, {"A", "2"}},
            true,
            R"({"n":1})",
            {{"A", "3"}},
            R"({"n":2})",
            "the body",
            true,
            {R"(header 'A': expected "2", got "3")", "header 'B' is missing",
             "$.n: expected 1, got 2"},
            "{}"},
           {{}, true, R"({"a":1})", {}, "<html>", "the body", true, {"the body is not JSON"}, "{}"},
           {{}, true, R"({"a":1})", {}, "", "the content", true, {"the content is not JSON"}, "{}"},
           {{}, true, R"({"a":1})", {}, R"({"a":1} and more)", "the body", true,
            {"the body is not JSON"}, "{}"},
           {{}, false, R"({"a":1})", {}, "<html>", "the body", true, {}, "{}"},
       }) {
    MatchResult r = MatchMessage(c.expected, c.check_body, J(c.body), c.actual, c.actual_body,
                                 c.label, c.fold, nullptr);
    EXPECT_EQ(r.problems, c.problems) << c.actual_body;
    EXPECT_EQ(r.bound, V(c.bound)) << c.actual_body;
  }
}

// The body repeats "$id" with the known value, so exactly one problem shows that the failed header
// did not rebind the variable to "abd"; if it had, the body would fail too.
TEST(Matcher, MatchMessageUsesKnownVariables) {
  Vars known = V(R"({"id":"abc"})");
  MatchResult r = MatchMessage({{"X-Id", "$id"}}, true, J(R"({"id":"$id"})"), {{"X-Id", "abd"}},
                               R"({"id":"abc"})", "the body", true, &known);
  EXPECT_THAT(r.problems, ElementsAre(R"(header 'X-Id': expected $id ("abc"), got "abd")"));
}

TEST(Matcher, Decode) {
  // Empty input, white space alone and a value cut off in the middle all count as input that ended
  // too early.
  for (const char* text : {"", "   \n", "{\"a\":"}) {
    auto v = Decode(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error().Text(), "unexpected end of JSON input");
  }
  auto bad = Decode("{a}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "invalid character 'a' looking for beginning of object key string");

  EXPECT_TRUE(Decode(" {\"a\":1} \n").ok());
  // What follows the value is refused whether or not it is JSON itself. Only a fragment of the
  // message is compared, so the rest of its wording is left open.
  for (const char* text : {R"( {"a":1} {"b":2})", R"({"a":1}<html>)"}) {
    auto trailing = Decode(text);
    ASSERT_FALSE(trailing.ok()) << text;
    EXPECT_NE(trailing.error().Text().find("after top-level value"), std::string::npos)
        << trailing.error().Text();
  }

  // 1.50 has to keep its last zero, and the 23 digits of "big" fit neither a 64-bit integer nor a
  // double exactly. The members come back in byte order, "big" before "n".
  auto number = Decode(R"({"n":1.50,"big":12345678901234567890123})");
  ASSERT_TRUE(number.ok());
  EXPECT_EQ(Text(*number), R"({"big":12345678901234567890123,"n":1.50})");
}

TEST(Matcher, Text) {
  EXPECT_EQ(Text(json::Value("a \"b\" <c>")), "a \"b\" <c>");
  EXPECT_EQ(Text(json::Value()), "null");
  EXPECT_EQ(Text(json::Value(true)), "true");
  EXPECT_EQ(Text(json::Value::NumberText("1e3")), "1e3");
  EXPECT_EQ(Text(J(R"({"b":["x&y"],"a":{}})")), R"({"a":{},"b":["x\u0026y"]})");
  // NaN has no JSON form, yet Text still has to give something readable for a problem text.
  EXPECT_EQ(Text(json::Value(std::nan(""))), "NaN");
}

// The double nearest to 0.1 is not exactly one tenth, so the first check holds only if a computed
// number is compared by its short decimal text and not by its full binary value.
TEST(Matcher, ComputedNumbersMatchTheirDecimalText) {
  EXPECT_TRUE(MatchVars(J("0.1"), json::Value(0.1)).ok());
  EXPECT_TRUE(MatchVars(J("42"), json::Value(int64_t{42})).ok());
  EXPECT_TRUE(MatchVars(J("4.2e1"), json::Value(42.0)).ok());
  // Both sides would become the same double, so this fails to match only while integers stay
  // exact.
  EXPECT_FALSE(MatchVars(J("9007199254740993"), json::Value(int64_t{9007199254740992})).ok());
}

TEST(Matcher, Inside) {
  // Named because Inside returns a pointer and not a copy; the content of a temporary would be
  // gone before the checks.
  json::Value block = J(R"({"$exactly":{"id":1}})");
  auto [content, exact] = Inside(block);
  EXPECT_TRUE(exact);
  EXPECT_EQ(*content, J(R"({"id":1})"));
  // A block is an object whose sole member is "$exactly" in that letter case. A second member,
  // another case, the bare text or an array around a block gives a plain value.
  for (const char* text : {R"({"$exactly":1,"x":2})", R"({"$Exactly":1})", R"("$exactly")", "{}",
                           R"([{"$exactly":1}])"}) {
    json::Value v = J(text);
    auto [same, is_block] = Inside(v);
    EXPECT_FALSE(is_block) << text;
    // Compares addresses: a plain value must come back as itself, and an equal copy would not do.
    EXPECT_EQ(same, &v) << text;
  }
}

}  // namespace
}  // namespace morlisk::jsonmatch

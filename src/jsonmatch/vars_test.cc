/*
 * Pins how variables are found and replaced, both in parsed values and in raw text that need not
 * be valid JSON. Both sides follow the same rule: a variable is the whole content of a string and
 * never a member name. Tests on values compare parsed results, where spacing does not count, while
 * FillText is compared character by character, so what it does not replace must stay as written.
 */
#include "jsonmatch/vars.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/testing.h"

namespace morlisk::jsonmatch {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A short name for the many values that the cases write as JSON text.
constexpr auto J = json::MustParse;

// The near misses fail at different points: "$" is too short, "$1abc" starts its name with a
// digit, "$é" has bytes outside the ASCII letters, and "$x " ends in a character that no name may
// hold.
TEST(Vars, Var) {
  struct Case {
    json::Value value;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"$order", "order"},
           {"$_x", "_x"},
           {"$A9_b", "A9_b"},
           {"$1abc", std::nullopt},
           {"$a-b", std::nullopt},
           {"$", std::nullopt},
           {"$é", std::nullopt},
           {"Bearer $token", std::nullopt},
           {" $x", std::nullopt},
           {"$x ", std::nullopt},
           {"${x}", std::nullopt},
           {json::Value(5), std::nullopt},
       }) {
    EXPECT_EQ(Var(c.value), c.want) << json::Write(c.value);
  }
}

TEST(Vars, NamesWalkValuesNeverMemberNames) {
  EXPECT_THAT(Names(J(R"({"a":["$x",{"b":"$x"}],"$y":1})")), ElementsAre("x", "x"));
  // Members are visited in byte order, so "$a" comes before "$b" although it is written after it.
  // The walk goes through an exact block like any other object and finds "$d".
  EXPECT_THAT(Names(J(R"([{"b":"$b","a":"$a"},"$c",{"$exactly":"$d"},"e"])")),
              ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(Names(J(R"("Bearer $token")")), IsEmpty());
}

// Whether a literal is a member name depends on what follows it, so the search skips white space,
// line breaks included, and looks for a colon.
TEST(Vars, NamesInText) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"$key"  : "$val"})", {"val"}},
           {"{\"$key\"\n\t:\"$val\", \"b\": [\"$x\", \"$x\"]}", {"val", "x", "x"}},
           {R"({"a": "$1x", "b": "x$y", "c": "$y z"})", {}},
           // A quote escaped inside a longer text starts no literal.
           {R"({"a": "say \"$id", "b": "\\", "c": "$c"})", {"c"}},
           {R"({"a": "x\"$id"})", {}},
           // Not JSON at all: an unclosed literal ends the search.
           {R"($a "$b" "$c)", {"b"}},
           {R"({$where: "$fn"})", {"fn"}},
       }) {
    EXPECT_EQ(NamesInText(c.text), c.want) << c.text;
  }
}

TEST(Vars, HasExactly) {
  EXPECT_TRUE(HasExactly(J(R"([1,{"x":{"$exactly":{}}}])")));
  EXPECT_TRUE(HasExactly(J(R"({"$exactly":1})")));
  EXPECT_FALSE(HasExactly(J(R"({"$exactly":1,"other":2})")));
  EXPECT_FALSE(HasExactly(J(R"(["$exactly",{"a":"$x"}])")));
}

// Nested blocks are unwrapped at each level. An object with a second member beside "$exactly" is
// no block, so it keeps both names and only its value "$x" turns into "*".
TEST(Vars, Blank) {
  EXPECT_EQ(Blank(J(R"({"$exactly":{"id":"$id","tags":["$t"]}})")),
            J(R"({"id":"*","tags":["*"]})"));
  EXPECT_EQ(Blank(J(R"([{"a":{"$exactly":[{"$exactly":{"b":"$b"}}]}},"$c",3,"x $d"])")),
            J(R"([{"a":[{"b":"*"}]},"*",3,"x $d"])"));
  EXPECT_EQ(Blank(J(R"({"$exactly":1,"$x":"$x"})")), J(R"({"$exactly":1,"$x":"*"})"));
}

// A bound value goes in with its own type, 7 and not "7", and a variable without a binding keeps
// its text.
TEST(Vars, Fill) {
  Vars vars{{"id", json::Value(int64_t{7})}, {"o", J(R"({"b":1,"a":[2]})")}};
  EXPECT_EQ(Fill(J(R"({"id":"$id","n":"$n"})"), vars), J(R"({"id":7,"n":"$n"})"));
  EXPECT_EQ(Fill(J(R"([["$o"],{"$id":"x $id"}])"), vars),
            J(R"([[{"a":[2],"b":1}],{"$id":"x $id"}])"));
  EXPECT_EQ(Fill(J("true"), vars), J("true"));
  EXPECT_EQ(Fill(J(R"("$id")"), {}), J(R"("$id")"));
}

// The replacement takes the quotes with it, so a number lands bare and a text brings its own. In
// "$a""$a" the second literal starts where the first ends, and nothing between them may be lost or
// repeated.
TEST(Vars, FillText) {
  struct Case {
    const char* text;
    Vars vars;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"_id": "$id"})", {{"id", "abc"}}, R"({"_id": "abc"})"},
           {R"({"_id": "$id"})", {{"id", json::Value(5)}}, R"({"_id": 5})"},
           {R"({"_id": "$id"})", {{"id", J(R"({"b": 1, "a": 2})")}}, R"({"_id": {"a":2,"b":1}})"},
           {R"({"_id": "$id"})",
            {{"id", J("[1, \"<&>\"]")}},
            R"({"_id": [1,"\u003c\u0026\u003e"]})"},
           {R"({"_id": "$id"})", {{"id", J("1.50")}}, R"({"_id": 1.50})"},
           {R"({"_id": "$id"})", {{"id", "say \"hi\""}}, R"({"_id": "say \"hi\""})"},
           {R"({"_id": "$id"})", {}, R"({"_id": "$id"})"},
           {R"({"$id" : "$id", "x": ["$id","$n"]})",
            {{"id", json::Value(1)}},
            R"({"$id" : 1, "x": [1,"$n"]})"},
           // A variable-like text inside an escaped string stays as it is.
           {R"({"a": "x\"$id", "b": "$id"})",
            {{"id", json::Value(1)}},
            R"({"a": "x\"$id", "b": 1})"},
           {R"({"a": "\\", "b": "$id"})", {{"id", json::Value(1)}}, R"({"a": "\\", "b": 1})"},
           // A value JSON cannot carry is not written.
           {R"({"a": "$nan"})", {{"nan", json::Value(std::nan(""))}}, R"({"a": "$nan"})"},
           {R"("$a""$a")", {{"a", "x"}}, R"("x""x")"},
           {"", {{"a", "x"}}, ""},
       }) {
    EXPECT_EQ(FillText(c.text, c.vars), c.want) << c.text;
  }
}

}  // namespace
}  // namespace morlisk::jsonmatch

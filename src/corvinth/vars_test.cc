/*
 * Tests the filling of step variables end to end: each instruction is parsed as the last step of a
 * small scenario, which also runs the variable check that sets Uses, and is then filled with
 * chosen values. StepAt and Values supply the step and the values, and the tests compare single
 * fields or the dumped step. The escaping functions and the list of filled forms are tested
 * directly at the end.
 */
#include "corvinth/vars.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvinth/dump_test.h"
#include "corvinth/parser.h"
#include "json/value.h"
#include "secret/secret.h"

namespace morlisk::corvinth {
namespace {

// The step at `line` of a scenario whose first Then captures "id" and "name" from a response.
Step StepAt(const std::string& instruction) {
  std::string text =
      "@flow('f')\n\nScenario: s\n  When [HTTP] GET /x inputs [api]\n"
      "  Then [api] [HTTP] responds 200 with {\"id\": \"$id\", \"name\": \"$name\"}\n"
      "  " +
      instruction + "\n";
  auto [file, diags] = Parse("s.corvinth", text);
  const Step* last = file.Scenarios.at(0)->Steps().back();
  EXPECT_EQ(last->Line, 6) << instruction;
  return *last;
}

jsonmatch::Vars Values(std::string id, std::string name) {
  return {{"id", json::Value(std::move(id))}, {"name", json::Value(std::move(name))}};
}

TEST(Fill, EscapesEachValueForTheTextThatHoldsIt) {
  struct Case {
    std::string instruction;
    std::string id;
    std::string want;  // the field that was filled, as DumpStep writes it
  };
  // The cases cover bare and braced references side by side. In the SQL case '$id' must stay while
  // '${id}' is filled, because bare names do not count there; in paths, Redis keys and words both
  // are filled.
  const Case cases[] = {
      {"Then [api] [HTTP] GET /orders/${id}/x?q=$id inputs [b]", "a b/c",
       "path=/orders/a%20b%2Fc/x?q=a%20b%2Fc"},
      {"Then [cache] [REDIS] key \"order:$id:${id}\"", "a b/c", "rediskey=\"order:a b/c:a b/c\""},
      {"Then [db] [SQL] query \"SELECT 1 WHERE n = '${id}' AND m = '$id'\"", "O'Brien",
       "sql=\"SELECT 1 WHERE n = 'O''Brien' AND m = '$id'\""},
      {"Then [db] [MONGO] query (c) {\"n\": \"${id}\"}", "say \"hi\"\nbye",
       "doc=\"{\\\"n\\\": \\\"say \\\\\\\"hi\\\\\\\"\\\\nbye\\\"}\""},
      {"Given [REDIS] executes \"SET ${id} $id\"", "k1", "args=\"SET\",\"k1\",\"k1\""},
      {"Then [api] [S3] outputs to (b/${id}/$id.json)", "x y", "key=x y/x y.json"},
      {"Given [HTTP] POST /y inputs [api] with {\"note\": \"for ${id}\", \"n\": 1}", "7",
       "body={\"n\":1,\"note\":\"for 7\"}"},
      // A value is never read again for references.
      {"Then [cache] [REDIS] key \"${id}\"", "$name", "rediskey=\"$name\""},
  };
  for (const Case& c : cases) {
    Step step = StepAt(c.instruction);
    auto filled = step.Fill(Values(c.id, "ann"));
    ASSERT_TRUE(filled.ok()) << c.instruction << ": " << filled.error().Text();
    // The spaces on both sides make the field match as a whole, so a longer value that merely
    // begins with the expected text does not pass.
    EXPECT_THAT(testing::DumpStep(*filled), ::testing::HasSubstr(" " + c.want + " "))
        << c.instruction;
  }
}

TEST(Fill, NumbersAndObjectsAreWrittenAsJson) {
  Step step = StepAt("Then [cache] [REDIS] key \"${id}/${name}\"");
  jsonmatch::Vars values = {{"id", json::Value(42)},
                            {"name", *json::Parse(R"({"b": 1, "a": "<x>"})")}};
  EXPECT_EQ(step.Fill(values)->RedisKey, R"(42/{"a":"\u003cx\u003e","b":1})");
}

TEST(Fill, MySqlQuotingAlsoDoublesBackslashes) {
  // The value is the four characters a, \, ' and b. Standard quoting doubles only the quote and
  // gives five characters; backslash quoting doubles both and gives six.
  Step step = StepAt("Then [db] [SQL] query \"SELECT '${id}'\"");
  EXPECT_EQ(step.Fill(Values("a\\'b", ""), SqlQuoting::kStandard)->SQL, "SELECT 'a\\''b'");
  EXPECT_EQ(step.Fill(Values("a\\'b", ""), SqlQuoting::kBackslash)->SQL, "SELECT 'a\\\\''b'");
  EXPECT_EQ(QuotingOf("mysql"), SqlQuoting::kBackslash);
  EXPECT_EQ(QuotingOf("postgres"), SqlQuoting::kStandard);
}

TEST(Fill, RefusesALineBreakInAHeader) {
  Step step = StepAt("Then [api] [HTTP] GET /x inputs [b] headers {\"X-Trace\": \"t-${id}\"}");
  EXPECT_EQ(step.Fill(Values("1", ""))->Headers.at("X-Trace"), "t-1");
  for (const std::string& bad :
       {std::string("1\r\nX-Evil: yes"), std::string("1\n"), std::string("1\0", 2)}) {
    auto filled = step.Fill(Values(bad, ""));
    ASSERT_FALSE(filled.ok());
    EXPECT_EQ(filled.error().Text(),
              "header 'X-Trace' cannot take ${id}: its value holds a line break");
  }
}

TEST(Fill, LeavesUnknownAndUnusedReferencesAndTheStepAlone) {
  // No earlier step captures `later`, so it is missing from Uses and stays in the path even though
  // a value for it is passed to Fill.
  Step step = StepAt("Then [api] [HTTP] GET /x/${id}/${later} inputs [b]");
  EXPECT_THAT(step.Uses, ::testing::ElementsAre("id"));
  auto filled = step.Fill({{"id", json::Value("1")}, {"later", json::Value("2")}});
  EXPECT_EQ(filled->Path, "/x/1/${later}");
  EXPECT_EQ(step.Path, "/x/${id}/${later}");
  // Without uses the copy is equal.
  Step plain = StepAt("Then [api] [HTTP] GET /x inputs [b]");
  EXPECT_EQ(testing::DumpStep(*plain.Fill(Values("1", "2"))), testing::DumpStep(plain));
}

TEST(Escapes, InPathAndInJson) {
  EXPECT_EQ(inPath("aZ09-_.~ /%é"), "aZ09-_.~%20%2F%25%C3%A9");
  EXPECT_EQ(inJSON("\"\\\b\f\n\r\t\x01<>&\u2028\u2029\xff"),
            "\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u003c\\u003e\\u0026\\u2028\\u2029\\ufffd");
}

TEST(FilledForms, SecretHidingHidesEveryFilledForm) {
  // The quote, space, slash and backslash make the path form and both SQL forms differ from the
  // plain value, so none of them is dropped from the list.
  const std::string value = "it's a b/c\\d";
  secret::Values secrets(std::map<std::string, std::string>{{"TOKEN", value}});
  std::vector<std::string> forms = FilledForms(value);
  EXPECT_THAT(forms, ::testing::Contains(inPath(value)));
  EXPECT_THAT(forms, ::testing::Contains(inSQL(value, SqlQuoting::kStandard)));
  EXPECT_THAT(forms, ::testing::Contains(inSQL(value, SqlQuoting::kBackslash)));
  for (const std::string& form : forms) {
    // The brackets show that the whole form is replaced and nothing around it: a remainder of the
    // form would be left between them.
    EXPECT_EQ(secrets.Hide("[" + form + "]"), "[(secret TOKEN)]") << form;
  }
}

}  // namespace
}  // namespace morlisk::corvinth

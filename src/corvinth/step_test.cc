/*
 * Checks the helpers of a step on records built by hand and on parsed instructions, and the order
 * in which a scenario lists its steps.
 */
#include "corvinth/step.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvinth/file.h"
#include "corvinth/grammar.h"
#include "corvinth/parser.h"

namespace morlisk::corvinth {
namespace {

TEST(Step, RawBytes) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  };
  // The prefix alone gives empty bytes, missing padding is an error, and a prefix that is not at
  // the start is plain text.
  const Case cases[] = {
      {"base64:", true, ""},
      {"base64:aGk=", true, "hi"},
      {"base64:aGk", false, ""},
      {"x base64:aGk=", true, "x base64:aGk="},
  };
  for (const Case& c : cases) {
    Step s;
    s.Body = json::Value(c.text);
    auto b = s.RawBytes();
    EXPECT_EQ(b.ok(), c.ok) << c.text;
    if (b.ok()) {
      EXPECT_EQ(*b, c.bytes) << c.text;
    }
  }
  Step object;
  object.Body = json::Value::EmptyObject();
  EXPECT_EQ(*object.RawBytes(), "");
}

TEST(Step, VarsListsBodyHeadersUsesAndCapture) {
  auto check = parseInstruction(
      "[a] [HTTP] responds 200 headers {\"t\": \"$trace\"} with {\"id\": \"$id\", \"x\": "
      "[\"$id\"]} "
      "as $row",
      RoleCheck, 1);
  ASSERT_TRUE(check.ok()) << check.error().Text();
  // "$id" occurs twice but is listed once; "row" comes from the capture after "as".
  EXPECT_THAT(check->Vars(), ::testing::ElementsAre("id", "row", "trace"));

  auto mock = parseInstruction(
      "Mock on (in) headers {\"h\": \"$h\"} with {\"a\": \"$a\"} outputs to (out) with "
      "{\"r\": \"$r\"}",
      RoleAction, 1);
  ASSERT_TRUE(mock.ok()) << mock.error().Text();
  // The reply's "$r" is not listed, as Vars reads the step's own headers and body, not those of
  // Reply.
  EXPECT_THAT(mock->Vars(), ::testing::ElementsAre("a", "h"));

  auto query = parseInstruction("[db] [MONGO] query (c) {\"a\": \"$k\"} with []", RoleCheck, 1);
  ASSERT_TRUE(query.ok());
  // Here the name comes from the query document, which Vars searches for this kind only.
  EXPECT_THAT(query->Vars(), ::testing::ElementsAre("k"));
}

TEST(Step, IsMock) {
  // Covers each kind as long as the constants run without gaps from KindNone to KindRestart.
  for (int kind = KindNone; kind <= KindRestart; ++kind) {
    Step s;
    s.Kind = kind;
    EXPECT_EQ(s.IsMock(), kind == KindHTTPMock || kind == KindKafkaMock || kind == KindFault)
        << kind;
  }
}

TEST(Scenario, StepsInRunOrder) {
  // The second Given follows a Then, yet its step must still come last, in the order of the lines.
  auto [file, diags] = Parse("s.corvinth",
                             "@flow('f')\n\nScenario: s\n"
                             "  Given [REDIS] executes \"SET a 1\"\n"
                             "  When [HTTP] GET /1 inputs [a]\n"
                             "  Then [a] [HTTP] responds 200\n"
                             "  Given [REDIS] executes \"SET a 2\"\n");
  ASSERT_EQ(file.Scenarios.size(), 1u);
  std::vector<int> lines;
  for (const Step* s : file.Scenarios[0]->Steps()) lines.push_back(s->Line);
  EXPECT_THAT(lines, ::testing::ElementsAre(4, 5, 6, 7));
  // The pointers point into the scenario itself.
  EXPECT_EQ(file.Scenarios[0]->Steps()[1], &*file.Scenarios[0]->Stages[0].When);
}

}  // namespace
}  // namespace morlisk::corvinth

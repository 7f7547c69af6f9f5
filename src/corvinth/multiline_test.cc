/*
 * Checks how an instruction spread over several lines is found, joined, cut into head and tail and
 * decoded, and how table lines are told apart and split into cells. The expected positions, counts
 * and error texts are exact, so a reworded message fails here. The continuation cases go through
 * both the line check and the joining, which must agree.
 */
#include "corvinth/multiline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace morlisk::corvinth {
namespace {

TEST(FirstWord, FindsOnlyWholeWordsOutsideJsonAfterWhiteSpace) {
  struct Case {
    std::string text;
    int want;
  };
  const Case cases[] = {
      {"with {}", -1},  // never at the first byte
      {"x with {}", 2},
      {"x\twith {}", 2},
      {"x\nwith", 2},
      {"x without (\"a\")", -1},            // a longer word is no match
      {"x \"a with b\" with 1", 13},        // not inside a string
      {"x {\"a\": [1, with]} with 1", 19},  // not inside brackets
      {"x \"esc \\\" with\" with 1", 16},   // an escaped quote does not end the string
      {"x headers {} with {}", 2},          // headers is tried as well
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firstWord(c.text, {"headers", "with"}), c.want) << c.text;
  }
}

std::vector<source> Lines(const std::vector<std::string>& texts) {
  std::vector<source> out;
  for (size_t i = 0; i < texts.size(); ++i) out.push_back({texts[i], static_cast<int>(i) + 2, 0});
  return out;
}

TEST(JoinJSON, CountsBracketsFromTheBodyAndTakesContinuations) {
  // Counting starts at the tail word: "with {" gives depth 1, and the lone "}" brings it back to
  // 0. The blank line and the "#" line in between are taken because the bracket is still open.
  auto [text, n] = joinJSON("[HTTP] POST /orders/{id} inputs [api] with {",
                            Lines({"  \"a\": 1,", "", "  # inside", "}", "Then x"}), 0);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(text, "[HTTP] POST /orders/{id} inputs [api] with {\n  \"a\": 1,\n\n  # inside\n}");

  // Braces in a path before the body do not open anything.
  EXPECT_EQ(joinJSON("[HTTP] GET /orders/{id inputs [api]", Lines({"Then x"}), 0).second, 0);
  // A MongoDB line counts every bracket of its text.
  EXPECT_EQ(joinJSON("[MONGO] executes {", Lines({"} on [db]", "Then x"}), 0).second, 1);
}

TEST(JoinJSON, ContinuationRule) {
  const std::pair<std::string, bool> cases[] = {
      {"  with {\"a\": 1}", true},
      {"with [1]", true},
      {"with $order", true},
      {"with \"text\"", true},
      {"with raw \"x\"", true},
      {"with exactly [1]", true},
      {"headers {}", true},
      {"and {\"a\": 1}", true},
      {"without (\"a\")", true},
      {"as $x", true},
      {"outputs to (t)", true},
      {"with", false},
      {"with raw", false},
      {"# as $x", false},
      {"Then [a] [HTTP] responds 200", false},
      {"withx {", false},
  };
  for (const auto& [line, want] : cases) {
    EXPECT_EQ(continues(line), want) << line;
    // This instruction has no tail word, so the depth starts at 0 and only the leading words of
    // the next line decide.
    EXPECT_EQ(joinJSON("[a] [HTTP] responds 200", Lines({line}), 0).second, want ? 1 : 0) << line;
  }
}

TEST(CutTail, SplitsHeadHeadersAndBody) {
  Tail t;
  ASSERT_TRUE(cutTail("X headers {\"a\":\"b\"} with {\"k\":1}", t).ok());
  EXPECT_EQ(t.head, "X");
  ASSERT_TRUE(t.headers.has_value());
  EXPECT_EQ(*t.headers, (HeaderMap{{"a", "b"}}));
  EXPECT_EQ(t.with, "{\"k\":1}");

  ASSERT_TRUE(cutTail("X with  {}  ", t).ok());
  // The same Tail is passed again, so this also checks that headers from the call before are
  // cleared.
  EXPECT_FALSE(t.headers.has_value());
  EXPECT_EQ(t.with, "{}");

  ASSERT_TRUE(cutTail("X without tail", t).ok());
  EXPECT_EQ(t.head, "X without tail");

  auto r = cutTail("X headers {\"a\":\"b\"} junk", t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "expected 'with' after the headers: junk");
  EXPECT_EQ(t.head, "X");
  ASSERT_TRUE(t.headers.has_value());

  r = cutTail("X headers {\"a\": 1}", t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "the value of header 'a' must be a string");
}

TEST(DecodeJSON, KeepsNumbersAsWrittenAndRefusesTrailingText) {
  auto v = decodeJSON(" {\"qty\": 2.50, \"big\": 12345678901234567890} \n");
  ASSERT_TRUE(v.ok());
  // 2.50 keeps its last zero, and the 20-digit number, too large for a signed 64-bit integer,
  // keeps all its digits.
  EXPECT_EQ(json::Write(*v), "{\"big\":12345678901234567890,\"qty\":2.50}");
  // Each text begins with a complete value, so the error must be about what follows it.
  for (const char* text : {"{} x", "\"a\"b", "1 2", "true false"}) {
    auto bad = decodeJSON(text);
    ASSERT_FALSE(bad.ok()) << text;
    EXPECT_EQ(bad.error().Text(), "unexpected text after the JSON value") << text;
  }
  EXPECT_FALSE(decodeJSON("").ok());
  EXPECT_FALSE(decodeJSON("[1,").ok());
}

TEST(Cells, BarsEscapesAndTrimming) {
  EXPECT_THAT(cellsOf("  | a\\|b |  c |"), ::testing::ElementsAre("a|b", "c"));
  EXPECT_THAT(cellsOf("| a | b"), ::testing::ElementsAre("a", "b"));
  // Both outer bars are dropped, and the blank between them still counts as one empty cell.
  EXPECT_THAT(cellsOf("| |"), ::testing::ElementsAre(""));
  EXPECT_TRUE(tableLine("   "));
  EXPECT_TRUE(tableLine(" # note"));
  EXPECT_FALSE(rowLine(" # note"));
  EXPECT_FALSE(tableLine("Then x"));
}

}  // namespace
}  // namespace morlisk::corvinth

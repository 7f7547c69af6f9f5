#include "json/scan.h"

#include <gtest/gtest.h>

#include <string>

namespace morlisk::json {
namespace {

constexpr size_t kOpen = std::string_view::npos;

TEST(ScanTest, EndOfValueSkipsWhatStringsHold) {
  struct Case {
    std::string text;
    size_t start;
    size_t want;
  };
  const Case cases[] = {
      {R"({"a": 1} tail)", 0, 8},
      {R"([1, [2, {"b": []}]], 3)", 0, 19},
      {R"(x = {"a": 1})", 4, 12},
      // Brackets and escaped quotes inside strings do not count.
      {R"({"a": "}]"} tail)", 0, 11},
      {R"(["say \"]\"", 1] tail)", 0, 16},
      // A string alone, up to its closing quote; an escaped backslash does not escape the quote.
      {R"("a\"b" tail)", 0, 6},
      {R"("a\\" tail)", 0, 5},
      {R"("{[" tail)", 0, 4},
      // The text ends first.
      {R"({"a": [1, 2})", 0, kOpen},
      {R"({"a": "})", 0, kOpen},
      {R"("open\")", 0, kOpen},
      {"[", 0, kOpen},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EndOfValue(c.text, c.start), c.want) << c.text;
  }
}

TEST(ScanTest, NestingCountsAcrossPieces) {
  // A value split over several pieces: the state carries an open string and a pending escape.
  Nesting n;
  for (std::string_view piece : {R"({"a": ")", R"(\)", R"("}", "b": [)", "1,"}) {
    for (char c : piece) n.Take(c);
  }
  EXPECT_EQ(n.depth, 2);
  EXPECT_FALSE(n.in_string);
  for (char c : std::string_view("]}}]")) n.Take(c);
  EXPECT_EQ(n.depth, -2);
}

}  // namespace
}  // namespace morlisk::json

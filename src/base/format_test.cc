/*
 * Pins the exact text that the formatter gives for verbs, floats, quoting, faulty calls and
 * wrapped errors. The larger tests are tables: some rows hold finished output, others an input
 * that the loop formats by more than one route, which must agree. The loops use EXPECT_EQ, so a
 * wrong row does not hide the rows after it. The tests share no state and can run in any order.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace morlisk::base {
namespace {

// Has no Arg constructor of its own: it is accepted through the template that calls String(), so
// it reaches the formatter as plain text.
struct Port {
  int n;
  std::string String() const { return "port " + std::to_string(n); }
};

TEST(FormatTest, VerbsFlagsAndWidths) {
  struct Case {
    std::string got, want;
  };
  // A width covers all that is printed: -42 under %05d becomes -0042, its sign included, and "ab"
  // under %6q gets two blanks because its quotes count. A precision on %q cuts the text before it
  // is quoted. A negative width taken through * pads on the right, so -3 with 7 gives "7  ". The
  // smallest int64_t is a row because its magnitude, 2^63, does not fit the signed type.
  const Case cases[] = {
      {Format("%s and %s", "abc", std::string("def")), "abc and def"},
      {Format("%d|%d|%d", 42, -7, std::numeric_limits<uint64_t>::max()),
       "42|-7|18446744073709551615"},
      {Format("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Format("%5d|%-5d|%05d|%+d|%+d", 42, 42, -42, 5, 5u), "   42|42   |-0042|+5|+5"},
      {Format("%x %X %x %x", 255, 255, -255, std::numeric_limits<int64_t>::min()),
       "ff FF -ff -8000000000000000"},
      {Format("%x|%04x", "hi", 10), "6869|000a"},
      {Format("%-11s|%11s|", "kafka:", "sqs:"), "kafka:     |       sqs:|"},
      // Widths and precisions count runes, not bytes.
      {Format("%7s|%.3s|%-4s|", "héllo", "héllo", "ü"), "  héllo|hél|ü   |"},
      {Format("%05s", "ab"), "000ab"},
      {Format("%t %v %s", true, false, true), "true false true"},
      {Format("%v %s %q", std::vector<std::string>{"a", "b"}, std::vector<std::string>{},
              std::vector<std::string>{"x y", "z"}),
       "[a b] [] [\"x y\" \"z\"]"},
      {Format("%q|%6q|%.2q", "a\"b", "ab", "abc"), "\"a\\\"b\"|  \"ab\"|\"ab\""},
      {Format("100%% of %d", 3), "100% of 3"},
      {Format("%c", 'x'), "x"},
      {Format("%v", Port{80}), "port 80"},
      {Format("%s", Error("boom")), "boom"},
      {Format("%w", Error("boom")), "boom"},
      {Format("%*d|%-*d|%*d|", 5, 42, 3, 7, -3, 7), "   42|7  |7  |"},
      {Format("%.*s", 2, "abc"), "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, FloatVerbs) {
  struct Case {
    std::string got, want;
  };
  double inf = std::numeric_limits<double>::infinity();
  // An integer under a float verb is converted, so 3 gives 3.00. Zero padding goes between sign
  // and digits: -3.142 under %08.3f becomes -003.142, eight characters.
  const Case cases[] = {
      {Format("%.1f", 2.0 / 3), "0.7"},
      {Format("%f", 1.5), "1.500000"},
      {Format("%.2f", 3), "3.00"},
      {Format("%e", 1500.0), "1.500000e+03"},
      {Format("%.3g", 1234.5678), "1.23e+03"},
      {Format("%+.1f|%+g", 2.0, 1.5), "+2.0|+1.5"},
      {Format("%08.3f", -3.14159), "-003.142"},
      {Format("%.1f GiB", 3.0 * 1073741824 / 1073741824), "3.0 GiB"},
      // Infinities and NaN are written in words and never padded with zeros.
      {Format("%v %f %g %06v", inf, -inf, std::nan(""), inf), "+Inf -Inf NaN   +Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, ShortestFloatForms) {
  struct Case {
    double d;
    std::string v, g;
  };
  // The rows sit on both sides of each switch to an exponent: 100000 stays plain and 1000000 does
  // not, 0.0001 stays plain and 0.00001 does not.
  const Case cases[] = {
      {1e21, "1e+21", "1e+21"},
      {1e20, "1e+20", "1e+20"},
      {1000000, "1e+06", "1e+06"},
      {100000, "100000", "100000"},
      {123456789, "1.23456789e+08", "1.23456789e+08"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "1e-05"},
      {1.5, "1.5", "1.5"},
      {3, "3", "3"},
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {-2.5, "-2.5", "-2.5"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {5e-324, "5e-324", "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Format("%v", c.d), c.v) << c.v;
    EXPECT_EQ(Format("%g", c.d), c.g) << c.g;
    EXPECT_EQ(FormatFloat(c.d, 6), c.g);
  }
  // The JSON writers' form moves to an exponent only from 1e21.
  EXPECT_EQ(FormatFloat(1e20), "100000000000000000000");
  EXPECT_EQ(FormatFloat(1e21), "1e+21");
  // With a limit of 6 the same value is 1.23456789e+08, as in the table.
  EXPECT_EQ(FormatFloat(123456789), "123456789");
}

TEST(FormatTest, FormatFloat32TakesTheDigitsOfAFloat) {
  EXPECT_EQ(FormatFloat32(0.1f, 6), "0.1");
  // The float is widened to a double before the call, so the digits are those needed to tell that
  // double from its neighbours.
  EXPECT_EQ(FormatFloat(0.1f, 6), "0.10000000149011612");
  EXPECT_EQ(FormatFloat32(3.4028235e38f, 6), "3.4028235e+38");
  EXPECT_EQ(FormatFloat32(1e-45f, 6), "1e-45");
  EXPECT_EQ(FormatFloat32(123456.7f, 6), "123456.7");
  EXPECT_EQ(FormatFloat32(1e6f, 6), "1e+06");
  EXPECT_EQ(FormatFloat32(-0.0f, 6), "-0");
  EXPECT_EQ(FormatFloat32(std::numeric_limits<float>::infinity()), "+Inf");
  EXPECT_EQ(FormatFloat32(std::nanf("")), "NaN");
}

TEST(FormatTest, QuoteEscapes) {
  struct Case {
    std::string in, want;
  };
  // The raw literals show the output exactly as printed, backslashes included. The row with the
  // NUL byte passes its length, since a string built from a bare literal would end at that byte.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"'single'", R"("'single'")"},
      // Printable runes of any script stay as they are, U+FFFD included.
      {"h\u00e9llo \u2713 \u65e5\u672c \U0001F600 \uFFFD",
       "\"h\u00e9llo \u2713 \u65e5\u672c \U0001F600 \uFFFD\""},
      // Bytes that are not UTF-8 (a lone byte, a broken pair, an encoded surrogate).
      {"\xff", R"("\xff")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      // Runes that are invisible or can disguise the text around them.
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"zero\u200bwidth", R"("zero\u200bwidth")"},
      {"\u202eevil", R"("\u202eevil")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u2066x\u2069", R"("\u2066x\u2069")"},
      {"\ufeffbom", R"("\ufeffbom")"},
      {"\ue000", R"("\ue000")"},
      {"\U000e0041", R"("\U000e0041")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want);
    EXPECT_EQ(Format("%q", c.in), c.want);
  }
}

TEST(FormatTest, ArgumentMistakesAreShownInTheText) {
  EXPECT_EQ(Format("%d and %d", 1), "1 and %!d(MISSING)");
  // Surplus arguments are listed once, after the finished text, instead of being dropped.
  EXPECT_EQ(Format("%d", 1, "two", 3), "1%!(EXTRA two, 3)");
  EXPECT_EQ(Format("50%"), "50%!(NOVERB)");
  // A refused width or precision is reported and then ignored, so the value still appears in its
  // default form.
  EXPECT_EQ(Format("%9999999d", 42), "%!(BADWIDTH)42");
  EXPECT_EQ(Format("%.9999999f", 1.5), "%!(BADPREC)1.500000");
  // The * takes "x" as the width, which leaves 5 for the verb itself.
  EXPECT_EQ(Format("%*d", "x", 5), "%!(BADWIDTH)5");
}

TEST(FormatTest, ErrorfKeepsTheFirstWrappedError) {
  Error first("first");
  Error second("second");
  Error e = Errorf("%w, then %w", first, second);
  EXPECT_EQ(e.Text(), "first, then second");
  // Must stop the test on failure, because the next check dereferences the cause.
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_TRUE(e.Cause()->Same(first));
  // The second error adds its text to the message but is not reachable through the chain.
  EXPECT_FALSE(e.Is(second));

  Error line = Errorf("line %d: %w", 7, first);
  EXPECT_EQ(line.Text(), "line 7: first");
  EXPECT_TRUE(line.Is(first));
}

TEST(FormatTest, ErrorfWithoutAnErrorHasNoCause) {
  EXPECT_EQ(Errorf("no %s here", "cause").Cause(), nullptr);
  // %w of a text prints it, but there is nothing to keep.
  Error e = Errorf("x: %w", "plain");
  EXPECT_EQ(e.Text(), "x: plain");
  EXPECT_EQ(e.Cause(), nullptr);
}

// SortedKeys does no sorting itself but copies the keys in the order of the map's comparator. With
// the default one "B" (66) comes before "a" (97).
TEST(FormatTest, SortedKeysInByteOrder) {
  std::map<std::string, int> m{{"b", 1}, {"B", 2}, {"a", 3}};
  EXPECT_EQ(SortedKeys(m), (std::vector<std::string>{"B", "a", "b"}));
}

}  // namespace
}  // namespace morlisk::base

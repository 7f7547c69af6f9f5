/*
 * Table-driven tests for JSON numbers, the parser, value building and the writer. Most tests walk
 * a table of inputs and wanted results and name the current row with SCOPED_TRACE, so a failure
 * tells which row broke. Numbers are checked on their own first, because equality of whole values
 * and the text the writer makes both rest on them. The last test joins parser and writer by
 * sending a directory of documents through both and back.
 */
#include "json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace morlisk::json {
namespace {

// Goes round the parser on purpose: FromText keeps any text, so the tests can also make numbers
// that Parse would refuse, such as "01".
Number N(const char* text) { return Number::FromText(text); }

// Each row is checked in both directions and against operator==, so the three ways to compare
// cannot drift apart.
TEST(NumberTest, CompareIsExactDecimal) {
  // `want` is the exact result -1, 0 or 1 and not just a sign; an implementation that returned a
  // plain difference would fail.
  struct Case {
    Number a, b;
    int want;
  };
  // Many rows would fail if Compare went through double. 9007199254740993 is 2^53 + 1, which a
  // double rounds to 2^53, and 1e-400 would become 0. The rows with 23-digit exponents also rule
  // out holding the exponent in a machine integer: 10e99999999999999999999998 has to be normalised
  // to 1e99999999999999999999999 before the two are found equal.
  const Case cases[] = {
      {N("1"), N("1.0"), 0},
      {N("1"), N("1e0"), 0},
      {N("1"), N("10e-1"), 0},
      {N("123.450"), N("1.2345E+2"), 0},
      {N("0.001e3"), N("1"), 0},
      {N("-0"), N("0"), 0},
      {N("0.0"), N("-0e5"), 0},
      {N("9007199254740993"), N("9007199254740992"), 1},
      {N("-2"), N("-10"), 1},
      {N("0.1"), N("0.10000000000000001"), -1},
      {N("1e400"), N("1e399"), 1},
      {N("1e400"), Number(std::numeric_limits<double>::max()), 1},
      {N("1e-400"), N("0"), 1},
      {N("-1e-400"), N("0"), -1},
      {N("-1e-400"), N("-1e-401"), -1},
      // Exponents beyond any machine integer.
      {N("1e99999999999999999999999"), N("1e99999999999999999999998"), 1},
      {N("10e99999999999999999999998"), N("1e99999999999999999999999"), 0},
      {N("1e-99999999999999999999999"), N("1e-99999999999999999999998"), -1},
      {N("-1e99999999999999999999999"), N("1"), -1},
      // Program-made forms compare by their exact decimal text.
      {N("0.1"), Number(0.1), 0},
      {N("9223372036854775807"), Number(std::numeric_limits<int64_t>::max()), 0},
      {Number(int64_t{3}), Number(3.0), 0},
      {Number(int64_t{-4}), Number(int64_t{3}), -1},
      {N("9007199254740993"), Number(9007199254740992.0), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.Text() + " vs " + c.b.Text());
    EXPECT_EQ(Number::Compare(c.a, c.b), c.want);
    // Swapping the sides must flip the sign. An empty result fails here too, since an empty
    // optional never equals an int.
    EXPECT_EQ(Number::Compare(c.b, c.a), -c.want);
    EXPECT_EQ(c.a == c.b, c.want == 0);
  }
}

TEST(NumberTest, InvalidNumbersCompareOnlyByText) {
  // Apart from "abc" these are near misses of the JSON grammar: a leading zero, a point or an
  // exponent without digits after it, a plus sign, no digit before the point, a lone minus and no
  // text at all.
  for (const char* text : {"abc", "01", "1.", "+1", ".5", "1e", "-", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(N(text).Valid());
    EXPECT_EQ(Number::Compare(N(text), N("1")), std::nullopt);
    // Compare gives no answer for these texts, yet operator== still must: it falls back to the
    // text, so an invalid number equals itself.
    EXPECT_TRUE(N(text) == N(text));
    EXPECT_FALSE(N(text) == N("1"));
  }
  // A double can be invalid as well: NaN and the infinities have no JSON form, so Compare refuses
  // them as it refuses bad text.
  Number nan(std::nan(""));
  EXPECT_FALSE(nan.Valid());
  EXPECT_EQ(Number::Compare(nan, N("0")), std::nullopt);
  EXPECT_FALSE(Number(std::numeric_limits<double>::infinity()).Valid());
}

TEST(NumberTest, Conversions) {
  struct Case {
    const char* text;
    std::optional<double> dbl;
    std::optional<int64_t> i64;
    bool integer;
  };
  // Wholeness depends on the value and not on the spelling: 120e-1 is 12 and whole, 12e-1 is 1.2
  // and not. The two range ends differ: 1e400 is too large for a double and gives nullopt, while
  // 1e-400 is too small and gives 0. 9223372036854775808 is one above the int64_t maximum, so it
  // is an integer that ToInt64 cannot return. The "-0" row does not check the sign, because -0.0
  // == 0.
  const Case cases[] = {
      {"1.5", 1.5, std::nullopt, false},
      {"1e2", 100, 100, true},
      {"1.0", 1, 1, true},
      {"120e-1", 12, 12, true},
      {"12e-1", 1.2, std::nullopt, false},
      {"-0", 0, 0, true},
      {"9223372036854775807", 9223372036854775807.0, std::numeric_limits<int64_t>::max(), true},
      {"-9223372036854775808", -9223372036854775808.0, std::numeric_limits<int64_t>::min(), true},
      {"9223372036854775808", 9223372036854775808.0, std::nullopt, true},
      {"1e400", std::nullopt, std::nullopt, true},
      {"-1e400", std::nullopt, std::nullopt, true},
      {"1e-400", 0, std::nullopt, false},
      {"1e99999999999999999999", std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Number n = N(c.text);
    EXPECT_EQ(n.ToDouble(), c.dbl);
    EXPECT_EQ(n.ToInt64(), c.i64);
    EXPECT_EQ(n.IsInteger(), c.integer);
  }
  EXPECT_EQ(N("abc").ToDouble(), std::nullopt);
  EXPECT_EQ(N("abc").ToInt64(), std::nullopt);
  EXPECT_EQ(Number(-3.0).ToInt64(), -3);
  EXPECT_EQ(Number(2.5).ToInt64(), std::nullopt);
  // 1e300 is whole but far outside int64_t, so IsInteger can be true while ToInt64 is empty;
  // callers need to test the optional itself.
  EXPECT_EQ(Number(1e300).ToInt64(), std::nullopt);
  EXPECT_TRUE(Number(1e300).IsInteger());
  EXPECT_EQ(Number(int64_t{7}).ToDouble(), 7.0);
}

TEST(NumberTest, TextOfProgramMadeNumbers) {
  // The rows pin where the text changes to an exponent: 1e20 is still written out in full and 1e21
  // is not, 0.000001 is plain and 1e-7 is not. The exponent has a sign when positive and no
  // padding zeros. A default Number is the integer 0.
  const std::pair<Number, const char*> cases[] = {
      {Number(0.1), "0.1"},
      {Number(1.0), "1"},
      {Number(-2.5), "-2.5"},
      {Number(123456789.0), "123456789"},
      {Number(1e20), "100000000000000000000"},
      {Number(1e21), "1e+21"},
      {Number(0.000001), "0.000001"},
      {Number(1e-7), "1e-7"},
      {Number(1.5e-10), "1.5e-10"},
      {Number(std::nan("")), "NaN"},
      {Number(-std::numeric_limits<double>::infinity()), "-Inf"},
      {Number(int64_t{-5}), "-5"},
      {Number(), "0"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(n.Text(), want);
}

TEST(ParseTest, NumbersKeepTheirText) {
  // Each text would lose something if it were stored as a double or an integer: digits, a trailing
  // zero, the capital E, the sign of zero or, for 1e400, the whole value.
  for (const char* text : {"9007199254740993", "1.50", "1E+2", "-0", "0.0e-0", "1e400",
                           "123456789012345678901234567890"}) {
    SCOPED_TRACE(text);
    auto v = Parse(text);
    ASSERT_TRUE(v.ok()) << v.error().Text();
    ASSERT_TRUE(v->is_number());
    EXPECT_EQ(v->as_number().form(), Number::Form::kText);
    EXPECT_EQ(v->as_number().Text(), text);
    EXPECT_EQ(Write(*v), text);
  }
}

TEST(ParseTest, Document) {
  auto v =
      Parse(" {\"b\": [1, 2.5, true, false, null, \"x\"],\n\t\"a\": {}, \"c\": [], \"a\": 3}\r\n");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  // The numbers here are integers and doubles, while the parsed ones hold text, so the comparison
  // passes only because equality goes by value.
  Value want = Object{
      {"a", 3},  // a repeated member replaces the earlier one
      {"b", Array{1, 2.5, true, false, nullptr, "x"}},
      {"c", Value::EmptyArray()},
  };
  EXPECT_EQ(*v, want);
  // The input has "b" first; the output is in key order, with the white space gone.
  EXPECT_EQ(Write(*v), "{\"a\":3,\"b\":[1,2.5,true,false,null,\"x\"],\"c\":[]}");
}

TEST(ParseTest, StringEscapesAndUtf8) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\u00e9\u20ac"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {"\"\xF0\x9F\x98\x80 \xC3\xA9\"", "\U0001F600 \u00e9"},
      // Lone surrogates and invalid UTF-8 become U+FFFD, one per bad byte.
      {R"("\ud83dx")", "\uFFFDx"},
      {R"("\ude00")", "\uFFFD"},
      {R"("\ud83d\u0041")", "\uFFFDA"},
      {"\"a\xFFz\"", "a\uFFFDz"},
      {"\"\xC3\"", "\uFFFD"},
      {"\"\xED\xA0\x80\"", "\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto v = Parse(text);
    ASSERT_TRUE(v.ok()) << v.error().Text();
    EXPECT_EQ(v->as_string(), want);
  }
}

TEST(ParseTest, Errors) {
  // Input that stops too early and input with a wrong character are told apart: "tru" ends too
  // soon, "trUe" names the U. In "01" the 0 is already a complete number, so the 1 is reported as
  // text after the value. The pairs hold std::string because one input contains a zero byte; its
  // length of 4 is given, as a plain C string would end at that byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"\"\\u12", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xC3\xA9", "invalid character '\xC3\xA9' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character '\\ufeff' looking for beginning of value"},
      {"\xFF", "invalid character '\\xff' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{}x", "invalid character 'x' after top-level value"},
      {"[1] [2]", "invalid character '[' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {std::string("\"a\0\"", 4), "invalid character '\\x00' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.a", "invalid character 'a' after decimal point in numeric literal"},
      {"1ea", "invalid character 'a' in exponent of numeric literal"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"fals", "unexpected end of JSON input"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto v = Parse(text);
    // Has to be fatal, since the next line reads the error, which is there only when parsing
    // failed.
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().Text(), want);
  }
}

TEST(ParseTest, AllowTrailingLeavesTheRestUnexamined) {
  ParseOptions lenient;
  lenient.allow_trailing = true;
  // Reading stops where the first value ends: 12abc gives 12, because the a cannot continue a
  // number.
  const std::pair<const char*, const char*> cases[] = {
      {"{\"a\":1}<html>", "{\"a\":1}"},
      {"[1] [2]", "[1]"},
      {"12abc", "12"},
      {"\"x\"\"y\"", "\"x\""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto v = Parse(text, lenient);
    ASSERT_TRUE(v.ok()) << v.error().Text();
    EXPECT_EQ(Write(*v), want);
    // The same text must fail with the default options; otherwise the row would not show that the
    // option makes the difference.
    EXPECT_FALSE(Parse(text).ok());
  }
  // The option forgives only what follows a complete value; empty or unfinished input is still an
  // error.
  EXPECT_EQ(Parse("", lenient).error().Text(), "unexpected end of JSON input");
  EXPECT_EQ(Parse("{\"a\":", lenient).error().Text(), "unexpected end of JSON input");
}

TEST(ParseTest, DepthLimit) {
  ParseOptions shallow;
  shallow.max_depth = 3;
  // Array, object and inner array make three levels, which is just allowed; the number inside adds
  // none. The next text has one more array and is refused.
  EXPECT_TRUE(Parse("[{\"a\":[1]}]", shallow).ok());
  EXPECT_EQ(Parse("[{\"a\":[[1]]}]", shallow).error().Text(), "exceeded max depth");

  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The default limit is inclusive: 1000 levels pass and 1001 do not.
  EXPECT_TRUE(Parse(nested(1000)).ok());
  EXPECT_EQ(Parse(nested(1001)).error().Text(), "exceeded max depth");
  // None of these brackets is closed, so getting the depth error instead of "unexpected end" shows
  // that the limit is applied on the way down, before the end of the input is reached.
  EXPECT_EQ(Parse(std::string(1000000, '[')).error().Text(), "exceeded max depth");
}

TEST(ValueTest, Equality) {
  // The forms are mixed crosswise, int against text and text against int, so both orders are used
  // inside nested values.
  EXPECT_EQ(Value(Object{{"a", Array{1, Value::NumberText("2.0")}}}),
            Value(Object{{"a", Array{Value::NumberText("1e0"), 2}}}));
  EXPECT_NE(Value(Object{{"a", 1}}), Value(Object{{"a", 1}, {"b", 1}}));
  EXPECT_NE(Value(Object{{"a", 1}}), Value(Object{{"b", 1}}));
  EXPECT_NE(Value(Array{1, 2}), Value(Array{2, 1}));
  // Types are never converted: a text that looks like a number is not that number, and null is not
  // false.
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_NE(Value(nullptr), Value(false));
  EXPECT_NE(Value::NumberText("9007199254740993"), Value::NumberText("9007199254740992"));
  EXPECT_EQ(Value(nullptr), Value());
}

TEST(ValueTest, AccessAndBuild) {
  Value v;
  v["name"] = "orders";
  // The lookup adds a null member, and Push turns that null into an array; the next line finds the
  // array and appends to it.
  v["ports"].Push(8080);
  v["ports"].Push(int64_t{9090});
  ASSERT_TRUE(v.is_object());
  ASSERT_NE(v.Find("name"), nullptr);
  EXPECT_EQ(v.Find("name")->as_string(), "orders");
  EXPECT_EQ(v.Find("missing"), nullptr);
  // Find on a value that is no object gives nullptr rather than failing, so callers can look up
  // without checking the type first.
  EXPECT_EQ(Value(1).Find("name"), nullptr);
  EXPECT_EQ(Write(v), "{\"name\":\"orders\",\"ports\":[8080,9090]}");

  Value s = "text";
  s["k"] = true;  // a non-object becomes an object
  EXPECT_EQ(Write(s), "{\"k\":true}");

  const std::pair<Value, const char*> names[] = {
      {Value(), "null"},      {Value(true), "boolean"},       {Value(1.5), "number"},
      {Value("x"), "string"}, {Value::EmptyArray(), "array"}, {Value::EmptyObject(), "object"},
  };
  for (const auto& [val, name] : names) EXPECT_EQ(val.TypeName(), name);
}

// The one table of how texts are written.
TEST(WriteTest, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", R"("plain text")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"/", R"("/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u00e9\u20ac\U0001F600", "\"\u00e9\u20ac\U0001F600\""},
      {"\uFFFD", "\"\uFFFD\""},
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xC3", R"("\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(QuoteString(text), want);
    EXPECT_EQ(Write(Value(text)), want);
  }
}

TEST(WriteTest, CompactSortedAndNumbersByText) {
  // Members are sorted by the bytes of the raw key, not of the escaped one: "<" is 0x3C and comes
  // before "B" (0x42), although its escape begins with a backslash (0x5C), which would come after.
  Value v = Object{
      {"b", Array{Value::NumberText("1.50"), 2.5, int64_t{-3}, Value::EmptyObject()}},
      {"a", Object{{"z", nullptr}, {"y", false}}},
      {"B", "x"},
      {"\xC3\xA9", 1},
      {"<", 2},
  };
  EXPECT_EQ(Write(v),
            "{\"\\u003c\":2,\"B\":\"x\",\"a\":{\"y\":false,\"z\":null},"
            "\"b\":[1.50,2.5,-3,{}],\"\xC3\xA9\":1}");
}

TEST(WriteTest, Indented) {
  // Empty arrays and objects stay on one line as [] and {}, even when indenting.
  Value v = Object{
      {"b", Array{1, Object{{"c", "d"}}}}, {"a", Value::EmptyArray()}, {"e", Value::EmptyObject()}};
  EXPECT_EQ(WriteIndented(v),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": \"d\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {}\n"
            "}");
  EXPECT_EQ(WriteIndented(Value(1), 4), "1");
  auto back = Parse(WriteIndented(v, 4));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, v);
}

// Every JSON document of the corpus reads, and what the writer makes of it reads back to the
// same value and the same text.
TEST(CorpusTest, ReadWriteRoundTrip) {
  namespace fs = std::filesystem;
  int files = 0;
  // MORLISK_CORPUS must name an existing directory; this constructor throws when it cannot open
  // it.
  for (const auto& entry : fs::recursive_directory_iterator(MORLISK_CORPUS)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    SCOPED_TRACE(entry.path().string());
    // Binary mode keeps the bytes as they are on disk, without newline translation.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto v = Parse(ss.str());
    ASSERT_TRUE(v.ok()) << v.error().Text();
    std::string text = Write(*v);
    auto back = Parse(text);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, *v);
    // Compared with the first written text and not with the file, whose white space and member
    // order may differ.
    EXPECT_EQ(Write(*back), text);
    ++files;
  }
  // Without this a wrong or nearly empty directory would pass, since the loop would have little or
  // nothing to check.
  EXPECT_GT(files, 50);
}

}  // namespace
}  // namespace morlisk::json

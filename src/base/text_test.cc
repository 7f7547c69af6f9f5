#include "base/text.h"

#include <gtest/gtest.h>

#include <random>

#include "base/format.h"

namespace morlisk::base {
namespace {

TEST(Utf8Test, DecodeRune) {
  struct Case {
    std::string in;
    uint32_t rune;
    size_t len;
  };
  const Case cases[] = {
      {"", kInvalidRune, 0},
      {"a", 'a', 1},
      {"\x7f", 0x7f, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7ff, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xd7ff, 3},
      {"\xee\x80\x80", 0xe000, 3},
      {"\xef\xbf\xbf", 0xffff, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
      {"\xe2\x82\xacx", 0x20ac, 3},
      // Invalid: each gives kInvalidRune with length 1.
      {"\x80", kInvalidRune, 1},  // lone continuation byte
      {"\xbf", kInvalidRune, 1},
      {"\xc0\x80", kInvalidRune, 1},          // overlong NUL
      {"\xc1\xbf", kInvalidRune, 1},          // overlong
      {"\xe0\x80\x80", kInvalidRune, 1},      // overlong
      {"\xe0\x9f\xbf", kInvalidRune, 1},      // overlong U+07FF
      {"\xf0\x80\x80\x80", kInvalidRune, 1},  // overlong
      {"\xf0\x8f\xbf\xbf", kInvalidRune, 1},  // overlong U+FFFF
      {"\xed\xa0\x80", kInvalidRune, 1},      // surrogate U+D800
      {"\xed\xbf\xbf", kInvalidRune, 1},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", kInvalidRune, 1},  // U+110000
      {"\xf5\x80\x80\x80", kInvalidRune, 1},
      {"\xff", kInvalidRune, 1},
      {"\xc3", kInvalidRune, 1},  // cut short
      {"\xe2\x82", kInvalidRune, 1},
      {"\xc3(", kInvalidRune, 1},  // not a continuation byte
  };
  for (const Case& c : cases) {
    size_t len = 99;
    EXPECT_EQ(DecodeRune(c.in, &len), c.rune) << Quote(c.in);
    EXPECT_EQ(len, c.len) << Quote(c.in);
  }
}

TEST(Utf8Test, EveryScalarValueRoundTrips) {
  for (uint32_t r = 0; r <= 0x10FFFF; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string s;
    AppendRune(s, r);
    size_t len = 0;
    ASSERT_EQ(DecodeRune(s, &len), r);
    ASSERT_EQ(len, s.size());
  }
}

TEST(Utf8Test, AppendRuneReplacesNonScalars) {
  struct Case {
    uint32_t rune;
    std::string want;
  };
  const Case cases[] = {
      {'A', "A"},         {0xe9, "\u00e9"},   {0x20ac, "\u20ac"},   {0x1f600, "\U0001F600"},
      {0xD800, "\uFFFD"}, {0xDFFF, "\uFFFD"}, {0x110000, "\uFFFD"}, {kInvalidRune, "\uFFFD"},
  };
  for (const Case& c : cases) {
    std::string s = "<";
    AppendRune(s, c.rune);
    EXPECT_EQ(s, "<" + c.want) << c.rune;
  }
}

TEST(Utf8Test, ValidityLengthAndRepair) {
  EXPECT_TRUE(ValidUtf8(""));
  EXPECT_TRUE(ValidUtf8("h\u00e9llo \U0001F600"));
  EXPECT_FALSE(ValidUtf8("ok\xff"));
  EXPECT_FALSE(ValidUtf8("\xed\xa0\x80"));
  EXPECT_EQ(Utf8Length("h\u00e9llo"), 5u);
  EXPECT_EQ(Utf8Length("\xff\xfe"
                       "a"),
            3u);
  EXPECT_EQ(ToValidUtf8("a\xff\xfe"
                        "b\u00e9"),
            "a\uFFFD\uFFFDb\u00e9");
  EXPECT_EQ(ToValidUtf8("\xe2\x82"), "\uFFFD\uFFFD");
}

TEST(TextTest, PrintableEscapesControlsAndCutsLongLines) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text\n\tindented\n", "plain text\n\tindented\n"},
      {"\x1b]0;title\a\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"del\x7f", "del\\x7f"},
      {"csi \xc2\x9b"
       "31m",
       "csi \\u009b31m"},
      {"bad \xff\xfe utf-8", "bad \\xff\\xfe utf-8"},
      {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},
      {"back\rline", "back\\x0dline"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Printable(in), want) << in;
  EXPECT_EQ(Printable(std::string(10, 'x') + "\nabcd\n", 4), "xxxx... (6 bytes more)\nabcd\n");
  std::string huge(20 << 20, 'n');
  EXPECT_EQ(Printable(huge).size(), 4096 + std::string("... (20967424 bytes more)").size());
}

TEST(TextTest, TrimSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n x y \r\n\v\f", "x y"},
      {"\u00a0\u3000x\u2003", "x"},
      {"\u0085x\u2028", "x"},
      {"\u00e9 ", "\u00e9"},
      {" x\xff ", "x\xff"},
      {"\xffx", "\xffx"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
  EXPECT_EQ(TrimPrefix("prefix-rest", "prefix-"), "rest");
  EXPECT_EQ(TrimPrefix("rest", "prefix-"), "rest");
  EXPECT_EQ(TrimSuffix("name.yaml", ".yaml"), "name");
  EXPECT_EQ(TrimSuffix("name.yml", ".yaml"), "name.yml");
}

TEST(TextTest, SplitCutJoin) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split(",", ","), (V{"", ""}));
  EXPECT_EQ(Split("abc", ","), (V{"abc"}));
  EXPECT_EQ(Split("a::b", "::"), (V{"a", "b"}));
  EXPECT_EQ(Split("a\u00e9\xff", ""), (V{"a", "\u00e9", "\xff"}));

  auto cut = Cut("k=v=w", "=");
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->first, "k");
  EXPECT_EQ(cut->second, "v=w");
  EXPECT_FALSE(Cut("kv", "=").has_value());
  EXPECT_EQ(Cut("=v", "=")->first, "");

  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Join({"a"}, ","), "a");
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
}

TEST(TextTest, CaseAndReplace) {
  EXPECT_EQ(ToLower("HeLLo \u00c9"), "hello \u00c9");
  EXPECT_EQ(ToUpper("HeLLo \u00e9"), "HELLO \u00e9");
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_FALSE(EqualFold("a", "b"));

  EXPECT_EQ(ReplaceAll("a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(ReplaceAll("abc", "x", "y"), "abc");
  EXPECT_EQ(ReplaceAll("a\u00e9", "", "-"), "-a-\u00e9-");
}

TEST(TextTest, Lines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Lines(""), V{});
  EXPECT_EQ(Lines("a"), V{"a"});
  EXPECT_EQ(Lines("a\n"), V{"a"});
  EXPECT_EQ(Lines("\n"), V{""});
  EXPECT_EQ(Lines("a\r\nb\r\n"), (V{"a", "b"}));
  EXPECT_EQ(Lines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(Lines("a\rb\nc"), (V{"a\rb", "c"}));
}

TEST(TextTest, ShortenCutsAtRuneBoundaries) {
  EXPECT_EQ(Shorten("hello", 10), "hello");
  EXPECT_EQ(Shorten("hello", 5), "hello");
  EXPECT_EQ(Shorten("hello world", 5), "hello...");
  EXPECT_EQ(Shorten("h\u00e9llo", 2), "h...");
  EXPECT_EQ(Shorten("\u65e5\u672c\u8a9e", 4), "\u65e5...");
  EXPECT_EQ(Shorten("abc", 0), "...");
  EXPECT_EQ(Shorten(std::string(400, 'x'), 300), std::string(300, 'x') + "...");
}

TEST(TextTest, ShortEscape) {
  const std::pair<uint32_t, std::string_view> cases[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"},
      {'\r', "\\r"}, {'\t', "\\t"},  {'\a', ""},    {'\v', ""},    {0, ""},
      {'\'', ""},    {'a', ""},      {0x7f, ""},    {0x2028, ""},
  };
  for (const auto& [rune, want] : cases) EXPECT_EQ(ShortEscape(rune), want) << rune;
}

TEST(Base64Test, KnownEncodings) {
  struct Case {
    std::string data, std, url, raw_url;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xff\x00", 2), "/wA=", "_wA=", "_wA"},
      {"\xfb\xff", "+/8=", "-_8=", "-_8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.data), c.std);
    EXPECT_EQ(Base64UrlEncode(c.data), c.url);
    EXPECT_EQ(Base64UrlEncode(c.data, false), c.raw_url);
    EXPECT_EQ(Base64Decode(c.std).value(), c.data);
    EXPECT_EQ(Base64UrlDecode(c.url).value(), c.data);
    EXPECT_EQ(Base64UrlDecode(c.raw_url).value(), c.data);
  }
}

TEST(Base64Test, RandomBytesRoundTrip) {
  std::mt19937 gen(7);
  for (size_t n = 0; n < 200; ++n) {
    std::string data(n, '\0');
    for (char& c : data) c = static_cast<char>(gen());
    ASSERT_EQ(Base64Decode(Base64Encode(data)).value(), data);
    ASSERT_EQ(Base64UrlDecode(Base64UrlEncode(data)).value(), data);
    ASSERT_EQ(Base64UrlDecode(Base64UrlEncode(data, false)).value(), data);
  }
}

TEST(Base64Test, LineEndsAreSkipped) {
  EXPECT_EQ(Base64Decode("YW\nJj\r\nZA=\n=\n").value(), "abcd");
  EXPECT_EQ(Base64UrlDecode("Zm9v\nYg").value(), "foob");
}

TEST(Base64Test, DecodingErrorsNameTheByte) {
  struct Case {
    bool url;
    std::string in;
    int at;
  };
  const Case cases[] = {
      {false, "YW*j", 2},                    // not in the alphabet
      {false, "YQ-_", 2},                    // URL-safe characters in a standard text
      {true, "a+/=", 1},                     // standard characters in a URL-safe text
      {false, "YWI", 0},                     // the standard form needs its padding
      {false, "YWJjYQ", 4}, {true, "Y", 0},  // one symbol cannot make a byte
      {false, "=", 0},      {false, "Y===", 1},     {false, "YQ=", 3},  // padding cut short
      {false, "YQ=a", 3},   {false, "YQ==YQ==", 4},  // nothing may follow the padding
      {true, "YQ==x", 4},   {false, "YWJj=", 4},
  };
  for (const Case& c : cases) {
    auto r = c.url ? Base64UrlDecode(c.in) : Base64Decode(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Text(), Format("illegal base64 data at input byte %d", c.at)) << c.in;
  }
}

TEST(UrlEscapeTest, Escapes) {
  const std::string special = " ?&=#+%!<>#\"{}|\\^[]`\u263a\t:/@$'()*,;";
  EXPECT_EQ(QueryEscape(special),
            "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27"
            "%28%29%2A%2C%3B");
  EXPECT_EQ(PathEscape(special),
            "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A"
            "%2C%3B");
  EXPECT_EQ(QueryEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(PathEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(QueryEscape("one two"), "one+two");
  EXPECT_EQ(PathEscape("one two/three"), "one%20two%2Fthree");
  EXPECT_EQ(PathSegmentsEscape("one two/th?ree"), "one%20two/th%3Free");
}

TEST(UrlEscapeTest, EveryByteRoundTrips) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(QueryUnescape(QueryEscape(all)).value(), all);
  EXPECT_EQ(PathUnescape(PathEscape(all)).value(), all);
}

TEST(UrlEscapeTest, Unescapes) {
  EXPECT_EQ(QueryUnescape("%41%4a%e2%98%ba").value(), "AJ\u263a");
  EXPECT_EQ(QueryUnescape("a+b").value(), "a b");
  EXPECT_EQ(PathUnescape("a+b%20c").value(), "a+b c");
  struct Case {
    std::string in, bad;
  };
  const Case cases[] = {{"%", "%"}, {"x%4", "%4"}, {"%zzzzz", "%zz"}, {"%G1", "%G1"}};
  for (const Case& c : cases) {
    auto q = QueryUnescape(c.in);
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().Text(), "invalid URL escape \"" + c.bad + "\"");
    EXPECT_FALSE(PathUnescape(c.in).ok());
  }
}

TEST(UrlTest, ParsesAndWritesBack) {
  struct Case {
    std::string in;
    std::string scheme, user;
    std::optional<std::string> password;
    std::string host, port, path, query, fragment;
    std::string written, redacted;
  };
  const Case cases[] = {
      {"https://user:p%40ss@example.com:8443/a%20b/c?x=1&y=2#frag", "https", "user", "p@ss",
       "example.com", "8443", "/a b/c", "x=1&y=2", "frag",
       "https://user:p%40ss@example.com:8443/a%20b/c?x=1&y=2#frag",
       "https://***@example.com:8443/a%20b/c?x=1&y=2#frag"},
      {"ssh://git@github.com/org/repo.git", "ssh", "git", std::nullopt, "github.com", "",
       "/org/repo.git", "", "", "ssh://git@github.com/org/repo.git",
       "ssh://***@github.com/org/repo.git"},
      {"https://:tok@h/", "https", "", "tok", "h", "", "/", "", "", "https://:tok@h/",
       "https://***@h/"},
      {"http://[::1]:8080/x", "http", "", std::nullopt, "::1", "8080", "/x", "", "",
       "http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"http://[fe80::1]", "http", "", std::nullopt, "fe80::1", "", "", "", "", "http://[fe80::1]",
       "http://[fe80::1]"},
      {"HTTPS://Example.com", "https", "", std::nullopt, "Example.com", "", "", "", "",
       "https://Example.com", "https://Example.com"},
      {"file:///etc/hosts", "file", "", std::nullopt, "", "", "/etc/hosts", "", "",
       "file:///etc/hosts", "file:///etc/hosts"},
      {"//host:1/p", "", "", std::nullopt, "host", "1", "/p", "", "", "//host:1/p", "//host:1/p"},
      {"/just/a%3Fpath?q=1", "", "", std::nullopt, "", "", "/just/a?path", "q=1", "",
       "/just/a%3Fpath?q=1", "/just/a%3Fpath?q=1"},
      {"relative/path", "", "", std::nullopt, "", "", "relative/path", "", "", "relative/path",
       "relative/path"},
      {"mailto:joe@example.com", "mailto", "", std::nullopt, "", "", "joe@example.com", "", "",
       "mailto:joe@example.com", "mailto:joe@example.com"},
  };
  for (const Case& c : cases) {
    auto r = ParseUrl(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    const Url& u = *r;
    EXPECT_EQ(u.scheme, c.scheme) << c.in;
    EXPECT_EQ(u.user, c.user) << c.in;
    EXPECT_EQ(u.password, c.password) << c.in;
    EXPECT_EQ(u.host, c.host) << c.in;
    EXPECT_EQ(u.port, c.port) << c.in;
    EXPECT_EQ(u.path, c.path) << c.in;
    EXPECT_EQ(u.raw_query, c.query) << c.in;
    EXPECT_EQ(u.fragment, c.fragment) << c.in;
    EXPECT_EQ(u.String(), c.written) << c.in;
    EXPECT_EQ(u.String(true), c.redacted) << c.in;
  }
  EXPECT_EQ(ParseUrl("http://[::1]:8080/x")->HostPort(), "[::1]:8080");
  EXPECT_EQ(ParseUrl("http://localhost/x")->HostPort(), "localhost");
  EXPECT_EQ(Format("%s", *ParseUrl("http://h:1")), "http://h:1");
}

TEST(UrlTest, Refusals) {
  struct Case {
    std::string in, why;
  };
  const Case cases[] = {
      {"://x", "missing protocol scheme"},
      {"git@github.com:org/repo.git", "first path segment in URL cannot contain colon"},
      {"http://host:port/", "invalid port \":port\" after host"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      {"http://[::1/", "missing ']' in host"},
      {"http://a b/", "invalid character \" \" in host name"},
      {"http://x/%zz", "invalid URL escape \"%zz\""},
      {"http://x/\n", "invalid control character in URL"},
  };
  for (const Case& c : cases) {
    auto r = ParseUrl(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Text(), "invalid URL " + Quote(c.in) + ": " + c.why);
  }
}

TEST(UrlTest, RefusalsHideCredentials) {
  auto r = ParseUrl("https://user:secret@host:bad/repo");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "invalid URL \"https://***@host:bad/repo\": invalid port \":bad\" after host");
}

TEST(UrlTest, QueryValues) {
  auto q = ParseQuery("a=1&b=2&a=3&c&d=&&x=a+b%21");
  ASSERT_TRUE(q.ok());
  std::map<std::string, std::vector<std::string>> want{
      {"a", {"1", "3"}}, {"b", {"2"}}, {"c", {""}}, {"d", {""}}, {"x", {"a b!"}}};
  EXPECT_EQ(*q, want);
  EXPECT_TRUE(ParseQuery("").value().empty());

  EXPECT_EQ(ParseQuery("a=1;b=2").error().Text(), "invalid semicolon separator in query");
  EXPECT_EQ(ParseQuery("a=%zz").error().Text(), "invalid URL escape \"%zz\"");

  EXPECT_EQ(EncodeQuery({{"b", {"x y"}}, {"a", {"1", "2"}}, {"e", {}}, {"k&", {"="}}}),
            "a=1&a=2&b=x+y&k%26=%3D");
  EXPECT_EQ(ParseQuery(EncodeQuery(want)).value(), want);
}

}  // namespace
}  // namespace morlisk::base

/*
 * Pins the exact output of the XML writer: a table of texts for the escapes, and small trees for
 * order, indentation and line breaks.
 */
#include "report/xml.h"

#include <gtest/gtest.h>

namespace morlisk::report {
namespace {

TEST(XmlTest, EscapesMarkupQuotesLineEndsAndForbiddenCharacters) {
  struct Case {
    std::string in, want;
  };
  // The row with the NUL passes its length of 9, since a plain literal would end at the NUL. Its
  // expected text is split before "bell" because the b would otherwise be read as a digit of the
  // hex escape. U+FFFF is well-formed UTF-8 but not allowed in XML, so it is replaced as well.
  const Case cases[] = {
      {"a & b <c> \"d\" 'e'", "a &amp; b &lt;c&gt; &#34;d&#34; &#39;e&#39;"},
      {"one\ntwo\r\tthree", "one&#xA;two&#xD;&#x9;three"},
      {std::string("nul\0bell\x07", 9), "nul\xEF\xBF\xBD" "bell\xEF\xBF\xBD"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"\xEF\xBF\xBF", "\xEF\xBF\xBD"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeXml(c.in), c.want) << c.in;
}

TEST(XmlTest, WritesOneElementPerLineWithTwoSpacesPerLevel) {
  // The attributes are out of alphabetical order to show that they are not sorted.
  XmlElement root{"suites", {{"b", "2"}, {"a", "1"}}, "", {}};
  root.children.push_back({"suite", {{"name", "x"}}, "", {{"case", {{"n", "1"}}, "", {}}}});
  root.children.push_back({"suite", {}, "", {{"case", {}, "", {{"f", {{"m", "<"}}, "a\nb", {}}}}}});
  EXPECT_EQ(WriteXml(root),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<suites b=\"2\" a=\"1\">\n"
            "  <suite name=\"x\">\n"
            "    <case n=\"1\"></case>\n"
            "  </suite>\n"
            "  <suite>\n"
            "    <case>\n"
            "      <f m=\"&lt;\">a&#xA;b</f>\n"
            "    </case>\n"
            "  </suite>\n"
            "</suites>\n");
  EXPECT_EQ(WriteXml({"t", {}, "", {}}), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<t></t>\n");
}

}  // namespace
}  // namespace morlisk::report

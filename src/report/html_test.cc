/*
 * Checks the page template from the outside, through Parse and Render. Tables of small pages cover
 * the escape for each place and the places that are refused, and further tests cover script ends,
 * sections and missing values. Pages that should work go through the Render helper below, which
 * reports an error as a test failure; tests that expect an error call Parse themselves to get at
 * its text.
 */
#include "report/html.h"

#include <gtest/gtest.h>

#include <string>

namespace morlisk::report {
namespace {

std::string Render(std::string_view page, const Data& data) {
  auto t = Template::Parse("page", page);
  EXPECT_TRUE(t.ok()) << t.error().Text();
  // EXPECT does not stop the function, so this keeps a failed result from being used. The caller
  // then compares with an empty string and fails a second time.
  if (!t.ok()) return "";
  auto out = t->Render(data);
  EXPECT_TRUE(out.ok()) << out.error().Text();
  return out.ok() ? *out : "";
}

// Contains all five characters that have an entity, so a single value exercises the whole escape.
const std::string kHostile = "<b onclick=\"x()\">&'</b>";

TEST(TemplateTest, EscapesEachValueByItsPlace) {
  struct Case {
    std::string page;
    std::string value;
    std::string want;
  };
  // The rows pair one page with one value. In the URL row with a query, the space becomes %20 and
  // the quote %22 in the URL escape, and the ampersand becomes an entity in the second pass. In
  // the row whose literal starts with a hash, the value is not at the start of the URL, so its
  // colon is not read as a scheme.
  const Case cases[] = {
      {"<p>{{v}}</p>", kHostile, "<p>&lt;b onclick=&#34;x()&#34;&gt;&amp;&#39;&lt;/b&gt;</p>"},
      {"<p title=\"{{v}}\">", kHostile,
       "<p title=\"&lt;b onclick=&#34;x()&#34;&gt;&amp;&#39;&lt;/b&gt;\">"},
      {"<p title='{{v}}'>", "it's", "<p title='it&#39;s'>"},
      {"<a href=\"{{v}}\">", "javascript:alert(1)", "<a href=\"#unsafe\">"},
      {"<a href=\"{{v}}\">", " JavaScript:alert(1)", "<a href=\"#unsafe\">"},
      {"<a href=\"{{v}}\">", "a b(1)", "<a href=\"a%20b(1)\">"},
      {"<a href=\"{{v}}\">", "https://example.com/a b?q=1&r=\"", 
       "<a href=\"https://example.com/a%20b?q=1&amp;r=%22\">"},
      {"<a href=\"{{v}}\">", "reports/s1.html#s1-e2", "<a href=\"reports/s1.html#s1-e2\">"},
      {"<a href=\"#{{v}}\">", "javascript:x", "<a href=\"#javascript:x\">"},
      {"<img src=\"data:image/png;base64,{{v}}\">", "iVB+/w==",
       "<img src=\"data:image/png;base64,iVB+/w==\">"},
      {"<script>var d = {{v}};</script>", "</script><script>x()",
       "<script>var d = \"\\u003c/script\\u003e\\u003cscript\\u003ex()\";</script>"},
      {"<title>{{v}}</title>", "</title>", "<title>&lt;/title&gt;</title>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Render(c.page, Data::Record{{"v", c.value}}), c.want) << c.page;
  }
}

TEST(TemplateTest, TrustedMarkupGoesOnlyIntoElementText) {
  Data d = Data::Record{{"svg", TrustedHtml("<svg class=\"seq\"></svg>")}};
  EXPECT_EQ(Render("<div>{{svg}}</div>", d), "<div><svg class=\"seq\"></svg></div>");
  for (std::string_view page : {"<div title=\"{{svg}}\">", "<script>{{svg}}</script>"}) {
    auto t = Template::Parse("page", page);
    // Parsing succeeds because it knows only names and places. That the value is markup comes out
    // in Render, which is where the error is expected.
    ASSERT_TRUE(t.ok());
    auto out = t->Render(d);
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error().Text().find("svg is markup"), std::string::npos) << out.error().Text();
  }
}

TEST(TemplateTest, RefusesPlacesWithoutASafeEscape) {
  struct Case {
    std::string page;
    std::string want;
  };
  const Case cases[] = {
      {"<style>p { color: {{c}} }</style>", "page: line 1: a value inside a style sheet cannot be escaped"},
      {"<p style=\"color: {{c}}\">", "a value inside the attribute style cannot be escaped"},
      {"<p\nonclick=\"go({{c}})\">", "page: line 2: a value inside the attribute onclick cannot"},
      {"<p class={{c}}>", "a value of an attribute must stand in quotes"},
      {"<p {{c}}>", "a value inside a tag must stand in a quoted attribute value"},
      {"<{{c}}>", "a value inside a tag"},
      {"<!-- {{c}} -->", "a value inside a comment cannot be escaped"},
      {"<script>var s = \"{{c}}\";</script>", "a value inside a string or comment of a script"},
      {"<script>// it's {{c}}\n</script>", "a value inside a string or comment of a script"},
      {"{{#a}}<p>", "the section a is not closed"},
      {"{{#a}}{{/b}}", "{{/b}} closes no open section"},
      {"{{#a}}<p title=\"{{/a}}\">", "the section a ends in another place of the markup"},
      {"<p>{{c</p>", "a {{ without its }}"},
  };
  for (const Case& c : cases) {
    auto t = Template::Parse("page", c.page);
    // Ends the whole test at the first page that is wrongly accepted, because there is no error to
    // read from it; the rows after it are not tried.
    ASSERT_FALSE(t.ok()) << c.page;
    EXPECT_NE(t.error().Text().find(c.want), std::string::npos) << t.error().Text();
  }
}

TEST(TemplateTest, ValuesAfterAScriptEndAreTextAgain) {
  // The quotes stand in a line comment and the newline ends it, so neither may keep the scanner
  // from finding the end tag.
  EXPECT_EQ(Render("<script>var a = 1; // 'x'\n</script><p>{{v}}</p>", Data::Record{{"v", "<"}}),
                   "<script>var a = 1; // 'x'\n</script><p>&lt;</p>");
  // The ">" in the middle has no two dashes before it and must not end the comment.
  EXPECT_EQ(Render("<!-- a > b --><p>{{v}}</p>", Data::Record{{"v", "<"}}),
            "<!-- a > b --><p>&lt;</p>");
}

TEST(TemplateTest, SectionsRepeatShowAndHide) {
  Data d = Data::Record{
      {"title", "T"},
      {"failed", true},
      {"passed", false},
      {"names", Data::List{"a<", "b"}},
      {"cases", Data::List{Data::Record{{"name", "one"}, {"ok", true}},
                           Data::Record{{"name", "two"}, {"ok", false}}}},
      {"empty", Data::List{}},
  };
  // Covers two things at once: a section that adds an attribute inside a tag, and title, which the
  // case records lack and which is found in the outer record.
  EXPECT_EQ(Render("{{#cases}}<details{{^ok}} open{{/ok}}>{{name}}/{{title}}</details>{{/cases}}",
                   d),
            "<details>one/T</details><details open>two/T</details>");
  EXPECT_EQ(Render("{{#names}}<i>{{.}}</i>{{/names}}", d), "<i>a&lt;</i><i>b</i>");
  // Traced in order: yes gives "F", no gives nothing, the empty list gives "none" through the
  // inverted section and nothing through the plain one, and the non-empty title gives "[T]".
  EXPECT_EQ(Render("{{#failed}}F{{/failed}}{{#passed}}P{{/passed}}{{^empty}}none{{/empty}}"
                   "{{#empty}}some{{/empty}}{{#title}}[{{title}}]{{/title}}",
                   d),
            "Fnone[T]");
  EXPECT_EQ(Render("<p class=\"case{{^passed}} bad{{/passed}}\">", d), "<p class=\"case bad\">");
}

TEST(TemplateTest, AMissingValueIsAnError) {
  auto t = Template::Parse("report", "<p>\n{{#cases}}{{nmae}}{{/cases}}</p>");
  ASSERT_TRUE(t.ok());
  auto out = t->Render(Data::Record{{"cases", Data::List{Data::Record{{"name", "x"}}}}});
  ASSERT_FALSE(out.ok());
  // The name is looked up in the element and then in the outer record before it is given up. The
  // line is 2 because one newline comes before the section.
  EXPECT_EQ(out.error().Text(), "report: line 2: nmae has no value");
  auto list = t->Render(Data::Record{{"cases", Data::List{Data::List{}}}});
  ASSERT_FALSE(list.ok());
}

}  // namespace
}  // namespace morlisk::report

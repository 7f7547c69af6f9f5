/*
 * Checks the SVG text that diagram returns, mostly by looking for exact fragments, so a change to
 * a coordinate or to the order of attributes shows up here. A small case pins the layout
 * arithmetic, a crowded one gathers loops, mocks, topics and cut labels, and a golden file covers
 * a whole drawing. Events come from shared builders and are adjusted by hand where a case needs
 * more.
 */
#include <gtest/gtest.h>

#include "base/golden.h"
#include "report/fixture_test.h"
#include "report/view.h"

namespace morlisk::report {
namespace {

using testing::Http;
using testing::Message;

bool Has(const std::string& svg, const std::string& part) {
  return svg.find(part) != std::string::npos;
}

TEST(DiagramTest, NothingRecordedIsOneMutedSentence) {
  EXPECT_EQ(diagram("s1", {}, {}), "<p class=\"muted\">Nothing was recorded after the trigger.</p>");
}

TEST(DiagramTest, OneHttpTriggerFromTheTool) {
  std::string svg = diagram("s1", {Http("morlisk", "orders", "GET", "/orders/1", 200, "trigger")},
                            {{"orders", "real"}});
  // Two lanes give 2 * 168 + 56 = 392 and one event gives 38 + 70 = 108.
  EXPECT_TRUE(Has(svg, "<svg class=\"seq\" viewBox=\"0 0 392 108\" width=\"392\" height=\"108\" "
                       "role=\"img\" aria-label=\"sequence diagram\">"))
      << svg;
  // The lane centres are 94 and 94 + 168 = 262. The label checked next sits halfway, at 178, and 6
  // above the line.
  EXPECT_TRUE(Has(svg, "<line x1=\"94\" y1=\"77\" x2=\"262\" y2=\"77\" class=\"arrow trigger\" "
                       "marker-end=\"url(#s1-trigger)\"/>"))
      << svg;
  EXPECT_TRUE(Has(svg, "<text x=\"178\" y=\"71\" class=\"label\">1. GET /orders/1 <tspan "
                       "class=\"status\">\xE2\x86\x92 200</tspan></text>"))
      << svg;
  // morlisk has no entry in the modes, so its name stands alone at y 29, while orders has its name
  // at 22 and its mode at 35.
  EXPECT_TRUE(Has(svg, "<g class=\"lane by\"><rect x=\"24\" y=\"6\" width=\"140\" height=\"36\" "
                       "rx=\"6\"/><text x=\"94\" y=\"29\" class=\"name\">morlisk</text></g>"))
      << svg;
  EXPECT_TRUE(Has(svg, "<text x=\"262\" y=\"22\" class=\"name\">orders</text><text x=\"262\" "
                       "y=\"35\" class=\"mode\">real</text>"))
      << svg;
  EXPECT_TRUE(Has(svg, "<a href=\"#s1-e1\"><g class=\"ev trigger\"><title>morlisk \xE2\x86\x92 "
                       "orders GET /orders/1</title>"));
  for (const char* v : {"trigger", "verified", "forbidden", "unverified"}) {
    EXPECT_TRUE(Has(svg, std::string("<marker id=\"s1-") + v + "\"")) << v;
  }
  EXPECT_FALSE(Has(svg, "> <")) << "no white space between elements";
}

TEST(DiagramTest, LoopsTopicsStatusesAndCuts) {
  auto mocked = Http("orders", "stock", "GET", "/s", 200, "verified");
  mocked.Stubbed = true;
  auto stubbed_msg = Message("kafka", "morlisk", "orders", "verified");
  stubbed_msg.Stubbed = true;
  auto object = Message("s3", "orders", "bucket", "unverified");
  // The s3 kind is tested before the topic, so the label is built from Path.
  object.Topic = "";
  object.Path = "a/b.json";
  // Longer than the 20 characters a lane box shows, so 19 letters and an ellipsis remain.
  std::string long_name(25, 'n');
  std::string svg = diagram(
      "s7",
      {Message("kafka", "orders", "order-created", "verified"),
       Http("orders", "orders", "GET", "/self", 404, "unverified"), mocked,
       Http("orders", long_name, "GET", "/x", 0, "forbidden"), stubbed_msg, object,
       Http("orders", "stock", "GET", "/exactly-34-characters-long", 200, "verified"),
       Http("orders", "stock", "GET", "/thirty-five-characters-long", 200, "verified")},
      {});
  // Lanes: morlisk, orders, stock, the long name, then the topics and the bucket.
  EXPECT_TRUE(Has(svg, "viewBox=\"0 0 1232 374\"")) << svg;
  // This topic is the fifth lane: its centre is 94 + 4 * 168 = 766 and its box starts 70 to the
  // left, at 696.
  EXPECT_TRUE(Has(svg, "<g class=\"lane topic\"><rect x=\"696\" y=\"6\" width=\"140\" "
                       "height=\"36\" rx=\"18\"/><text x=\"766\" y=\"29\" class=\"name\">"
                       "(order-created)</text></g>"))
      << svg;
  EXPECT_TRUE(Has(svg, "stroke-dasharray=\"6 4\""));
  EXPECT_TRUE(Has(svg, "<path d=\"M262,109 h36 v12 h-36\" class=\"arrow unverified\" "
                       "marker-end=\"url(#s7-unverified)\"/><text x=\"304\" y=\"115\" "
                       "class=\"label\" text-anchor=\"start\">2. GET /self <tspan class=\"status "
                       "err\">\xE2\x86\x92 404</tspan></text>"))
      << svg;
  EXPECT_TRUE(Has(svg, "<tspan class=\"status\">\xE2\x86\x92 200 mock</tspan>"));
  EXPECT_TRUE(Has(svg, "<tspan class=\"status err\">\xE2\x86\x92 0</tspan>"));
  EXPECT_TRUE(Has(svg, ">" + std::string(19, 'n') + "\xE2\x80\xA6</text>"));
  EXPECT_TRUE(Has(svg, ">5. message (mock)</text>"));
  EXPECT_TRUE(Has(svg, ">6. object a/b.json</text>"));
  // The limit of 34 includes the number and the method: label 7 has exactly 34 characters and
  // stays whole, while label 8 has 35 and keeps 33 plus the ellipsis.
  EXPECT_TRUE(Has(svg, ">7. GET /exactly-34-characters-long <tspan"));
  EXPECT_TRUE(Has(svg, ">8. GET /thirty-five-characters-lo\xE2\x80\xA6 <tspan"));
}

// Names are written in both the lane boxes and the event titles, so the raw form must be absent
// from the whole text, not just escaped in one place.
TEST(DiagramTest, NamesAreEscaped) {
  auto e = Http("<svc>", "a\"b", "GET", "/x?a=1&b=<2>", 200, "trigger");
  std::string svg = diagram("s1", {e}, {{"a\"b", "<mode>"}});
  EXPECT_FALSE(Has(svg, "<svc>"));
  EXPECT_TRUE(Has(svg, "&lt;svc&gt;"));
  EXPECT_TRUE(Has(svg, "a&#34;b"));
  EXPECT_TRUE(Has(svg, "&lt;mode&gt;"));
  EXPECT_TRUE(Has(svg, "/x?a=1&amp;b=&lt;2&gt;"));
}

// The id s2 becomes part of the marker ids and links in the golden file, so changing it, the
// sample events or the modes means updating that file too.
TEST(DiagramTest, MatchesTheGoldenFile) {
  runner::Result r = testing::Sample();
  base::ExpectGolden(std::string(MORLISK_TESTDATA) + "/diagram.golden.svg",
                     diagram("s2", r.Cases[1].Events, {{"payments", "real"}, {"bank", "mock"}}));
}

}  // namespace
}  // namespace morlisk::report

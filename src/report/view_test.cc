/*
 * Tests the view without a page: the text helpers through tables of input and expected output,
 * Build on the shared sample, and the stored JSON form by encoding a view and decoding it again.
 * The sample's four cases alternate between two flows, and many of the expected values depend on
 * that order.
 */
#include "report/view.h"

#include <gtest/gtest.h>

#include "report/fixture_test.h"

namespace morlisk::report {
namespace {

using testing::kMs;
using testing::Sample;

TEST(ViewTest, DurationsAreRoundedToTheMillisecond) {
  struct Case {
    int64_t ns;
    std::string text, seconds;
  };
  // Both functions run over the same rows, so they must round alike. The rows sit just below a
  // half millisecond, exactly on it, and at 2999.6 ms, where rounding carries into a full second.
  // The hour rows show that zero minutes and seconds are still written.
  const Case cases[] = {
      {0, "0s", "0.000"},
      {1499900, "1ms", "0.001"},
      {1500000, "2ms", "0.002"},
      {250 * kMs, "250ms", "0.250"},
      {1500 * kMs, "1.5s", "1.500"},
      {2999600LL * 1000, "3s", "3.000"},
      {61250 * kMs, "1m1.25s", "61.250"},
      {123250 * kMs, "2m3.25s", "123.250"},
      {3600000 * kMs, "1h0m0s", "3600.000"},
      {3605000 * kMs, "1h0m5s", "3605.000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(durationText(base::Duration(c.ns)), c.text) << c.ns;
    EXPECT_EQ(seconds(base::Duration(c.ns)), c.seconds) << c.ns;
  }
}

TEST(ViewTest, BodiesAreMadeReadable) {
  struct Case {
    std::string in, want;
  };
  // 600 Base64 letters stand for 450 bytes. With its prefix the text has 607 characters, so it is
  // cut to 399 and an ellipsis.
  std::string long_body = "base64:" + std::string(600, 'A');
  // The rows include a prefix whose payload does not decode and a text that only begins like JSON,
  // both expected back unchanged. The JSON row has brackets, a comma, a colon and escaped quotes
  // inside a string, none of which may cause a line break.
  const Case cases[] = {
      {"", ""},
      {"  \n ", ""},
      {"base64:AAEC", "binary, 3 bytes\nbase64:AAEC"},
      {"base64:not base64!", "base64:not base64!"},
      {long_body, "binary, 450 bytes\n" + long_body.substr(0, 399) + "\xE2\x80\xA6"},
      {"{\"b\":1.50,\"a\":[1,{}],\"s\":\"x, {y}: \\\"z\\\"\",\"e\":[]}",
       "{\n  \"b\": 1.50,\n  \"a\": [\n    1,\n    {}\n  ],\n  \"s\": \"x, {y}: \\\"z\\\"\",\n  \"e\": []\n}"},
      {"{}", "{}"},
      {" plain <b>text</b> ", "plain <b>text</b>"},
      {"{not json", "{not json"},
  };
  for (const Case& c : cases) EXPECT_EQ(pretty(c.in), c.want) << c.in;
}

TEST(ViewTest, FlowViewsFollowRunsOfConsecutiveCases) {
  View v = Build(Sample(), Meta{"shop", base::Time{1804061107004000000, 3600}, {}});
  EXPECT_EQ(v.Total, 4);
  EXPECT_EQ(v.Passed, 2);
  EXPECT_EQ(v.Failed, 2);
  EXPECT_EQ(v.Duration, "1m3s");
  ASSERT_EQ(v.Flows.size(), 4u);
  std::vector<std::string> flows;
  for (const FlowView& f : v.Flows) flows.push_back(f.Name + " " + std::to_string(f.Passed) + "/" +
                                                    std::to_string(f.Failed));
  // Each change of flow opens a new view, so two flow names give four views with one case each.
  EXPECT_EQ(flows, (std::vector<std::string>{"shop 1/0", "pay 0/1", "shop 1/0", "pay 0/1"}));
  // Case numbers go on across flows, so the first case of the third view is the third of the run.
  EXPECT_EQ(v.Flows[2].Cases[0].ID, "s3");
  ASSERT_EQ(v.Flows[0].Versions.size(), 2u);
  EXPECT_EQ(v.Flows[0].Versions[0].Service, "orders");
  EXPECT_EQ(v.Flows[0].Versions[0].Short(), "0123456789ab");
  // A digest shorter than 12 characters is shown whole.
  EXPECT_EQ(v.Flows[1].Versions[0].Short(), "abc");

  const CaseView& paid = v.Flows[1].Cases[0];
  EXPECT_FALSE(paid.OK);
  EXPECT_EQ(paid.Duration, "1m1.25s");
  EXPECT_EQ(paid.MS, 61250);
  ASSERT_EQ(paid.Events.size(), 5u);
  EXPECT_EQ(paid.Events[0].ID, "s2-e1");
  EXPECT_EQ(paid.Events[0].Title, "morlisk \xE2\x86\x92 payments  POST /pay?x=<1>");
  EXPECT_EQ(paid.Events[0].Lines, "12, 14");
  EXPECT_EQ(paid.Events[0].Status, "500");
  // The amount keeps its last zero because the body is laid out from its text and not from parsed
  // numbers.
  EXPECT_EQ(paid.Events[0].Request, "{\n  \"amount\": 12.50\n}");
  EXPECT_EQ(paid.Events[0].Response, "oops <html>");
  // "0" marks an http event whose status is zero; the empty status two lines on belongs to a
  // message, which has none.
  EXPECT_EQ(paid.Events[2].Status, "0");
  EXPECT_EQ(paid.Events[3].Title, "payments \xE2\x86\x92 (payment-events)  message");
  EXPECT_EQ(paid.Events[3].Status, "");
  // The key is longer than 80 characters in the sample, so 79 of them and the ellipsis remain.
  EXPECT_EQ(paid.Events[3].Where,
            "partition 2, offset 41, key " + std::string(79, 'k') + "\xE2\x80\xA6");
  EXPECT_EQ(paid.Events[4].Where, "");
  EXPECT_EQ(v.Flows[0].Cases[0].Events[1].Stubbed, true);

  EXPECT_EQ(Build(runner::Result{}, Meta{}).Flows.size(), 0u);
}

TEST(ViewTest, TheStoredFormKeysEachFieldByItsName) {
  runner::Result r;
  runner::Case c;
  c.Flow = "f";
  c.Name = "n";
  // 1.9 ms, so that truncation in MS, which gives 1, can be told from rounding, which would give
  // 2.
  c.Duration = base::Duration(1900000);
  r.Cases = {c};
  r.Passed = 1;
  View v = Build(r, Meta{"w", base::Time{0, 0}, {{"f", {{"a", "real"}}}}});
  // Icon has no entry in the field list of View, so Encode must leave it out and Decode must leave
  // it at its default, the empty string.
  v.Icon = "never written";
  std::string json = agentapi::Encode(v);
  EXPECT_EQ(json.find("Icon"), std::string::npos);
  EXPECT_NE(json.find("\"Workspace\":\"w\""), std::string::npos) << json;
  // The comma belongs to the search text: without it a longer number that begins with 1 would
  // match too.
  EXPECT_NE(json.find("\"MS\":1,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"Modes\":{\"f\":{\"a\":\"real\"}}"), std::string::npos) << json;
  auto back = agentapi::Decode<View>(json);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->Flows[0].Cases[0].Name, "n");
  EXPECT_EQ(back->Icon, "");
}

}  // namespace
}  // namespace morlisk::report

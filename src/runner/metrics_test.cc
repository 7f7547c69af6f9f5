/*
 * Checks how a metrics page and an endpoint's answer become the verdict of a step. The metrics
 * tests go from the inside out: splitting one sample line, summing the series that a name and
 * labels select, then judging that sum against a baseline or a fixed number. The later tests drive
 * a runner whose fake agent answers through a callback and logs each call as text, so they can
 * check what was asked as well as what was concluded. Each table row that needs an agent builds
 * its own fixture, which keeps pages, counters and logged calls from leaking between rows.
 */
#include <gtest/gtest.h>

#include "runner/fake_agent_test.h"

namespace morlisk::runner {
namespace {

using testing::Fixture;
using testing::thenStep;

// A line splits into the name, the labels and the untouched remainder, leading blank or tab
// included. When the label set is malformed, the labels read before the bad spot are kept and the
// remainder is empty: http{a="1",code} 1 yields a="1" and "", so its number is never reached.
// Escapes inside a value are resolved, and a trailing comma after a complete pair is accepted.
TEST(SeriesTest, ReadsSampleLines) {
  using Labels = std::map<std::string, std::string>;
  struct Row {
    std::string line, name;
    // Absent means that no brace follows the name; "{}" gives a set that is present but empty.
    std::optional<Labels> labels;
    std::string rest;
  } rows[] = {
      {"hits 3", "hits", std::nullopt, " 3"},
      {"hits\t3 1700000000", "hits", std::nullopt, "\t3 1700000000"},
      {"hits", "hits", std::nullopt, ""},
      {R"(http{code="200",method="GET"} 7)", "http", Labels{{"code", "200"}, {"method", "GET"}},
       " 7"},
      {R"(http{ code = "200" , } 7)", "http", std::nullopt, ""},
      {R"(http{code="200" ,method="GET",} 7)", "http", Labels{{"code", "200"}, {"method", "GET"}},
       " 7"},
      {R"(http{path="/a\"b\\c\nd"} 1)", "http", Labels{{"path", "/a\"b\\c\nd"}}, " 1"},
      {R"(http{} 1)", "http", Labels{}, " 1"},
      {R"(http{code} 1)", "http", Labels{}, ""},
      {R"(http{a="1",code} 1)", "http", Labels{{"a", "1"}}, ""},
      {R"(http{code="200 1)", "http", Labels{}, ""},
      {R"(http{code="200")", "http", Labels{{"code", "200"}}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    Series s = series(row.line);
    EXPECT_EQ(s.name, row.name);
    // The table holds no label set for this row, while the expectation is a present, empty one, so
    // the row is checked apart and skips the general comparisons below.
    if (row.line == R"(http{ code = "200" , } 7)") {
      // A name with blanks around it is trimmed; the value must follow "=" at once.
      ASSERT_TRUE(s.labels.has_value());
      EXPECT_TRUE(s.labels->empty());
      EXPECT_EQ(s.rest, "");
      continue;
    }
    EXPECT_EQ(s.labels, row.labels);
    EXPECT_EQ(s.rest, row.rest);
  }
}

// The labels of a step select by subset: status="ok" alone takes shops a and b, which makes 2
// series and 4 + 6 = 10. The number after a value is a timestamp and stays out of the sum. Lines
// with an unclosed label set or an unreadable value add to neither the count nor the sum, though
// they are still quoted when nothing matches.
TEST(ReadMetricTest, Table) {
  const std::string page =
      "# HELP orders_total Orders.\n"
      "# TYPE orders_total counter\n"
      "orders_total{status=\"ok\",shop=\"a\"} 4 1700000000000\n"
      "  orders_total{status=\"ok\",shop=\"b\"} 6\n"
      "orders_total{status=\"failed\",shop=\"a\"} 1\n"
      "orders_total{status=\"ok\" 99\n"
      "orders_total{status=\"ok\",shop=\"c\"} notanumber\n"
      "orders_total_created{shop=\"a\"} 1.7e9\n"
      "orders_total_bucket{le=\"1\"} 3\n"
      "orders_total_bucket{le=\"+Inf\"} 5\n"
      "queue_depth 2.5\n"
      "\n";
  struct Row {
    std::string name;
    // A wanted label with an empty value also matches a series that lacks the label, which is how
    // queue_depth is found with x="".
    std::map<std::string, std::string> labels;
    int series;
    double sum;
    // Empty once a series matched. Otherwise it tells three cases apart: the name exists with
    // other labels, the name only begins longer names, or nothing resembles it. Longer names are
    // listed once each in page order, so the two orders_total_bucket lines give one entry.
    std::string suffix;
  } rows[] = {
      {"orders_total", {{"status", "ok"}}, 2, 10, ""},
      {"orders_total", {}, 3, 11, ""},
      {"orders_total", {{"status", "ok"}, {"shop", "a"}}, 1, 4, ""},
      {"queue_depth", {}, 1, 2.5, ""},
      {"queue_depth", {{"x", ""}}, 1, 2.5, ""},
      {"orders_total",
       {{"status", "lost"}},
       0,
       0,
       "; there is no series with these labels, only:\n"
       "orders_total{status=\"ok\",shop=\"a\"} 4 1700000000000\n"
       "orders_total{status=\"ok\",shop=\"b\"} 6\n"
       "orders_total{status=\"failed\",shop=\"a\"} 1\n"
       "orders_total{status=\"ok\" 99\n"
       "orders_total{status=\"ok\",shop=\"c\"} notanumber"},
      {"orders",
       {},
       0,
       0,
       "; there is no metric with this name, but there is orders_total, orders_total_created, "
       "orders_total_bucket"},
      {"payments", {}, 0, 0, "; there is no metric with this name"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Change and Value stay 0 because this table covers selecting and summing, not the comparison
    // with an expected number.
    corvinth::Metric m{.MetricName = row.name, .Labels = row.labels, .Change = 0, .Value = 0};
    Runner::MetricValue v = readMetric(page, m);
    EXPECT_EQ(v.series, row.series);
    EXPECT_DOUBLE_EQ(v.sum, row.sum);
    EXPECT_EQ(v.suffix, row.suffix);
  }
  // Only the first five other series are quoted.
  std::string many;
  // The series carry k="0" to k="6" and the step asks for k="x", so none matches and all seven are
  // candidates for the quote.
  for (int i = 0; i < 7; ++i) many += "m{k=\"" + std::to_string(i) + "\"} 1\n";
  corvinth::Metric m{.MetricName = "m", .Labels = {{"k", "x"}}, .Change = 0, .Value = 0};
  std::string suffix = readMetric(many, m).suffix;
  // One line break ends the introduction and four separate the five quoted series, k="0" to k="4".
  EXPECT_EQ(std::count(suffix.begin(), suffix.end(), '\n'), 5);
  EXPECT_TRUE(suffix.ends_with("m{k=\"4\"} 1")) << suffix;
}

// The text has just enough digits to read back as the same double, so 0.1 + 0.2 shows its trailing
// 4, while very large and very small values are written out in full instead of with an exponent.
TEST(NumberTest, ShortestWithoutExponent) {
  EXPECT_EQ(number(3), "3");
  EXPECT_EQ(number(0.5), "0.5");
  EXPECT_EQ(number(-2.25), "-2.25");
  EXPECT_EQ(number(1e21), "1000000000000000000000");
  EXPECT_EQ(number(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(number(1e-7), "0.0000001");
}

// A fixture whose agent answers the metrics page of billing with one text per call.
struct MetricsFixture : Fixture {
  std::vector<std::string> pages;
  // Counts the calls answered so far and keeps rising after the last page has been served.
  size_t next = 0;
  int status = 200;
  MetricsFixture() {
    // The callback reads pages and status at the time of each call, so a test may set them after
    // construction. It captures this, so a copied or moved fixture would still have its agent
    // reading the members of the first one.
    agent.http = [this](const agentapi::HTTPAction&) {
      // The last page repeats once the list runs out: with one page, calls 0, 1 and 2 all get
      // pages[0]. The empty test has to come first, since size() - 1 would wrap around on an empty
      // vector.
      std::string body = pages.empty() ? "" : pages[std::min(next, pages.size() - 1)];
      ++next;
      return agentapi::HTTPResult{.Status = status, .Body = body};
    };
  }
};

// The count says more than yes or no. In these rows 1 is a match, 0 is a mismatch that is not an
// overshoot, and 2 is a rise beyond the expected change: going from 0 to 2 when 1 is expected
// gives 2, while from 1 to 1.5 gives 0. A plain "is" comparison that misses gives 0 even when the
// value is too high. Differences of 5e-10 pass as equal and 1.1e-9 does not.
TEST(CheckMetricTest, Table) {
  struct Row {
    std::string name, step;
    // The value before the trigger. Only steps about a change use it, as page value minus
    // baseline; "is" steps judge the page value alone.
    double baseline;
    std::string page;
    int64_t count;
    // The message prints the computed difference unrounded, so 5 to 5.1 reads 0.09999999999999964.
    std::string why;
  } rows[] = {
      {"first exposed after the trigger", "[billing] [METRICS] orders_total increases by 1", 0,
       "orders_total 1", 1, "orders_total changed by 1 (0 -> 1), expected 1"},
      {"rose by 2: more than allowed", "[billing] [METRICS] orders_total increases by 1", 0,
       "orders_total 2", 2, "orders_total changed by 2 (0 -> 2), expected 1"},
      {"rose by 0.5: pending", "[billing] [METRICS] orders_total increases by 1", 1,
       "orders_total 1.5", 0, "orders_total changed by 0.5 (1 -> 1.5), expected 1"},
      {"within the tolerance", "[billing] [METRICS] orders_total does not change", 5,
       "orders_total 5.0000000005", 1, ""},
      {"a change of 1.1e-9 is too much", "[billing] [METRICS] orders_total does not change", 0,
       "orders_total 0.0000000011", 2, ""},
      {"changed to 5.1", "[billing] [METRICS] orders_total does not change", 5, "orders_total 5.1",
       2, "orders_total changed by 0.09999999999999964 (5 -> 5.1), expected 0"},
      {"went down", "[billing] [METRICS] orders_total does not change", 5, "orders_total 4", 0,
       "orders_total changed by -1 (5 -> 4), expected 0"},
      {"is, summed over series", "[billing] [METRICS] orders_total is 10", 0,
       "orders_total{shop=\"a\"} 4\norders_total{shop=\"b\"} 6", 1,
       "orders_total is 10, expected 10"},
      {"is at least", "[billing] [METRICS] queue_depth is at least 2.5", 0, "queue_depth 2.5", 1,
       "queue_depth is 2.5, expected at least 2.5"},
      {"is at most, over", "[billing] [METRICS] queue_depth is at most 2", 0, "queue_depth 2.5", 0,
       "queue_depth is 2.5, expected at most 2"},
      {"missing metric counts 0", "[billing] [METRICS] payments is 1", 0, "orders_total 1", 0,
       "payments is 0, expected 1; there is no metric with this name"},
      {"part of a longer name", "[billing] [METRICS] orders increases by 1", 0, "orders_total 1", 0,
       "orders changed by 0 (0 -> 0), expected 1; there is no metric with this name, but there "
       "is orders_total"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MetricsFixture f;
    f.pages = {row.page};
    // The baseline is handed in directly, so the single page stands for the state after the
    // trigger.
    auto got = f.r.checkMetric(base::Context::Background(), row.baseline, thenStep(row.step));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->count, row.count);
    // An empty text in a row means that the message is left unchecked, not that it has to be
    // empty.
    if (!row.why.empty()) {
      EXPECT_EQ(got->why, row.why);
    }
  }
}

TEST(CheckMetricTest, PassSeesTheNumberAndCaptures) {
  MetricsFixture f;
  f.pages = {"queue_depth 2.5"};
  auto got = f.r.checkMetric(base::Context::Background(), 0,
                             thenStep("[billing] [METRICS] queue_depth is 2.5 as $depth"));
  ASSERT_TRUE(got.ok());
  // On a match the number is kept twice: as text for the report, and as a JSON number under the
  // capture's name without its "$".
  EXPECT_EQ(got->seen, "2.5");
  EXPECT_EQ(got->vars->at("depth"), json::Value::NumberText("2.5"));
}

// A page that cannot be had makes the whole check fail with an error, rather than give a count of
// 0 as a missing metric does.
TEST(CheckMetricTest, PageErrors) {
  MetricsFixture f;
  f.status = 404;
  auto got = f.r.checkMetric(base::Context::Background(), 0,
                             thenStep("[billing] [METRICS] orders_total is 1"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            "the metrics of [billing]: GET /stats on the port 9100 answered 404; set 'metrics: "
            "{path, port}' in its morlisk.yaml");
  // The status is still 404 here, yet the message carries the agent's own failure and no hint
  // about path and port, because no answer arrived to be judged.
  f.agent.failing["HTTP"] = "agent: refused";
  got = f.r.checkMetric(base::Context::Background(), 0,
                        thenStep("[billing] [METRICS] orders_total is 1"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "the metrics of [billing]: agent: refused");
  // The agent is still set to fail, but the message is about the catalog: an unknown service is
  // reported ahead of any agent failure.
  got = f.r.checkMetric(base::Context::Background(), 0, thenStep("[nobody] [METRICS] x is 1"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "service 'nobody' is not in the workspace catalog");
}

// Billing is asked under the name billing-real and mailer under its plain name, each with the path
// and port of its own metrics settings.
TEST(PollTest, MetricsPagesAreAskedOfTheOwnWorkload) {
  struct Row {
    std::string step, call;
  } rows[] = {
      {"[billing] [METRICS] orders_total is 1",
       R"(HTTP {"headers":{"Accept":"text/plain"},"method":"GET","path":"/stats","port":9100,"service":"billing-real","timeoutMs":10000})"},
      // A worker has no recording proxy in front of it.
      {"[mailer] [METRICS] mails_total is 1",
       R"(HTTP {"headers":{"Accept":"text/plain"},"method":"GET","path":"/metrics","port":9200,"service":"mailer","timeoutMs":10000})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    MetricsFixture f;
    // No pages are set, so the body is empty and the metric counts as missing. That is still a
    // successful check, and only the logged call matters here.
    ASSERT_TRUE(f.r.checkMetric(base::Context::Background(), 0, thenStep(row.step)).ok());
    EXPECT_EQ(f.agent.calls, (Texts{row.call}));
  }
}

// A match gives 1 and an empty message; any mismatch gives 0 and a message that quotes the trimmed
// answer. In the escape row the step's text holds "a\\d", which stands for the pattern a\d, and
// the message writes it escaped again as the step did.
TEST(CheckEndpointTest, Table) {
  struct Row {
    std::string name, step;
    agentapi::HTTPResult answer;
    int64_t count;
    std::string why;
  } rows[] = {
      {"status, pattern and body",
       "[web] [HTTP] GET /health responds 200 matching \"ok|fine\" with {\"status\": \"ok\"}",
       {.Status = 200, .Body = R"({"status": "ok"})"},
       1,
       ""},
      {"other status",
       "[web] [HTTP] GET /health responds 200",
       {.Status = 503, .Body = "  starting  "},
       0,
       "GET /health of [web] responded 503, expected 200: starting"},
      {"pattern quoted with escapes",
       "[web] [HTTP] GET /health responds 200 matching \"a\\\\d\"",
       {.Status = 200, .Body = "abc"},
       0,
       "the response of GET /health does not match \"a\\\\d\" (got abc)"},
      {"body differs",
       "[web] [HTTP] GET /health responds 200 with {\"status\": \"ok\"}",
       {.Status = 200, .Body = R"({"status": "down"})"},
       0,
       "response differs: $.status: expected \"ok\", got \"down\" (got {\"status\": \"down\"})"},
      {"headers compared with the answer, any case",
       "[web] [HTTP] GET /health responds 200 headers {\"X-Ready\": \"yes\"}",
       {.Status = 200, .Headers = {{"x-ready", "yes"}}, .Body = "ok"},
       1,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.agent.http = [&](const agentapi::HTTPAction&) { return row.answer; };
    auto got = f.r.checkEndpoint(base::Context::Background(), {}, thenStep(row.step));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->count, row.count);
    // Unlike in the metrics table, an empty text is compared too, so a match must leave no
    // message.
    EXPECT_EQ(got->why, row.why);
  }
}

// Headers in such a step are expectations about the answer. A refused connection is returned as a
// count of 0 with the agent's text, not as an error, so a service that is still starting can be
// asked again.
TEST(CheckEndpointTest, StepHeadersAreNeverSentAndPollErrorsKeepItPending) {
  Fixture f;
  f.agent.failing["HTTP"] = "agent POST /http: connection refused";
  auto got = f.r.checkEndpoint(
      base::Context::Background(), {},
      thenStep("[web] [HTTP] GET /orders/7 responds 200 headers {\"X-Ready\": \"yes\"}"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->count, 0);
  EXPECT_EQ(got->why, "agent POST /http: connection refused");
  // The logged request holds only the Accept header, which proves that X-Ready was not sent.
  EXPECT_EQ(
      f.agent.calls,
      (Texts{
          R"(HTTP {"headers":{"Accept":"application/json, */*"},"method":"GET","path":"/orders/7","port":8080,"service":"web-real","timeoutMs":10000})"}));
}

}  // namespace
}  // namespace morlisk::runner

/*
 * Checks the bug report against a golden file and against small hand-made cases. Sampled wraps a
 * runner result in a run with a fixed start time and request, building the view through
 * report::Build as it goes. The tests change the result first and then ask for the text, since a
 * later change to the result needs a new run to be seen.
 */
#include <gtest/gtest.h>

#include "base/golden.h"
#include "history/run.h"
#include "report/fixture_test.h"

namespace morlisk::history {
namespace {

// The offset of 3600 seconds is what makes the report say +0100, and the request supplies the
// flags of the command at its end.
RunPtr Sampled(runner::Result result) {
  RunPtr run = std::make_shared<history::Run>();
  run->ID = "20270303-090507.004";
  run->Started = base::Time{1804061107004000000, 3600};
  run->Request = Request{.Kind = "test", .Flow = "pay", .Local = {"payments"}, .Reset = true};
  run->Report = std::make_shared<report::View>(report::Build(result, report::Meta{}));
  return run;
}

TEST(BugTest, MatchesTheGoldenReport) {
  runner::Result result = report::testing::Sample();
  std::string big = "{\"big\":\"" + std::string(2100, 'x') + "\"}";
  // The long body has to sit in one of the last three exchanges, or it would not be printed and no
  // cut could be seen.
  result.Cases[1].Events[4].Request = big;
  RunPtr run = Sampled(result);
  auto [text, found] = run->Bug("");
  ASSERT_TRUE(found);
  base::ExpectGolden(std::string(MORLISK_TESTDATA) + "/bug.golden.md", text);
  // Naming the failing case by its key gives the same text as the empty key.
  EXPECT_EQ(run->Bug("scenarios/pay.corvinth::payment <b>is</b> \"refused\" & logged").first, text);
  EXPECT_NE(run->Bug("scenarios/orders.corvinth::an order is shown").first.find(
                "# an order is shown passed\n"),
            std::string::npos);
  EXPECT_NE(text.find("run on 2027-03-03 09:05:07 +0100, took 1m1.25s."), std::string::npos);
  EXPECT_NE(text.find("\n**3. payments"), std::string::npos) << "only the last three exchanges";
  EXPECT_EQ(text.find("\n**2. payments"), std::string::npos);
  // The 2000 bytes before the dots are the kept body. It is printed indented, so its first 12
  // bytes are the opening brace, the line break and the key, and the other 1988 are x.
  size_t cut = text.find("...\n```");
  ASSERT_NE(cut, std::string::npos);
  EXPECT_EQ(text.substr(cut - 2000 + 12, 2000 - 12), std::string(2000 - 12, 'x'));
  EXPECT_EQ(text.substr(cut - 2000, 12), "{\n  \"big\": \"");
}

TEST(BugTest, FencesGrowAroundBackquotesAndNotFoundIsNo) {
  runner::Result result;
  runner::Case c;
  c.Flow = "f";
  c.Name = "n";
  c.File = "a.corvinth";
  // Runs of three and four backquotes, so the fence must have five.
  c.Failures = {"```three``` and ````four````"};
  result.Cases = {c};
  result.Failed = 1;
  std::string text = Sampled(result)->Bug("").first;
  EXPECT_NE(text.find("\n`````\n```three``` and ````four````\n`````\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("## Steps"), std::string::npos);
  EXPECT_NE(text.find("```sh\nmorlisk test --flow f --scenario n --local payments --reset\n```\n"),
            std::string::npos)
      << text;

  // Without failures the rebuilt view counts the case as passed, so the empty key finds nothing.
  result.Cases[0].Failures.clear();
  EXPECT_FALSE(Sampled(result)->Bug("").second) << "every case passed";
  EXPECT_FALSE(Sampled(result)->Bug("a.corvinth::other").second);
  // This key would match the case, so the false comes from the absent report.
  RunPtr bare = Sampled(result);
  bare->Report.reset();
  EXPECT_FALSE(bare->Bug("a.corvinth::n").second);
}

}  // namespace
}  // namespace morlisk::history

/*
 * Runs the history, bug and coverage commands through the program against a temporary copy of the
 * shop workspace and checks output, errors and exit status. The fixture fills the history store
 * with fixed run IDs, times and results before each of its tests, so that whole outputs can be
 * compared with golden files. The tests also rely on the pattern of passes and failures built
 * there, so a change to the fixture affects both the goldens and the literal expectations. A last
 * test without the fixture covers a workspace that has no runs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/golden.h"
#include "base/text.h"
#include "cli/testing.h"
#include "history/store.h"
#include "load/loader.h"

namespace morlisk::cli {
namespace {

using clitest::CopyTree;
using clitest::RunMorlisk;
using clitest::TempDir;

const std::string kShop = MORLISK_SOURCE_ROOT "/src/coverage/testdata/shop";
const std::string kGolden = MORLISK_TESTDATA "/history";

// Factor from the milliseconds that Outcome takes to the unit of base::Duration.
constexpr int64_t kMs = 1000000;
const std::string kShown = "scenarios/orders.corvinth::an order is shown";
const std::string kMade = "scenarios/orders.corvinth::an order is made";
// A case key as the store keeps it, file and scenario name joined by "::". The cancelled run below
// uses it.
const std::string kPayment = "scenarios/orders.corvinth::a payment arrives";

// Builds one case result of the shop flow. The failure text is stored only when ok is false, so
// callers can pass it for every run.
runner::Case Outcome(const std::string& name, bool ok, int64_t ms, std::string failure = "") {
  runner::Case c;
  c.Flow = "shop";
  c.File = "scenarios/orders.corvinth";
  c.Name = name;
  c.Line = 3;
  c.Duration = base::Duration(ms * kMs);
  if (!ok) c.Failures = {std::move(failure)};
  return c;
}

// A history of eight runs in the shop workspace: one scenario flaky, one slower than usual,
// one failing, an environment run and a cancelled run among them.
class HistoryCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CopyTree(kShop, dir_.path());
    auto ws = load::WorkspaceWith(base::Context::Background(),
                                  dir_.path() + "/morlisk-workspace.yaml", {}, {}, nullptr, false,
                                  nullptr);
    ASSERT_TRUE(ws.ok()) << ws.error().Text();
    history::Store store(dir_.path());
    // One letter for each test run, oldest first: p passes, f fails. Failures at 1 and 3 with
    // passes between and after them make the scenario flaky.
    const char* shown = "pfpfpp";
    for (int i = 0; i < 6; ++i) {
      runner::Result r;
      r.Cases = {Outcome("an order is shown", shown[i] == 'p', 200,
                         base::Format("line 5: expected 200 (got %d)", 500 + i)),
                 Outcome("an order is made", true, i == 5 ? 3000 : 1000 + 10 * i),
                 Outcome("a payment arrives", i < 3, 400,
                         "When (line 19): connection refused by 10.0.0.7:8080")};
      r.Cases[2].Steps = {runner::StepResult{.Line = 19, .Text = "When [KAFKA_MESSAGE] inputs",
                                             .Role = "when"}};
      auto get = runner::Event{.Kind = "http", .From = "morlisk", .To = "orders",
                               .Method = "GET", .Path = "/orders/7", .Status = 200,
                               .Verdict = "trigger"};
      // A copy of the first event with another path and status, so the coverage output has a
      // second observed exchange.
      auto unknown = get;
      unknown.Path = "/refunds/3?full=1";
      unknown.Status = 404;
      r.Cases[0].Events = {get, unknown};
      r.Versions["shop"]["orders"] = {"example/orders:1", "sha256:00112233445566778899", "x"};
      // Counts each case into Passed or Failed from its failures, so the totals agree with the
      // cases. Run 3 gets 1 passed and 2 failed.
      for (const auto& c : r.Cases) (c.Failures.empty() ? r.Passed : r.Failed)++;
      history::Request request{.Kind = "test", .Flow = "shop"};
      auto run = history::Run::New("cli", request);
      // The ID is fixed, not taken from the clock, so goldens stay stable and tests can name a
      // run: i = 3 gives "20270301-100003.000". The start time grows with i as well.
      run->ID = base::Format("20270301-1000%02d.000", i);
      run->Started = base::Time{1803891600000000000 + i * 1000000000LL, 3600};
      run->SetResult(*ws, r, report::Meta{"shop", run->Started, {}});
      run->Finish(std::nullopt);
      ASSERT_TRUE(store.Save(run).ok());
    }
    // An environment run that failed without any case: history lists it, while bug finds nothing
    // to report in it.
    auto up = history::Run::New("ui", history::Request{.Kind = "up", .Flow = "shop"});
    up->ID = "20270301-100010.000";
    up->Finish(base::Error("cluster: docker is not running"));
    ASSERT_TRUE(store.Save(up).ok());
    auto cancelled = history::Run::New("cli", history::Request{.Kind = "test"});
    cancelled->ID = "20270301-100011.000";
    // The cancelled run has a passed case for the scenario that fails in the latest full runs. The
    // tests expect six test runs in the insights, so this run must not count.
    cancelled->Cases = {history::Case{kPayment, "shop", 19, true, 10, {}}};
    cancelled->Finish(base::ErrCancelled());
    ASSERT_TRUE(store.Save(cancelled).ok());
  }

  // The program's output with the workspace's temporary folder written as <dir>.
  clitest::Outcome Run(const std::vector<std::string>& args) {
    // The folder's name differs on each execution and would break the golden files if it stayed in
    // the output.
    clitest::Outcome o = RunMorlisk(dir_.path(), args);
    o.out = base::ReplaceAll(o.out, dir_.path(), "<dir>");
    return o;
  }

  TempDir dir_;
};

TEST_F(HistoryCmdTest, ListsRunsAndInsights) {
  clitest::Outcome o = Run({"history"});
  EXPECT_EQ(o.status, 0) << o.err;
  base::ExpectGolden(kGolden + "/history.golden.txt", o.out);
  clitest::Outcome none = Run({"history", "-n", "0"});
  // With -n 0 the list is empty and the output starts at the insights. They still cover 6 runs:
  // the eight saved ones less the environment run and the cancelled one.
  EXPECT_EQ(none.out.rfind("\nIn the last 6 test run(s):\n", 0), 0u) << none.out;
  clitest::Outcome two = Run({"history", "--last", "2"});
  std::vector<std::string> all = base::Lines(o.out), shown = base::Lines(two.out);
  ASSERT_GT(all.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 3),
            (std::vector<std::string>{all[0], all[1], ""}));
  // After two listed runs the rest must equal the full output from its blank line on, which shows
  // that --last leaves the insights alone.
  EXPECT_EQ(std::vector<std::string>(shown.begin() + 2, shown.end()),
            std::vector<std::string>(all.begin() + 8, all.end()));
}

TEST_F(HistoryCmdTest, BugPrintsTheNewestMatchingFailure) {
  // The two latest runs have no failed case and run 5 fails only in the payment scenario, so that
  // is the failure reported.
  clitest::Outcome first = Run({"bug"});
  EXPECT_EQ(first.status, 0) << first.err;
  base::ExpectGolden(kGolden + "/bug.golden.md", first.out);
  // The uppercase argument checks that the search ignores case.
  clitest::Outcome pay = Run({"bug", "PAYMENT"});
  EXPECT_EQ(pay.status, 0);
  EXPECT_EQ(pay.out.rfind("# a payment arrives fails\n", 0), 0u) << pay.out;
  clitest::Outcome older = Run({"bug", "--run", "20270301-100003.000", "shown"});
  EXPECT_EQ(older.out.rfind("# an order is shown fails\n", 0), 0u) << older.out;
  // Run 3 failed with 500 + 3, so this number proves that the report comes from the run asked for
  // and not from run 1, which has 501.
  EXPECT_NE(older.out.find("(got 503)"), std::string::npos);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"bug", "--run", "20270301-100002.000", "shown"},
        std::vector<std::string>{"bug", "nothing like it"},
        std::vector<std::string>{"bug", "--run", "20990101-000000.000"}}) {
    clitest::Outcome o = Run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "error: no such failure in the history (morlisk history lists the runs)\n");
    EXPECT_EQ(o.out, "");
  }
  clitest::Outcome two = Run({"bug", "a", "b"});
  EXPECT_EQ(two.err, "error: accepts at most 1 arg(s), received 2\n");
}

TEST_F(HistoryCmdTest, CoverageOfTheContracts) {
  clitest::Outcome plain = Run({"coverage"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  base::ExpectGolden(kGolden + "/coverage.golden.txt", plain.out);
  clitest::Outcome all = Run({"coverage", "--all"});
  base::ExpectGolden(kGolden + "/coverage-all.golden.txt", all.out);
  clitest::Outcome orders = Run({"coverage", "--service", "orders"});
  base::ExpectGolden(kGolden + "/coverage-orders.golden.txt", orders.out);
  // --service already lists every item, so --all adds nothing to it.
  EXPECT_EQ(Run({"coverage", "--service", "orders", "--all"}).out, orders.out);
  clitest::Outcome quiet = Run({"coverage", "--service", "quiet"});
  EXPECT_EQ(quiet.status, 0);
  // The name is accepted, since the status is 0, but no summary line is printed either. Compare
  // the unknown name below, which is an error.
  EXPECT_EQ(quiet.out, "");
  clitest::Outcome unknown = Run({"coverage", "--service", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "error: service 'nope' is not in the workspace catalog\n");
  EXPECT_EQ(Run({"coverage", "x"}).status, 1);
}

TEST(HistoryCmdEmptyTest, NoRunsYet) {
  TempDir dir;
  CopyTree(kShop, dir.path());
  clitest::Outcome o = RunMorlisk(dir.path(), {"history"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "no runs yet: morlisk test\n");
  // The workspace file is read before the store, so a missing one is an error and not "no runs
  // yet".
  clitest::Outcome missing = RunMorlisk(dir.path(), {"history", "-w", "nowhere.yaml"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
}

}  // namespace
}  // namespace morlisk::cli

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "cli/testing.h"

namespace morlisk::cli {
namespace {

using clitest::RunMorlisk;

const std::string kTown = MORLISK_SOURCE_ROOT "/src/plan/testdata/town";
const std::string kShop = MORLISK_SOURCE_ROOT "/examples/shop";

std::string Golden(const std::string& name) {
  auto text = base::ReadFile(MORLISK_TESTDATA "/plan/" + name);
  EXPECT_TRUE(text.ok()) << name;
  return text.ok() ? *text : "";
}

struct GoldenRow {
  std::string name;
  std::string dir;
  std::vector<std::string> args;
  std::string golden;
};

void PrintTo(const GoldenRow& row, std::ostream* os) { *os << row.name; }

class PlanGolden : public ::testing::TestWithParam<GoldenRow> {};

TEST_P(PlanGolden, PrintsThePlanByteForByte) {
  const GoldenRow& row = GetParam();
  auto o = RunMorlisk(row.dir, row.args);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, Golden(row.golden));
}

INSTANTIATE_TEST_SUITE_P(
    Plans, PlanGolden,
    ::testing::Values(
        GoldenRow{"ShopCheckout", kShop, {"plan", "--flow", "checkout"}, "shop-checkout.txt"},
        GoldenRow{"TownOrders", kTown, {"plan", "-f", "orders"}, "town-orders.txt"},
        // A working copy, a tag for all and one for a service, sources and the warnings of
        // flows planned together.
        GoldenRow{"TownTogether",
                  kTown,
                  {"plan", "--together", "--local", "gateway=services/gateway", "--tag", "pr-9",
                   "--tag", " stock = s-1 "},
                  "town-together.txt"},
        GoldenRow{"MockAsEntrypoint",
                  kTown,
                  {"plan", "--flow", "targets", "--mock", "stock", "--with", "orders", "entry"},
                  "town-mock-entrypoint.txt"},
        GoldenRow{"BucketsAndCommas",
                  kTown,
                  {"plan", "--flow", "stock", "--with", "warehouse,mailer"},
                  "town-buckets.txt"}),
    [](const auto& info) { return info.param.name; });

TEST(Plan, BrokenScenariosAreLeftOutWithAWarning) {
  auto o = RunMorlisk(kTown, {"plan", "--flow", "mail"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("warning: 1 scenario(s) of 'mail' have errors and are left out (run "
                       "'morlisk check')\n"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.out.find("  from flows/mail.corvinth (1 scenario(s))\n"), std::string::npos) << o.out;
}

struct Refusal {
  std::string name;
  std::vector<std::string> args;
  // The last line of standard error, after "error: ".
  std::string error;
  // Flag rules are checked before the workspace is read: the line is all there is.
  bool alone = false;
};

void PrintTo(const Refusal& row, std::ostream* os) { *os << row.name; }

class PlanRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(PlanRefusal, OneErrorLineAndStatus1) {
  const Refusal& row = GetParam();
  auto o = RunMorlisk(kTown, row.args);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  std::string line = "error: " + row.error + "\n";
  if (row.alone) {
    EXPECT_EQ(o.err, line);
  } else {
    ASSERT_GE(o.err.size(), line.size()) << o.err;
    EXPECT_EQ(o.err.substr(o.err.rfind('\n', o.err.size() - 2) + 1), line) << o.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Plans, PlanRefusal,
    ::testing::Values(
        Refusal{"FlowAndTogether",
                {"plan", "--flow", "orders", "--together"},
                "if any flags in the group [flow together] are set none of the others can be; "
                "[flow together] were all set",
                true},
        Refusal{"NeitherFlowNorTogether",
                {"plan"},
                "at least one of the flags in the group [flow together] is required",
                true},
        Refusal{"UnknownFlow",
                {"plan", "--flow", "nope"},
                "flow 'nope' not found in 4 .corvinth file(s). Available: mail, orders, stock, targets"},
        Refusal{"UnknownService",
                {"plan", "--flow", "orders", "--with", "ghost"},
                "service 'ghost' is not in the workspace catalog"},
        Refusal{"ExternalWith",
                {"plan", "--flow", "orders", "--with", "payments"},
                "--with payments: it is External, it cannot run for real"},
        Refusal{"TogetherWithoutFlows",
                {"plan", "--together", "contracts"},
                "no .corvinth files found in contracts"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace morlisk::cli

/*
 * Runs the morlisk program on sample workspaces and checks exit status, stdout and stderr of plan
 * and render. Accepted plans are compared byte for byte with golden files, and refused command
 * lines with their exact error line, both through parameterized tables. The render tests compare
 * the YAML with the renderer's own golden files and look at what is left on disk, also after
 * failures. They work in temporary folders, so the sample workspaces are only read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "cli/testing.h"

namespace morlisk::cli {
namespace {

using clitest::RunMorlisk;

const std::string kTown = MORLISK_SOURCE_ROOT "/src/plan/testdata/town";
const std::string kShop = MORLISK_SOURCE_ROOT "/examples/shop";

// Uses EXPECT because ASSERT needs a function that returns void. A missing file is thus reported
// by name, and the caller goes on to compare with empty text.
std::string Golden(const std::string& name) {
  auto text = base::ReadFile(MORLISK_TESTDATA "/plan/" + name);
  EXPECT_TRUE(text.ok()) << name;
  return text.ok() ? *text : "";
}

// One accepted command line: the folder to run in, the arguments, and the file under the plan test
// data that holds the expected stdout.
struct GoldenRow {
  std::string name;
  std::string dir;
  std::vector<std::string> args;
  std::string golden;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GoldenRow. Failures then show the row's name and not a dump of the struct.
void PrintTo(const GoldenRow& row, std::ostream* os) { *os << row.name; }

class PlanGolden : public ::testing::TestWithParam<GoldenRow> {};

TEST_P(PlanGolden, PrintsThePlanByteForByte) {
  const GoldenRow& row = GetParam();
  auto o = RunMorlisk(row.dir, row.args);
  // The captured stderr is attached, so a run that fails shows its reason beside the status.
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, Golden(row.golden));
}

// Some rows also pin how the flags are parsed. In MockAsEntrypoint the last word, entry, is a path
// that --with must not swallow; 'warehouse,mailer' must split into two services; and ' stock = s-1
// ' must lose its spaces. The row names become part of the test names, so they must be unique and
// made of letters, digits or underscores.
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

// A broken scenario costs a warning on stderr, not the run: the plan is still made, and its origin
// line counts just the one scenario that was kept.
TEST(Plan, BrokenScenariosAreLeftOutWithAWarning) {
  auto o = RunMorlisk(kTown, {"plan", "--flow", "mail"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("warning: 1 scenario(s) of 'mail' have errors and are left out (run "
                       "'morlisk check')\n"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.out.find("  from flows/mail.corvinth (1 scenario(s))\n"), std::string::npos) << o.out;
}

// One refused command line, run in the town workspace, with the error it must end in.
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
  // A refusal must leave stdout empty, so that a script reading it never gets half a plan.
  EXPECT_EQ(o.out, "");
  std::string line = "error: " + row.error + "\n";
  if (row.alone) {
    EXPECT_EQ(o.err, line);
  } else {
    // Guards the arithmetic below: with fewer than two characters, size() - 2 would wrap around.
    ASSERT_GE(o.err.size(), line.size()) << o.err;
    // Cuts out the last line. The search starts at size() - 2 to step over the final newline: in
    // 'a\nerror: x\n', 11 characters long, it starts at 9, finds the newline at 1 and cuts from 2.
    // With a single line nothing is found, and npos + 1 wraps to 0, the start of the text.
    EXPECT_EQ(o.err.substr(o.err.rfind('\n', o.err.size() - 2) + 1), line) << o.err;
  }
}

// The two flag rules set alone, so their line must be the whole of stderr. The other rows leave it
// false, since warnings may come before the error.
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
                "flow 'nope' not found in 4 .corvinth file(s). Available: mail, orders, stock, "
                "targets"},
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

const std::string kHarbor = MORLISK_SOURCE_ROOT "/src/render/testdata/harbor";

// The shape annotation holds the workspace folder, which differs from the renderer's golden.
std::string WithoutShape(std::string yaml) {
  size_t at = yaml.find("morlisk.dev/shape: ");
  // Removes the text from the key up to the newline but leaves the newline, so the line count
  // stays the same. Both sides of a comparison must go through this, or the leftover indentation
  // would differ.
  if (at != std::string::npos) yaml.erase(at, yaml.find('\n', at) - at);
  return yaml;
}

TEST(Render, WithoutOutputPrintsOnlyTheObjects) {
  // '--local job' is needed because job has no image repository; without it the plan fails, as
  // AFailingPlanWritesNothing shows.
  auto o = RunMorlisk(kHarbor, {"render", "--flow", "harbor", "--local", "job"});
  EXPECT_EQ(o.status, 0) << o.err;
  auto golden = base::ReadFile(MORLISK_SOURCE_ROOT "/src/render/testdata/golden/plain.yaml");
  ASSERT_TRUE(golden.ok());
  EXPECT_EQ(WithoutShape(o.out), WithoutShape(*golden));
}

TEST(Render, WithOutputWritesBothFilesAndSaysSo) {
  clitest::TempDir dir;
  // Neither deep nor out exists yet, so this also covers the creation of nested folders.
  std::string out = dir.path() + "/deep/out";
  auto o = RunMorlisk(kHarbor, {"render", "-f", "harbor", "--local", "job", "-o", out});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "wrote " + out + "/resources.yaml and kind-config.yaml\n");
  auto printed = RunMorlisk(kHarbor, {"render", "-f", "harbor", "--local", "job"});
  auto resources = base::ReadFile(out + "/resources.yaml");
  ASSERT_TRUE(resources.ok());
  // The file must hold exactly what the same command prints without -o.
  EXPECT_EQ(*resources, printed.out);
  auto kind = base::ReadFile(out + "/kind-config.yaml");
  ASSERT_TRUE(kind.ok());
  // The workspace's own host port, the entrypoint's node port, no registry patch.
  auto want =
      base::ReadFile(MORLISK_SOURCE_ROOT "/src/render/testdata/golden/kind-config-8080.yaml");
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(*kind, *want);
  // The temporary name used for the atomic write must be gone after the rename.
  EXPECT_FALSE(base::Exists(out + "/resources.yaml.tmp"));
}

TEST(Render, AnOutputThatCannotBeWrittenLeavesNoFile) {
  clitest::TempDir dir;
  // A file where the folder should be, and a folder where the kind configuration should be.
  ASSERT_TRUE(base::WriteFile(dir.path() + "/taken", "x").ok());
  auto o = RunMorlisk(kHarbor,
                      {"render", "-f", "harbor", "--local", "job", "-o", dir.path() + "/taken"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("error: "), std::string::npos) << o.err;

  std::string out = dir.path() + "/out";
  // A folder already has the name of the kind configuration, so the rename onto it fails. The
  // temporary file must be cleaned up, and stdout stays empty because the 'wrote' line comes after
  // both writes.
  ASSERT_TRUE(base::MakeDirs(out + "/kind-config.yaml").ok());
  o = RunMorlisk(kHarbor, {"render", "-f", "harbor", "--local", "job", "-o", out});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(base::Exists(out + "/kind-config.yaml.tmp"));
}

TEST(Render, AFailingPlanWritesNothing) {
  clitest::TempDir dir;
  // Leaves out '--local job' on purpose, so planning fails before renderTo is reached and the
  // output folder is never made.
  auto o = RunMorlisk(kHarbor, {"render", "-f", "harbor", "-o", dir.path() + "/out"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.substr(o.err.rfind("error: ")),
            "error: job: no image.repository; build it locally with --local job\n");
  EXPECT_FALSE(base::Exists(dir.path() + "/out"));
}

// Every kind of the example shop renders, and the whole reads back as YAML documents.
TEST(Render, TheShopTogether) {
  clitest::TempDir dir;
  auto o = RunMorlisk(kShop, {"render", "--together", "-o", dir.path()});
  ASSERT_EQ(o.status, 0) << o.err;
  base::Command read;
  // Needs python3 at this path with the yaml module installed; without either, the assertion on
  // the run below fails.
  read.program = "/usr/bin/python3";
  read.args = {"-c",
               "import sys, yaml; docs = list(yaml.safe_load_all(open(sys.argv[1]))); "
               "print(docs[0]['kind'], len(docs))",
               dir.path() + "/resources.yaml"};
  auto r = base::Run(base::Context::Background(), read);
  ASSERT_TRUE(r.ok() && r->ok()) << (r.ok() ? r->err : r.error().Text());
  // rfind with position 0 tests for a prefix: the first document must be the Namespace. The number
  // of documents is printed but not checked, so the example can grow.
  EXPECT_EQ(r->out.rfind("Namespace ", 0), 0u) << r->out;
}

}  // namespace
}  // namespace morlisk::cli

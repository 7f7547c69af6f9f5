#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/testing.h"

namespace morlisk::cli {
namespace {

using clitest::CopyTree;
using clitest::RunMorlisk;
using clitest::TempDir;

const std::string kMini = MORLISK_TESTDATA "/mini";

std::string Git(const std::string& dir, std::vector<std::string> args) {
  base::Command cmd;
  cmd.program = "/usr/bin/git";
  cmd.args = {"-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.dir = dir;
  cmd.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  auto r = base::Run(base::Context::Background(), cmd);
  EXPECT_TRUE(r.ok() && r->ok()) << base::Join(args, " ") << (r.ok() ? r->err : "");
  return r.ok() ? std::string(base::TrimSpace(r->out)) : "";
}

// Runs morlisk in a fresh copy of the fixture workspace `fixture`.
clitest::Outcome RunOnCopy(const std::string& fixture, const std::vector<std::string>& args) {
  TempDir dir;
  CopyTree(fixture, dir.path());
  return RunMorlisk(dir.path(), args);
}

// The mini workspace with its worker read from a git repository that has a tag v1, at `ref`
// (none: the default branch); gives the commit's short name.
std::string WithGitWorker(const std::string& dir, const std::string& repos,
                          const std::string& ref = "v1") {
  CopyTree(kMini, dir);
  std::string work = repos + "/worker";
  EXPECT_TRUE(base::MakeDirs(work).ok());
  CopyTree(kMini + "/services/worker", work);
  Git(work, {"init", "--quiet"});
  Git(work, {"add", "--all"});
  Git(work, {"commit", "--quiet", "-m", "worker"});
  Git(work, {"tag", "v1"});
  Git(repos, {"clone", "--quiet", "--bare", work, repos + "/worker.git"});
  EXPECT_TRUE(base::WriteFile(dir + "/morlisk-workspace.yaml",
                              "name: mini\n"
                              "services:\n"
                              "  api: { path: services/api }\n"
                              "  worker: { repo: " +
                                  repos + "/worker.git" + (ref.empty() ? "" : ", ref: " + ref) +
                                  " }\n"
                                  "topics:\n"
                                  "  jobs.todo:\n"
                                  "    avro: contracts/job.avsc\n")
                  .ok());
  return Git(work, {"rev-parse", "--short", "HEAD"});
}

// Runs check in a copy of the mini workspace with one more scenario file.
clitest::Outcome CheckMiniWith(const std::string& file, const std::string& text) {
  TempDir dir;
  CopyTree(kMini, dir.path());
  EXPECT_TRUE(base::WriteFile(dir.path() + "/" + file, text).ok());
  return RunMorlisk(dir.path(), {"check"});
}

// What check prints for the scenario files of the mini workspace, before its totals.
const std::string kMiniDiagnostics =
    "extra/gamma.corvinth:4: warning: ${id} is not captured above: it stays as it is\n"
    "scenarios/broken.corvinth:7: error: scenario 'no trigger' has no When\n"
    "scenarios/broken.corvinth:4: warning: ${order} is not captured above: it stays as "
    "it is\n"
    "scenarios/broken.corvinth:5: warning: ${order} is not captured above: it stays as "
    "it is\n";

// The sources block of the mini workspace whose worker comes from git at v1.
std::string WorkerSource(const std::string& repos, const std::string& commit) {
  return "\n"
         "  Sources (manifest, contracts and local builds):\n"
         "    worker         git " +
         repos + "/worker.git @ v1 (" + commit + ")\n";
}

TEST(Check, PrintsEveryDiagnosticThenTheTotals) {
  auto o = RunOnCopy(kMini, {"check"});
  EXPECT_EQ(o.out, kMiniDiagnostics +
                       "\n"
                       "4 file(s), 3 flow(s), 5 scenario(s): 1 error(s), 3 warning(s)\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 1);
}

TEST(Check, WarningsAloneSucceed) {
  auto o = RunOnCopy(kMini, {"check", "extra", "scenarios/zeta.corvinth"});
  EXPECT_EQ(o.out,
            "extra/gamma.corvinth:4: warning: ${id} is not captured above: it stays as it is\n"
            "\n"
            "2 file(s), 2 flow(s), 2 scenario(s): 0 error(s), 1 warning(s)\n");
  EXPECT_EQ(o.status, 0);
}

// Paths inside the working folder are shown relative to it, the others as they were found.
TEST(Check, NamesFilesFromTheWorkingFolder) {
  TempDir dir;
  CopyTree(kMini, dir.path());
  auto o = RunMorlisk(dir.path() + "/extra", {"check", "-w", "../morlisk-workspace.yaml"});
  EXPECT_TRUE(o.out.starts_with("gamma.corvinth:4:")) << o.out;
  EXPECT_NE(o.out.find("\n" + dir.path() + "/scenarios/broken.corvinth:7: error:"),
            std::string::npos)
      << o.out;
}

// A name that merely starts with two dots is still inside the working folder.
TEST(Check, NamesStartingWithDotsStayRelative) {
  auto o = CheckMiniWith("..dots.corvinth",
                         "@flow('dots')\n"
                         "\n"
                         "Scenario: a poll with a loose end\n"
                         "  When [HTTP] GET /orders/${id} inputs [api]\n"
                         "  Then [api] [HTTP] responds 200\n");
  EXPECT_TRUE(o.out.starts_with(
      "..dots.corvinth:4: warning: ${id} is not captured above: it stays as it is\n"))
      << o.out;
}

TEST(Check, ShowsWhereServicesFromGitComeFrom) {
  TempDir dir;
  TempDir repos;
  std::string commit = WithGitWorker(dir.path(), repos.path());
  auto o = RunMorlisk(dir.path(), {"check", "scenarios/alpha.corvinth"});
  EXPECT_EQ(o.out, WorkerSource(repos.path(), commit) +
                       "\n"
                       "1 file(s), 1 flow(s), 1 scenario(s): 0 error(s), 0 warning(s)\n");
  EXPECT_EQ(o.status, 0) << o.err;
}

// The diagnostics come first, then where the services come from, then the totals.
TEST(Check, DiagnosticsThenSourcesThenTotals) {
  TempDir dir;
  TempDir repos;
  std::string commit = WithGitWorker(dir.path(), repos.path());
  auto o = RunMorlisk(dir.path(), {"check"});
  EXPECT_EQ(o.out, kMiniDiagnostics + WorkerSource(repos.path(), commit) +
                       "\n"
                       "4 file(s), 3 flow(s), 5 scenario(s): 1 error(s), 3 warning(s)\n");
  EXPECT_EQ(o.status, 1) << o.err;
}

// A file that names no flow is counted among the files, but its scenarios are not.
TEST(Check, ScenariosOutsideAnyFlowAreNotCounted) {
  auto o = CheckMiniWith("scenarios/loose.corvinth",
                         "Scenario: loose one\n"
                         "  When [HTTP] GET /ping inputs [api]\n"
                         "  Then [api] [HTTP] responds 200\n"
                         "\n"
                         "Scenario: loose two\n"
                         "  When [HTTP] GET /ping inputs [api]\n"
                         "  Then [api] [HTTP] responds 200\n");
  EXPECT_TRUE(o.out.ends_with("\n5 file(s), 3 flow(s), 5 scenario(s): 2 error(s), 3 warning(s)\n"))
      << o.out;
  EXPECT_NE(o.out.find("\nscenarios/loose.corvinth:"), std::string::npos) << o.out;
  EXPECT_EQ(o.status, 1);
}

// --ref entries are split at commas and trimmed, and a later one for a service wins.
TEST(Check, RefsChooseTheCommitOfGitServices) {
  TempDir dir;
  TempDir repos;
  std::string commit = WithGitWorker(dir.path(), repos.path(), "");
  auto o = RunMorlisk(dir.path(),
                      {"check", "scenarios/alpha.corvinth", "--ref", "worker=main, worker = v1 "});
  EXPECT_NE(
      o.out.find("    worker         git " + repos.path() + "/worker.git @ v1 (" + commit + ")\n"),
      std::string::npos)
      << o.out << o.err;
  EXPECT_EQ(o.status, 0);
  auto plain = RunMorlisk(dir.path(), {"check", "scenarios/alpha.corvinth"});
  EXPECT_NE(plain.out.find("/worker.git @ default branch (" + commit + ")\n"), std::string::npos)
      << plain.out << plain.err;
  auto unknown = RunMorlisk(dir.path(), {"check", "--ref", "worker=v1", "--ref", "nosuch=x"});
  EXPECT_EQ(unknown.err, "error: 'nosuch' is not in the workspace catalog (known: api, worker)\n");
  EXPECT_EQ(unknown.status, 1);
}

TEST(Check, RefusesPathsWithoutScenarioFiles) {
  auto o = RunOnCopy(kMini, {"check", "services", "contracts"});
  EXPECT_EQ(o.err, "error: no .corvinth files found in services, contracts\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.status, 1);
}

// A workspace with errors stops check and flows before any scenario file is read.
TEST(Check, WorkspaceErrorsComeFirst) {
  TempDir dir;
  CopyTree(MORLISK_TESTDATA "/invalid", dir.path());
  auto validate = RunMorlisk(dir.path(), {"validate"});
  ASSERT_EQ(validate.status, 1);
  std::string warnings;
  std::string errors;
  for (const std::string& line : base::Lines(validate.out)) {
    if (line.starts_with("  ! ")) warnings += "warning: " + line.substr(4) + "\n";
    if (line.starts_with("  x ")) errors += line + "\n";
  }
  ASSERT_FALSE(errors.empty()) << validate.out;
  for (const char* command : {"check", "flows"}) {
    auto o = RunMorlisk(dir.path(), {command});
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, warnings + errors + "error: 3 validation error(s) in workspace\n");
    EXPECT_EQ(o.status, 1);
  }
}

TEST(Flows, OneBlockPerFlowInNameOrder) {
  auto o = RunOnCopy(kMini, {"flows"});
  EXPECT_EQ(o.out,
            "alpha  [ok]\n"
            "  files:      scenarios/alpha.corvinth (1 scenario(s))\n"
            "  real:       worker\n"
            "  kafka:      jobs.todo, jobs.done\n"
            "  rabbitmq:   jobs/job.finished\n"
            "\n"
            "gamma  [ok]\n"
            "  files:      extra/gamma.corvinth (1 scenario(s))\n"
            "  real:       api\n"
            "  entrypoint: api\n"
            "\n"
            "zeta  [1 error(s), run 'morlisk check']\n"
            "  files:      scenarios/broken.corvinth, scenarios/zeta.corvinth (3 scenario(s))\n"
            "  real:       api\n"
            "  entrypoint: api\n"
            "\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
}

TEST(Validate, WarningsThenTheOkLine) {
  TempDir dir;
  CopyTree(MORLISK_TESTDATA "/warned", dir.path());
  auto o = RunMorlisk(dir.path(), {"validate"});
  EXPECT_EQ(o.out,
            "  ! web: without 'health', a service counts as ready when its port opens, which may "
            "be before it can work\n"
            "OK workspace 'warned': 1 services\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  // The same warning goes to standard error where the workspace is only a means; the scenario
  // file there is no scenario file, which validate never looks at.
  auto check = RunMorlisk(dir.path(), {"check"});
  EXPECT_TRUE(check.err.starts_with(
      "warning: web: without 'health', a service counts as ready when its port opens"))
      << check.err;
  EXPECT_EQ(check.status, 1);
}

TEST(Validate, ListsEveryErrorAndFails) {
  auto o = RunOnCopy(MORLISK_TESTDATA "/invalid", {"validate"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "");
  std::vector<std::string> lines = base::Lines(o.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "x 3 error(s)");
  EXPECT_NE(o.out.find("  x invalid service name 'Shop_Cart' (up to 50 lowercase letters, digits "
                       "and '-', starting with a letter)\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("  x Shop_Cart: image.repository or image.build is required\n"),
            std::string::npos);
  EXPECT_NE(o.out.find("  x web: port must be from 1 to 65535 (got 70000)\n"), std::string::npos)
      << o.out;
}

// The example workspace of the repository shows every part of the language without a fault.
TEST(Example, ShopChecksClean) {
  const std::string shop = MORLISK_SOURCE_ROOT "/examples/shop";
  auto check = RunMorlisk(shop, {"check"});
  EXPECT_EQ(check.out, "\n12 file(s), 5 flow(s), 24 scenario(s): 0 error(s), 0 warning(s)\n");
  EXPECT_EQ(check.err, "");
  EXPECT_EQ(check.status, 0);
  auto validate = RunMorlisk(shop, {"validate"});
  EXPECT_EQ(validate.out, "OK workspace 'shop': 6 services\n");
  EXPECT_EQ(validate.status, 0);
}

// A report that cannot be written is a failure, not a success.
TEST(Check, AFailedWriteOfTheReportFails) {
  TempDir dir;
  CopyTree(kMini, dir.path());
  TempDir home;
  base::Command cmd = clitest::MorliskCommand(
      dir.path(), {"-c", std::string(MORLISK_BINARY) + " check extra >/dev/full"},
      clitest::Environment(home.path()));
  cmd.program = "/bin/sh";
  auto r = base::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->err, "error: write standard output: no space left on device\n");
  EXPECT_EQ(r->exit_code, 1);
}

// Names and quoted lines from input reach the terminal with their control characters escaped,
// and a long list of diagnostics ends with a count.
TEST(Check, ShowsInputPrintablyAndListsBoundedly) {
  std::string text =
      "@flow('\x1b]0;owned\a')\n\nScenario: s\x1b[2J\n  When [HTTP] GET /x inputs [api]\n";
  for (int i = 0; i < 1200; ++i)
    text +=
        "  Then [api] [HTTP] responds 200 and \x9b"
        "1m" +
        std::to_string(i) + "\n";
  auto o = CheckMiniWith("e\x1b[31m.corvinth", text);
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(o.out.find('\x07'), std::string::npos);
  EXPECT_NE(o.out.find("e\\x1b[31m.corvinth:"), std::string::npos) << o.out.substr(0, 2000);
  EXPECT_NE(o.out.find("\n... and "), std::string::npos) << o.out.substr(o.out.size() - 500);
  EXPECT_LE(std::count(o.out.begin(), o.out.end(), '\n'), 1010);
  EXPECT_EQ(o.status, 1);
}

// The loader runs git with the command's context: an interrupt or a terminate signal ends the
// clone and the command, which then only says that it was cancelled.
TEST(Signals, CancelARunningCommand) {
  for (int sig : {SIGINT, SIGTERM}) {
    TempDir dir;
    TempDir repos;
    TempDir home;
    WithGitWorker(dir.path(), repos.path());
    std::string started = home.path() + "/git-started";
    auto env = clitest::Environment(home.path());
    env["PATH"] = MORLISK_TESTDATA "/slow-git:/usr/bin:/bin";
    env["MORLISK_TEST_GIT_STARTED"] = started;
    auto p = base::Process::Start(base::Context::Background(),
                                  clitest::MorliskCommand(dir.path(), {"check"}, env));
    ASSERT_TRUE(p.ok()) << p.error().Text();
    // Until git runs; the bound only keeps a broken build from hanging the test run.
    for (int i = 0; i < 3000 && !base::Exists(started); ++i) usleep(10000);
    ASSERT_TRUE(base::Exists(started));
    ASSERT_EQ(kill((*p)->pid(), sig), 0);
    auto r = (*p)->Wait();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exit_code, 130) << sig;
    EXPECT_EQ(r->err, "\ncancelled\n") << sig;
    EXPECT_EQ(r->out, "");
  }
}

}  // namespace
}  // namespace morlisk::cli

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "cli/testing.h"

namespace morlisk::cli {
namespace {

using clitest::RunMorlisk;
using clitest::TempDir;

TEST(Root, WithoutCommandPrintsHelpWithGroupsInOrder) {
  TempDir dir;
  auto o = RunMorlisk(dir.path(), {});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.out.starts_with(
      "Morlisk builds an ephemeral environment on kind (local Kubernetes) from your test "
      "scenarios.\n\nYou describe how services"))
      << o.out;
  EXPECT_NE(o.out.find("every interaction.\n\nGetting started (in the folder of "
                       "morlisk-workspace.yaml):\n"),
            std::string::npos);
  EXPECT_NE(o.out.find("  morlisk check --ref payments=feature-x       does another team's "
                       "branch break my scenarios?\n"),
            std::string::npos);
  size_t start = o.out.find("\nGetting started:\n");
  size_t inspect = o.out.find("\nInspect without a cluster:\n");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(inspect, std::string::npos);
  EXPECT_LT(start, inspect);
  size_t run = o.out.find("\nRun environments:\n");
  if (run != std::string::npos) {
    EXPECT_LT(start, run);
    EXPECT_LT(run, inspect);
  }
  // help and completion belong to the first group, check too; flows and validate to the last.
  for (const char* name : {"check", "help", "completion"}) {
    size_t at = o.out.find(std::string("\n  ") + name + " ");
    EXPECT_GT(at, start) << name;
    EXPECT_LT(at, inspect) << name;
  }
  for (const char* name : {"flows", "validate"}) {
    EXPECT_GT(o.out.find(std::string("\n  ") + name + " "), inspect) << name;
  }
}

TEST(Root, VersionIsOneLine) {
  TempDir dir;
  for (const char* flag : {"--version", "-v"}) {
    auto o = RunMorlisk(dir.path(), {flag});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "morlisk version 0.4.0\n");
    EXPECT_EQ(o.err, "");
  }
}

TEST(Root, HelpOfACommand) {
  TempDir dir;
  for (std::vector<std::string> args :
       {std::vector<std::string>{"help", "check"}, {"check", "--help"}, {"check", "-h"}}) {
    auto o = RunMorlisk(dir.path(), args);
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(o.out.starts_with(
        "Validate .corvinth scenarios against the catalog and the OpenAPI/AsyncAPI contracts.\n"
        "Without arguments, every *.corvinth under the workspace directory is checked.\n"))
        << o.out;
    EXPECT_NE(o.out.find("Examples:\n  morlisk check\n  morlisk check flows/checkout.corvinth\n"
                         "  morlisk check --ref payments=feature-x\n"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("-w, --workspace <file>"), std::string::npos);
  }
}

// Refusals of the command line itself: one "error:" line, no usage text, status 1.
TEST(Root, RefusalsAreOneErrorLine) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "error: unknown flag '--bogus'\n"},
      {{"check", "--bogus=1"}, "error: unknown flag '--bogus'\n"},
      {{"frobnicate"}, "error: unknown command 'frobnicate' (run 'morlisk help')\n"},
      {{"check", "-w"}, "error: flag '--workspace' needs a value\n"},
      {{"completion", "tcsh"}, "error: unknown command 'tcsh' for 'morlisk completion'\n"},
      {{"completion", "bash", "extra"},
       "error: 'morlisk completion bash' takes no arguments, got 'extra'\n"},
      {{"help", "nothing"}, "error: unknown help topic 'nothing' (run 'morlisk help')\n"},
      {{"check", "-w", "missing.yaml"},
       "error: workspace file not found: " + dir.path() +
           "/missing.yaml (use -w <file> or run from the workspace directory)\n"},
  };
  for (const Case& c : cases) {
    auto o = RunMorlisk(dir.path(), c.args);
    EXPECT_EQ(o.status, 1) << c.args[0];
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

// A bad entry stops the command before it runs: the workspace is not even looked for.
TEST(Root, BadRefEntriesAreRefusedBeforeTheCommand) {
  TempDir dir;
  for (const char* entry : {"payments", "=x", "payments=", " = "}) {
    for (const char* command : {"check", "validate", "flows"}) {
      auto o = RunMorlisk(dir.path(), {command, "-w", "missing.yaml", "--ref", entry});
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, std::string("error: --ref ") + entry +
                           ": expected service=ref (e.g. payments=feature-x)\n");
    }
  }
  // Each value is split at commas, so a bad second part is named alone.
  auto o = RunMorlisk(dir.path(), {"validate", "--ref", "a=x,broken"});
  EXPECT_EQ(o.err, "error: --ref broken: expected service=ref (e.g. payments=feature-x)\n");
}

TEST(Root, CompletionScriptsKnowTheCommands) {
  TempDir dir;
  for (const char* shell : {"bash", "zsh", "fish"}) {
    auto o = RunMorlisk(dir.path(), {"completion", shell});
    EXPECT_EQ(o.status, 0) << shell;
    for (const char* word : {"check", "flows", "validate", "workspace"}) {
      EXPECT_NE(o.out.find(word), std::string::npos) << shell << " " << word;
    }
  }
}

// The bash script, loaded into a real bash, completes commands, flags and files.
TEST(Root, BashCompletionCompletes) {
  TempDir dir;
  ASSERT_TRUE(base::WriteFile(dir.path() + "/scenario.corvinth", "").ok());
  auto script = RunMorlisk(dir.path(), {"completion", "bash"});
  ASSERT_TRUE(base::WriteFile(dir.path() + "/complete.bash", script.out).ok());
  struct Case {
    std::string line;  // the words, the last one being completed
    std::string want;
  };
  const std::vector<Case> cases = {
      {"morlisk ch", "check"},
      {"morlisk -w x.yaml fl", "flows"},
      {"morlisk completion z", "zsh"},
      {"morlisk check --work", "--workspace"},
      {"morlisk check scen", "scenario.corvinth"},
      {"morlisk help val", "validate"},
  };
  for (const Case& c : cases) {
    base::Command bash;
    bash.program = "/bin/bash";
    bash.dir = dir.path();
    bash.args = {"-c",
                 "source ./complete.bash; COMP_WORDS=(" + c.line +
                     "); "
                     "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _morlisk; echo \"${COMPREPLY[*]}\""};
    auto r = base::Run(base::Context::Background(), bash);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->err, "") << c.line;
    EXPECT_EQ(r->out, c.want + "\n") << c.line;
  }
}

}  // namespace
}  // namespace morlisk::cli

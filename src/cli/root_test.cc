#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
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
      {{"validate", "-w", "missing.yaml"},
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

// Command lines for the completion scripts: the words typed, the last one being completed, and
// what every shell should offer for it, in any order. The folder holds scenario.corvinth.
struct CompletionCase {
  std::vector<std::string> words;
  std::vector<std::string> want;
};

const std::vector<CompletionCase>& CompletionCases() {
  static const std::vector<CompletionCase> cases = {
      {{"morlisk", "ch"}, {"check"}},
      {{"morlisk", "-w", "x.yaml", "fl"}, {"flows"}},
      {{"morlisk", "completion", "z"}, {"zsh"}},
      {{"morlisk", "completion", ""}, {"bash", "fish", "zsh"}},
      {{"morlisk", "check", "--work"}, {"--workspace"}},
      {{"morlisk", "check", "-"},
       {"--help", "--ref", "--version", "--workspace", "-h", "-v", "-w"}},
      {{"morlisk", "check", "scen"}, {"scenario.corvinth"}},
      {{"morlisk", "--workspace", "scen"}, {"scenario.corvinth"}},
      {{"morlisk", "help", "val"}, {"validate"}},
      // Nothing to offer: the value of --ref, files for a command that takes none, words after
      // the last command.
      {{"morlisk", "check", "--ref", ""}, {}},
      {{"morlisk", "validate", "scen"}, {}},
      {{"morlisk", "completion", "bash", ""}, {}},
  };
  return cases;
}

// The words for a bash or zsh array, each in single quotes (none of them holds one).
std::string ShellWords(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const std::string& w : words) out.push_back("'" + w + "'");
  return base::Join(out, " ");
}

std::string CaseName(const CompletionCase& c) { return "'" + base::Join(c.words, " ") + "'"; }

// A shell's answers, one a line: sorted, empty lines and descriptions after a tab left out.
std::vector<std::string> Answers(const std::string& out) {
  std::vector<std::string> answers;
  for (const std::string& line : base::Split(out, "\n")) {
    std::string answer = line.substr(0, line.find('\t'));
    if (!answer.empty()) answers.push_back(answer);
  }
  std::sort(answers.begin(), answers.end());
  return answers;
}

// Runs `shell` with `args` in `dir`, with a home of its own.
base::ProcessResult RunShell(const std::string& dir, const std::string& shell,
                             const std::vector<std::string>& args) {
  TempDir home;
  base::Command cmd;
  cmd.program = shell;
  cmd.args = args;
  cmd.dir = dir;
  cmd.env = clitest::Environment(home.path());
  cmd.clear_env = true;
  auto r = base::Run(base::Context::Background(), cmd);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : base::ProcessResult{};
}

// Fills `dir` for the completion cases: scenario.corvinth, and the script for `shell` saved as
// `file`, which the shell reads without complaint (`-n`: parsed, not run).
void PrepareFolder(const std::string& dir, const std::string& shell, const std::string& file) {
  ASSERT_TRUE(base::WriteFile(dir + "/scenario.corvinth", "").ok());
  auto script = RunMorlisk(dir, {"completion", shell});
  ASSERT_EQ(script.status, 0);
  ASSERT_TRUE(base::WriteFile(dir + "/" + file, script.out).ok());
  auto r = RunShell(dir, shell, {"-n", file});
  EXPECT_EQ(r.exit_code, 0) << shell;
  EXPECT_EQ(r.err, "") << shell;
}

// The bash script, loaded into a real bash, completes commands, flags and files.
TEST(Root, BashCompletionCompletes) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(PrepareFolder(dir.path(), "bash", "complete.bash"));
  for (const CompletionCase& c : CompletionCases()) {
    auto r = RunShell(dir.path(), "bash",
                      {"-c", "source ./complete.bash; COMP_WORDS=(" + ShellWords(c.words) +
                                 "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _morlisk; "
                                 "printf '%s\\n' \"${COMPREPLY[@]}\""});
    EXPECT_EQ(r.exit_code, 0) << CaseName(c);
    EXPECT_EQ(r.err, "") << CaseName(c);
    EXPECT_EQ(Answers(r.out), c.want) << CaseName(c);
  }
}

// The zsh script, loaded into a real zsh with its completion system, completes the same. Only
// an interactive line editor can start a completion, so the words are set by hand and the
// functions that add answers print them instead, keeping those that start with the word being
// completed as zsh does. The function's status tells whether it added anything.
TEST(Root, ZshCompletionCompletes) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(PrepareFolder(dir.path(), "zsh", "complete.zsh"));
  // Also saved under the name that the completion system loads from a folder of $fpath.
  ASSERT_NO_FATAL_FAILURE(PrepareFolder(dir.path(), "zsh", "_morlisk"));
  const std::string stubs =
      "compadd() { [[ $1 == -- ]] && shift; local -a hits=(${(M)@:#${words[CURRENT]}*}); "
      "print -rl -- $hits; (( $#hits )) }\n"
      "_describe() { local -a all=(\"${(@P)2}\"); compadd -- \"${all[@]%%:*}\" }\n"
      "_files() { local -a hits=(${words[CURRENT]}*(N)); print -rl -- $hits; (( $#hits )) }\n";
  struct Load {
    std::string how;
    std::string before;  // before the completion system starts
    std::string after;   // once it runs
    std::string dump;    // its cache of the functions found, kept between the runs
  };
  const std::vector<Load> loads = {
      {"sourced", "", "source ./complete.zsh\n", ".zcompdump-sourced"},
      {"from $fpath", "fpath=(\"$PWD\" $fpath)\n", "", ".zcompdump-fpath"},
  };
  for (const Load& load : loads) {
    for (const CompletionCase& c : CompletionCases()) {
      auto r = RunShell(dir.path(), "zsh",
                        {"-f", "-c",
                         load.before + "autoload -U compinit && compinit -u -d ./" + load.dump +
                             "\n" + load.after + stubs + "words=(" + ShellWords(c.words) +
                             "); CURRENT=${#words}\n"
                             "$_comps[morlisk]"});
      std::string name = load.how + " " + CaseName(c);
      EXPECT_EQ(r.exit_code, c.want.empty() ? 1 : 0) << name;
      EXPECT_EQ(r.err, "") << name;
      EXPECT_EQ(Answers(r.out), c.want) << name;
    }
  }
}

// The fish script, loaded into a real fish, completes the same.
TEST(Root, FishCompletionCompletes) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(PrepareFolder(dir.path(), "fish", "complete.fish"));
  for (const CompletionCase& c : CompletionCases()) {
    auto r = RunShell(dir.path(), "fish",
                      {"--no-config", "-c", "source ./complete.fish; complete -C \"$argv\"", "--",
                       base::Join(c.words, " ")});
    EXPECT_EQ(r.exit_code, 0) << CaseName(c);
    EXPECT_EQ(r.err, "") << CaseName(c);
    EXPECT_EQ(Answers(r.out), c.want) << CaseName(c);
  }
}

}  // namespace
}  // namespace morlisk::cli

// The command tree of morlisk: the root command with its help groups and persistent flags,
// the commands that each command-group file registers on it, the process-wide state that
// parsing fills, and the routines that every command shares.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "corvinth/catalog.h"
#include "model/workspace.h"

namespace CLI {
class App;
}

namespace morlisk::cli {

// The program's version, as the root's version flag prints it and the engine receives it.
extern const char kVersion[];

// What parsing fills and the commands read; one process runs one command.
struct State {
  // --workspace as typed (relative to the working folder).
  std::string workspace = "morlisk-workspace.yaml";
  // --ref entries as typed, already split at commas.
  std::vector<std::string> ref;
  // Service to git ref, made from `ref` by the pre-run step.
  std::map<std::string, std::string> refs;
  // Service to working-copy folder, filled by the planning commands.
  std::map<std::string, std::string> workingCopies;
  // --no-wait of the commands that take the cluster lock.
  bool noWait = false;
  // The arguments after the program's name, as typed.
  std::vector<std::string> commandLine;
};

State& state();

// The error of a command that has already reported its failure; recognised by identity.
const base::Error& ErrSilent();

// How many positional arguments a command takes, checked after the pre-run step.
struct Args {
  int min = 0;
  int max = -1;  // -1: any number
  // Shown in the usage line; empty for commands that take none.
  std::string name;
  // The arguments are neither checked nor shown (the command ignores them).
  bool unchecked = false;
  // They are files or folders, which shell completion offers.
  bool paths = false;

  static Args None() { return {0, 0, "", false, false}; }
  static Args Any(std::string name) { return {0, -1, std::move(name), false, false}; }
  static Args Paths(std::string name) { return {0, -1, std::move(name), false, true}; }
  static Args Unchecked() { return {0, -1, "", true, false}; }
  static Args Exactly(int n, std::string name) { return {n, n, std::move(name), false, false}; }
  static Args AtMost(int n, std::string name) { return {0, n, std::move(name), false, false}; }
};

using RunFunc =
    std::function<base::Result<void>(const base::Context&, const std::vector<std::string>&)>;

// One command of the tree. Its file adds flags to `app` and sets `run`.
struct Command {
  CLI::App* app = nullptr;
  // The help group's ID ("start", "run" or "inspect"); empty for a subcommand.
  std::string group;
  Args args;
  // Replaces the usage line after the command's path, as in "(--flow <name> | --together)".
  std::string use;
  std::string long_help;
  // Lines as they are printed, each with its leading spaces.
  std::vector<std::string> examples;
  RunFunc run;
  // The help and completion commands work without the pre-run step.
  bool skip_prerun = false;
  // Every argument reaches `run` unparsed (kubectl).
  bool pass_through = false;
  // Rules between flags, checked after the pre-run step and before `run`.
  std::function<base::Result<void>()> check_flags;
  // The positional arguments as parsed.
  std::vector<std::string> parsed;
  std::vector<std::unique_ptr<Command>> children;
  Command* parent = nullptr;

  // "morlisk check", "morlisk server token".
  std::string Path() const;
};

struct Group {
  std::string id;
  std::string title;
};

class Root {
 public:
  Root();
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  // Adds a command under the root (or under `parent`) in the order of the calls.
  Command& Add(const std::string& name, const std::string& group, const std::string& short_help,
               Args args, Command* parent = nullptr);

  // Parses the command line and runs the command that it names; help and the version are
  // printed here. Every failure is returned, also the parser's own refusals.
  base::Result<void> Execute(const base::Context& ctx, const std::vector<std::string>& argv);

  const std::vector<Group>& groups() const { return groups_; }
  const Command& top() const { return *top_; }
  // The help page of a command, as --help and the help command print it.
  std::string Help(const Command& cmd) const;
  // The command at a path of names below the root; nullptr when there is none.
  const Command* Find(const std::vector<std::string>& names) const;

 private:
  base::Result<void> Run(const base::Context& ctx, Command& cmd);

  std::unique_ptr<CLI::App> app_;
  std::unique_ptr<Command> top_;
  std::vector<Group> groups_;
  bool help_ = false;
  bool version_ = false;
};

// The command groups, registered in the order of the tree.
void addInit(Root& root);
void addCheck(Root& root);
void addServer(Root& root);
void addSubmit(Root& root);
void addFlows(Root& root);
void addHistory(Root& root);
void addBug(Root& root);
void addCoverage(Root& root);
void addValidate(Root& root);
void addPlan(Root& root);
void addRender(Root& root);
void addEnvironment(Root& root);
void addTest(Root& root);
void addKubectl(Root& root);
void addDoctor(Root& root);
void addHelp(Root& root);
void addCompletion(Root& root);
void addUi(Root& root);

// Builds the whole tree.
std::unique_ptr<Root> NewRoot();

// The pre-run step: `refs` from the --ref entries.
base::Result<void> parseRefs(State& s);

// The workspace that the flags name, with every service, not yet validated.
base::Result<model::LoadedWorkspace> readWorkspace(const base::Context& ctx);

// The workspace with every service, validated; warnings and errors go to standard error.
base::Result<model::LoadedWorkspace> loadWorkspace(const base::Context& ctx);

struct Loaded {
  model::LoadedWorkspace ws;
  corvinth::Catalog catalog;
};

// The workspace and the scenario files under `paths` (none: the workspace file's folder);
// the files of the flows in `flows` (none: all) are checked against the workspace.
base::Result<Loaded> loadCatalog(const base::Context& ctx, const std::vector<std::string>& paths,
                                 const std::vector<std::string>& flows,
                                 corvinth::Keep keep = corvinth::Keep::kFiles);

// The path relative to the working folder when it lies inside it, else the path as given.
std::string rel(const std::string& path);

// Where the named services come from, for those not read from a folder of the workspace.
void printSources(const model::LoadedWorkspace& ws, const std::vector<std::string>& names);

// Writes to standard output or standard error, made printable (control characters and bytes
// that are no UTF-8 escaped, as base::Printable does); messages that quote input also go through
// base::Printable before, which cuts long lines. A failed write is remembered for WriteError.
void Out(std::string_view text);
void Err(std::string_view text);
// Standard output as a stream for those that write as they go (a team server's log), each
// piece through Out.
std::ostream& OutStream();
// The first failure to write standard output (after flushing it), as "write standard output:
// %s"; none when every write succeeded.
std::optional<base::Error> WriteError();

// At most this many lines of a list are shown; the rest are counted.
inline constexpr size_t kMaxListed = 1000;
// The lines, each with `prefix` and a line end, up to kMaxListed of them, then
// "<prefix>... and %d more" when the list has `total` lines (0: as many as `lines`).
std::string Listed(const std::vector<std::string>& lines, std::string_view prefix,
                   size_t total = 0);

}  // namespace morlisk::cli

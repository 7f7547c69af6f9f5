// The doctor: one pass over everything morlisk needs on this machine and in this workspace,
// one row per thing with what is wrong and how to fix it. It never stops at the first problem.
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "cli/engine_cmds.h"
#include "cli/root.h"
#include "corvinth/catalog.h"
#include "engine/engine.h"
#include "execx/docker.h"
#include "execx/tool.h"
#include "load/validate.h"

namespace morlisk::cli {
namespace {

// Runs the doctor command as three sections in a fixed order: tools, workspace, environment. Rows
// go out through checklist::line, which also keeps the count that decides the closing sentence and
// the exit status. The workspace section hands its loaded workspace on to the environment section,
// which is skipped without one or while engine::CheckTools still reports something. A missing tool
// or an unreadable workspace becomes a row rather than an early return.
constexpr char kOK[] = "[ok]";
// The marks are four characters wide, trailing space included, so that the subjects line up.
constexpr char kProblem[] = "[x] ";
constexpr char kOptional[] = "[!] ";
constexpr char kLater[] = "[--]";

struct checklist {
  int problems = 0;

  void section(const std::string& title) { Out(base::Format("\n%s\n", title)); }
  void line(const std::string& mark, const std::string& subject, const std::string& detail) {
    // Compares text, since mark is a std::string. Rows marked [!] or [--] leave the count alone,
    // so a missing git or a cluster not yet created still ends in success.
    if (mark == kProblem) ++problems;
    Out(base::Format("  %s %-16s %s\n", mark, subject, base::TrimSpace(detail)));
  }

  void tools(const base::Context& ctx) {
    section("Required tools");
    // Stays false when docker is not found, and then the daemon is not looked for: one missing
    // program adds one problem, not two.
    bool docker = false;
    for (const auto& t : engine::Tools()) {
      if (auto path = execx::Which(t.Name)) {
        line(kOK, t.Name, *path);
        docker = docker || t.Name == "docker";
      } else {
        line(kProblem, t.Name, "not found: " + t.Hint);
      }
    }
    if (docker) {
      if (auto d = execx::FindDaemon(ctx)) {
        line(kOK, "docker daemon",
             base::Format("%s %s is running (%s); kind uses %s", d->engine, d->version, d->arch,
                          execx::KindProvider(ctx)));
      } else {
        line(kProblem, "docker daemon", "not running: start Docker Desktop (or the docker service)");
      }
    }
    section("Optional tools");
    if (auto git = execx::Which("git")) {
      line(kOK, "git", *git);
    } else {
      line(kOptional, "git",
           "not found; reads services from git repositories (repo: in the workspace)");
    }
  }

  // Returns nothing when the workspace cannot be read. With validation or scenario errors the
  // loaded workspace is still returned, so the environment section can report on its cluster.
  std::optional<model::LoadedWorkspace> workspace(const base::Context& ctx) {
    section("Workspace");
    auto ws = readWorkspace(ctx);
    if (!ws.ok()) {
      line(kProblem, state().workspace, ws.error().Text());
      return std::nullopt;
    }
    // Validation errors end the section here, so scenarios are loaded only against a workspace
    // that validated.
    load::Result checked = load::Validate(*ws);
    if (!checked.Errors.empty()) {
      line(kProblem, ws->Workspace->Name,
           base::Format("%d error(s): run 'morlisk validate'", checked.Errors.size()));
      return *ws;
    }
    line(kOK, ws->Workspace->Name,
         base::Format("%d service(s) in %s", ws->Services.size(), state().workspace));
    auto catalog = corvinth::Load(*ws, {base::DirName(ws->File)}, rel);
    if (!catalog.ok()) return *ws;
    size_t errors = catalog->Errors("").size();
    if (errors > 0) {
      line(kProblem, "scenarios", base::Format("%d error(s): run 'morlisk check'", errors));
    } else {
      line(kOK, "scenarios",
           base::Format("%d flow(s) in %d file(s), all match their contracts",
                        catalog->Flows.size(), catalog->Files.size()));
    }
    return *ws;
  }

  void environment(const base::Context& ctx, const model::LoadedWorkspace& ws) {
    section("Environment");
    if (ws.Workspace->Registry.Local) {
      execx::Docker docker;
      if (docker.RegistryRunning(ctx)) {
        line(kOK, "registry", "kind-registry on " + docker.RegistryHost(ctx));
      } else {
        line(kLater, "registry", "not running yet; it starts with 'morlisk up' or 'test'");
      }
    }
    execx::Cluster c = clusterHandle(ws, nullptr);
    // The error is tested first: a failed query does not tell whether the cluster is there, so it
    // counts as a problem, while a plain no is reported as [--].
    execx::Existence there = c.Exists(ctx);
    if (there.error) {
      line(kProblem, "cluster", there.error->Text());
    } else if (there.exists) {
      std::string flow = c.Active(ctx).flow;
      line(kOK, "cluster",
           "kind-" + c.Name + ", " + (flow.empty() ? "no flow deployed" : "flow '" + flow + "' deployed"));
    } else {
      line(kLater, "cluster",
           "kind-" + c.Name + " does not exist yet; 'morlisk up' or 'test' creates it");
    }
  }
};

}  // namespace

void addDoctor(Root& root) {
  Command& cmd = root.Add("doctor", "start",
                          "Check your setup: tools, Docker, the workspace, the registry and the "
                          "cluster",
                          Args::Unchecked());
  cmd.long_help =
      "Check everything Morlisk needs and explain how to fix what is missing:\n"
      "  - required tools (docker, kind, kubectl) and a running Docker daemon\n"
      "  - optional tools (git), needed only by some features\n"
      "  - the workspace file and its scenarios\n"
      "  - the local registry and the kind cluster";
  cmd.run = [](const base::Context& ctx, const std::vector<std::string>&) -> base::Result<void> {
    checklist list;
    list.tools(ctx);
    auto ws = list.workspace(ctx);
    // Asks about the tools again instead of looking at list.problems, because that count includes
    // workspace errors: with scenario errors but working tools the section still runs.
    if (ws && engine::CheckTools(ctx).empty()) list.environment(ctx, *ws);
    Out("\n");
    if (list.problems == 0) {
      Out("All good. Next: 'morlisk check', then 'morlisk test' (or 'morlisk ui').\n");
      return base::Ok();
    }
    Out(base::Format("%d problem(s) to fix.\n", list.problems));
    // The report has already said what is wrong, so this gives the failing exit status without a
    // further message.
    return ErrSilent();
  };
}

}  // namespace morlisk::cli

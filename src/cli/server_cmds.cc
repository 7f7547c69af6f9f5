// The commands of the team server: server (run it from its configuration), server token (make
// a user's token) and submit (hand a run to a team server from CI and wait for its result).
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "cli/engine_cmds.h"
#include "cli/planning.h"
#include "cli/root.h"
#include "engine/engine.h"
#include "history/records.h"
#include "history/run.h"
#include "model/errors.h"
#include "server/client.h"
#include "server/config.h"
#include "server/server.h"
#include "ui/engine_operator.h"
#include "ui/server.h"

namespace morlisk::cli {
namespace {

// Registers the commands server, server token and submit on the root, and holds the code that runs
// them. addServer and addSubmit each allocate a flags struct that the command-line options write
// into during parsing and that the run callback reads afterwards, so parsing has to come before
// running. runServer loads the configuration and gives server::Server the factory from teamSites,
// which makes one web interface per call over a value shared by them all. submit goes the other
// way: it turns its flags into a history::Request, lets server::Client stream the log, and maps
// the final status to the result of the command.
struct serverFlags {
  std::string config = "morlisk-server.yaml";
};

// The web interface of one team, as the team server mounts it.
class teamSite : public server::Site {
 public:
  explicit teamSite(std::shared_ptr<ui::Server> ui) : ui_(std::move(ui)) {}
  // The handler is asked for at each request with the name of its user, so the user belongs to the
  // request and not to the site.
  void Serve(http::Request& req, http::ResponseWriter& w, const std::string& user) override {
    ui_->Handler(user)(req, w);
  }
  void Close() override { ui_->Close(); }

 private:
  std::shared_ptr<ui::Server> ui_;
};

// Makes the teams' web interfaces over the real engine. Every team's engine gets the same
// shared value, whose lock serialises the steps that touch the whole cluster.
server::MakeSite teamSites() {
  // Made once, outside the lambda, and captured by pointer. Made inside, each team would get a
  // lock of its own and the cluster-wide steps of two teams could overlap.
  auto shared = std::make_shared<engine::Shared>();
  return [shared](const std::string& workspace, const std::string& version,
                  server::Hooks hooks) -> base::Result<std::unique_ptr<server::Site>> {
    // The first team whose hooks have a Room installs it, and later teams leave it in place. One
    // is enough for all of them, because the namespace is read at each call from the workspace
    // passed in, not from the team that installed it.
    if (!shared->Room && hooks.Room) {
      shared->Room = [room = hooks.Room](const base::Context& ctx,
                                         const model::LoadedWorkspace& ws, int64_t need,
                                         const std::function<void(const std::string&)>& say) {
        return room(ctx, ws.Workspace->Cluster.Namespace, need, say);
      };
    }
    auto team = std::make_shared<ui::Team>();
    team->Prepare = hooks.Prepare;
    team->Shared = shared;
    // An unset hook must stay unset: a lambda around an empty std::function would itself count as
    // set, and would throw std::bad_function_call when called.
    if (hooks.Before) {
      // Adapts the hook, which reports through a text callback, to the team, which passes a run:
      // what the hook says ends up in the run's log. The run is captured by reference, so the
      // callback is valid only while that run is.
      team->Before = [before = hooks.Before](const base::Context& ctx, history::Run& run) {
        return before(ctx, [&run](std::string_view text) { run.Write(text); });
      };
    }
    team->After = hooks.After;
    team->LocalTag = hooks.LocalTag;
    team->Builds = hooks.Builds;
    team->Secrets = hooks.Secrets;
    team->Timeout = hooks.Timeout;
    team->HostPort = hooks.HostPort;
    // Comes after the team's fields are filled in, since the interface is built from them. An
    // error is returned to the caller and no site is made.
    ASSIGN_OR_RETURN(std::shared_ptr<ui::Server> ui,
                     ui::Server::New(workspace, version, team, ui::NewEngineOperator(agentProgram())));
    return std::unique_ptr<server::Site>(std::make_unique<teamSite>(std::move(ui)));
  };
}

// A configuration that cannot be loaded ends the command before any server is made.
base::Result<void> runServer(const base::Context& ctx, const serverFlags& f) {
  ASSIGN_OR_RETURN(server::Config cfg, server::Load(f.config));
  ASSIGN_OR_RETURN(std::unique_ptr<server::Server> s,
                   server::Server::New(std::move(cfg), kVersion, teamSites()));
  return s->Run(ctx, OutStream());
}

// Reads args[0] without a check, relying on the command being registered with exactly one
// argument. Of the pair, the first is the token for the user and the second is what the
// configuration stores: sha256: and the hash of the token.
base::Result<void> token(const std::vector<std::string>& args) {
  ASSIGN_OR_RETURN(auto made, server::NewToken());
  const std::string& name = args[0];
  Out(base::Format(
      "The token of %s, which is only shown now:\n\n  %s\n\nIn the configuration of the "
      "server:\n\nusers:\n  %s:\n    token: %s\n    teams: []\n",
      name, made.first, name, made.second));
  return base::Ok();
}

struct submitFlags {
  std::string server;
  std::string team;
  std::string flow;
  std::vector<std::string> scenarios;
  bool failed = false;
  std::vector<std::string> local;
  std::vector<std::string> with;
  std::vector<std::string> mock;
  std::vector<std::string> tag;
  bool reset = false;
  bool together = false;
  std::string junit;
};

// Turns an unset variable into an empty string, because a std::string must not be built from a
// null pointer. Callers therefore treat unset and empty alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

base::Result<void> submit(const base::Context& ctx, const submitFlags& f) {
  // Both refusals come before the client is used, so nothing is sent. With the token and the
  // server both missing, the message is about the token.
  std::string token = env("MORLISK_TOKEN");
  if (token.empty()) return model::Errorf("set MORLISK_TOKEN: the token that 'morlisk server token' made");
  if (f.server.empty() || f.team.empty()) return model::Errorf("--server and --team are required");
  // Used only for its tags(), which turns the repeated values into a map by service: payments=pr-7
  // becomes payments with pr-7, and a plain pr-42 stands for all services.
  planFlags tags;
  tags.tag = f.tag;
  // The refs come from state() and not from the flags of this command, as --ref is not among the
  // options that addSubmit adds.
  history::Request req{.Kind = "test",
                       .Flow = f.flow,
                       .Scenarios = f.scenarios,
                       .Failed = f.failed,
                       .Local = f.local,
                       .With = f.with,
                       .Mock = f.mock,
                       .Tags = tags.tags(),
                       .Refs = state().refs,
                       .Reset = f.reset,
                       .Together = f.together};
  // Without the trailing slash, the address printed below has /t/ after the host and not //t/.
  std::string base(base::TrimSuffix(f.server, "/"));
  server::Client client{base, f.team, token};
  // The server's log is a peer's text: it reaches the terminal as Out shows it.
  ASSIGN_OR_RETURN(history::Summary s, client.Run(ctx, req, OutStream()));
  // The log goes out before the result line is printed, so that the two keep their order.
  OutStream() << std::flush;
  Out(base::Format("\n%s: %s/t/%s/#/history?run=%s\n", s.Status, base, f.team, s.ID));
  if (!f.junit.empty()) {
    // Shows the result line before the download starts, which may take a while or fail.
    std::fflush(stdout);
    // Fetched before the status is looked at, so a failed run leaves its report too. If the
    // download fails, the command fails with that error, even after a passed run.
    TRY(client.JUnit(ctx, s.ID, f.junit));
    Out(base::Format("JUnit report: %s\n", f.junit));
  }
  // Any status but passed makes the command fail. The status line has already told why, so the
  // error adds no text.
  if (s.Status != history::StatusPassed) return ErrSilent();
  return base::Ok();
}

}  // namespace

void addServer(Root& root) {
  // The option keeps a reference to f->config, and the run callback holds a shared pointer, which
  // keeps the struct alive after this function returns.
  auto f = std::make_shared<serverFlags>();
  Command& cmd = root.Add("server", "start",
                          "Serve the UI and an API to several teams, which share one cluster",
                          Args::None());
  cmd.long_help =
      "Serve the UI and an API to several teams. Each team has a workspace, a queue of runs and a "
      "namespace of its own\n"
      "in a kind cluster that only the server uses. People log in with a token; the CI sends runs "
      "with 'morlisk submit'.";
  cmd.examples = {"  morlisk server token zuvo            make the token of somebody",
                  "  morlisk server -c morlisk-server.yaml"};
  cmd.app->add_option("-c,--config", f->config, "the configuration of the server")
      ->capture_default_str()
      ->type_name("string");
  cmd.run = [f](const base::Context& ctx, const std::vector<std::string>&) {
    return runServer(ctx, *f);
  };
  // Passing cmd as the parent makes this the subcommand 'server token'.
  Command& tok = root.Add("token", "", "Make a token for a user, and print what goes in the configuration",
                          Args::Exactly(1, "name"), &cmd);
  tok.run = [](const base::Context&, const std::vector<std::string>& args) { return token(args); };
}

// An option given on the command line overwrites the value taken from the environment: with
// MORLISK_TEAM=alpha and --team beta, the run goes to beta.
void addSubmit(Root& root) {
  auto f = std::make_shared<submitFlags>();
  // The variables give the defaults when the command line is built.
  f->server = env("MORLISK_SERVER");
  f->team = env("MORLISK_TEAM");
  Command& cmd = root.Add("submit", "run",
                          "Run the scenarios in a Morlisk server and wait for the result (for the CI)",
                          Args::None());
  cmd.long_help =
      "Ask a Morlisk server ('morlisk server') to run the scenarios of a team, show its log and "
      "wait for the result.\n"
      "The token is read from the environment variable MORLISK_TOKEN. It fails when a scenario "
      "does.";
  cmd.examples = {
      "  MORLISK_TOKEN=... morlisk submit --server https://morlisk.example.com --team checkout "
      "--tag orders=pr-42",
      "  morlisk submit --server https://morlisk.example.com --team checkout --flow orders "
      "--junit out/junit.xml"};
  CLI::App& app = *cmd.app;
  app.add_option("--server", f->server, "where the server is (or MORLISK_SERVER)")->type_name("string");
  app.add_option("--team", f->team, "the team (or MORLISK_TEAM)")->type_name("string");
  CLI::Option* flow =
      app.add_option("-f,--flow", f->flow, "run only this @flow (default: all)")->type_name("string");
  // Each -s takes exactly one value and repeats are collected. No delimiter is set, so a name with
  // a comma, such as 'pays, then ships', stays whole.
  app.add_option("-s,--scenario", f->scenarios,
                 "run only this scenario: its name (or a part of it) or file:line; repeatable")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("stringArray");
  app.add_flag("--failed", f->failed,
               "run only the scenarios that failed the last time that each one ran");
  ListFlag(app, "--local", f->local,
           "build these services in the server, from their git refs, if the team can");
  ListFlag(app, "--with", f->with, "also run these services for real");
  ListFlag(app, "--mock", f->mock, "force these services to be mocked");
  ListFlag(app, "--tag", f->tag,
           "image tag of published services: 'pr-42' for all, 'payments=pr-42' for one "
           "(repeatable; default: the service's version in the workspace, then defaults.imageTag)")
      ->type_name("tag");
  app.add_flag("--reset", f->reset, "reset state before every scenario (as if each had @reset)");
  CLI::Option* together = app.add_flag(
      "--together", f->together,
      "run every flow in one environment, with all that they need: one deploy instead of one per "
      "flow, but more services at once");
  app.add_option("--junit", f->junit, "write the JUnit XML report to this file")->type_name("string");
  // Counts how often each option was given instead of looking at its value, so even an empty
  // --flow conflicts with --together.
  cmd.check_flags = [flow, together]() -> base::Result<void> {
    if (flow->count() > 0 && together->count() > 0) return exclusive("[flow together]");
    return base::Ok();
  };
  cmd.run = [f](const base::Context& ctx, const std::vector<std::string>&) {
    return submit(ctx, *f);
  };
}

}  // namespace morlisk::cli

// The test command: plans, deploys and runs each flow (or the chosen flows and scenarios)
// through the engine, shows it on standard output while recording it as a run of the
// workspace's history, and writes the JUnit and HTML files that were asked for.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "cli/engine_cmds.h"
#include "cli/planning.h"
#include "cli/root.h"
#include "engine/engine.h"
#include "history/run.h"
#include "history/store.h"
#include "model/errors.h"
#include "plan/entry.h"
#include "report/view.h"

namespace morlisk::cli {
namespace {

// Everything written goes to standard output first, then into the run's log.
class teeBuf : public std::streambuf {
 public:
  // Keeps a reference only, so the run must outlive the buffer. In the command the run is created
  // first and therefore destroyed last.
  explicit teeBuf(history::Run& run) : run_(run) {}

 protected:
  // The stream's bulk path, which overflow() uses as well, so the terminal and the log get the
  // same text in the same order. It reports all n characters as taken, and the stream sees no
  // short write.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::string_view text(s, static_cast<size_t>(n));
    Out(text);
    run_.Write(text);
    return n;
  }
  // The class sets up no put area, so a character written singly, as by put('x'), arrives here at
  // once and is passed on as a text of length one. For eof there is nothing to write, and
  // not_eof() turns it into a value that means success.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      char ch = traits_type::to_char_type(c);
      xsputn(&ch, 1);
    }
    return traits_type::not_eof(c);
  }

 private:
  history::Run& run_;
};

}  // namespace

// The values that the command line fills in and the steps that use them. The options are bound to
// these fields by reference, so an object must stay at its address from addTest until the command
// has run.
struct testArgs {
  planFlags f;
  engine::DeployOptions deploy;
  bool skipDeploy = false;
  bool reset = false;
  bool keepData = false;
  bool failed = false;
  bool together = false;
  std::vector<std::string> scenarios;
  std::string junit;
  std::string reportFile;
  std::string uses;

  // What the run works on. It owns the workspace and the catalog, since the loaded originals end
  // with flows().
  struct chosen {
    model::LoadedWorkspace ws;
    corvinth::Catalog catalog;
    std::vector<std::string> flows;
  };

  // Loads the catalog and settles the names of the flows to test: the one of --flow, or else every
  // name in the catalog, then narrowed by --uses if it was given.
  base::Result<chosen> flows(const base::Context& ctx, const std::vector<std::string>& args) {
    std::vector<std::string> filter;
    // The filter stays empty without --flow; with it, the loader gets that single name.
    if (!f.flow.empty()) filter.push_back(f.flow);
    ASSIGN_OR_RETURN(Loaded loaded, loadCatalog(ctx, args, filter));
    std::vector<std::string> names =
        f.flow.empty() ? loaded.catalog.Names() : std::vector<std::string>{f.flow};
    // Must come before the moves below, because the filter still reads the loaded workspace and
    // catalog.
    if (!uses.empty()) {
      ASSIGN_OR_RETURN(names, flowsThatRun(loaded.ws, loaded.catalog, names, uses, f.options()));
    }
    return chosen{std::move(loaded.ws), std::move(loaded.catalog), std::move(names)};
  }

  // The flows in which the service runs for real; a flow that cannot be planned is kept, so
  // that the test reports it.
  static base::Result<std::vector<std::string>> flowsThatRun(
      const model::LoadedWorkspace& ws, const corvinth::Catalog& catalog,
      const std::vector<std::string>& names, const std::string& service,
      const plan::PlanChoices& choices) {
    // An unknown service ends here with the catalog's own message, instead of the one below that
    // it runs for real in no flow.
    TRY(ws.Service(service));
    std::vector<std::string> kept;
    for (const std::string& name : names) {
      auto flow = catalog.Get(name);
      if (!flow.ok()) {
        // A flow that the catalog lists but cannot give is kept for the test to report. A name
        // that it does not list at all is dropped.
        if (catalog.Flows.count(name)) kept.push_back(name);
        continue;
      }
      auto p = plan::PlanFor(ws, **flow, choices);
      // Starts as true when planning failed, which keeps the flow. Otherwise one unmocked service
      // with this name is enough: with payments mocked in one flow and real in another, only the
      // second is kept.
      bool real = !p.ok();
      if (p.ok()) {
        for (const plan::Service& s : p->Services)
          real = real || (s.Name == service && !plan::IsMock(s.Mode));
      }
      if (real) kept.push_back(name);
    }
    // An empty list is turned into an error here, so a caller that gets a list can count on at
    // least one name.
    if (kept.empty()) return model::Errorf("%s does not run for real in any flow", service);
    return kept;
  }

  // The choices as the history records them; the store also reads them to select the scenarios.
  // The local services come from f.asked, so that a working copy is recorded as it was typed,
  // while options() takes the choices that planning uses.
  history::Request request() const {
    history::Request r;
    r.Kind = "test";
    r.Flow = f.flow;
    r.Scenarios = scenarios;
    r.Failed = failed;
    r.Local = f.asked;
    r.With = f.with;
    r.Mock = f.mock;
    r.Tags = f.tags();
    r.Refs = state().refs;
    r.Reset = reset;
    r.SkipBuild = deploy.SkipBuild;
    r.SkipDeploy = skipDeploy;
    r.Together = together;
    return r;
  }

  // Leaves out Only, the selection of scenarios, which run() adds once the store has made it.
  engine::TestOptions options() const {
    engine::TestOptions o;
    o.Choices = f.options();
    o.Deploy = deploy;
    o.SkipDeploy = skipDeploy;
    o.Reset = reset;
    o.KeepData = keepData;
    o.Together = together;
    return o;
  }

  // An empty path means that the report was not asked for. The first failure returns, so when the
  // JUnit file cannot be written the HTML file is not attempted.
  base::Result<void> writeReports(const runner::Result& result, const report::Meta& meta) const {
    if (!junit.empty()) {
      TRY(report::WriteJUnit(junit, result));
      Out("JUnit report: " + junit + "\n");
    }
    if (!reportFile.empty()) {
      TRY(report::Write(reportFile, result, meta));
      Out("HTML report: " + reportFile + "\n");
    }
    return base::Ok();
  }

  // The whole command in order: check the tools, select, test, save in the history, print the
  // summary, write the reports. What is returned decides the exit status, so failed scenarios must
  // end in an error too.
  base::Result<void> run(const base::Context& ctx, const std::vector<std::string>& args) {
    TRY(requireTools(ctx));
    // Has to precede flows() and options(), which both read the choices of f.
    f.useWorkingCopies();
    ASSIGN_OR_RETURN(chosen c, flows(ctx, args));
    engine::TestOptions opts = options();
    history::Request req = request();
    history::RunPtr run = history::Run::New("cli", req);
    // The history lives beside the workspace file, whatever folder the command was started in.
    history::Store store(base::DirName(c.ws.File));
    // The pair holds the scenarios to run, which go to the engine as Only, and the flows to test.
    ASSIGN_OR_RETURN(auto selection, store.Choose(c.catalog, c.flows, req));
    opts.Only = selection.first;
    // Both ways out come before the run is started or saved, so a command with nothing to do
    // leaves no entry in the history.
    if (selection.second.empty()) {
      // Only a request for what failed before may find nothing to do and still succeed.
      if (failed) {
        Out("no scenario failed the last time that it ran\n");
        return base::Ok();
      }
      return model::Error("there is no flow to test: tag the scenarios with @flow");
    }

    // The engine holds plain pointers to this stream. Declared before the engine, the buffer and
    // the stream are destroyed after it.
    teeBuf buf(*run);
    std::ostream out(&buf);
    auto e = newEngine();
    e->Out = &out;
    e->OnPlan = [](const model::LoadedWorkspace& ws, const plan::Plan& p) { printPlan(ws, p); };
    std::string folder = base::DirName(c.ws.File);
    // The callback holds its own copies of the run pointer and the folder, so it does not depend
    // on the locals of this method.
    e->OnEvent = [run, folder](const engine::Event& ev) { run->Event(folder, engine::ToJSON(ev)); };
    run->Start();
    engine::TestOutcome outcome = e->Test(ctx, c.ws, c.catalog, selection.second, opts);
    out.flush();

    // Built once and used for both the report in the history and the one of --report, so the two
    // carry the same time and modes.
    report::Meta meta{c.ws.Workspace->Name, base::Now(), outcome.Modes};
    // The result and the end of the run are set before it is saved, and it is saved before an
    // engine error returns. A test that broke off after some scenarios is thus still in the
    // history.
    run->SetResult(c.ws, outcome.Result, meta);
    run->Finish(outcome.Error);
    keep(store, run, outcome.Result, meta, outcome.Error);
    if (outcome.Error) return *outcome.Error;

    const runner::Result& result = outcome.Result;
    // Goes to standard output directly and not through the tee, so the summary is not in the run's
    // log. With no passed and one failed scenario it reads "1 scenario(s): 0 passed, 1 failed".
    Out(base::Format("\n%d scenario(s): %d passed, %d failed\n", result.Passed + result.Failed,
                     result.Passed, result.Failed));
    // Comes before the checks of the counts, so the files are written for failed scenarios as
    // well.
    TRY(writeReports(result, meta));
    // Zero of both means that flows were selected but no scenario was counted, which must not pass
    // for a success.
    if (result.Passed + result.Failed == 0) {
      return model::Error("no scenario ran: every selected flow was left out");
    }
    // The failures are already on the screen; this error sets the exit status without printing a
    // further message.
    if (result.Failed > 0) return ErrSilent();
    return base::Ok();
  }

  // Saves the run and then its HTML report under the run's ID. A failure here only prints a
  // warning, since it must not change the outcome of the test.
  static void keep(history::Store& store, const history::RunPtr& run, const runner::Result& result,
                   const report::Meta& meta, const std::optional<base::Error>& err) {
    // An engine error before the first scenario leaves nothing worth keeping. Without an error, a
    // run with no cases is saved, but gets no report.
    if (result.Cases.empty() && err) return;
    base::Result<void> kept = store.Save(run);
    if (kept.ok() && !result.Cases.empty()) {
      kept = report::Write(store.ReportFile(run->ID), result, meta);
    }
    if (!kept.ok()) {
      Err("warning: the run is not in the history: " + kept.error().Text() + "\n");
    }
  }
};

void addTest(Root& root) {
  Command& cmd =
      root.Add("test", "run", "Deploy each @flow and run its scenarios: trigger the When, verify every Then",
               Args::Paths(".corvinth files or directories"));
  cmd.long_help =
      "Deploy each @flow (or only --flow) and run its scenarios.\n"
      "Every real service runs behind a recording proxy; an in-cluster agent performs the "
      "actions,\n"
      "reads Kafka and collects what each service received, so the Then lines can be verified.";
  cmd.examples = {
      "  morlisk test                                   every flow",
      "  morlisk test --flow checkout --local orders",
      "  morlisk test --scenario \"payment is refused\"   one scenario (also file.corvinth:42)",
      "  morlisk test --together                        one environment for every flow",
      "  morlisk test --failed                          only what failed the last time",
      "  morlisk test --uses payments --tag payments=1.4  a version, in every flow that runs it",
      "  morlisk test --skip-deploy --reset             reuse what 'up' deployed",
      "  morlisk test --junit out/junit.xml --report out/report.html"};
  // The options below write into this object when the command line is parsed, after addTest has
  // returned. The copy of the pointer in cmd.run keeps it alive until then.
  auto a = std::make_shared<testArgs>();
  CLI::App& app = *cmd.app;
  CLI::Option* flow =
      app.add_option("-f,--flow", a->f.flow, "run only this @flow (default: all)")->type_name("string");
  // Each -s takes exactly one value, so a path that follows it stays a positional argument, and
  // "-s a -s b" gives two scenarios.
  app.add_option("-s,--scenario", a->scenarios,
                 "run only this scenario: its name (or a part of it) or file:line; repeatable")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("stringArray");
  app.add_flag("--failed", a->failed,
               "run only the scenarios that failed the last time that each one ran");
  app.add_option("--uses", a->uses, "run only the flows in which this service runs for real")
      ->type_name("string");
  ListFlag(app, "--local", a->f.local,
           "build these services here instead of using published images: 'orders', 'all', or "
           "'orders=../orders' to use a working copy (repeatable)");
  ListFlag(app, "--with", a->f.with, "also run these services for real");
  ListFlag(app, "--mock", a->f.mock, "force these services to be mocked");
  ListFlag(app, "--tag", a->f.tag,
           "image tag of published services: 'pr-42' for all, 'payments=pr-42' for one "
           "(repeatable; default: the service's version in the workspace, then defaults.imageTag)")
      ->type_name("tag");
  deployFlags(cmd, a->deploy);
  app.add_flag("--skip-deploy", a->skipDeploy, "run against what is already deployed (after 'up')");
  app.add_flag("--reset", a->reset, "reset state before every scenario (as if each had @reset)");
  app.add_flag("--keep-data", a->keepData,
               "when the environment is already up, keep the data of other runs (default: clean "
               "it once)");
  CLI::Option* together = app.add_flag(
      "--together", a->together,
      "run every flow in one environment, with all that they need: one deploy instead of one per "
      "flow, but more services at once");
  app.add_option("--junit", a->junit, "write a JUnit XML report to this file")->type_name("string");
  app.add_option("--report", a->reportFile,
                 "write an HTML report (sequence diagram per scenario) to this file")
      ->type_name("string");
  // Read after deployFlags, so that a check installed by then is chained and not overwritten.
  auto deploy_check = cmd.check_flags;
  cmd.check_flags = [flow, together, deploy_check]() -> base::Result<void> {
    // Counts whether the options were typed, not what they hold. One flow alone and all flows
    // together exclude each other.
    if (flow->count() > 0 && together->count() > 0) return exclusive("[flow together]");
    if (deploy_check) TRY(deploy_check());
    return base::Ok();
  };
  cmd.run = [a](const base::Context& ctx, const std::vector<std::string>& args) {
    return a->run(ctx, args);
  };
}

}  // namespace morlisk::cli

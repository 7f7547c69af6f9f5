// The inspect commands over the run history and the contracts: history (the newest runs and
// what the recent test runs have in common), bug (a failed scenario as a Markdown bug report)
// and coverage (the contracts against the scenarios and the runs).
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/format.h"
#include "base/text.h"
#include "cli/root.h"
#include "corvinth/text.h"
#include "coverage/coverage.h"
#include "history/store.h"
#include "load/loader.h"
#include "model/errors.h"

namespace morlisk::cli {
namespace {

// Holds the option values of the three commands below. CLI11 writes into these fields while it
// parses, before a command's run function reads them.
struct Flags {
  int last = 10;
  std::string run;
  std::string service;
  bool all = false;
};

// A single instance for the process: the options are bound to its fields by reference, so its
// address must not change between registration and parsing.
Flags& flags() {
  static Flags f;
  return f;
}

// Prints the run list, then what the insights found: flaky, slower and failing scenarios, and
// causes. The text is gathered in one string and printed at the end.
base::Result<void> history(const base::Context&, const std::vector<std::string>&) {
  ASSIGN_OR_RETURN(model::LoadedWorkspace ws, load::File(state().workspace));
  history::Store store(ws.Root());
  std::vector<history::Record> runs = store.Records();
  if (runs.empty()) {
    Out("no runs yet: morlisk test\n");
    return base::Ok();
  }
  std::string out;
  // The clamp comes before the cast, because a negative number turned into size_t would be huge
  // and list every run. So "-n -1" lists none, as "-n 0" does.
  size_t listed = static_cast<size_t>(std::max(flags().last, 0));
  for (size_t i = 0; i < runs.size() && i < listed; ++i) {
    const history::Record& r = runs[i];
    // Trimming removes the space that is left over when a request has no flow: "test " becomes
    // "test".
    std::string what(base::TrimSpace(r.Request.Kind + " " + r.Request.Flow));
    out += base::Format("  %s  %-9s  %-24s", r.ID, r.Status, what);
    if (r.Request.Kind == "test") out += base::Format("  %d passed, %d failed", r.Passed, r.Failed);
    out += "\n";
  }
  // The insights get all the records, not just the listed ones, so --last changes the list and
  // nothing below it.
  history::Insights in = history::insights(runs, ws.Workspace->Failures);
  out += base::Format("\nIn the last %d test run(s):\n", in.Runs);
  // Prints a titled block of the scenarios that belong to it, and nothing at all, not even the
  // title, when there are none.
  auto section = [&](const char* title, auto belongs) {
    std::string lines;
    for (const history::Scenario& s : in.Scenarios) {
      if (belongs(s)) lines += "    " + s.String() + "\n";
    }
    if (!lines.empty()) out += base::Format("\n  %s\n", title) + lines;
  };
  section("Flaky (. passed, x failed)", [](const history::Scenario& s) { return s.Flaky; });
  // A flaky scenario stays out of this section and the next, but one that is both slower and
  // failing appears in both.
  section("Slower than usual", [](const history::Scenario& s) { return s.Slower && !s.Flaky; });
  section("Failing", [](const history::Scenario& s) {
    // The check for empty results must come first, since back() on an empty string is undefined.
    return !s.Flaky && !s.Results.empty() && s.Results.back() == 'f';
  });
  if (!in.Causes.empty()) {
    out += "\n  Failures by cause\n";
    for (const history::Cause& c : in.Causes) {
      out += base::Format("    %3dx  %-10s %s  (%d scenario(s), last in %s)\n", c.Times, c.Category,
                          c.Signature, c.Scenarios.size(), c.LastRun);
    }
  }
  Out(out);
  return base::Ok();
}

// Walks the records in store order and prints the report of the first failed case that fits --run
// and the argument, then stops. Without either filter, the first failure that has a report wins.
base::Result<void> bug(const base::Context&, const std::vector<std::string>& args) {
  ASSIGN_OR_RETURN(model::LoadedWorkspace ws, load::File(state().workspace));
  history::Store store(ws.Root());
  std::string part = args.empty() ? "" : corvinth::Lower(args[0]);
  for (const history::Record& r : store.Records()) {
    if (!flags().run.empty() && r.ID != flags().run) continue;
    for (const history::Case& c : r.Cases) {
      if (c.OK) continue;
      if (!part.empty()) {
        // The key has the form "file::name" and only the name is searched. Thus "orders" does not
        // match "scenarios/orders.corvinth::a payment arrives", though the file name contains it.
        // A key without "::" is searched whole.
        size_t sep = c.Key.find("::");
        std::string name = sep == std::string::npos ? c.Key : c.Key.substr(sep + 2);
        if (corvinth::Lower(name).find(part) == std::string::npos) continue;
      }
      history::RunPtr run = store.Get(r.ID);
      // A record whose full run cannot be loaded, or whose run has no report for the case, does
      // not end the search.
      if (!run) continue;
      auto [text, found] = run->Bug(c.Key);
      if (!found) continue;
      Out(text);
      return base::Ok();
    }
  }
  return model::Error("no such failure in the history (morlisk history lists the runs)");
}

// Names an item by what tells it apart: an http item by name and status, since one operation can
// have several answers, and others by kind and name.
std::string label(const coverage::Item& i) {
  if (i.Kind == "http") return i.Name + " " + i.Status;
  return i.Kind + " " + i.Name;
}

// Prints a summary line for each service and then its items. The items come from the contracts,
// the scenarios' declarations and what the store observed.
base::Result<void> coverageOf(const base::Context& ctx, const std::vector<std::string>&) {
  ASSIGN_OR_RETURN(Loaded loaded, loadCatalog(ctx, {}, {}));
  const std::string& only = flags().service;
  // Rejects an unknown service name with an error; the filter below would otherwise just print
  // nothing for it.
  if (!only.empty()) TRY(loaded.ws.Service(only));
  history::Store store(loaded.ws.Root());
  std::vector<coverage::Service> services =
      coverage::Of(loaded.ws, loaded.catalog, store.Observed());
  std::string out;
  for (const coverage::Service& s : services) {
    if (!only.empty() && s.Name != only) continue;
    coverage::Counts n = s.Count();
    out += base::Format("%s: %d in the contract, %d declared, %d observed\n", s.Name, n.known,
                        n.declared, n.observed);
    if (!s.Problem.empty()) out += "  x " + s.Problem + "\n";
    for (const coverage::Item& i : s.Items) {
      // By default an item that is declared, observed and in the contract is hidden, as nothing is
      // left to do for it. Either --all or --service shows it.
      if (!flags().all && only.empty() && i.Declared && i.Observed && !i.Unknown) continue;
      out += base::Format("  %-9s %-9s %s%s\n", i.Declared ? "declared" : "-",
                          i.Observed ? "observed" : "-", label(i),
                          i.Unknown ? "  not in the contract" : "");
    }
  }
  Out(out);
  return base::Ok();
}

}  // namespace

void addHistory(Root& root) {
  Command& cmd = root.Add(
      "history", "inspect",
      "Show the last runs: flaky and slower scenarios, and what the failures have in common",
      Args::None());
  // capture_default_str reads the field at this moment, so the 10 set in Flags is what the help
  // page shows as default.
  cmd.app->add_option("-n,--last", flags().last, "how many runs to list")
      ->capture_default_str()
      ->type_name("int");
  cmd.run = history;
}

void addBug(Root& root) {
  Command& cmd = root.Add(
      "bug", "inspect",
      "Print a failed scenario as a bug report in Markdown: steps, error, last exchanges, versions",
      Args::AtMost(1, "scenario"));
  cmd.examples = {
      "  morlisk bug                         the first failure of the last run that has one",
      "  morlisk bug \"payment is refused\""};
  // The value must equal the whole run ID; a part of it matches nothing.
  cmd.app->add_option("--run", flags().run, "look only in this run")->type_name("string");
  cmd.run = bug;
}

void addCoverage(Root& root) {
  Command& cmd = root.Add(
      "coverage", "inspect",
      "Compare the contracts with what the scenarios declare and with what happened in the last runs",
      Args::None());
  cmd.long_help =
      "For each service, which answers of its OpenAPI and which messages the scenarios have a line "
      "for (declared),\n"
      "which ones happened in the last runs while it ran for real (observed), and which ones "
      "nobody touches.";
  cmd.app->add_option("--service", flags().service, "only this service, with everything in its contract")
      ->type_name("string");
  cmd.app->add_flag("--all", flags().all, "also list what is both declared and observed");
  cmd.run = coverageOf;
}

}  // namespace morlisk::cli

// The inspect commands that need no cluster: check (the scenario diagnostics), flows (what each
// flow involves) and validate (the workspace's own errors and warnings).
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "cli/root.h"
#include "load/validate.h"

namespace morlisk::cli {
namespace {

// Loads what a command needs, prints a report on it and lets the returned result decide how the
// command ends. The check and flows commands both go through loadCatalog, while validate reads
// only the workspace and runs load::Validate on it. Problems that a report has already shown end
// in ErrSilent, so that no second message follows them; a failed load is passed up as it is. The
// add functions at the end hang each command on the Root and give it its function to run.
base::Result<void> check(const base::Context& ctx, const std::vector<std::string>& args) {
  // Only the diagnostics and the counts are reported.
  ASSIGN_OR_RETURN(Loaded loaded, loadCatalog(ctx, args, {}, corvinth::Keep::kCounts));
  const corvinth::Catalog& catalog = loaded.catalog;
  int errors = 0;
  int warnings = 0;
  std::vector<std::string> lines;
  for (const corvinth::Diagnostic& d : catalog.Diagnostics) {
    // Only the first kMaxListed diagnostics are turned into text, but the counters see them all.
    // Listed is given the full number as well, so that it can tell how many were left out.
    if (lines.size() < kMaxListed) lines.push_back(d.String());
    (d.Warning ? warnings : errors)++;
  }
  int scenarios = 0;
  for (const auto& [name, flow] : catalog.Flows) scenarios += flow->Scenarios();
  Out(base::Printable(Listed(lines, "", catalog.Diagnostics.size())));
  printSources(loaded.ws, loaded.ws.Names());
  Out(base::Format("\n%d file(s), %d flow(s), %d scenario(s): %d error(s), %d warning(s)\n",
                   catalog.Files.size(), catalog.Flows.size(), scenarios, errors, warnings));
  // Warnings alone still succeed. The totals are printed before this point, so a failing run shows
  // them too.
  if (errors > 0) return ErrSilent();
  return base::Ok();
}

base::Result<void> flows(const base::Context& ctx, const std::vector<std::string>& args) {
  ASSIGN_OR_RETURN(Loaded loaded, loadCatalog(ctx, args, {}));
  const corvinth::Catalog& catalog = loaded.catalog;
  std::string out;
  for (const std::string& name : catalog.Names()) {
    const corvinth::Flow& flow = *catalog.Flows.at(name);
    // Errors in a flow only change its status text: its block is still printed and the command
    // still succeeds.
    size_t errors = catalog.Errors(name).size();
    std::string status =
        errors == 0 ? "ok" : base::Format("%d error(s), run 'morlisk check'", errors);
    out += base::Format("%s  [%s]\n", name, status);
    out += base::Format("  files:      %s\n", flow.Origin());
    out += base::Format("  real:       %s\n", base::Join(flow.Participants(), ", "));
    std::string entry = flow.Entrypoint();
    if (!entry.empty()) out += base::Format("  entrypoint: %s\n", entry);
    for (const char* broker : {"kafka", "rabbitmq", "sqs"}) {
      std::vector<std::string> topics = flow.Topics(broker);
      if (!topics.empty()) {
        // The name and its colon are padded to 11 characters, and a space follows. So 'kafka:' (6
        // characters) gets 6 spaces after it and its values line up with those of 'entrypoint: '.
        out += base::Format("  %-11s %s\n", std::string(broker) + ":", base::Join(topics, ", "));
      }
    }
    out += "\n";
  }
  Out(base::Printable(out));
  return base::Ok();
}

// Reports on standard output, unlike the shared loader, since the report is the result here.
base::Result<void> validate(const base::Context& ctx, const std::vector<std::string>&) {
  ASSIGN_OR_RETURN(model::LoadedWorkspace ws, readWorkspace(ctx));
  load::Result result = load::Validate(ctx, ws);
  // Asked before the result is used: a cancelled run ends with the context's error and prints
  // neither findings nor the OK line.
  if (ctx.Done()) return *ctx.Err();
  std::string out = Listed(result.Warnings, "  ! ") + Listed(result.Errors, "  x ");
  if (!result.Errors.empty()) {
    out += base::Format("x %d error(s)\n", result.Errors.size());
    Out(base::Printable(out));
    return ErrSilent();
  }
  out += base::Format("OK workspace '%s': %d services\n", ws.Workspace->Name, ws.Services.size());
  Out(base::Printable(out));
  return base::Ok();
}

}  // namespace

void addCheck(Root& root) {
  Command& cmd = root.Add(
      "check", "start",
      "Validate .corvinth scenarios against the catalog and the contracts (no cluster needed)",
      Args::Paths("files or folders"));
  cmd.long_help =
      "Validate .corvinth scenarios against the catalog and the OpenAPI/AsyncAPI contracts.\n"
      "Without arguments, every *.corvinth under the workspace directory is checked.";
  cmd.examples = {"  morlisk check", "  morlisk check flows/checkout.corvinth",
                  "  morlisk check --ref payments=feature-x"};
  cmd.run = check;
}

void addFlows(Root& root) {
  Command& cmd =
      root.Add("flows", "inspect",
               "List the flows found in .corvinth files and what each one needs for real",
               Args::Paths("files or folders"));
  cmd.run = flows;
}

void addValidate(Root& root) {
  Command& cmd = root.Add("validate", "inspect",
                          "Validate the workspace and every service manifest", Args::Unchecked());
  cmd.run = validate;
}

}  // namespace morlisk::cli

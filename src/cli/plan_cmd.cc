// The planning flags and the commands that plan without any cluster: plan (what a flow runs
// for real, what it mocks and the infrastructure it needs) and render (its Kubernetes objects
// and the kind configuration).
#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "cli/planning.h"
#include "cli/root.h"
#include "corvinth/catalog.h"
#include "infra/registry.h"
#include "model/errors.h"
#include "plan/entry.h"
#include "render/kind_config.h"
#include "render/render.h"

namespace morlisk::cli {

// Each use of the option takes one value, splits it at commas and adds to what earlier uses gave:
// '--with a,b --with c' yields a, b, c. Taking just one value keeps the paths that follow out of
// the list: in '--with orders entry', entry remains a positional argument. The option is returned
// so that a caller can replace the type name, as --tag does.
CLI::Option* ListFlag(CLI::App& app, const std::string& name, std::vector<std::string>& into,
                      const std::string& help) {
  return app.add_option(name, into, help)
      ->delimiter(',')
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("services");
}

base::Error exclusive(const std::string& group) {
  return model::Errorf(
      "if any flags in the group %s are set none of the others can be; %s were all set", group,
      group);
}

// The options write into the members of this object and check_flags captures this, so the object
// must stay alive and at the same address until the command has run. addPlan and addRender ensure
// it by holding it in a shared_ptr that the run function captures.
void planFlags::Register(Command& cmd) {
  CLI::App& app = *cmd.app;
  flow_option_ =
      app.add_option("-f,--flow", flow, "the @flow('name') of the .corvinth scenarios to run")
          ->type_name("name");
  ListFlag(app, "--local", local,
           "build these services here instead of using published images: 'orders', 'all', or "
           "'orders=../orders' to use a working copy (repeatable)");
  ListFlag(app, "--with", with, "also run these services for real");
  ListFlag(app, "--mock", mock, "force these services to be mocked");
  ListFlag(app, "--tag", tag,
           "image tag of published services: 'pr-42' for all, 'payments=pr-42' for one "
           "(repeatable; default: the service's version in the workspace, then defaults.imageTag)")
      ->type_name("tag");
  together_option_ = app.add_flag("--together", together,
                                  "run every flow in one environment, with all that they need: "
                                  "one deploy instead of one per flow, but more services at once");
  cmd.check_flags = [this]() -> base::Result<void> {
    const std::string group = "[flow together]";
    // Counts the uses of the option instead of looking at its value, so the rule depends on what
    // was typed and not on what flow holds.
    bool by_flow = flow_option_->count() > 0;
    bool all = together_option_->count() > 0;
    if (by_flow && all) return exclusive(group);
    if (!by_flow && !all) {
      return model::Errorf("at least one of the flags in the group %s is required", group);
    }
    return base::Ok();
  };
}

// Turns the --tag entries into a map from service to tag, with the spaces around both parts
// trimmed: ' stock = s-1 ' becomes stock -> s-1. An entry without '=' is a tag for all services
// and goes under the key that options() looks up. For a repeated key the last entry wins.
std::map<std::string, std::string> planFlags::tags() const {
  std::map<std::string, std::string> out;
  for (const std::string& entry : tag) {
    if (auto cut = base::Cut(entry, "=")) {
      out[std::string(base::TrimSpace(cut->first))] = std::string(base::TrimSpace(cut->second));
    } else {
      out[""] = std::string(base::TrimSpace(entry));
    }
  }
  return out;
}

// Expects local to hold bare service names, so useWorkingCopies has to run first.
plan::PlanChoices planFlags::options() const {
  plan::PlanChoices choices;
  choices.Local = local;
  choices.With = with;
  choices.Mock = mock;
  choices.Tags = tags();
  // The tag for all moves out of the map into its own field, so that Tags keeps services only.
  // With '--tag pr-9 --tag stock=s-1', Tag is pr-9 and Tags holds just stock.
  if (auto it = choices.Tags.find(""); it != choices.Tags.end()) {
    choices.Tag = it->second;
    choices.Tags.erase(it);
  }
  return choices;
}

// Splits '--local name=folder' entries: the folder goes into the shared state under the name, and
// local keeps the name alone. 'gateway=services/gateway' leaves 'gateway' in local and
// services/gateway in workingCopies. The entries as typed survive in asked. Because local is
// rewritten in place, a second call would find no folders and empty the map again, so run it once
// per command line.
void planFlags::useWorkingCopies() {
  asked = local;
  std::map<std::string, std::string>& copies = state().workingCopies;
  copies.clear();
  std::vector<std::string> names;
  for (const std::string& entry : local) {
    if (auto cut = base::Cut(entry, "=")) {
      std::string name(base::TrimSpace(cut->first));
      copies[name] = std::string(base::TrimSpace(cut->second));
      names.push_back(name);
    } else {
      names.push_back(entry);
    }
  }
  local = std::move(names);
}

// The path shared by plan and render, from parsed flags to a finished plan. The first failing step
// ends it with its error, before either command has printed a plan or written a file.
base::Result<planFlags::Planned> planFlags::makePlan(const base::Context& ctx,
                                                     const std::vector<std::string>& args) {
  useWorkingCopies();
  ASSIGN_OR_RETURN(model::LoadedWorkspace ws, loadWorkspace(ctx));
  std::vector<std::string> paths = args;
  // Without paths on the command line, the scenarios are looked for in the folder of the workspace
  // file.
  if (paths.empty()) paths.push_back(base::DirName(ws.File));
  std::vector<std::string> filter;
  // With --together the filter stays empty and the names come from the catalog. Otherwise the one
  // flow is both the filter and the only name, and Get reports it if it is unknown.
  if (!together) filter.push_back(flow);
  ASSIGN_OR_RETURN(corvinth::Catalog catalog, corvinth::Load(ws, paths, rel, filter));
  std::vector<std::string> names = together ? catalog.Names() : filter;
  std::vector<corvinth::FlowPtr> flows;
  for (const std::string& name : names) {
    ASSIGN_OR_RETURN(corvinth::FlowPtr f, catalog.Get(name));
    // Broken scenarios do not stop the plan. The warning goes to stderr, so the YAML that render
    // prints on stdout stays parseable.
    if (size_t broken = catalog.Broken(name).size(); broken > 0) {
      Err(base::Format(
          "warning: %d scenario(s) of '%s' have errors and are left out (run 'morlisk check')\n",
          broken, name));
    }
    flows.push_back(std::move(f));
  }
  // Only --together can get here with no flows, since --flow always puts one name in the list.
  if (flows.empty()) {
    return model::Errorf("no %s files found in %s", ".corvinth", base::Join(paths, ", "));
  }
  ASSIGN_OR_RETURN(plan::Plan p, plan::PlanTogether(ws, flows, options()));
  return Planned{std::move(ws), std::move(p)};
}

// Prints in three parts: the table with infra and skipped services, then the sources of the listed
// services, then the warnings. The golden files of the tests compare this text byte for byte, so a
// change in spacing or column width has to be made there too.
void printPlan(const model::LoadedWorkspace& ws, const plan::Plan& p) {
  const model::Workspace& w = *ws.Workspace;
  std::string out =
      base::Format("Flow '%s'  (workspace %s, cluster kind-%s)\n", p.Flow, w.Name, w.Cluster.Name);
  out += base::Format("  from %s\n\n", p.Origin);
  out += base::Format("  %-16s %-24s %s\n", "SERVICE", "MODE", "DETAIL");
  std::vector<std::string> names;
  for (const plan::Service& s : p.Services) {
    // A mock has no image worth showing, so its detail column names the services that call it.
    std::string detail =
        plan::IsMock(s.Mode) ? "called by " + base::Join(s.CalledBy, ", ") : s.Image;
    std::string mark = s.Name == p.Entrypoint ? "  <- entrypoint" : "";
    out += base::Format("  %-16s %-24s %s%s\n", s.Name, plan::String(s.Mode), detail, mark);
    names.push_back(s.Name);
  }
  if (!p.Infra.empty()) {
    out += "\n  Infra:\n";
    for (const auto& [name, contents] : p.Infra) {
      std::string what;
      if (!contents.empty()) {
        what = base::Format("  (%s: %s)", infra::ContentName(name), base::Join(contents, ", "));
      }
      out += base::Format("    - %s%s\n", name, what);
    }
  }
  if (!p.Skipped.empty()) {
    out += "\n  Not deployed (not needed): " + base::Join(p.Skipped, ", ") + "\n";
  }
  // Written before printSources is called, so that the table comes first; out is then emptied and
  // reused for the warnings.
  Out(base::Printable(out));
  printSources(ws, names);
  out.clear();
  for (const std::string& warning : p.Warnings) out += "\n  warning: " + warning + "\n";
  Out(base::Printable(out + "\n"));
}

void addPlan(Root& root) {
  Command& cmd = root.Add("plan", "inspect",
                          "Show what a flow needs: real services, mocks and infra (derived from "
                          "its scenarios)",
                          Args::Paths(".corvinth files or directories"));
  cmd.use = "(--flow <name> | --together) [.corvinth files or directories...]";
  cmd.examples = {"  morlisk plan --flow checkout", "  morlisk plan --flow orders --with payments"};
  // The flags must outlive this function, because parsing and running happen after it returns; the
  // copy in cmd.run keeps them alive.
  auto flags = std::make_shared<planFlags>();
  flags->Register(cmd);
  cmd.run = [flags](const base::Context& ctx,
                    const std::vector<std::string>& args) -> base::Result<void> {
    ASSIGN_OR_RETURN(planFlags::Planned planned, flags->makePlan(ctx, args));
    printPlan(planned.ws, planned.plan);
    return base::Ok();
  };
}

namespace {

// Objects and YAML are complete before anything is printed or created, so a rendering error leaves
// no partial output and no new folder.
base::Result<void> renderTo(const model::LoadedWorkspace& ws, const plan::Plan& p,
                            const std::string& output) {
  ASSIGN_OR_RETURN(k8s::Objects objects, render::Render(ws, p, {}, "", false));
  ASSIGN_OR_RETURN(std::string yaml, k8s::ToYAML(objects));
  if (output.empty()) {
    // Only the objects go to stdout, so that the output can be piped on; the kind configuration is
    // written only with an output folder.
    Out(yaml);
    return base::Ok();
  }
  const model::Workspace& w = *ws.Workspace;
  // A host port of 0 in the workspace counts as not set, and the entrypoint's node port is used
  // instead.
  int64_t host_port = w.Cluster.HostPort != 0 ? w.Cluster.HostPort : render::kEntrypointNodePort;
  TRY(base::MakeDirs(output, 0755));
  // Each file appears whole or not at all: it is written under another name and renamed.
  std::string resources = base::JoinPath(output, "resources.yaml");
  TRY(base::WriteFileAtomic(resources, yaml, 0644));
  TRY(base::WriteFileAtomic(base::JoinPath(output, "kind-config.yaml"),
                            render::KindConfig(host_port, w.Registry.Local), 0644));
  // Printed after both writes succeeded, so a failed run does not claim to have written files.
  Out(base::Format("wrote %s and kind-config.yaml\n", resources));
  return base::Ok();
}

}  // namespace

void addRender(Root& root) {
  Command& cmd =
      root.Add("render", "inspect", "Write the Kubernetes manifests for a flow (no cluster needed)",
               Args::Paths(".corvinth files or directories"));
  cmd.use = "(--flow <name> | --together) [.corvinth files or directories...]";
  auto flags = std::make_shared<planFlags>();
  // Shared for the same reason as flags: CLI11 keeps a reference to the string and fills it during
  // parsing, after addRender has returned.
  auto output = std::make_shared<std::string>();
  flags->Register(cmd);
  cmd.app->add_option("-o,--output", *output, "output directory (default: stdout)")
      ->type_name("dir");
  cmd.run = [flags, output](const base::Context& ctx,
                            const std::vector<std::string>& args) -> base::Result<void> {
    ASSIGN_OR_RETURN(planFlags::Planned planned, flags->makePlan(ctx, args));
    return renderTo(planned.ws, planned.plan, *output);
  };
}

}  // namespace morlisk::cli

/*
 * Turns a loaded workspace and a scenario catalog into the plain view structs that are written out
 * as JSON. The service half reads one manifest and asks the routes what feeds each consumption;
 * the scenario half walks flows, files, scenarios and steps and appends to a map the caller owns.
 * Paths of flow files and diagnostics both go through mapName, so the two can be matched by name.
 */
#include "ui/workspace_map.h"

#include <algorithm>
#include <set>

#include "base/files.h"
#include "runner/runner.h"

namespace morlisk::ui {

namespace {

addressView viewOf(const model::Address& a) { return {a.Broker, a.Name}; }

template <class M>
std::vector<std::string> keysOf(const M& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

}  // namespace

serviceView viewOfService(const model::LoadedWorkspace& ws, const routes& r,
                          const model::LoadedService& s) {
  serviceView v;
  v.name = s.Name;
  v.source = s.Source;
  v.git = !s.FromPath && s.Source.starts_with("git ");
  // Without a manifest only name, source and the git mark are filled; the rest keeps its defaults.
  if (s.Manifest == nullptr) return v;
  const model::Service& m = *s.Manifest;
  if (m.Image) {
    v.image = m.Image->Repository;
    if (m.Image->Build) v.build = m.Image->Build->Type;
    // A version given to this service in the workspace wins over the default image tag; an empty
    // one counts as none.
    auto entry = ws.Workspace->Services.find(s.Name);
    if (entry != ws.Workspace->Services.end() && !entry->second.Version.empty()) {
      v.tag = entry->second.Version;
    } else {
      v.tag = ws.Workspace->Defaults.ImageTag;
    }
  }
  v.port = m.Port;
  if (m.Provides.HTTP) v.openapi = m.Provides.HTTP->OpenAPI;
  for (const model::Event& e : m.Provides.Events) v.publishes.push_back(viewOf(e.Address()));
  for (const model::Consumption& c : m.Consumes) {
    model::Address a = c.Address();
    consumedView cv{a.Broker, a.Name, {}};
    for (const model::Address& f : r.feeds(c)) cv.feeds.push_back(viewOf(f));
    v.consumes.push_back(std::move(cv));
  }
  v.calls = keysOf(m.Requires.Services);
  v.infra = keysOf(m.Requires.Infra);
  v.mockable = m.Mockable();
  return v;
}

std::string mapName(const std::string& root, const std::string& path) {
  base::Result<std::string> rel = base::RelPath(root, path);
  // With root /w, /w/flows/a becomes flows/a, while /x/a stays whole. The slash in "../" matters:
  // a folder named "..old" within the root still counts as inside.
  if (!rel.ok() || *rel == ".." || rel->starts_with("../")) return path;
  return *rel;
}

fileView viewOfFile(const corvinth::File& file, const std::string& name) {
  fileView f{name, {}};
  for (const corvinth::ScenarioPtr& sc : file.Scenarios) {
    scenarioView s;
    s.name = sc->Name;
    s.line = sc->Line;
    s.row = sc->Row;
    for (const corvinth::Step* step : sc->Steps()) {
      s.steps.push_back({step->Line, runner::RoleOf(*step), step->Text});
    }
    // The file's errors are repeated in each scenario, ahead of its own.
    s.errors = file.Errors;
    s.errors.insert(s.errors.end(), sc->Errors.begin(), sc->Errors.end());
    f.scenarios.push_back(std::move(s));
  }
  return f;
}

void addScenarios(workspaceView& map, const corvinth::Catalog& catalog, const std::string& root) {
  for (const corvinth::Diagnostic& d : catalog.Diagnostics) {
    map.diagnostics.push_back({mapName(root, d.File), d.Line, d.Warning, d.Msg});
  }
  for (const std::string& name : catalog.Names()) {
    const corvinth::Flow& flow = *catalog.Flows.at(name);
    flowView fv;
    fv.name = name;
    fv.participants = flow.Participants();
    // This order of brokers fixes the order of the topic list.
    for (const char* broker : {"kafka", "rabbitmq", "sqs"}) {
      for (const std::string& t : flow.Topics(broker)) fv.topics.push_back(t);
    }
    fv.entrypoint = flow.Entrypoint();
    std::set<std::string> paths;
    // Holds the catalog's own paths, as diagnostics do, not the shortened names. Going through the
    // diagnostics against a set counts each one once per flow; two errors and a warning give 2.
    for (const corvinth::FilePtr& f : flow.Files) paths.insert(f->Path);
    for (const corvinth::Diagnostic& d : catalog.Diagnostics) {
      if (!d.Warning && paths.count(d.File) > 0) ++fv.errors;
    }
    for (const corvinth::FilePtr& f : flow.Files) {
      fv.files.push_back(viewOfFile(*f, mapName(root, f->Path)));
    }
    map.flows.push_back(std::move(fv));
  }
}

}  // namespace morlisk::ui

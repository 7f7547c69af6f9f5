// The routines that every command shares: loading the workspace with its validation report,
// loading the scenario catalog, naming paths for people, and where services come from.
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "cli/root.h"
#include "corvinth/check.h"
#include "load/loader.h"
#include "load/validate.h"
#include "model/errors.h"

namespace morlisk::cli {

// Reads with the workspace, refs and working copies held in the shared state and does no
// validation; loadWorkspace adds that.
base::Result<model::LoadedWorkspace> readWorkspace(const base::Context& ctx) {
  const State& s = state();
  return load::WorkspaceWith(ctx, s.workspace, s.refs, s.workingCopies, nullptr, false, nullptr);
}

base::Result<model::LoadedWorkspace> loadWorkspace(const base::Context& ctx) {
  ASSIGN_OR_RETURN(model::LoadedWorkspace ws, readWorkspace(ctx));
  load::Result result = load::Validate(ctx, ws);
  // A cancelled run returns the context's error before anything is printed, as its findings may be
  // incomplete.
  if (ctx.Done()) return *ctx.Err();
  std::string report = Listed(result.Warnings, "warning: ");
  if (result.Errors.empty()) {
    Err(report);
    return ws;
  }
  // Warnings are printed in both outcomes. With errors they come first in the same report, and the
  // returned error carries only the count.
  report += Listed(result.Errors, "  x ");
  Err(report);
  return model::Errorf("%d validation error(s) in workspace", result.Errors.size());
}

base::Result<Loaded> loadCatalog(const base::Context& ctx, const std::vector<std::string>& paths,
                                 const std::vector<std::string>& flows, corvinth::Keep keep) {
  ASSIGN_OR_RETURN(model::LoadedWorkspace ws, loadWorkspace(ctx));
  std::vector<std::string> search = paths;
  // Without paths the search covers the folder of the workspace file, which need not be the
  // current one.
  if (search.empty()) search.push_back(base::DirName(ws.File));
  ASSIGN_OR_RETURN(corvinth::Catalog catalog,
                   corvinth::Load(ws, search, rel, flows, corvinth::Check, ctx, keep));
  if (catalog.Files.empty()) {
    return model::Errorf("no %s files found in %s", ".corvinth", base::Join(search, ", "));
  }
  return Loaded{std::move(ws), std::move(catalog)};
}

// Any failure gives back `path` as it came. In /work/shop, "/work/shop/flows/a" becomes "flows/a",
// while "/work/other" would become "../other" and is returned unchanged.
std::string rel(const std::string& path) {
  std::string cwd;
  {
    std::vector<char> buf(4096);
    // A current folder too long for the 4096-byte buffer makes getcwd fail, which also returns the
    // path as given.
    if (getcwd(buf.data(), buf.size()) == nullptr) return path;
    cwd = buf.data();
  }
  std::string abs =
      base::IsAbsPath(path) ? base::CleanPath(path) : base::CleanPath(base::JoinPath(cwd, path));
  auto r = base::RelPath(cwd, abs);
  if (!r.ok()) return path;
  const std::string& out = *r;
  // Only a step up leaves the folder: "..x" is a file inside it.
  if (out == ".." || out.starts_with("../")) return path;
  return out;
}

void printSources(const model::LoadedWorkspace& ws, const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    auto it = ws.Services.find(name);
    // Names that are not in the workspace and services taken from a path are left out. The heading
    // is written with the first service that remains, so none appears above an empty list.
    if (it == ws.Services.end() || it->second->FromPath) continue;
    if (out.empty()) out = "\n  Sources (manifest, contracts and local builds):\n";
    out += base::Format("    %-14s %s\n", name, it->second->Source);
  }
  Out(base::Printable(out));
}

}  // namespace morlisk::cli

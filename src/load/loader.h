// The workspace loader: the workspace file and the manifest of every service of its catalog,
// read strictly, with their defaults, into one LoadedWorkspace. Loading stops at the first
// problem with one sentence; Validate (validate.h) reports every problem of a loaded workspace.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "gitcache/cache.h"
#include "model/workspace.h"

namespace morlisk::load {

using StringMap = std::map<std::string, std::string>;

// What a long-running caller hands into every load: while the same Sources is used, each git
// clone is fetched from its remote at most once, until Refresh.
struct Sources {
  gitcache::Cache repos;

  // Makes the next load fetch every clone again.
  void Refresh() { repos.Refresh(); }
};

// The workspace file alone, with its defaults and no services.
base::Result<model::LoadedWorkspace> File(const std::string& path);

// The workspace with every service of its catalog. `refs` (service to git ref) overrides the
// catalog's refs; `locals` (service to a working copy's folder) replaces catalog entries. A null
// `sources` means a cache for this load alone; a null `log` means standard error, which gets
// the checkout cache's warnings. With `no_symlinks` checkouts hold no symbolic links.
base::Result<model::LoadedWorkspace> WorkspaceWith(const base::Context& ctx,
                                                   const std::string& path, const StringMap& refs,
                                                   const StringMap& locals, Sources* sources,
                                                   bool no_symlinks, std::ostream* log);

// The name in a folder's manifest, read leniently: found is false only when the manifest
// cannot be read; the name is empty when it has none or is not valid YAML.
std::pair<std::string, bool> NameIn(const std::string& folder);

}  // namespace morlisk::load

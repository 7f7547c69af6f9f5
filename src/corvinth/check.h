// The static check of a parsed scenario file against the workspace, the service manifests and
// the services' contracts, without any cluster: every problem becomes an error or a warning at
// the line of the step concerned.
#pragma once

#include <vector>

#include "corvinth/file.h"
#include "model/workspace.h"

namespace morlisk::corvinth {

// The diagnostics of one file, sorted by line (those of one line in the order found), repeats
// merged; empty when nothing was found. Never fails: a contract that cannot be read is one more
// diagnostic. Contracts are read through the contract store's process-wide cache.
std::vector<Diagnostic> Check(const model::LoadedWorkspace& ws, const File& file);

}  // namespace morlisk::corvinth

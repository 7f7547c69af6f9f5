// Validation of a loaded workspace: every problem of the workspace file and of each service
// manifest, as finished sentences in the order found. It needs no cluster and writes nothing.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "model/workspace.h"

namespace morlisk::load {

struct Result {
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;

  bool OK() const { return Errors.empty(); }
};

// Errors come as: the workspace file, each service in key order, the workspace's own topics,
// the failure rules, the agreement across services; warnings as: the services', the health
// warning, the flows warning.
Result Validate(const model::LoadedWorkspace& lw);
// As Validate, stopping between services once `ctx` is cancelled: the caller, who sees the
// context, reports the cancellation rather than what was found so far.
Result Validate(const base::Context& ctx, const model::LoadedWorkspace& lw);

// Fails with the first rule that a service name breaks: the name pattern, a built-in
// infrastructure kind's name, a reserved ending (-proxy, -real, -mock), the agent's name.
base::Result<void> CheckName(const std::string& name);

}  // namespace morlisk::load

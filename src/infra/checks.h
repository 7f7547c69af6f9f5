// Validation of what services ask of the infrastructure, without a cluster: one service's
// requirement of one kind, and what several services ask of the same kind. Both give
// sentences for the user and never fail.
#pragma once

#include <memory>

#include "infra/capability.h"
#include "model/workspace.h"

namespace morlisk::infra {

// Fields of the requirement that belong to another kind, then the kind's own checks.
Texts CheckRequirement(const model::LoadedService& service,
                       const std::shared_ptr<const Capability>& kind);

// The checks across services of every built-in kind that has them.
Texts CheckAgreement(const model::LoadedWorkspace& ws);

}  // namespace morlisk::infra

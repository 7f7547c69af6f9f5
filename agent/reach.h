// Whether addresses accept TCP connections from where the agent runs.
#pragma once

#include <string>

#include "agentapi/records.h"
#include "base/context.h"
#include "base/result.h"

namespace morlisk::agent {

// Succeeds once every "host:port" has accepted a connection, trying again until the context
// ends; the error names the first address that never did and why.
base::Result<void> Reach(const base::Context& ctx, const agentapi::Texts& addresses);

// One connection attempt within `timeout`.
base::Result<void> Connect(const std::string& address, base::Duration timeout);

}  // namespace morlisk::agent

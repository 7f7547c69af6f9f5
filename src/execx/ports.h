// Local ports: free-port searches for what the tool publishes itself. Port-forwards to
// cluster Services are `Forward` of Cluster.
#pragma once

#include <string>

#include "base/result.h"

namespace morlisk::execx {

// The wanted port when it is free, or with 0 the first free one of `first` and the 99 after
// it (never above 65535). `setting` names the setting that chooses the port in messages.
base::Result<int> FreePort(int wanted, int first, const std::string& setting);

// Whether nothing listens on the port of 127.0.0.1 and it can be bound there.
bool free(int port);

}  // namespace morlisk::execx

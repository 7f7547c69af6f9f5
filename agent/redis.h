// Redis through hiredis: one command, a read of every key that matches a pattern, and emptying
// the server at reset.
#pragma once

#include <string>

#include "agentapi/records.h"
#include "base/context.h"
#include "base/result.h"

namespace morlisk::agent {

// Runs `args` as one command (its reply in `others`, one text per element) and, with `pattern`,
// reads every matching key with its type, time to live and value.
base::Result<agentapi::RedisResult> Redis(const base::Context& ctx,
                                          const agentapi::RedisRequest& req);

// Removes every key of the server at `addr` ("host:port").
base::Result<void> FlushRedis(const base::Context& ctx, const std::string& addr);

}  // namespace morlisk::agent

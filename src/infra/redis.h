// The redis kind: one Redis server. It prepares nothing and gives the agent no environment; the
// agent learns the server's address from the reset request.
#pragma once

#include <string>
#include <vector>

#include "infra/capability.h"

namespace morlisk::infra {

class redis final : public Capability, public Resetter {
 public:
  std::string Name() const override { return "redis"; }
  Texts OutputNames() const override { return {"host", "port", "url"}; }
  StringMap Outputs(const std::string& service, const std::string& database) const override;
  std::vector<json::Value> Resources(const Texts& contents) const override;
  base::Result<void> Reset(const Flow& flow, agentapi::ResetRequest& request) const override;
};

}  // namespace morlisk::infra

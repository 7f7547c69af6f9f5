// The s3 kind: one S3-compatible object store (RustFS) with a fixed access key and the S3
// secret key setting. Its contents are the buckets that services require; the agent creates
// them before the services start.
#pragma once

#include <string>
#include <vector>

#include "infra/capability.h"

namespace morlisk::infra {

class s3 final : public Capability,
                 public AgentUser,
                 public Checker,
                 public Container,
                 public Preparer,
                 public Resetter,
                 public ContentNamer {
 public:
  std::string Name() const override { return "s3"; }
  Texts OutputNames() const override {
    return {"accessKey", "host", "port", "region", "secretKey", "url"};
  }
  StringMap Outputs(const std::string& service, const std::string& database) const override;
  std::vector<json::Value> Resources(const Texts& contents) const override;
  StringMap AgentEnv(const Flow& flow) const override;
  std::string ContentName() const override { return "buckets"; }
  // The buckets that the services require.
  Texts Contents(const ServiceList& services) const override;
  // Creates the flow's buckets with one request.
  base::Result<void> Prepare(Agent& agent, const Flow& flow) const override;
  base::Result<void> Reset(const Flow& flow, agentapi::ResetRequest& request) const override;
  // One message per bucket name that S3 would refuse.
  Texts Check(const model::LoadedService& service,
              const model::InfraRequirement& requirement) const override;
};

}  // namespace morlisk::infra
